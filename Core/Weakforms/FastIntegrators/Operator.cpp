/*
 * Wraps libCEED composite operators so that MFEM can apply them, transpose them and take their
 * diagonal. A CeedOp is built by adding sub-operators and then finalized; each product lends the
 * MFEM arrays to two persistent libCEED vectors, runs an apply-add, and takes the arrays back.
 * Those vectors and the scratch vector are shared by the const methods, so one CeedOp must not run
 * two products at once. A second class sums several such operators and writes its result only once
 * all of them have succeeded.
 */
#include "Core/Weakforms/FastIntegrators/Operator.hpp"

#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/CeedCompat.hpp"

#include <exception>

#include <general/device.hpp>
#include <general/forall.hpp>

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

namespace {

// Where the memory lent to libCEED lives: its preference, unless MFEM runs without a device.
CeedMemType memoryFor(CeedOperator op)
{
    Ceed ceed = nullptr;
    VORNEL_CEED_GET_CEED(CeedOperatorGetCeed, op, &ceed);
    CeedMemType mem{};
    VORNEL_CEED_CALL(ceed, CeedGetPreferredMemType(ceed, &mem));
    // A device pointer is only meaningful if MFEM itself runs with a device backend. Otherwise
    // MFEM holds host memory, and libCEED is given that even when it prefers the device.
    if (mem == CEED_MEM_DEVICE && !mfem::Device::Allows(mfem::Backend::DEVICE_MASK)) mem = CEED_MEM_HOST;
    return mem;
}

// Adds op applied to x onto y, so a caller wanting a plain product zeroes y first. The lengths of
// u and v must match x and y, which is why transposed products pass the two vectors swapped.
void ceedAddMult(CeedOperator op, CeedVector u, CeedVector v, mfem::Vector const& x, mfem::Vector& y)
{
    Ceed ceed = nullptr;
    VORNEL_CEED_GET_CEED(CeedOperatorGetCeed, op, &ceed);
    CeedMemType const mem = memoryFor(op);
    bool const onDevice = mem == CEED_MEM_DEVICE;
    // CeedVectorSetArray takes a non-const pointer even for an input. The cast relies on u being
    // used solely as the input of the apply.
    auto* xp = const_cast<double*>(x.Read(onDevice));
    // ReadWrite rather than Write, because the apply adds to what y already holds and those values
    // must be valid in the chosen memory space.
    auto* yp = y.ReadWrite(onDevice);
    VORNEL_CEED_CALL(ceed, CeedVectorSetArray(u, mem, CEED_USE_POINTER, xp));
    VORNEL_CEED_CALL(ceed, CeedVectorSetArray(v, mem, CEED_USE_POINTER, yp));
    VORNEL_CEED_CALL(ceed, CeedOperatorApplyAdd(op, u, v, CEED_REQUEST_IMMEDIATE));
    // Taking the arrays back ends the loan. Without it, u and v would still point into MFEM memory
    // that may be moved or freed after the call, and results could remain unsynchronized in the
    // lent memory space.
    VORNEL_CEED_CALL(ceed, CeedVectorTakeArray(u, mem, nullptr));
    VORNEL_CEED_CALL(ceed, CeedVectorTakeArray(v, mem, nullptr));
}

} // namespace

// Tests libCEED's own preference, not the memory actually lent: with a device-preferring context
// the data stays, even if MFEM runs on the host. CeedOp::destroyAssemblyData strips without this
// test.
void stripAssemblyDataOnHost(CeedOperator op)
{
    Ceed ceed = nullptr;
    VORNEL_CEED_GET_CEED(CeedOperatorGetCeed, op, &ceed);
    CeedMemType mem{};
    VORNEL_CEED_CALL(ceed, CeedGetPreferredMemType(ceed, &mem));
    if (mem == CEED_MEM_HOST) VORNEL_CEED_CALL(ceed, compat::assemblyDataStrip(op));
}

