/*
 * Builds matrix-free libCEED operators on a 3-D H(curl) space, either from material tables looked
 * up by attribute or from form records whose coefficients are evaluated at quadrature points. Both
 * paths take the space's cache, make one SymmetricCeedOp for each slice with elements, fill it
 * with sub-operators for the slice's parts, and wrap the results in a ParallelCeedOp. Operator
 * sets made from forms can stay in the cache, and a later build with the same group keys then just
 * refreshes their coefficients. A token held by the returned operator keeps its set from being
 * refreshed while that operator lives. The backend must be initialized first.
 */
#include "Core/Weakforms/FastIntegrators/HCurlOperator.hpp"

#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/Backend.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/Coefficient.hpp"
#include "Core/Weakforms/FastIntegrators/HexNedelecBasis.hpp"
#include "Core/Weakforms/FastIntegrators/KernelChoice.hpp"
#include "Core/Weakforms/FastIntegrators/MaterialCoefficient.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"
#include "Core/Weakforms/FastIntegrators/SpaceCache.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hdiv_33_qf.h"

#include <algorithm>
#include <cstddef>
#include <exception>

#include <fem/fespace.hpp>

namespace vornel::Core::WeakForms::FastIntegrators {

namespace internal {

// Forms of one kind and coefficient rank are summed into one operator per element part.
struct HcurlGroupKey
{
    CeedOperatorKind op = CeedOperatorKind::Mass;
    // Number of coefficient values stored per quadrature point. Forms of one kind but with
    // different counts land in different groups, because their values cannot be added entry by
    // entry.
    int ncomp = 1;
    bool operator==(HcurlGroupKey const&) const = default;
};

// The libCEED operators built for one list of summed form groups on one space; a later build
// with the same keys refreshes their coefficient vectors instead of building operators.
struct FormOperatorSet : Pinned
{
    // The order matters: a set is found again when its keys equal the new group keys one by one.
    std::vector<HcurlGroupKey> keys;
    // Per slice: one operator per (group, part), groups outer; one reference each.
    std::vector<std::vector<CeedOperator>> operators;
    // Entry [s][k] is the vector that operators[s][k] reads its coefficient from. The set holds a
    // reference so that the values can be replaced later.
    std::vector<std::vector<CeedVector>> coefficientVectors;
    // Alive while the operator built last from the set exists.
    std::weak_ptr<int const> token;
    // One place for each slice with elements, in the order of the sub-operators of the returned
    // ParallelCeedOp, since full assembly matches the two by position.
    std::shared_ptr<std::vector<std::optional<ceed::CooToCsrMap>>> cooMaps;

