/*
 * Sums the magnitudes of each local row over its on-process and off-process column blocks, then
 * adds a matrix holding 1 on the diagonal of the rows that sum to zero.
 */
#include "Numerics/Solvers/ZeroRowRepair.hpp"

#include <mfem.hpp>

#include <cmath>
#include <memory>

namespace vornel {

namespace {

// Magnitudes keep entries such as 2 and -2 from cancelling into a false zero row.
double absoluteRowSum(mfem::SparseMatrix const& block, int row)
{
    int const* I = block.HostReadI();
    double const* data = block.HostReadData();
    double sum = 0.0;
    for (int k = I[row]; k < I[row + 1]; ++k) sum += std::abs(data[k]);
    return sum;
}

} // namespace

void addUnitDiagonalToZeroRows(mfem::HypreParMatrix& A)
{
    A.HostRead();
    mfem::SparseMatrix diag, offd;
    HYPRE_BigInt* columnMap = nullptr;
    A.GetDiag(diag);
    A.GetOffd(offd, columnMap);
    int const rows = A.Height();
    bool const hasOffd = offd.Height() == rows;

    auto units = std::make_unique<mfem::SparseMatrix>(rows, rows);
    int zeroRows = 0;
    for (int i = 0; i < rows; ++i)
    {
        double sum = absoluteRowSum(diag, i);
        if (hasOffd) sum += absoluteRowSum(offd, i);
        if (sum == 0.0)
        {
            units->Add(i, i, 1.0);
            ++zeroRows;
        }
    }
    int globalZeroRows = 0;
    // ParAdd is collective, so the ranks decide together: one without zero rows still takes part
    // when another has some.
    MPI_Allreduce(&zeroRows, &globalZeroRows, 1, MPI_INT, MPI_SUM, A.GetComm());
    if (globalZeroRows == 0) return;

    units->Finalize();
    // The block-diagonal wrapper shares A's partition arrays and does not own the local
    // matrix, which therefore has to outlive it.
    mfem::HypreParMatrix unitMatrix(A.GetComm(), A.GetGlobalNumRows(), A.RowPart(), units.get());
    std::unique_ptr<mfem::HypreParMatrix> sum(mfem::ParAdd(&A, &unitMatrix));
    // StealData empties the wrapper, so A becomes the sole owner of the summed matrix.
    A.WrapHypreParCSRMatrix(sum->StealData(), true);
}

} // namespace vornel
