/*
 * Assembles value and gradient loads of a scalar H1 space into one local vector. Coefficients are
 * evaluated at the quadrature points, and forms with equal kind, rank and degrees are summed
 * before any kernel runs. For each group and mesh part a libCEED operator is built that takes the
 * coefficient values as its active input and adds the integrated load to the output. Each cache
 * slice fills a vector of its own, and these are added up after all slices have succeeded.
 */
#include "Core/Weakforms/FastIntegrators/DomainAssembly.hpp"

#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/Backend.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/SpaceCache.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1lf_grad_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1lf_value_33_qf.h"
#include "Core/Weakforms/WeakForm.hpp"

#include <ceed/backend.h>

#include <exception>

#include <fem/fe_coll.hpp>
#include <fem/fespace.hpp>

namespace vornel::Core::WeakForms::FastIntegrators {

namespace {

using namespace internal;

// Forms merge into one operator only if all three fields agree. Unlike in the bilinear assembly,
// degrees are not raised to a common maximum, so forms of different degree stay in separate
// groups.
struct LinearGroupKey
{
    std::uint8_t kind = 0;
    int ncomp = 1;
    std::vector<int> degrees;
    bool operator==(LinearGroupKey const&) const = default;
};

// The value and gradient kernels fill one scalar field: on a vector or H(curl) space they
// would fill one component of the load and leave the others empty.
void checkSpaceServed(mfem::FiniteElementSpace const& fes)
{
    int const mapType = fes.FEColl()->GetMapType(fes.GetMesh()->Dimension());
    MFEM_VERIFY(mapType == mfem::FiniteElement::VALUE && fes.GetVDim() == 1,
                "assembleCeedLinearForms: the load kernels fill a scalar field and cannot serve the space of "
                "collection \"" << fes.FEColl()->Name() << "\" with vector dimension " << fes.GetVDim() << ".");
}

// Validates the forms, evaluates and groups their coefficients, then runs the worker once per
// non-empty slice.
std::unique_ptr<mfem::Vector> assembleCeedLinearFormsImpl(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                          std::vector<CeedLinearFormSpec> const& forms)
{
    int const n = fes.GetVSize();
    auto result = std::make_unique<mfem::Vector>(n);
    *result = 0.0;
    auto& cache = getOrBuildCache(fes, stamp);
    // An empty list returns the zero vector before the space is checked, so it is accepted on any
    // space.
    if (forms.empty()) return result;
    checkSpaceServed(fes);
    // A form needs exactly the coefficient that fits its kind; having both set is refused too, as
    // one of them would go unused.
    for (std::size_t f = 0; f < forms.size(); ++f) {
        bool const is_grad = forms[f].kind == CeedLinearFormKind::Gradient;
        MFEM_VERIFY(is_grad ? (forms[f].vector != nullptr && forms[f].scalar == nullptr)
                            : (forms[f].scalar != nullptr && forms[f].vector == nullptr),
                    "assembleCeedLinearForms: coefficient rank must match the form kind (Value⇒scalar, "
                    "Gradient⇒vector).");
    }
    auto& mesh = *fes.GetMesh();
    auto const w = orderWPerGroup(cache, mesh);
    std::vector<FormPlan> plans;
    std::vector<LinearGroupKey> keys;
    for (auto const& form : forms) {
        std::vector<int> degrees(cache.orders.size());
        // For order 2, w = 1, no increment and one derivative this gives 4 + 1 + 0 - 1 = 4. The
        // clamp at 0 keeps a high derivative order from producing a negative degree.
        for (std::size_t g = 0; g < degrees.size(); ++g)
            degrees[g] = std::max(0, 2 * cache.orders[g] + w[g] + form.order_increment - form.derivative_order);
        FormPlan plan{form.scalar, form.vector, nullptr, form.marker, form.order_increment == 0, degrees};
        // components() is read before the plan is moved away in the next statement. Keys and plans
        // stay in form order, so that sumByKey can match keys with coefficient values.
        keys.push_back({static_cast<std::uint8_t>(form.kind), plan.components(), degrees});
        plans.push_back(std::move(plan));
    }
    CoeffValues coeff_qp;
    evaluateAtPoints(coeff_qp, cache, mesh, plans);
    auto const groups = sumByKey(keys, std::move(coeff_qp));

    // Number of geometry values per quadrature point: 2 plus a spaceDim x dim block, which makes
    // 11 in 3D. It must agree with the layout of view.geomData, or the operator's field sizes do
    // not fit.
    int const R = 2 + cache.spaceDim * cache.dim;
    // Adds the load of all groups on slice c to out, which must already have size n and hold zeros
    // or a sum to be continued.
    auto worker = [&](std::size_t const c, mfem::Vector& out) {
        auto& slice = cache.slices[c];
        Ceed ceed = slice.ceed;
        CeedVector y = nullptr;
        VORNEL_CEED_CALL(ceed, CeedVectorCreate(ceed, n, &y));
        // libCEED works directly in the memory of out instead of copying it, so out must not be
        // resized or freed while y exists.
        VORNEL_CEED_CALL(ceed, CeedVectorSetArray(y, CEED_MEM_HOST, CEED_USE_POINTER, out.HostReadWrite()));
        // The private vector's memory goes back to it also when a libCEED call fails.
        struct Lent
        {
            CeedVector& y;
            ~Lent()
            {
                // The array is taken back before the vector is destroyed, which ends libCEED's use
                // of memory that out owns.
                CeedVectorTakeArray(y, CEED_MEM_HOST, nullptr);
                CeedVectorDestroy(&y);
            }
        } lent{y};
        for (auto const& group : groups) {
            bool const gradient = group.key.kind == static_cast<std::uint8_t>(CeedLinearFormKind::Gradient);
            for (auto& part : slice.parts) {
                int const g = part->group;
                auto const view = quadViewForDegree(cache, *part, ceed, fes, group.key.degrees[g]);
                QpVector qp;
                makeQpVector(qp, ceed, *part, view.numPoints, group.key.ncomp, group.coeff[g]);
                // Decides how the kernel output is tested: against the gradients of the shape
                // functions or against their values.
                CeedEvalMode const mode = gradient ? CEED_EVAL_GRAD : CEED_EVAL_INTERP;
                CeedInt ncomp = 0, qcomp = 0;
                VORNEL_CEED_CALL(ceed, CeedBasisGetNumComponents(view.basis, &ncomp));
                VORNEL_CEED_CALL(ceed, CeedBasisGetNumQuadratureComponents(view.basis, mode, &qcomp));
                char const* field = gradient ? "grad_v" : "v";
                CeedQFunction qf = nullptr;
                if (gradient)
                    VORNEL_CEED_CALL(ceed, CeedQFunctionCreateInterior(ceed, 1, f_apply_h1lf_grad_33,
                                                                       "qfunctions/33/h1lf_grad_33_qf.h:f_apply_h1lf_grad_33",
                                                                       &qf));
                else
                    VORNEL_CEED_CALL(ceed, CeedQFunctionCreateInterior(
                                               ceed, 1, f_apply_h1lf_value_33,
                                               "qfunctions/33/h1lf_value_33_qf.h:f_apply_h1lf_value_33", &qf));
                VORNEL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "geom_data", R, CEED_EVAL_NONE));
                VORNEL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "coeff", group.key.ncomp, CEED_EVAL_NONE));
                // The output size is components times values per component: 1 * 3 for a gradient
                // in 3D and 1 * 1 for a value. The field name given here must be the one used
                // again in CeedOperatorSetField.
                VORNEL_CEED_CALL(ceed, CeedQFunctionAddOutput(qf, field, ncomp * qcomp, mode));
                CeedOperator op = nullptr;
                VORNEL_CEED_CALL(ceed, CeedOperatorCreate(ceed, qf, nullptr, nullptr, &op));
                // The operator holds its own reference to the kernel, so the local handle can be
                // released at once.
                VORNEL_CEED_CALL(ceed, CeedQFunctionDestroy(&qf));
                VORNEL_CEED_CALL(ceed, CeedOperatorSetField(op, "geom_data", view.geomRestriction, CEED_BASIS_NONE,
                                                            view.geomData));
                // The coefficient is the active input although it is known data: applying the
                // operator to it yields the load directly. It has no basis because its values
                // already sit at the quadrature points.
                VORNEL_CEED_CALL(ceed, CeedOperatorSetField(op, "coeff", qp.restriction, CEED_BASIS_NONE,
                                                            CEED_VECTOR_ACTIVE));
                VORNEL_CEED_CALL(ceed, CeedOperatorSetField(op, field, part->restriction, view.basis,
                                                            CEED_VECTOR_ACTIVE));
                VORNEL_CEED_CALL(ceed, CeedOperatorCheckReady(op));
                // ApplyAdd keeps what y already holds, so groups and parts accumulate. The return
                // code is checked after the operator is destroyed, so a failed application does
                // not leave it behind.
                int const applied = CeedOperatorApplyAdd(op, qp.values, y, CEED_REQUEST_IMMEDIATE);
                CeedOperatorDestroy(&op);
                VORNEL_CEED_CALL(ceed, applied);
            }
        }
    };

    std::size_t const N = cache.slices.size();
    std::vector<mfem::Vector> partial(N);
    std::exception_ptr failure;
    for (std::size_t c = 0; c < N && !failure; ++c) {
        // A slice without elements is skipped and its partial vector keeps size 0, by which the
        // final sum recognizes it.
        if (cache.slices[c].numElements == 0) continue;
        try {
            partial[c].SetSize(n);
            partial[c] = 0.0;
            worker(c, partial[c]);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Rethrown before the summation, so a failure in one slice never yields a load that lacks some
    // of its parts.
    if (failure) std::rethrow_exception(failure);
    for (std::size_t c = 0; c < N; ++c)
        if (partial[c].Size() == n) *result += partial[c];
    return result;
}

} // namespace

// Checks initialization, then runs the assembly inside agreeOnFailureOf, as assembleCeedForms does
// for matrices.
std::unique_ptr<mfem::Vector> assembleCeedLinearForms(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                      std::vector<CeedLinearFormSpec> const& forms)
{
    bool const g_initialized = isInitialized();
    MFEM_VERIFY(g_initialized, "FastIntegrators::initialize must be called before assembleCeedLinearForms.");
    std::unique_ptr<mfem::Vector> result;
    internal::agreeOnFailureOf(fes, "assembleCeedLinearForms",
                               [&] { result = assembleCeedLinearFormsImpl(fes, stamp, forms); });
    return result;
}

} // namespace vornel::Core::WeakForms::FastIntegrators