CeedOp::CeedOp(int height, int width) : mfem::Operator(height, width)
{
    MFEM_VERIFY(!internal::getCeedObjects().empty(),
                "CeedOp: libCEED must be initialized via ceed::initialize before creating an operator!");
    // The first registered context is used. Sub-operators have to live in the same context as the
    // composite, so choose the other constructor when they were created elsewhere.
    Ceed ceed = internal::getCeedObjects()[0];
    VORNEL_CEED_CALL(ceed, compat::compositeCreate(ceed, &op_));
    VORNEL_CEED_CALL(ceed, compat::compositeCreate(ceed, &op_t_));
    // The vectors are created with lengths only; their storage is lent for each call. u_ has the
    // length of the forward input and v_ that of the forward output.
    VORNEL_CEED_CALL(ceed, CeedVectorCreate(ceed, width, &u_));
    VORNEL_CEED_CALL(ceed, CeedVectorCreate(ceed, height, &v_));
    // The scaled products take their device choice from this flag through work_.UseDevice().
    work_.UseDevice(true);
}

CeedOp::CeedOp(int height, int width, Ceed ceed) : mfem::Operator(height, width)
{
    MFEM_VERIFY(ceed != nullptr, "CeedOp: null Ceed context!");
    VORNEL_CEED_CALL(ceed, compat::compositeCreate(ceed, &op_));
    VORNEL_CEED_CALL(ceed, compat::compositeCreate(ceed, &op_t_));
    VORNEL_CEED_CALL(ceed, CeedVectorCreate(ceed, width, &u_));
    VORNEL_CEED_CALL(ceed, CeedVectorCreate(ceed, height, &v_));
    work_.UseDevice(true);
}

CeedOp::~CeedOp()
{
    // The libCEED context is looked up through op_, so without it there is no context to release
    // the rest with.
    if (op_ == nullptr) return;
    Ceed ceed = nullptr;
    VORNEL_CEED_GET_CEED(CeedOperatorGetCeed, op_, &ceed);
    VORNEL_CEED_CALL(ceed, CeedOperatorDestroy(&op_));
    VORNEL_CEED_CALL(ceed, CeedOperatorDestroy(&op_t_));
    VORNEL_CEED_CALL(ceed, CeedVectorDestroy(&u_));
    VORNEL_CEED_CALL(ceed, CeedVectorDestroy(&v_));
}

// Each composite keeps its own reference to what it receives, so the caller's reference is dropped
// after adding. On a refused handle, the release comes before MFEM_VERIFY because that macro does
// not return when it fails.
void CeedOp::addSubOperator(CeedOperator op, CeedOperator opTranspose)
{
    Ceed ceed = nullptr;
    VORNEL_CEED_GET_CEED(CeedOperatorGetCeed, op, &ceed);
    CeedSize l_in = 0, l_out = 0;
    VORNEL_CEED_CALL(ceed, CeedOperatorGetActiveVectorLengths(op, &l_in, &l_out));
    // A negative length means the operator has no active vector on that side, and nothing needs to
    // match. For a CeedOp of height 50 and width 80, lengths (80, 50) and (-1, 50) pass, while
    // (50, 80) is refused.
    if (!((l_in < 0 || static_cast<int>(l_in) == width) && (l_out < 0 || static_cast<int>(l_out) == height)))
    {
        // The composite never received the handle, so it is ours to release.
        CeedOperatorDestroy(&op);
        if (opTranspose) CeedOperatorDestroy(&opTranspose);
    }
    MFEM_VERIFY((l_in < 0 || static_cast<int>(l_in) == width) && (l_out < 0 || static_cast<int>(l_out) == height),
                "Dimensions mismatch for CeedOperator!");
    VORNEL_CEED_CALL(ceed, compat::compositeAddSub(op_, op));
    VORNEL_CEED_CALL(ceed, CeedOperatorDestroy(&op));
    if (opTranspose == nullptr) return;
    Ceed ceed_t = nullptr;
    VORNEL_CEED_GET_CEED(CeedOperatorGetCeed, opTranspose, &ceed_t);
    if (ceed_t != ceed) CeedOperatorDestroy(&opTranspose);
    MFEM_VERIFY(ceed_t == ceed, "Ceed context mismatch for transpose CeedOperator!");
    CeedSize l_in_t = 0, l_out_t = 0;
    VORNEL_CEED_CALL(ceed, CeedOperatorGetActiveVectorLengths(opTranspose, &l_in_t, &l_out_t));
    // The transpose must swap the forward lengths exactly: forward (80, 50) requires (50, 80).
    if (!(l_in_t == l_out && l_out_t == l_in)) CeedOperatorDestroy(&opTranspose);
    MFEM_VERIFY(l_in_t == l_out && l_out_t == l_in, "Dimensions mismatch for transpose CeedOperator!");
    VORNEL_CEED_CALL(ceed, compat::compositeAddSub(op_t_, opTranspose));
    VORNEL_CEED_CALL(ceed, CeedOperatorDestroy(&opTranspose));
}

