/*
 * Turns libCEED operators into MFEM sparse matrices and lifts rank-local matrices to parallel
 * ones. A symbolic pass yields COO row and column indices, a numeric pass fills values in the same
 * order, and CooToCsrMap sums repeated pairs into CSR. Callers that assemble one pattern
 * repeatedly keep the map and rerun just the numeric pass. The functions that take an operator
 * answer one without sub-operators with an empty or zero result before either pass runs.
 */
#include "Core/Weakforms/FastIntegrators/Assemble.hpp"

#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/CeedCompat.hpp"
#include "Core/Weakforms/FastIntegrators/ElementMatrices.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"

#include <cstdlib>

#include <fem/pfespace.hpp>
#include <linalg/hypre.hpp>
#include <linalg/sparsemat.hpp>

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

namespace {

// libCEED's numeric pass forms element matrices by plain loops; dense products give the same
// values 1.4 to 3 times faster where they apply (bench/coo_values runs both on one operator).
void assembleValues(Ceed ceed, CeedOperator op, CeedVector values, CeedSize length)
{
    // Write access must be handed back before libCEED's own assembly touches the same vector. When
    // the element route returns false, its output is not used and libCEED fills the vector
    // instead.
    CeedScalar* host = nullptr;
    VORNEL_CEED_CALL(ceed, CeedVectorGetArrayWrite(values, CEED_MEM_HOST, &host));
    bool const done = assembleCooValuesByElements(ceed, op, host, static_cast<std::size_t>(length));
    VORNEL_CEED_CALL(ceed, CeedVectorRestoreArray(values, &host));
    if (!done) VORNEL_CEED_CALL(ceed, CeedOperatorLinearAssemble(op, values));
}

int nnzToInt(CeedSize const nnz)
{
    // The round trip through int changes a count that does not fit: with 32-bit int, 3000000000
    // comes back as -1294967296 and the check fails.
    MFEM_VERIFY(static_cast<CeedSize>(static_cast<int>(nnz)) == nnz, "COO nnz " << nnz << " overflows int");
    return static_cast<int>(nnz);
}

// Runs both passes and leaves the caller with three things to release: rows and cols with free,
// values with CeedVectorDestroy. With dropZeros the originals are replaced by filtered copies, and
// the same ownership rule still holds.
void ceedOperatorAssembleCOO(Ceed ceed, CeedOperator op, bool const dropZeros, CeedSize* nnz, CeedInt** rows,
                             CeedInt** cols, CeedVector* values, CeedMemType* memType)
{
    VORNEL_CEED_CALL(ceed, CeedGetPreferredMemType(ceed, memType));
    VORNEL_CEED_CALL(ceed, CeedOperatorLinearAssembleSymbolic(op, nnz, rows, cols));
    VORNEL_CEED_CALL(ceed, CeedVectorCreate(ceed, *nnz, values));
    assembleValues(ceed, op, *values, *nnz);
    if (!dropZeros || *nnz < 1) return;
    // Sized for the case that nothing is dropped. The C allocator is required because the caller
    // releases these arrays with free, just as it does libCEED's own.
    auto* keptRows = static_cast<CeedInt*>(std::calloc(*nnz, sizeof(CeedInt)));
    auto* keptCols = static_cast<CeedInt*>(std::calloc(*nnz, sizeof(CeedInt)));
    if (keptRows == nullptr || keptCols == nullptr) {
        std::free(keptRows);
        std::free(keptCols);
        MFEM_ABORT("ceedOperatorAssembleCOO: out of memory filtering " << *nnz << " COO entries!");
    }
    CeedVector kept = nullptr;
    VORNEL_CEED_CALL(ceed, CeedVectorCreate(ceed, *nnz, &kept));
    CeedScalar const* in = nullptr;
    CeedScalar* out = nullptr;
    VORNEL_CEED_CALL(ceed, CeedVectorGetArrayRead(*values, CEED_MEM_HOST, &in));
    VORNEL_CEED_CALL(ceed, CeedVectorGetArrayWrite(kept, CEED_MEM_HOST, &out));
    // Entries are compacted in order: values 5, 0, -2 become 5, -2 with k = 2. Only exact zeros
    // go, so a tiny rounding residue stays. The filter sees single contributions before repeated
    // pairs are summed, so 3 and -3 at one position both survive.
    CeedSize k = 0;
    for (CeedSize i = 0; i < *nnz; ++i) {
        if (in[i] != 0.0) {
            keptRows[k] = (*rows)[i];
            keptCols[k] = (*cols)[i];
            out[k] = in[i];
            ++k;
        }
    }
    // Both accesses are closed before the source vector is destroyed. The kept vector retains its
    // full allocated length but only its first k values are written, so readers must go by the
    // updated count.
    VORNEL_CEED_CALL(ceed, CeedVectorRestoreArrayRead(*values, &in));
    VORNEL_CEED_CALL(ceed, CeedVectorRestoreArray(kept, &out));
    std::free(*rows);
    std::free(*cols);
    VORNEL_CEED_CALL(ceed, CeedVectorDestroy(values));
    *nnz = k;
    *rows = keptRows;
    *cols = keptCols;
    *values = kept;
}

// Values are always read back through host memory, whatever the context prefers.
void copyToHost(Ceed ceed, CeedVector values, std::size_t n, double* out)
{
    // Here n may be less than the vector's length, as it is after zero filtering. Access is
    // returned at the end so that the caller can destroy the vector.
    CeedScalar const* p = nullptr;
    VORNEL_CEED_CALL(ceed, CeedVectorGetArrayRead(values, CEED_MEM_HOST, &p));
    std::copy(p, p + n, out);
    VORNEL_CEED_CALL(ceed, CeedVectorRestoreArrayRead(values, &p));
}

// Both passes of one operator as host triplets; libCEED's arrays are released here.
CooTriplets hostCoo(Ceed ceed, CeedOperator op, bool const dropZeros)
{
    CeedSize nnz = 0;
    CeedInt *rows = nullptr, *cols = nullptr;
    CeedVector values = nullptr;
    CeedMemType mem{};
    ceedOperatorAssembleCOO(ceed, op, dropZeros, &nnz, &rows, &cols, &values, &mem);
    stripAssemblyDataOnHost(op);
    CooTriplets result;
    int const n = nnzToInt(nnz);
    result.rows.assign(rows, rows + n);
    result.cols.assign(cols, cols + n);
    std::free(rows);
    std::free(cols);
    result.values.resize(n);
    copyToHost(ceed, values, n, result.values.data());
    VORNEL_CEED_CALL(ceed, CeedVectorDestroy(&values));
    return result;
}

std::unique_ptr<mfem::SparseMatrix> emptyMatrix(int height, int width)
{
    auto matrix = std::make_unique<mfem::SparseMatrix>(height, width);
    // Finalizing without entries still gives the CSR form that callers get from the ordinary
    // route.
    matrix->Finalize(1);
    return matrix;
}

CeedInt subOperatorCount(Ceed ceed, CeedOperator op)
{
    CeedInt count = 0;
    VORNEL_CEED_CALL(ceed, compat::compositeNumSub(op, &count));
    return count;
}

} // namespace

