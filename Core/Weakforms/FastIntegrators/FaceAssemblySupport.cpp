/*
 * Turns per-point face data and dof lists into libCEED objects, runs one operator at a time and
 * brings the result back as MFEM matrices or vectors. Data goes in through a strided restriction,
 * a kernel works on it at the quadrature points, and a basis with an offset restriction carries it
 * to the dofs. Matrix blocks end in addOperatorMatrix and loads in applyOperatorAdd, which both
 * consume the operator they get. The marker and space checks throw before such work starts,
 * provided callers run them first.
 */
#include "Core/Weakforms/FastIntegrators/FaceAssemblySupport.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Weakforms/FastIntegrators/Assemble.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/FaceAssembly.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"

#include <format>
#include <stdexcept>

#include <fem/fespace.hpp>
#include <fem/pfespace.hpp>
#include <linalg/sparsemat.hpp>
#include <mesh/pmesh.hpp>

namespace vornel::Core::WeakForms::FastIntegrators {

namespace faces {

void makeQData(Ceed ceed, int nelem, int Q, int ncomp, double const* data, CeedVector* vec, CeedElemRestriction* restr)
{
    // Widening the first factor makes the whole product 64-bit, so a large face count does not
    // overflow int.
    CeedSize const length = static_cast<CeedSize>(nelem) * Q * ncomp;
    VORNEL_CEED_CALL(ceed, CeedVectorCreate(ceed, length, vec));
    VORNEL_CEED_CALL(ceed, CeedVectorSetArray(*vec, CEED_MEM_HOST, CEED_COPY_VALUES, const_cast<double*>(data)));
    // Point q, component c of face e sits at q + Q*c + Q*ncomp*e. With Q = 4 and ncomp = 3, point
    // 2 of component 1 on face 5 is entry 2 + 4 + 60 = 66.
    CeedInt const strides[3] = {1, Q, ncomp * Q};
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionCreateStrided(ceed, nelem, Q, ncomp, length, strides, restr));
}

QData::QData(Ceed ceed, int nelem, int Q, int ncomp, double const* data)
{
    try {
        makeQData(ceed, nelem, Q, ncomp, data, &vector, &restriction);
    } catch (...) {
        // A constructor that throws runs no destructor: what was made is released here.
        CeedElemRestrictionDestroy(&restriction);
        CeedVectorDestroy(&vector);
        throw;
    }
}

QData::~QData()
{
    CeedElemRestrictionDestroy(&restriction);
    CeedVectorDestroy(&vector);
}

CeedElemRestriction makeDofRestriction(Ceed ceed, int nelem, int P, int n, int const* offsets)
{
    CeedElemRestriction r = nullptr;
    // offsets holds nelem * P indices, element after element, each in [0, n). They are copied, so
    // the caller's list may go away after the call.
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionCreate(ceed, nelem, P, 1, 1, n, CEED_MEM_HOST, CEED_COPY_VALUES,
                                                     offsets, &r));
    return r;
}

void addOperatorMatrix(Ceed ceed, int n, CeedOperator op, mfem::SparseMatrix& target)
{
    ceed::CeedOp wrapper(n, n, ceed);
    wrapper.addSubOperator(op, nullptr);
    wrapper.finalize();
    auto const triplets = ceed::ceedOperatorAssembleCooPortable(wrapper, false);
    auto const local = ceed::cooToSparseMatrix(n, n, triplets.rows, triplets.cols, triplets.values);
    int const* I = local->GetI();
    int const* J = local->GetJ();
    double const* A = local->GetData();
    // Add accumulates, so blocks of several face groups can share one target. The target must
    // either be unfinalized or already hold these positions in its pattern.
    for (int i = 0; i < n; ++i)
        for (int k = I[i]; k < I[i + 1]; ++k) target.Add(i, J[k], A[k]);
}