// Call this after the last addSubOperator; it has libCEED check both composites, the transpose one
// included.
void CeedOp::finalize()
{
    Ceed ceed = nullptr;
    VORNEL_CEED_GET_CEED(CeedOperatorGetCeed, op_, &ceed);
    VORNEL_CEED_CALL(ceed, CeedOperatorCheckReady(op_));
    VORNEL_CEED_CALL(ceed, CeedOperatorCheckReady(op_t_));
}

void CeedOp::destroyAssemblyData() const
{
    Ceed ceed = nullptr;
    VORNEL_CEED_GET_CEED(CeedOperatorGetCeed, op_, &ceed);
    VORNEL_CEED_CALL(ceed, compat::assemblyDataStrip(op_));
}

// A single transposed sub-operator is enough for true, so give a transpose to all sub-operators or
// to none; otherwise the transposed products sum just those that have one.
bool CeedOp::hasTranspose() const
{
    Ceed ceed = nullptr;
    VORNEL_CEED_GET_CEED(CeedOperatorGetCeed, op_t_, &ceed);
    CeedInt count = 0;
    VORNEL_CEED_CALL(ceed, compat::compositeNumSub(op_t_, &count));
    return count > 0;
}

void CeedOp::Mult(mfem::Vector const& x, mfem::Vector& y) const
{
    y = 0.0;
    ceedAddMult(op_, u_, v_, x, y);
    // Entrywise product, so the result is S A x, with S the diagonal matrix held in scale_.
    if (scale_.Size() > 0) y *= scale_;
}

void CeedOp::AddMult(mfem::Vector const& x, mfem::Vector& y, double const a) const
{
    // The apply-add has no factor argument, so other coefficients are refused instead of ignored.
    MFEM_VERIFY(a == 1.0, "CeedOp::AddMult only supports coefficient = 1.0!");
    if (scale_.Size() == 0) {
        ceedAddMult(op_, u_, v_, x, y);
        return;
    }
    // The product goes to scratch first, because scaling y directly would also scale what it
    // already held. With y = 1, s = 0.5 and an operator result of 4, the outcome is 0.5 * 4 + 1 =
    // 3.
    work_.SetSize(height);
    work_ = 0.0;
    ceedAddMult(op_, u_, v_, x, work_);
    bool const dev = work_.UseDevice();
    auto const* s = scale_.Read(dev);
    auto const* w = work_.Read(dev);
    auto* out = y.ReadWrite(dev);
    mfem::forall_switch(dev, height, [=] MFEM_HOST_DEVICE(int i) { out[i] = std::fma(s[i], w[i], out[i]); });
}

void CeedOp::MultTranspose(mfem::Vector const& x, mfem::Vector& y) const
{
    MFEM_VERIFY(hasTranspose(), "CeedOp::MultTranspose: the operator was built without a transpose!");
    y = 0.0;
    AddMultTranspose(x, y, 1.0);
}

void CeedOp::AddMultTranspose(mfem::Vector const& x, mfem::Vector& y, double const a) const
{
    MFEM_VERIFY(a == 1.0, "CeedOp::AddMultTranspose only supports coefficient = 1.0!");
    MFEM_VERIFY(hasTranspose(), "CeedOp::AddMultTranspose: the operator was built without a transpose!");
    if (scale_.Size() == 0) {
        ceedAddMult(op_t_, v_, u_, x, y);
        return;
    }
    // The transpose of S A is A^T S, so the scaling is applied to the input before the operator.
    // That input has length height, which is also why v_ is the input vector here.
    work_.SetSize(height);
    bool const dev = work_.UseDevice();
    auto const* s = scale_.Read(dev);
    auto const* in = x.Read(dev);
    auto* w = work_.Write(dev);
    mfem::forall_switch(dev, height, [=] MFEM_HOST_DEVICE(int i) { w[i] = s[i] * in[i]; });
    ceedAddMult(op_t_, v_, u_, work_, y);
}

