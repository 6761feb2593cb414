/*
 * Assembles the load vector of a three-component source on a 3-D H(curl) space. The source is
 * evaluated on the host at the quadrature points, pulled back to the reference element and
 * weighted; then, slice by slice, one libCEED operator per part applies the transposed basis and
 * adds into a vector of local dofs. The slices' vectors are summed at the end. The backend must be
 * initialized and the source reentrant, and the processes of the space agree on failure before a
 * result is returned.
 */
#include "Core/Weakforms/FastIntegrators/HCurlLoad.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/Backend.hpp"
#include "Core/Weakforms/FastIntegrators/SpaceCache.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurlload_33_qf.h"

#include <ceed/backend.h>

#include <fem/eltrans.hpp>
#include <fem/fe_coll.hpp>
#include <fem/fespace.hpp>
#include <fem/intrules.hpp>

namespace vornel::Core::WeakForms::FastIntegrators {

namespace {

// Per element group, (element·3 + c)·points + q: the source pulled back to the reference
// element and weighted, |J| w J^-1 f, so the operator only has to apply the transposed basis.
// Elements the marker leaves out keep zeros.
std::vector<std::vector<double>> pulledBackSource(internal::HcurlAssemblyCache const& cache, mfem::Mesh& mesh,
                                                  mfem::VectorCoefficient& f, mfem::Array<int> const& marker)
{
    auto const& elements = cache.elements;
    std::vector<std::vector<double>> values(elements.size());
    mfem::Vector fv(3), y(3);
    for (std::size_t g = 0; g < elements.size(); ++g) {
        // Point q of this rule must be point q of the part's basis, because the operator pairs
        // values and basis functions by index.
        auto const& ir = mfem::IntRules.Get(cache.geometries[g], 2 * cache.orders[g]);
        std::size_t const nq = ir.GetNPoints();
        auto const& list = elements[g];
        // With 2 elements and 4 points the group holds 2·3·4 = 24 values, and element 1, component
        // 2, point 3 sits at (1·3 + 2)·4 + 3 = 23, the last place.
        values[g].assign(list.size() * 3 * nq, 0.0);
        for (std::size_t k = 0; k < list.size(); ++k) {
            if (!internal::attributeSelected(&marker, mesh.GetAttribute(list[k]))) continue;
            // A local transformation, not the one the mesh keeps internally, so a source that asks
            // the mesh for a transformation does not disturb this one.
            mfem::IsoparametricTransformation T;
            mesh.GetElementTransformation(list[k], &T);
            double* base = values[g].data() + k * 3 * nq;
            for (std::size_t q = 0; q < nq; ++q) {
                auto const& ip = ir.IntPoint(static_cast<int>(q));
                // The point has to be set before the source, the inverse Jacobian and the weight
                // are evaluated, since T computes them at its current point.
                T.SetIntPoint(&ip);
                f.Eval(fv, T, ip);
                // H(curl) basis functions map with J^-T, and f · (J^-T φ) = (J^-1 f) · φ, so the
                // inverse Jacobian can be moved onto the source here and the kernel needs no
                // geometry.
                T.InverseJacobian().Mult(fv, y);
                double const s = T.Weight() * ip.weight;
                for (std::size_t c = 0; c < 3; ++c) base[c * nq + q] = s * y(c);
            }
        }
    }
    return values;
}

// libCEED handles of one context's work, released on every way out.
struct ContextHandles
{
    Ceed ceed = nullptr;
    CeedVector partial = nullptr; // borrows the partial vector's host data
    CeedVector points = nullptr;
    CeedElemRestriction pointsRestriction = nullptr;
    CeedOperator op = nullptr;
    ContextHandles() = default;
    // A copy would destroy the same handles a second time.
    ContextHandles(ContextHandles const&) = delete;
    ContextHandles& operator=(ContextHandles const&) = delete;
    // Frees what belongs to one part. The libCEED destroy calls null the handle and accept a null
    // one, so the destructor may call this again after the loop already has.
    void releasePart()
    {
        CeedOperatorDestroy(&op);
        CeedElemRestrictionDestroy(&pointsRestriction);
        CeedVectorDestroy(&points);
    }
    ~ContextHandles()
    {
        releasePart();
        CeedVectorDestroy(&partial);
    }
};

// Adds one slice's share of the load to partial. libCEED works directly in partial's memory until
// the array is taken back, so partial must not be resized during the call.
void applyToContext(std::size_t const d, mfem::Vector& partial, internal::CeedSlice const& slice,
                    std::vector<std::vector<double>> const& values)
{
    Ceed const ceed = slice.ceed;
    ContextHandles h;
    VORNEL_CEED_CALL(ceed, CeedVectorCreate(ceed, partial.Size(), &h.partial));
    VORNEL_CEED_CALL(ceed, CeedVectorSetArray(h.partial, CEED_MEM_HOST, CEED_USE_POINTER, partial.HostReadWrite()));
    for (auto const& owned : slice.parts) {
        auto const& part = *owned;
        {
            internal::QpVector qp;
            internal::makeQpVector(qp, ceed, part, part.numPoints, 3, values[part.group]);
            // The swap hands the new handles to h, which releases them if a later call throws, and
            // leaves qp with the null handles h held.
            std::swap(h.points, qp.values);
            std::swap(h.pointsRestriction, qp.restriction);
        }
        CeedInt nc = 0, nqc = 0;
        VORNEL_CEED_CALL(ceed, CeedBasisGetNumComponents(part.basis, &nc));
        // For a 3-D H(curl) basis nqc is 3 and nc is 1, so the output has 3·1 = 3 values per
        // point, as many as the input.
        VORNEL_CEED_CALL(ceed, CeedBasisGetNumQuadratureComponents(part.basis, CEED_EVAL_INTERP, &nqc));
        CeedQFunction qf = nullptr;
        VORNEL_CEED_CALL(ceed, CeedQFunctionCreateInterior(ceed, 1, f_apply_hcurl_load_33,
                                                           "qfunctions/33/hcurlload_33_qf.h:f_apply_hcurl_load_33", &qf));
        VORNEL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "g", 3, CEED_EVAL_NONE));
        VORNEL_CEED_CALL(ceed, CeedQFunctionAddOutput(qf, "v", nqc * nc, CEED_EVAL_INTERP));
        // The return code is checked after the local QFunction reference has been dropped, so a
        // failed creation does not leak it. A created operator holds its own reference.
        int const created = CeedOperatorCreate(ceed, qf, nullptr, nullptr, &h.op);
        CeedQFunctionDestroy(&qf);
        VORNEL_CEED_CALL(ceed, created);
        VORNEL_CEED_CALL(ceed, CeedOperatorSetField(h.op, "g", h.pointsRestriction, CEED_BASIS_NONE, CEED_VECTOR_ACTIVE));
        VORNEL_CEED_CALL(ceed, CeedOperatorSetField(h.op, "v", part.restriction, part.basis, CEED_VECTOR_ACTIVE));
        VORNEL_CEED_CALL(ceed, CeedOperatorCheckReady(h.op));
        // The add form is needed because the parts accumulate into one vector, and dofs on the
        // border between parts receive contributions from several of them.
        VORNEL_CEED_CALL(ceed, CeedOperatorApplyAdd(h.op, h.points, h.partial, CEED_REQUEST_IMMEDIATE));
        // The next part stores its handles in the same fields, so they have to be empty again.
        h.releasePart();
    }
    double* taken = nullptr;
    // Taking the array brings the result to the host and ends the loan of the memory. The pointer
    // check confirms that the values landed in partial itself and not in another buffer.
    VORNEL_CEED_CALL(ceed, CeedVectorTakeArray(h.partial, CEED_MEM_HOST, &taken));
    MFEM_VERIFY(taken == partial.GetData(), "assembleCeedHcurlLoad: context " << d << " gave back a foreign array!");
}