void applyOperatorAdd(Ceed ceed, int n, CeedOperator op, CeedVector input, mfem::Vector& out)
{
    mfem::Vector tmp(n);
    // The apply adds to what is already there, so the borrowed storage has to start at zero.
    tmp = 0.0;
    CeedVector y = nullptr;
    int ierr = CeedVectorCreate(ceed, n, &y);
    if (ierr == CEED_ERROR_SUCCESS) ierr = CeedVectorSetArray(y, CEED_MEM_HOST, CEED_USE_POINTER, tmp.HostReadWrite());
    if (ierr == CEED_ERROR_SUCCESS) ierr = CeedOperatorApplyAdd(op, input, y, CEED_REQUEST_IMMEDIATE);
    // Errors are collected in ierr rather than raised at once, so that the vector and the operator
    // are released first. The message is read before that cleanup makes further calls on the same
    // context.
    std::string const message = ierr == CEED_ERROR_SUCCESS ? std::string() : ceed::internal::errorMessage(ceed);
    if (y != nullptr) {
        // Taking the array back brings the result into tmp's host memory and ends libCEED's use of
        // it before the vector is destroyed.
        CeedVectorTakeArray(y, CEED_MEM_HOST, nullptr);
        CeedVectorDestroy(&y);
    }
    CeedOperatorDestroy(&op);
    if (ierr != CEED_ERROR_SUCCESS) MFEM_ABORT(message);
    out += tmp;
}

// Rows come from testRestr and columns from trialRestr, so passing the dofs of two different
// elements gives the coupling block between them. The order in which fields are added fixes the
// kernel's arguments: in[0] is coeff, in[1] is u and out[0] is v.
void assembleBlock(Ceed ceed, int n, CeedQFunctionUser kernel, char const* source, int ncomp, bool trialGradient,
                   CeedElemRestriction trialRestr, CeedBasis trialBasis, CeedElemRestriction testRestr,
                   CeedBasis testBasis, QData const& coeff, mfem::SparseMatrix& target)
{
    CeedQFunction qf = nullptr;
    VORNEL_CEED_CALL(ceed, CeedQFunctionCreateInterior(ceed, 1, kernel, source, &qf));
    VORNEL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "coeff", ncomp, CEED_EVAL_NONE));
    // A gradient has one component per reference direction, so trialBasis must be
    // three-dimensional when trialGradient is set.
    VORNEL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "u", trialGradient ? 3 : 1,
                                                 trialGradient ? CEED_EVAL_GRAD : CEED_EVAL_INTERP));
    VORNEL_CEED_CALL(ceed, CeedQFunctionAddOutput(qf, "v", 1, CEED_EVAL_INTERP));
    CeedOperator op = nullptr;
    VORNEL_CEED_CALL(ceed, CeedOperatorCreate(ceed, qf, nullptr, nullptr, &op));
    // The operator keeps its own reference to the kernel object; only this handle is given up.
    VORNEL_CEED_CALL(ceed, CeedQFunctionDestroy(&qf));
    VORNEL_CEED_CALL(ceed, CeedOperatorSetField(op, "coeff", coeff.restriction, CEED_BASIS_NONE, coeff.vector));
    VORNEL_CEED_CALL(ceed, CeedOperatorSetField(op, "u", trialRestr, trialBasis, CEED_VECTOR_ACTIVE));
    VORNEL_CEED_CALL(ceed, CeedOperatorSetField(op, "v", testRestr, testBasis, CEED_VECTOR_ACTIVE));
    VORNEL_CEED_CALL(ceed, CeedOperatorCheckReady(op));
    addOperatorMatrix(ceed, n, op, target);
}

void applyLoadOp(Ceed ceed, int n, int nelem, int P, int Q, CeedBasis basis, int ncomp, double const* data,
                 CeedInt const* offsets, CeedQFunctionUser kernel, char const* source, bool gradient, char const* input, mfem::Vector& out)
{
    Handles h;
    auto const R = h.add(makeDofRestriction(ceed, nelem, P, n, offsets));
    QData D(ceed, nelem, Q, ncomp, data);
    CeedQFunction qf = nullptr;
    VORNEL_CEED_CALL(ceed, CeedQFunctionCreateInterior(ceed, 1, kernel, source, &qf));
    VORNEL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, input, ncomp, CEED_EVAL_NONE));
    // The restriction R has a single component, so ncomp must be 1 for values and the basis
    // dimension for gradients.
    VORNEL_CEED_CALL(ceed, CeedQFunctionAddOutput(qf, "v", ncomp, gradient ? CEED_EVAL_GRAD : CEED_EVAL_INTERP));
    CeedOperator op = nullptr;
    VORNEL_CEED_CALL(ceed, CeedOperatorCreate(ceed, qf, nullptr, nullptr, &op));
    VORNEL_CEED_CALL(ceed, CeedQFunctionDestroy(&qf));
    // The point data is the active input here, unlike in assembleBlock where the coefficient is
    // passive. It therefore reaches the operator as the vector given to applyOperatorAdd.
    VORNEL_CEED_CALL(ceed, CeedOperatorSetField(op, input, D.restriction, CEED_BASIS_NONE, CEED_VECTOR_ACTIVE));
    VORNEL_CEED_CALL(ceed, CeedOperatorSetField(op, "v", R, basis, CEED_VECTOR_ACTIVE));
    VORNEL_CEED_CALL(ceed, CeedOperatorCheckReady(op));
    faces::applyOperatorAdd(ceed, n, op, D.vector, out);
}

