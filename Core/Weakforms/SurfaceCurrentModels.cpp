/*
 * Computes the electric and magnetic surface currents (J, M) at a face point from coefficient
 * fields. The constructors pass their fields through one shared check, so that eval can read
 * components 0 to 2 without testing again. Each eval samples its fields at the given point and
 * combines them with the unit normal, and it stores nothing between calls.
 */
#include "Core/Weakforms/SurfaceCurrentModels.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <stdexcept>

namespace vornel::Core::WeakForms {

namespace {

FixedVector crossProduct(mfem::Vector const& a, mfem::Vector const& b)
{
    return FixedVector(a(1) * b(2) - a(2) * b(1), a(2) * b(0) - a(0) * b(2), a(0) * b(1) - a(1) * b(0));
}

void requireThreeComponents(std::shared_ptr<mfem::VectorCoefficient> const& field, char const* owner, char const* what)
{
    if (!field) throw std::invalid_argument(std::format("{}: the {} is null.", owner, what));
    // The currents are read as three components at every point.
    if (field->GetVDim() != 3)
        throw std::invalid_argument(
            std::format("{}: the {} has {} components, 3 are needed.", owner, what, field->GetVDim()));
}

} // namespace

PrescribedFieldCurrent::PrescribedFieldCurrent(std::shared_ptr<mfem::VectorCoefficient> electric,
                                               std::shared_ptr<mfem::VectorCoefficient> magnetic)
    : electric_(std::move(electric)), magnetic_(std::move(magnetic))
{
    // The members are checked, because the parameters were moved from and are null by now.
    requireThreeComponents(electric_, "PrescribedFieldCurrent", "electric field");
    requireThreeComponents(magnetic_, "PrescribedFieldCurrent", "magnetic field");
}

std::pair<FixedVector, FixedVector> PrescribedFieldCurrent::eval(FixedVector const& n,
                                                                 mfem::FaceElementTransformations& T,
                                                                 mfem::IntegrationPoint const& ip) const
{
    FixedVector E, H;
    electric_->Eval(E, T, ip);
    magnetic_->Eval(H, T, ip);
    // With n = (0, 0, 1), E = (1, 0, 0) and H = (0, 1, 0), J is (1, 0, 0) and M is (0, 1, 0).
    // Reversing n flips both signs.
    return {crossProduct(H, n), crossProduct(n, E)};
}

ResistiveCurrent::ResistiveCurrent(std::shared_ptr<mfem::VectorCoefficient> electric, double R)
    : electric_(std::move(electric)), conductance_(1.0 / R)
{
    requireThreeComponents(electric_, "ResistiveCurrent", "electric field");
    // 1/R of a zero or negative resistance would give infinite currents or make the sheet a
    // source of energy; an infinite one is an open sheet that carries none.
    if (R <= 0.0)
        throw std::invalid_argument(std::format("ResistiveCurrent: the surface resistance {} is not a positive finite "
                                                "number.",
                                                R));
}

std::pair<FixedVector, FixedVector> ResistiveCurrent::eval(FixedVector const& n, mfem::FaceElementTransformations& T,
                                                           mfem::IntegrationPoint const& ip) const
{
    FixedVector E;
    electric_->Eval(E, T, ip);
    // s n is the normal part of E, provided n has length one. For E = (3, 0, 4), n = (0, 0, 1) and
    // R = 2, s is 4 and J is (1.5, 0, 0). Reversing n also reverses s, so J stays the same.
    double const s = n(0) * E(0) + n(1) * E(1) + n(2) * E(2);
    FixedVector J(conductance_ * (E(0) - s * n(0)), conductance_ * (E(1) - s * n(1)), conductance_ * (E(2) - s * n(2)));
    return {J, FixedVector(0.0, 0.0, 0.0)};
}

} // namespace vornel::Core::WeakForms