    // Drops the set's own references. libCEED counts references, so operators and vectors still
    // used by a composite operator live on.
    ~FormOperatorSet()
    {
        cooMaps.reset();
        for (auto& list : coefficientVectors)
            for (auto& v : list) CeedVectorDestroy(&v);
        for (auto& list : operators)
            for (auto& op : list) CeedOperatorDestroy(&op);
    }
};

} // namespace internal

namespace {

using namespace internal;

// The kernels look a material up by attribute; an attribute the table does not cover is a
// configuration error, reported before any operator exists.
void checkCoversAttributes(mfem::Mesh const& mesh, MaterialCoefficient const* coefficient, char const* role)
{
    if (coefficient == nullptr) return;
    // The mesh's attribute list, global on a parallel mesh, so every process decides alike.
    int largest = mesh.attributes.Size() > 0 ? mesh.attributes.Max() : 0;
    // The elements of this process are scanned too, so an attribute missing from the mesh's list
    // is still counted.
    for (int e = 0; e < mesh.GetNE(); ++e) largest = std::max(largest, mesh.GetAttribute(e));
    // A table with 3 materials on a mesh whose largest attribute is 4 is rejected, even if no
    // element refers to the gap in between.
    MFEM_VERIFY(coefficient->attr_mat.Size() >= largest,
                "buildHcurlOperator: the " << role << " coefficient gives materials to attributes 1.."
                                           << coefficient->attr_mat.Size() << " but the mesh has attribute " << largest
                                           << ".");
}

// Adds the sub-operator of a single term for one part. The curl of an H(curl) field maps like an
// H(div) field, so the curl term pairs the hdiv kernel with the Curl evaluation, while the mass
// term pairs the hcurl kernel with plain interpolation.
void addMaterialOperator(ceed::SymmetricCeedOp& op, GeomPart const& part, Ceed ceed,
                         MaterialCoefficient const* coefficient, bool curl)
{
    auto context = ceed::populateCoefficientContext(3, coefficient, false, 1.0);
    ceed::CeedQFunctionInfo info;
    if (curl) {
        info.qfunction = f_apply_hdiv_33;
        info.source = "qfunctions/33/hdiv_33_qf.h:f_apply_hdiv_33";
        info.trial_ops = info.test_ops = ceed::EvalMode::Curl;
    } else {
        info.qfunction = f_apply_hcurl_33;
        info.source = "qfunctions/33/hcurl_33_qf.h:f_apply_hcurl_33";
        info.trial_ops = info.test_ops = ceed::EvalMode::Interp;
    }
    CeedOperator sub = nullptr;
    ceed::assembleCeedOperator(info, context.data(), context.size() * sizeof(ceed::CeedIntScalar), ceed,
                               part.restriction, part.restriction, part.basis, part.basis, part.geomData,
                               part.geomRestriction, &sub);
    // The reference in sub passes to op, so it is not destroyed here.
    op.addSubOperator(sub, nullptr);
}

// Both terms in one operator: the element values are gathered once and the geometry read
// once for the two.
void addCurlAndMassOperator(ceed::SymmetricCeedOp& op, GeomPart const& part, Ceed ceed,
                            MaterialCoefficient const* curlCoefficient, MaterialCoefficient const* massCoefficient)
{
    auto const curl = ceed::populateCoefficientContext(3, curlCoefficient, false, 1.0);
    auto const mass = ceed::populateCoefficientContext(3, massCoefficient, false, 1.0);
    std::vector<ceed::CeedIntScalar> context(1 + curl.size() + mass.size());
    // Slot 0 holds the length of the curl table, from which the start of the mass table follows.
    // With 12 curl and 9 mass entries the context has 22 slots, the curl table starts at 1 and the
    // mass table at 13. The kernel depends on this layout.
    context[0].first = static_cast<CeedInt>(curl.size());
    std::copy(curl.begin(), curl.end(), context.begin() + 1);
    std::copy(mass.begin(), mass.end(), context.begin() + 1 + static_cast<std::ptrdiff_t>(curl.size()));
    ceed::CeedQFunctionInfo info;
    info.qfunction = ceed::hcurlCurlMassPointKernel();
    info.source = "qfunctions/33/hcurl_curl_mass_33_qf.h:f_apply_hcurl_curl_mass_33";
    info.trial_ops = info.test_ops = ceed::EvalMode::Interp | ceed::EvalMode::Curl;
    CeedOperator sub = nullptr;
    ceed::assembleCeedOperator(info, context.data(), context.size() * sizeof(ceed::CeedIntScalar), ceed,
                               part.restriction, part.restriction, part.basis, part.basis, part.geomData,
                               part.geomRestriction, &sub);
    // This works on the assembled sub-operator, so it comes after assembly and before op takes the
    // reference.
    ceed::installHexNedelecCurlMassApply(sub);
    op.addSubOperator(sub, nullptr);
}

// A reused set's coefficient vector takes the new values; a libCEED failure reports here.
void setQpValues(Ceed ceed, CeedVector vector, double const* values)
{
    // CEED_COPY_VALUES makes libCEED copy the numbers, so the source array may go away after the
    // call. The const_cast just satisfies the C signature; the values are read, not written.
    VORNEL_CEED_CALL(ceed, CeedVectorSetArray(vector, CEED_MEM_HOST, CEED_COPY_VALUES, const_cast<double*>(values)));
}

// Removes the empty slots of slices without elements and keeps the others in order. The COO maps
// of a FormOperatorSet are counted by the same rule, so changing one means changing the other. A
// process without elements gets an operator with no sub-operators.
std::unique_ptr<mfem::Operator> gatherSlices(int N, std::vector<std::unique_ptr<ceed::CeedOp>> slots)
{
    std::vector<std::unique_ptr<ceed::CeedOp>> ops;
    for (auto& slot : slots)
        if (slot) ops.push_back(std::move(slot));
    return std::make_unique<ceed::ParallelCeedOp>(N, N, std::move(ops));
}

// Builds the operator from material tables. A null massCoefficient means no mass term, and
// curlCoefficient is not looked at unless includeCurlCurl is set. Nothing is kept for reuse except
// the space's cache.
std::unique_ptr<mfem::Operator> buildMaterialOperator(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                      MaterialCoefficient const* curlCoefficient,
                                                      MaterialCoefficient const* massCoefficient, bool includeCurlCurl)
{
    auto& cache = getOrBuildCache(fes, stamp);
    if (includeCurlCurl) checkCoversAttributes(*fes.GetMesh(), curlCoefficient, "curl-curl");
    checkCoversAttributes(*fes.GetMesh(), massCoefficient, "mass");
    int const N = fes.GetVSize();
    std::vector<std::unique_ptr<ceed::CeedOp>> slots(cache.slices.size());
    // The first failure ends the loop and is rethrown after it; the slices finished by then are
    // released as the stack unwinds.
    std::exception_ptr failure;
    for (std::size_t s = 0; s < cache.slices.size() && !failure; ++s) {
        auto& slice = cache.slices[s];
        if (slice.numElements <= 0) continue;
        try {
            auto op = std::make_unique<ceed::SymmetricCeedOp>(N, N, slice.ceed);
            for (auto const& part : slice.parts) {
                if (includeCurlCurl && massCoefficient != nullptr) {
                    addCurlAndMassOperator(*op, *part, slice.ceed, curlCoefficient, massCoefficient);
                    continue;
                }
                if (includeCurlCurl) addMaterialOperator(*op, *part, slice.ceed, curlCoefficient, true);
                if (massCoefficient != nullptr) addMaterialOperator(*op, *part, slice.ceed, massCoefficient, false);
            }
            // Comes after the slice's last sub-operator has been added.
            op->finalize();
            slots[s] = std::move(op);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return gatherSlices(N, std::move(slots));
}

// Checks the forms, evaluates their coefficients, sums the forms with equal keys, and then finds
// or makes a FormOperatorSet. The returned operator is a new composite in either case, but its
// sub-operators are references to those of the set, so a reused set costs no more than new
// coefficient values.
std::unique_ptr<mfem::Operator> buildFormsOperator(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                   std::vector<CeedFormSpec> const& forms, bool keep)
{
    auto& cache = getOrBuildCache(fes, stamp);
    int const N = fes.GetVSize();
    // An empty list still gives an N by N operator, with no sub-operators, no token and no maps.
    if (forms.empty()) return std::make_unique<ceed::ParallelCeedOp>(N, N, std::vector<std::unique_ptr<ceed::CeedOp>>{});
    for (std::size_t f = 0; f < forms.size(); ++f) {
        // The three tests count as 0 or 1: a form with both a scalar and a matrix gives 2 and is
        // rejected, as is a form with none.
        int const n_set = (forms[f].scalar != nullptr) + (forms[f].vector != nullptr) + (forms[f].matrix != nullptr);
        MFEM_VERIFY(n_set == 1,
                    "buildHcurlOperatorFromForms: each form must carry exactly one of scalar / vector / matrix.");
        MFEM_VERIFY(forms[f].op == CeedOperatorKind::CurlCurl || forms[f].op == CeedOperatorKind::Mass ||
                        forms[f].op == CeedOperatorKind::Diffusion,
                    "buildHcurlOperatorFromForms: unsupported operator kind (only CurlCurl / Mass / Diffusion).");
        checkCoefficientServed(forms[f], "buildHcurlOperatorFromForms");
    }
    std::vector<int> baseDegrees;
    // One degree per element group, twice the group's order: orders 1 and 3 give 2 and 6.
    for (int order : cache.orders) baseDegrees.push_back(2 * order);
    std::vector<FormPlan> plans;
    std::vector<HcurlGroupKey> keys;
    for (auto const& form : forms) {
        plans.push_back({form.scalar, form.vector, form.matrix, form.marker, form.order_increment == 0, baseDegrees});
        // Plans and keys are filled together, so key f describes the values evaluated for form f;
        // sumByKey depends on this pairing.
        keys.push_back({form.op, plans.back().components()});
    }
    auto& mesh = *fes.GetMesh();
    CoeffValues coeff_qp;
    evaluateAtPoints(coeff_qp, cache, mesh, plans);
    // Two scalar mass forms and one scalar curl-curl form give 2 groups, so 2 operators per part
    // and not 3. The point values are moved in and must not be used afterwards.
    auto const groups = sumByKey(keys, std::move(coeff_qp));

    std::vector<HcurlGroupKey> groupKeys;
    for (auto const& group : groups) groupKeys.push_back(group.key);
    // A set can be reused when its keys match and its token has expired. While the last operator
    // built from it lives, new coefficients would change that operator's results, so a further set
    // with the same keys is made instead.
    FormOperatorSet* set = nullptr;
    if (keep)
        for (auto const& candidate : cache.operatorSets)
            if (candidate->keys == groupKeys && candidate->token.expired()) {
                set = candidate.get();
                break;
            }
    bool const fresh = set == nullptr;
    // An unkept set lives here until the end: the composite operators then hold the only
    // references to its libCEED operators and coefficient vectors.
    std::shared_ptr<FormOperatorSet> unkept;
    if (fresh) {
        auto made = std::make_shared<FormOperatorSet>();
        made->keys = groupKeys;
        made->operators.resize(cache.slices.size());
        made->coefficientVectors.resize(cache.slices.size());
        // Counts the slices that will get a sub-operator. Slices with 10, 0 and 7 elements give 2
        // maps for 2 sub-operators; with another count, assembly would ignore the maps.
        std::size_t withElements = 0;
        for (auto const& slice : cache.slices) withElements += slice.numElements > 0 ? 1 : 0;
        made->cooMaps = std::make_shared<std::vector<std::optional<ceed::CooToCsrMap>>>(withElements);
        // The raw pointer stays valid after the move, since the set itself stays in place and the
        // cache or unkept owns it.
        set = made.get();
        if (keep)
            cache.operatorSets.push_back(std::move(made));
        else
            unkept = std::move(made);
    }
    // Just the lifetime of the token matters, not its value. The set watches it weakly and the
    // returned operator owns it, so the set is free again once that operator is gone, or at once
    // if this build fails.
    auto token = std::make_shared<int const>(0);
    set->token = token;

    std::vector<std::unique_ptr<ceed::CeedOp>> slots(cache.slices.size());
    std::exception_ptr failure;
    for (std::size_t s = 0; s < cache.slices.size() && !failure; ++s) {
        auto& slice = cache.slices[s];
        if (slice.numElements <= 0) continue;
        try {
            Ceed const ceed = slice.ceed;
            auto op = std::make_unique<ceed::SymmetricCeedOp>(N, N, ceed);
            // k counts the (group, part) pairs in the order in which the set was filled. With 3
            // parts, group 1 and part 2 give k = 1·3 + 2 = 5. Both loops must keep this order, or
            // a refresh would write into the wrong vector.
            std::size_t k = 0;
            for (auto const& group : groups) {
                auto info = qfunctionFor(group.key.op, group.key.ncomp);
                for (auto const& part : slice.parts) {
                    auto const& values = group.coeff[part->group];
                    if (fresh) {
                        QpVector qp;
                        makeQpVector(qp, slice.ceed, *part, part->numPoints, group.key.ncomp, values);
                        info.coeff = qp.values;
                        info.coeff_restriction = qp.restriction;
                        CeedOperator built = nullptr;
                        ceed::assembleCeedOperator(info, nullptr, 0, slice.ceed, part->restriction, part->restriction,
                                                   part->basis, part->basis, part->geomData, part->geomRestriction,
                                                   &built);
                        set->operators[s].push_back(built);
                        set->coefficientVectors[s].push_back(qp.values);
                        // The set now owns the vector; clearing the handle keeps qp from releasing
                        // it at the end of the scope.
                        qp.values = nullptr;
                    } else {
                        // Skips the values of the group's elements that come before this part: an
                        // offset of 10 elements with 27 points and 6 components starts at 10·27·6
                        // = 1620.
                        std::size_t const start =
                            static_cast<std::size_t>(part->offset) * part->numPoints * group.key.ncomp;
                        setQpValues(ceed, set->coefficientVectors[s][k], values.data() + start);
                    }
                    // addSubOperator takes over the reference it is given, so it gets an extra one
                    // and the set keeps its own.
                    CeedOperator reference = nullptr;
                    VORNEL_CEED_CALL(ceed, CeedOperatorReferenceCopy(set->operators[s][k], &reference));
                    op->addSubOperator(reference, nullptr);
                    ++k;
                }
            }
            op->finalize();
            slots[s] = std::move(op);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        // The composites are dropped first. A set made in this call may be half filled and could
        // be found by its keys later, so it leaves the cache; it is the last entry because it was
        // pushed above. A reused set can stay, as its next use rewrites its values.
        slots.clear();
        if (fresh && keep) cache.operatorSets.pop_back();
        std::rethrow_exception(failure);
    }
    auto result = gatherSlices(N, std::move(slots));
    // The cast is valid because gatherSlices always makes a ParallelCeedOp.
    auto& parallel = static_cast<ceed::ParallelCeedOp&>(*result);
    parallel.token_ = std::move(token);
    // The maps are shared with the set, so for a kept set they outlive this operator and serve the
    // next one built from it.
    parallel.maps_ = set->cooMaps;
    return result;
}

} // namespace

// The operator's products are collective over the space's processes, so a failure on one
// process reaches all of them before any product is taken.
std::unique_ptr<mfem::Operator> buildHcurlOperator(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                   MaterialCoefficient const* curlCoefficient,
                                                   MaterialCoefficient const* massCoefficient, bool includeCurlCurl)
{
    bool const g_initialized = isInitialized();
    MFEM_VERIFY(g_initialized, "FastIntegrators::initialize must be called before buildHcurlOperator.");
    std::unique_ptr<mfem::Operator> result;
    // The attribute checks run inside the agreed section as well, and result is set just when the
    // whole build has gone through.
    agreeOnFailureOf(fes, "buildHcurlOperator", [&] {
        result = buildMaterialOperator(fes, stamp, curlCoefficient, massCoefficient, includeCurlCurl);
    });
    return result;
}

// With keep, the operator set stays in the space's cache. If the caller destroys the returned
// operator before asking for the same kinds of forms again, that set is refreshed in place; if it
// still holds the operator, a second set is built and kept too.
std::unique_ptr<mfem::Operator> buildHcurlOperatorFromForms(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                            std::vector<CeedFormSpec> const& forms, bool keep)
{
    bool const g_initialized = isInitialized();
    MFEM_VERIFY(g_initialized, "FastIntegrators::initialize must be called before buildHcurlOperatorFromForms.");
    std::unique_ptr<mfem::Operator> result;
    agreeOnFailureOf(fes, "buildHcurlOperatorFromForms",
                     [&] { result = buildFormsOperator(fes, stamp, forms, keep); });
    return result;
}

// Builds a mass-only operator for a single product and drops it afterwards, so repeated products
// are cheaper with an operator from buildHcurlOperator. The product is in the space's local dofs;
// no prolongation is applied.
void hcurlMassApplyLocal(mfem::FiniteElementSpace& fes, TimeStamp const& stamp, MaterialCoefficient const& coefficient,
                         mfem::Vector const& input, mfem::Vector& output)
{
    MFEM_VERIFY(input.Size() == fes.GetVSize(), "hcurlMassApplyLocal: input vector size mismatches FES::GetVSize()");
    auto const op = buildHcurlOperator(fes, stamp, nullptr, &coefficient, false);
    op->Mult(input, output);
}

} // namespace vornel::Core::WeakForms::FastIntegrators
