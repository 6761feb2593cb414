/*
 * Registers the scalar weak forms of an absorbing boundary flux for three electric and three
 * magnetic field components. Both public overloads end in one helper, which adds the
 * cross-coupling terms between the fields first and the tangential penalties after them. They
 * differ in how faces are chosen: one passes the caller's marker and no override, the other
 * carries an explicit face set in a coupling override. The face-set overload first agrees with the
 * other processes whether there is anything to add.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/AbsorbingBoundary.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Core/Weakforms/DGMaxwellNormalJumpIntegrators.hpp"
#include "Core/Weakforms/GeneralForms.hpp"

#include <mfem.hpp>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

namespace {

using Override = std::shared_ptr<Core::WeakForms::dgmaxwell::FaceCouplingOverride const>;

void addAbsorbingTerms(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h, Marker const& marker,
                       AbsorbingBoundaryTrait::Coefficients const& coefficients, Override const& faces)
{
    using Core::WeakForms::GeneralBilinearForm;
    using OneNormal = GeneralBilinearForm<Core::WeakForms::detail::DGMaxwellOneNormalIntegrator, 0, true>;
    using ZeroNormal = GeneralBilinearForm<Core::WeakForms::detail::DGMaxwellZeroNormalIntegrator, 0, true>;
    using TwoNormal = GeneralBilinearForm<Core::WeakForms::detail::DGMaxwellTwoNormalIntegrator, 0, true>;
    // Cyclic index triples, so that (n x v)_i = n_j v_k - n_k v_j has the same signs in each row.
    constexpr int triples[3][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}};

    std::shared_ptr<mfem::Coefficient const> one = std::make_shared<CffConstantScalar::CffEngine>(1.0);
    std::shared_ptr<mfem::Coefficient const> cE = coefficients.first;
    std::shared_ptr<mfem::Coefficient const> cH = coefficients.second;
    for (auto const& [i, j, k] : triples)
    {
        // For i = 0 the two forms give n_1 e_2 - n_2 e_1, the first component of n x e; the
        // integer argument picks the normal component.
        manager.addForm<OneNormal>(h[i], e[j], -1.0, marker, one, k, faces);
        manager.addForm<OneNormal>(h[i], e[k], +1.0, marker, one, j, faces);
    }
    for (auto const& [i, j, k] : triples)
    {
        // Signs are opposite to the loop above because h enters the e equations as -n x h.
        manager.addForm<OneNormal>(e[i], h[j], +1.0, marker, one, k, faces);
        manager.addForm<OneNormal>(e[i], h[k], -1.0, marker, one, j, faces);
    }
    // Together with the n_i n_j forms below this yields -c (v - n (n . v)), which damps the
    // tangential part and leaves the normal part alone.
    for (int i = 0; i < 3; ++i) manager.addForm<ZeroNormal>(e[i], e[i], -1.0, marker, cE, faces);
    for (int i = 0; i < 3; ++i) manager.addForm<ZeroNormal>(h[i], h[i], -1.0, marker, cH, faces);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) manager.addForm<TwoNormal>(e[i], e[j], +1.0, marker, cE, i, j, faces);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) manager.addForm<TwoNormal>(h[i], h[j], +1.0, marker, cH, i, j, faces);
}

} // namespace

void AbsorbingBoundaryTrait::attachAbsorbingFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                                 Marker const& marker, Coefficients const& coefficients)
{
    addAbsorbingTerms(manager, e, h, marker, coefficients, nullptr);
}

void AbsorbingBoundaryTrait::attachAbsorbingFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                                 std::unordered_set<int> faces, Coefficients const& coefficients)
{
    // The size has to be read before the set is moved into the override below. With 3 faces on one
    // process and none on another, both see 3 and both add the forms, the second with an empty
    // set.
    int count = static_cast<int>(faces.size());
    Parallel::AllReduce(&count, 1);
    if (count == 0) return;
    auto const selected = std::make_shared<Core::WeakForms::dgmaxwell::FaceCouplingOverride const>(
        Core::WeakForms::dgmaxwell::FaceCouplingOverride{
            1.0, -1.0, std::make_shared<std::unordered_set<int> const>(std::move(faces))});
    addAbsorbingTerms(manager, e, h, Marker(Where::Boundary, true), coefficients, selected);
}

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