Handles::~Handles()
{
    for (auto& b : bases) CeedBasisDestroy(&b);
    for (auto& r : restrictions) CeedElemRestrictionDestroy(&r);
}

std::unique_ptr<mfem::SparseMatrix> sumPairwise(std::vector<std::unique_ptr<mfem::SparseMatrix>> slots, int n)
{
    std::size_t const L = slots.size();
    // Five slots give 0+1 and 2+3, then 0+2, then 0+4, so slot 0 ends up with the total. The
    // grouping depends only on slot positions, which keeps rounding the same for the same inputs.
    for (std::size_t a = 1; a < L; a *= 2)
        for (std::size_t i = 0; i + a < L; i += 2 * a) {
            if (!slots[i + a]) continue;
            if (slots[i])
                slots[i].reset(mfem::Add(*slots[i], *slots[i + a]));
            else
                slots[i] = std::move(slots[i + a]);
            // Dropping the summand right away keeps fewer matrices in memory during the later
            // passes.
            slots[i + a].reset();
        }
    if (L > 0 && slots[0]) return std::move(slots[0]);
    auto empty = std::make_unique<mfem::SparseMatrix>(n, n);
    empty->Finalize(1);
    return empty;
}

void forEachContext(std::function<void(std::size_t, Ceed)> const& work)
{
    auto const& ceeds = ceed::internal::getCeedObjects();
    std::exception_ptr failure;
    for (std::size_t c = 0; c < ceeds.size() && !failure; ++c) {
        try {
            work(c, ceeds[c]);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void checkMarker(mfem::Mesh const& mesh, mfem::Array<int> const& marker, char const* who)
{
    // Attributes {1, 3} need three entries, since the largest one counts and not how many there
    // are. Max needs a non-empty array, hence the zero for a mesh without boundary attributes.
    int const needed = mesh.bdr_attributes.Size() > 0 ? mesh.bdr_attributes.Max() : 0;
    if (marker.Size() > 0 && marker.Size() < needed)
        throw std::invalid_argument(std::format("{}: the boundary marker has {} entries but the mesh has boundary "
                                                "attributes up to {}.",
                                                who, marker.Size(), needed));
}

bool marks(mfem::Array<int> const& marker, int attribute)
{
    // Attribute 3 reads entry 2. The range test comes first, so an empty marker or an attribute
    // beyond its end counts as unmarked.
    return attribute >= 1 && attribute <= marker.Size() && marker[attribute - 1] != 0;
}

void checkScalarSpace(mfem::FiniteElementSpace const& fes, char const* who)
{
    // VALUE rules out vector-valued elements and also those whose values scale with the element's
    // volume.
    int const mapType = fes.FEColl()->GetMapType(fes.GetMesh()->Dimension());
    if (fes.GetVDim() != 1 || mapType != mfem::FiniteElement::VALUE)
        throw std::invalid_argument(std::format("{}: the space of collection \"{}\" with vector dimension {} is not a "
                                                "scalar space.",
                                                who, fes.FEColl()->Name(), fes.GetVDim()));
}

} // namespace faces

bool hasSharedFaces(mfem::FiniteElementSpace& fes)
{
    auto* pmesh = dynamic_cast<mfem::ParMesh*>(fes.GetMesh());
    if (pmesh == nullptr) return false;
    int local = pmesh->GetNSharedFaces() > 0 ? 1 : 0, global = 0;
    // The maximum gives every process the same answer: one process with a shared face makes the
    // result true on all of them, so they take the same branch.
    MPI_Allreduce(&local, &global, 1, MPI_INT, MPI_MAX, pmesh->GetComm());
    return global != 0;
}

} // namespace vornel::Core::WeakForms::FastIntegrators