std::unique_ptr<mfem::SparseMatrix> ceedOperatorFullAssemble(CeedOp const& op, bool const dropZeros, bool const set)
{
    Ceed ceed = nullptr;
    VORNEL_CEED_GET_CEED(CeedOperatorGetCeed, op.op_, &ceed);
    if (subOperatorCount(ceed, op.op_) == 0) return emptyMatrix(op.Height(), op.Width());
    // The CSR conversion adds repeated pairs, so a request to average them is refused rather than
    // answered with sums.
    MFEM_VERIFY(!set, "operatorCOOtoCSR: set (average duplicates) mode is unused and unsupported.");
    auto const coo = hostCoo(ceed, op.op_, dropZeros);
    return cooToSparseMatrix(op.Height(), op.Width(), coo.rows, coo.cols, coo.values);
}

std::unique_ptr<mfem::SparseMatrix> ceedOperatorFullAssemble(CeedOp const& op, std::optional<CooToCsrMap>& map)
{
    Ceed ceed = nullptr;
    VORNEL_CEED_GET_CEED(CeedOperatorGetCeed, op.op_, &ceed);
    if (subOperatorCount(ceed, op.op_) == 0) return emptyMatrix(op.Height(), op.Width());
    // The first call computes and sorts the pattern, and later calls go straight to the values.
    // The map belongs to this operator's pattern, so a caller must empty it before passing an
    // operator with different sparsity. Copying the indices into vectors lets libCEED's arrays be
    // freed at once.
    if (!map) {
        CeedSize nnz = 0;
        CeedInt *rows = nullptr, *cols = nullptr;
        VORNEL_CEED_CALL(ceed, CeedOperatorLinearAssembleSymbolic(op.op_, &nnz, &rows, &cols));
        int const n = nnzToInt(nnz);
        std::vector<int> r(rows, rows + n), c(cols, cols + n);
        std::free(rows);
        std::free(cols);
        map = CooToCsrMap::build(op.Height(), op.Width(), r, c);
    }
    // Zeros are kept on this route: value i belongs to COO entry i of the stored pattern, and
    // dropping one would shift all those after it.
    std::vector<double> values(map->cooLength());
    ceedOperatorAssembleCooValues(op, values);
    return map->apply(values);
}

