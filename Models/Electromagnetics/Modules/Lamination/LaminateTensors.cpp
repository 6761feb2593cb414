/*
 * Evaluates the anisotropic reluctivity and conductivity of a sheet stack at an integration point.
 * Each engine reads its scalar inputs there, mixes them into one value along the sheets and one
 * across them, and passes both to rotateIntoGlobal. That helper evaluates the stacking direction,
 * builds a frame around it and turns the diagonal tensor into global axes. The direction has to
 * arrive with unit length, since the frame takes it over unscaled. Inputs are checked once, in the
 * constructors, and not again during evaluation.
 */
#include "Models/Electromagnetics/Modules/Lamination/LaminateTensors.hpp"

#include "Models/Electromagnetics/Modules/VacuumConstants.hpp"

#include <mfem.hpp>

#include <cmath>
#include <stdexcept>

namespace IsotropicTransverse {

void generate_rotation_matrix(vornel::FixedVector const& n, vornel::FixedMatrix& R)
{
    // A NaN component fails the comparison and keeps e_x.
    bool const useY = std::abs(n(0)) > 0.8;
    // The auxiliary axis must not be parallel to n, or t below would vanish and be divided by
    // zero. For n = e_x the choice is e_y, which gives t = e_y, s = e_z and the columns (e_y, e_z,
    // e_x).
    double a[3] = {useY ? 0.0 : 1.0, useY ? 1.0 : 0.0, 0.0};
    double const na = n(0) * a[0] + n(1) * a[1] + n(2) * a[2];
    // Gram-Schmidt step: removing the part of a along n leaves a vector in the sheet plane. For a
    // unit n its length is at least 0.6, reached when |n(0)| is just 0.8, so the division below
    // stays well conditioned.
    double t[3] = {a[0] - na * n(0), a[1] - na * n(1), a[2] - na * n(2)};
    double const norm = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    for (double& component : t) component /= norm;
    // s = n x t already has unit length, as n and t are orthogonal unit vectors; this order of the
    // factors makes t, s, n right-handed.
    double const s[3] = {n(1) * t[2] - n(2) * t[1], n(2) * t[0] - n(0) * t[2], n(0) * t[1] - n(1) * t[0]};
    for (int i = 0; i < 3; ++i)
    {
        R(i, 0) = t[i];
        R(i, 1) = s[i];
        R(i, 2) = n(i);
    }
}

void congruence_transformation(vornel::FixedMatrix const& A, vornel::FixedMatrix const& R, vornel::FixedMatrix& out)
{
    // `out` is written only by the last product, so it may alias `A`.
    vornel::FixedMatrix P;
    mfem::Mult(R, A, P);
    vornel::FixedMatrix Rt;
    Rt.Transpose(R);
    mfem::Mult(P, Rt, out);
}

} // namespace IsotropicTransverse

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace {

// The null test comes first because the reentrancy check dereferences the operand. The label names
// the tensor in the message, not the input that failed.
template <typename Engine>
void requireOperand(std::shared_ptr<Engine const> const& operand, char const* label)
{
    if (!operand) throw std::invalid_argument(std::string(label) + ": an input engine is null.");
    require_reentrant(*operand, label);
}

// Fills K with R diag(inPlane, inPlane, across) R^T for the direction at the point.
void rotateIntoGlobal(mfem::VectorCoefficient const& direction, double inPlane, double across, mfem::DenseMatrix& K,
                      mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    FixedVector n;
    // MFEM declares Eval as non-const, hence the cast here and in the evaluate methods.
    const_cast<mfem::VectorCoefficient&>(direction).Eval(n, T, ip);
    FixedMatrix local = FixedMatrix::Orthotropic(inPlane, inPlane, across);
    FixedMatrix R;
    IsotropicTransverse::generate_rotation_matrix(n, R);
    // The two in-plane entries are equal, so the result is inPlane (I - n n^T) + across n n^T and
    // does not depend on how t and s are turned about n. The switch of auxiliary axis at 0.8
    // therefore causes no jump in the tensor.
    IsotropicTransverse::congruence_transformation(local, R, local);
    K.SetSize(3, 3);
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) K(i, j) = local(i, j);
}

} // namespace

CffLaminateMagneticReluctivity::CffEngine::CffEngine(std::shared_ptr<mfem::Coefficient const> permeability,
                                                     std::shared_ptr<mfem::Coefficient const> stackingFactor,
                                                     std::shared_ptr<mfem::VectorCoefficient const> stackingDirection)
    : MatrixEngine(3, 3), permeability_(std::move(permeability)), stacking_factor_(std::move(stackingFactor)),
      stacking_direction_(std::move(stackingDirection))
{
    requireOperand(permeability_, "CffLaminateMagneticReluctivity");
    requireOperand(stacking_factor_, "CffLaminateMagneticReluctivity");
    requireOperand(stacking_direction_, "CffLaminateMagneticReluctivity");
}

void CffLaminateMagneticReluctivity::CffEngine::evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation& T,
                                                         mfem::IntegrationPoint const& ip) const
{
    double const mu = const_cast<mfem::Coefficient&>(*permeability_).Eval(T, ip);
    double const F = const_cast<mfem::Coefficient&>(*stacking_factor_).Eval(T, ip);
    // For mu = 1000 mu0 and F = 0.95 the in-plane value is nu0/950.05, while across it is (0.05 +
    // 0.00095) nu0 = 0.05095 nu0, so the thin interlayers dominate. At F = 1 both become 1/mu, at
    // F = 0 both become nu0. mu must not be zero, even where F is.
    double const inPlane = 1.0 / std::fma(mu, F, (1.0 - F) * Modules::mu0);
    double const across = std::fma(1.0 - F, Modules::nu0, F / mu);
    rotateIntoGlobal(*stacking_direction_, inPlane, across, K, T, ip);
}

CffLaminateElectricConductivity::CffEngine::CffEngine(std::shared_ptr<mfem::Coefficient const> conductivity,
                                                      std::shared_ptr<mfem::Coefficient const> stackingFactor,
                                                      std::shared_ptr<mfem::VectorCoefficient const> stackingDirection)
    : MatrixEngine(3, 3), conductivity_(std::move(conductivity)), stacking_factor_(std::move(stackingFactor)),
      stacking_direction_(std::move(stackingDirection))
{
    requireOperand(conductivity_, "CffLaminateElectricConductivity");
    requireOperand(stacking_factor_, "CffLaminateElectricConductivity");
    requireOperand(stacking_direction_, "CffLaminateElectricConductivity");
}

void CffLaminateElectricConductivity::CffEngine::evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation& T,
                                                          mfem::IntegrationPoint const& ip) const
{
    double const sigma = const_cast<mfem::Coefficient&>(*conductivity_).Eval(T, ip);
    double const F = const_cast<mfem::Coefficient&>(*stacking_factor_).Eval(T, ip);
    // The zero across the stack makes the tensor singular, with K n = 0, so it has no inverse.
    rotateIntoGlobal(*stacking_direction_, sigma * F, 0.0, K, T, ip);
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