// Checks the space and the source first, then evaluates the source once for all slices.
std::unique_ptr<mfem::Vector> assembleHcurlLoad(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                mfem::VectorCoefficient& f, mfem::Array<int> const& marker)
{
    auto& mesh = *fes.GetMesh();
    // A kernel writing three components into a field of another width would write out of
    // bounds, so only lowest-vdim H(curl) spaces and three-component sources get through.
    MFEM_VERIFY(fes.FEColl()->GetMapType(mesh.Dimension()) == mfem::FiniteElement::H_CURL && fes.GetVDim() == 1,
                "assembleCeedHcurlLoad: the space of collection \"" << fes.FEColl()->Name() << "\" with vector dimension "
                                                                     << fes.GetVDim() << " is not an H(curl) space.");
    MFEM_VERIFY(f.GetVDim() == 3,
                "assembleCeedHcurlLoad: the source has " << f.GetVDim() << " components; an H(curl) load needs 3.");
    int const n = fes.GetVSize();
    auto result = std::make_unique<mfem::Vector>(n);
    *result = 0.0;
    auto const& cache = internal::getOrBuildCache(fes, stamp);
    require_reentrant(f, "CEED H(curl) load");
    auto const values = pulledBackSource(cache, mesh, f, marker);
    std::vector<mfem::Vector> partials(cache.slices.size());
    for (std::size_t d = 0; d < cache.slices.size(); ++d) {
        // A slice without elements keeps a zero vector of full size, so the final sum needs no
        // special case.
        partials[d].SetSize(n);
        partials[d] = 0.0;
        if (cache.slices[d].numElements == 0) continue;
        applyToContext(d, partials[d], cache.slices[d], values);
    }
    for (auto const& partial : partials) *result += partial;
    return result;
}

} // namespace

std::unique_ptr<mfem::Vector> assembleCeedHcurlLoad(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                    mfem::VectorCoefficient const& f, mfem::Array<int> const& marker)
{
    bool const g_initialized = isInitialized();
    MFEM_VERIFY(g_initialized, "FastIntegrators::initialize must be called before assembleCeedHcurlLoad.");
    std::unique_ptr<mfem::Vector> result;
    // Evaluation never changes the source: it is reentrant, which is checked before any point.
    auto& source = const_cast<mfem::VectorCoefficient&>(f);
    // The checks on space and source run inside this call as well, so a process where one of them
    // fails does not leave the others waiting.
    internal::agreeOnFailureOf(fes, "assembleCeedHcurlLoad",
                               [&] { result = assembleHcurlLoad(fes, stamp, source, marker); });
    return result;
}

} // namespace vornel::Core::WeakForms::FastIntegrators
