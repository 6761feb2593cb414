/*
 * Builds the boundary and interface terms of perfect conductors by re-weighting an absorbing flux
 * with same-side and other-side factors. A condition supplies its factors through delta(), and its
 * marked faces are split into interior and outer ones. Interior faces are split again when the
 * model covers part of the mesh. Sheets, model edges and outer walls then each get their own
 * factors and go through one helper that registers the forms. Face counts are summed over all
 * processes first, so that each process registers the same groups in the same order.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/MeshQuery.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Core/Weakforms/DGMaxwellNormalJumpIntegrators.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MarkedFaces.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellOutputs.hpp"

#include <mfem.hpp>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

namespace {

using Core::WeakForms::GeneralBilinearForm;
using Core::WeakForms::dgmaxwell::FaceCouplingOverride;
using OneNormal = GeneralBilinearForm<Core::WeakForms::detail::DGMaxwellOneNormalIntegrator, 0, true>;
using ZeroNormal = GeneralBilinearForm<Core::WeakForms::detail::DGMaxwellZeroNormalIntegrator, 0, true>;
using TwoNormal = GeneralBilinearForm<Core::WeakForms::detail::DGMaxwellTwoNormalIntegrator, 0, true>;
using Override = std::shared_ptr<FaceCouplingOverride const>;

// Each row (i, j, k) gives component i of a cross product as n_j v_k - n_k v_j.
constexpr int cyclic[3][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}};

// The 36 absorbing-flux terms split by the field that drives them: group A (electric) under
// override `a`, group B (magnetic) under `b`; an absent override skips its group.
void addConductorTerms(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h, TimeDomainMaxwellModel const& model,
                       Marker const& marker, Override const& a, Override const& b)
{
    // The cross-product terms carry no material weight; the penalties use the admittance for E and
    // the impedance for H.
    std::shared_ptr<mfem::Coefficient const> one = std::make_shared<CffConstantScalar::CffEngine>(1.0);
    std::shared_ptr<mfem::Coefficient const> Y = std::make_shared<CffAdmittance::CffEngine>(model);
    std::shared_ptr<mfem::Coefficient const> Z = std::make_shared<CffImpedance::CffEngine>(model);
    // Group A collects what e drives in both equations: n x e into h, and the tangential penalty
    // of e. Its 6 + 3 + 9 forms are half of the 36.
    if (a)
    {
        for (auto const& [i, j, k] : cyclic)
        {
            // With i = 0 this pair is n_1 e_2 - n_2 e_1, the first component of n x e.
            manager.addForm<OneNormal>(h[i], e[j], -1.0, marker, one, k, a);
            manager.addForm<OneNormal>(h[i], e[k], +1.0, marker, one, j, a);
        }
        for (int i = 0; i < 3; ++i) manager.addForm<ZeroNormal>(e[i], e[i], -1.0, marker, Y, a);
        // Adds back the normal part that the diagonal forms above also damp, so that only the
        // tangential field is penalised.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) manager.addForm<TwoNormal>(e[i], e[j], +1.0, marker, Y, j, i, a);
    }
    // Group B mirrors group A with h as the driving field; the cross-product signs flip because
    // the term is -n x h.
    if (b)
    {
        for (auto const& [i, j, k] : cyclic)
        {
            manager.addForm<OneNormal>(e[i], h[j], +1.0, marker, one, k, b);
            manager.addForm<OneNormal>(e[i], h[k], -1.0, marker, one, j, b);
        }
        for (int i = 0; i < 3; ++i) manager.addForm<ZeroNormal>(h[i], h[i], -1.0, marker, Z, b);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) manager.addForm<TwoNormal>(h[i], h[j], +1.0, marker, Z, j, i, b);
    }
}

} // namespace

// Sorts the marked faces by kind and passes both sets to the overload below. Either set may be
// empty on this process while it has faces on another.
void PerfectConductorFluxes::attachFlux(CouplingDelta const& delta, Marker const& marker,
                                        BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                        TimeDomainMaxwellModel const& model)
{
    // The faces of the marker's boundary elements, and on the partition also those whose
    // boundary element another process holds: both sides of a sheet must see it.
    auto& mesh = *model.getFESpace()->GetParMesh();
    std::unordered_set<int> interior, boundary;
    for (int const face : marked_faces(mesh, marker))
        (mesh.GetFaceInformation(face).IsBoundary() ? boundary : interior).insert(face);
    attachFlux(delta, std::make_shared<std::unordered_set<int> const>(std::move(interior)),
               std::make_shared<std::unordered_set<int> const>(std::move(boundary)), manager, e, h, model);
}

// Takes local face numbers. Either pointer may be null, which counts as no faces here. It must be
// called on all processes, since the counts are reduced globally.
void PerfectConductorFluxes::attachFlux(CouplingDelta const& delta,
                                        std::shared_ptr<std::unordered_set<int> const> const& interiorFaces,
                                        std::shared_ptr<std::unordered_set<int> const> const& boundaryFaces,
                                        BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                        TimeDomainMaxwellModel const& model)
{
    // A sheet of a model on part of the mesh is a sheet between two of its elements, a wall
    // where it bounds the model (whose edge flux only couples each side to itself), and
    // nothing beyond the model.
    auto sheets = interiorFaces;
    // Stays null when the model covers the whole mesh, so no edge terms are added then.
    std::shared_ptr<std::unordered_set<int> const> edges;
    if (interiorFaces && !model.getMarker().coversFullMesh())
    {
        // A marked face inside the domain stays a two-sided sheet and one on its edge becomes a
        // one-sided wall; a face in neither set is dropped.
        auto const domain = domain_faces(*model.getFESpace()->GetParMesh(), model.getMarker());
        std::unordered_set<int> inside, edge;
        for (int const face : *interiorFaces)
        {
            if (domain.inside.contains(face)) inside.insert(face);
            if (domain.edge.contains(face)) edge.insert(face);
        }
        sheets = std::make_shared<std::unordered_set<int> const>(std::move(inside));
        edges = std::make_shared<std::unordered_set<int> const>(std::move(edge));
    }
    // A sheet or wall cut by the partition, or lying wholly on other processes, must still
    // add its forms here: their application is collective.
    int counts[3] = {sheets ? static_cast<int>(sheets->size()) : 0,
                     boundaryFaces ? static_cast<int>(boundaryFaces->size()) : 0,
                     edges ? static_cast<int>(edges->size()) : 0};
    // One reduction covers the three kinds; the indices are 0 for sheets, 1 for outer walls and 2
    // for model edges.
    Parallel::AllReduce(counts, 3);
    // Stands in on a process that has no set of its own but must still add the forms.
    auto const empty = std::make_shared<std::unordered_set<int> const>();
    if (counts[0] > 0)
    {
        auto const faces = sheets ? sheets : empty;
        // The factors are used as given. For the electric conductor group A gets (1, 1) and group
        // B (-1, 1); the magnetic conductor swaps the two.
        auto const a = std::make_shared<FaceCouplingOverride const>(
            FaceCouplingOverride{delta.electricSameSide, delta.electricOtherSide, faces});
        auto const b = std::make_shared<FaceCouplingOverride const>(
            FaceCouplingOverride{delta.magneticSameSide, delta.magneticOtherSide, faces});
        addConductorTerms(manager, e, h, model, model.getMarker(), a, b);
    }
    if (counts[2] > 0)
    {
        auto const faces = edges ? edges : empty;
        // The other-side factor is 0 because the neighbour lies outside the model and must not
        // feed into it.
        auto const a = std::make_shared<FaceCouplingOverride const>(FaceCouplingOverride{delta.electricSameSide, 0.0, faces});
        auto const b = std::make_shared<FaceCouplingOverride const>(FaceCouplingOverride{delta.magneticSameSide, 0.0, faces});
        // With the other side already at 0, a zero same-side factor would leave nothing to couple,
        // so that group is skipped.
        addConductorTerms(manager, e, h, model, model.getMarker(), delta.electricSameSide != 0.0 ? a : nullptr,
                          delta.magneticSameSide != 0.0 ? b : nullptr);
    }
    if (counts[1] > 0)
    {
        auto const faces = boundaryFaces ? boundaryFaces : empty;
        // An outer face starts from the absorbing factors (1, -1), and the same-side delta shifts
        // them. For the electric conductor a = 1 + 1 = 2 and b = 1 - 1 = 0, so group A runs with
        // (2, -2) and group B is not registered. For the magnetic conductor it is the reverse. The
        // other-side deltas play no part here.
        double const a = 1.0 + delta.electricSameSide;
        double const b = 1.0 + delta.magneticSameSide;
        Override const oa = a != 0.0 ? std::make_shared<FaceCouplingOverride const>(FaceCouplingOverride{a, -a, faces})
                                     : nullptr;
        Override const ob = b != 0.0 ? std::make_shared<FaceCouplingOverride const>(FaceCouplingOverride{b, -b, faces})
                                     : nullptr;
        // The marker given here does not single out the wall; the face set inside the overrides
        // does.
        addConductorTerms(manager, e, h, model, Marker(Where::Boundary, true), oa, ob);
    }
}

PerfectConductorConditionBase::PerfectConductorConditionBase(std::string const& name, Marker const& marker)
    : marker_(marker), name_(name)
{
}

PerfectConductorConditionBase::PerfectConductorConditionBase(Properties const& properties)
    : SerializableObject(properties)
{
    name_ = loadName(properties);
    properties.load(marker_, "Marker");
}

void PerfectConductorConditionBase::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", Name(name_));
    properties.save("Marker", marker_);
}

// The derived class decides the kind of conductor through delta(); the rest is common to both.
void PerfectConductorConditionBase::attachFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                               TimeDomainMaxwellModel const& model) const
{
    PerfectConductorFluxes::attachFlux(delta(), marker_, manager, e, h, model);
}

} // namespace vornel::Electromagnetics::TimeDomainMaxwell

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMaxwell::PerfectElectricConductorCondition)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMaxwell::PerfectMagneticConductorCondition)