CooTriplets ceedOperatorAssembleCooPortable(CeedOp const& op, bool const dropZeros)
{
    Ceed ceed = nullptr;
    VORNEL_CEED_GET_CEED(CeedOperatorGetCeed, op.op_, &ceed);
    if (subOperatorCount(ceed, op.op_) == 0) return {};
    return hostCoo(ceed, op.op_, dropZeros);
}

void ceedOperatorAssembleCooValues(CeedOp const& op, std::vector<double>& values)
{
    Ceed ceed = nullptr;
    VORNEL_CEED_GET_CEED(CeedOperatorGetCeed, op.op_, &ceed);
    if (subOperatorCount(ceed, op.op_) == 0) {
        std::fill(values.begin(), values.end(), 0.0);
        return;
    }
    // The element route writes straight into the caller's storage, so a temporary libCEED vector
    // is needed just for the fallback below.
    if (assembleCooValuesByElements(ceed, op.op_, values.data(), values.size())) return;
    CeedVector v = nullptr;
    VORNEL_CEED_CALL(ceed, CeedVectorCreate(ceed, static_cast<CeedSize>(values.size()), &v));
    VORNEL_CEED_CALL(ceed, CeedOperatorLinearAssemble(op.op_, v));
    stripAssemblyDataOnHost(op.op_);
    copyToHost(ceed, v, values.size(), values.data());
    VORNEL_CEED_CALL(ceed, CeedVectorDestroy(&v));
}

std::unique_ptr<mfem::SparseMatrix> cooToSparseMatrix(int height, int width, std::vector<int> const& rows,
                                                      std::vector<int> const& cols, std::vector<double> const& values)
{
    // The map is built for a single use here. Triplets (0, 0, 2.0) and (0, 0, 3.0) end up as one
    // entry of 5.0.
    return CooToCsrMap::build(height, width, rows, cols).apply(values);
}

std::unique_ptr<mfem::HypreParMatrix> ceedOperatorParallelAssemble(mfem::ParFiniteElementSpace& fes,
                                                                   mfem::SparseMatrix& local)
{
    mfem::HypreParMatrix* P = fes.Dof_TrueDof_Matrix();
    MFEM_VERIFY(P != nullptr, "ParFES has no prolongation matrix — RAP promotion impossible!");
    HYPRE_BigInt const N = P->GetGlobalNumRows();
    // Places each rank's matrix as a diagonal block of a global matrix in which a dof shared by
    // ranks still has one row per rank. The triple product with P then merges those copies: if two
    // ranks share a dof and each holds 1.0 on its diagonal, a conforming space gives 2.0 at the
    // true dof. A only borrows the local matrix, which must therefore stay alive until the product
    // is formed.
    mfem::HypreParMatrix A(fes.GetComm(), N, fes.GetDofOffsets(), &local);
    return std::unique_ptr<mfem::HypreParMatrix>(mfem::RAP(&A, P));
}

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