void CeedOp::AssembleDiagonal(mfem::Vector& diag) const
{
    MFEM_VERIFY(diag.Size() == height, "Invalid size for diagonal vector!");
    diag = 0.0;
    Ceed ceed = nullptr;
    VORNEL_CEED_GET_CEED(CeedOperatorGetCeed, op_, &ceed);
    CeedMemType const mem = memoryFor(op_);
    auto* dp = diag.ReadWrite(mem == CEED_MEM_DEVICE);
    // The diagonal is lent through v_, whose length is height, and the assembly adds into it,
    // hence the zeroing above.
    VORNEL_CEED_CALL(ceed, CeedVectorSetArray(v_, mem, CEED_USE_POINTER, dp));
    VORNEL_CEED_CALL(ceed, CeedOperatorLinearAssembleAddDiagonal(op_, v_, CEED_REQUEST_IMMEDIATE));
    VORNEL_CEED_CALL(ceed, CeedVectorTakeArray(v_, mem, nullptr));
    stripAssemblyDataOnHost(op_);
}

void SymmetricCeedOp::MultTranspose(mfem::Vector const& x, mfem::Vector& y) const { Mult(x, y); }

void SymmetricCeedOp::AddMultTranspose(mfem::Vector const& x, mfem::Vector& y, double const a) const
{
    AddMult(x, y, a);
}

ParallelCeedOp::ParallelCeedOp(int height, int width, std::vector<std::unique_ptr<CeedOp>> ops)
    : mfem::Operator(height, width), ops_(std::move(ops))
{
}

ParallelCeedOp::~ParallelCeedOp()
{
    // The members are released in a fixed order, with the operators last, instead of the reverse
    // declaration order that would apply by default.
    maps_.reset();
    token_.reset();
    ops_.clear();
}

template <typename Action>
void ParallelCeedOp::sumOver(Action&& action, mfem::Vector& out) const
{
    // One sub-operator, as with the single libCEED context: one result vector and no
    // partial sums, still filled aside so that a failure leaves out as it was. The result is
    // copied into out, never moved: out may view a block of a larger vector, and moving into
    // a vector that holds storage loses that storage without freeing it.
    if (ops_.size() == 1 && ops_[0]) {
        mfem::Vector result(height);
        action(*ops_[0], result);
        out = result;
        return;
    }
    mfem::Vector zero(height);
    zero = 0.0;
    // Each operator fills its own zeroed vector, so a null entry in ops_ contributes zero and an
    // empty list gives a zero result.
    std::vector<mfem::Vector> partial(ops_.size(), zero);
    std::exception_ptr failure;
    for (std::size_t i = 0; i < ops_.size(); ++i) {
        // After the first failure the remaining operators are skipped. The exception is rethrown
        // before out is assigned, so out keeps its old values.
        if (failure || !ops_[i]) continue;
        try {
            action(*ops_[i], partial[i]);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    mfem::Vector sum(zero);
    for (auto const& p : partial) sum += p;
    out = sum;
}

void ParallelCeedOp::Mult(mfem::Vector const& x, mfem::Vector& y) const
{
    sumOver([&](CeedOp const& op, mfem::Vector& out) { op.Mult(x, out); }, y);
}

// Delegating to Mult makes this a transpose only when the sum of the operators is symmetric; no
// transpose composite is consulted.
void ParallelCeedOp::MultTranspose(mfem::Vector const& x, mfem::Vector& y) const { Mult(x, y); }

void ParallelCeedOp::AddMult(mfem::Vector const& x, mfem::Vector& y, double const a) const
{
    // t starts empty and is sized by the assignment inside sumOver. Going through this temporary
    // is what allows any factor a here, unlike CeedOp::AddMult.
    mfem::Vector t;
    Mult(x, t);
    y.Add(a, t);
}

void ParallelCeedOp::AddMultTranspose(mfem::Vector const& x, mfem::Vector& y, double const a) const
{
    AddMult(x, y, a);
}

void ParallelCeedOp::AssembleDiagonal(mfem::Vector& diag) const
{
    sumOver([&](CeedOp const& op, mfem::Vector& out) { op.AssembleDiagonal(out); }, diag);
}

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
