/*
 * Finds the rows of a distributed matrix that hold nothing but zeros, puts 1 on their diagonal and
 * sets the right-hand side so that the solve returns the starting value. Detection is local to
 * each process, but the change to the matrix is collective, so every process has to make the call
 * even if it found no such row.
 */
#include "Core/MFEM/EmptyRows.hpp"

#include <mfem.hpp>

#include <cmath>
#include <memory>
#include <vector>

namespace vornel {

namespace {

double absoluteRowSum(mfem::SparseMatrix const& block, int row)
{
    int const* I = block.HostReadI();
    double const* data = block.HostReadData();
    double sum = 0.0;
    // Absolute values keep entries such as 1 and -1 from cancelling into a seemingly empty row.
    for (int k = I[row]; k < I[row + 1]; ++k) sum += std::abs(data[k]);
    return sum;
}

} // namespace

mfem::Array<int> emptyRows(mfem::HypreParMatrix const& A)
{
    auto& matrix = const_cast<mfem::HypreParMatrix&>(A);
    matrix.HostRead();
    mfem::SparseMatrix diag, offd;
    HYPRE_BigInt* columnMap = nullptr;
    matrix.GetDiag(diag);
    matrix.GetOffd(offd, columnMap);
    int const rows = A.Height();
    // A row may couple only to columns owned by other processes; the off-diagonal block is what
    // keeps it from being counted as empty.
    bool const hasOffd = offd.Height() == rows;
    mfem::Array<int> empty;
    for (int i = 0; i < rows; ++i)
    {
        double sum = absoluteRowSum(diag, i);
        if (hasOffd) sum += absoluteRowSum(offd, i);
        if (sum == 0.0) empty.Append(i);
    }
    return empty;
}

void addUnitDiagonal(mfem::HypreParMatrix& A, mfem::Array<int> const& rows)
{
    int const local = rows.Size();
    int global = 0;
    // All processes must agree on whether to go on, since the parallel addition below is
    // collective; one with no rows of its own contributes an empty matrix.
    MPI_Allreduce(&local, &global, 1, MPI_INT, MPI_SUM, A.GetComm());
    if (global == 0) return;
    int const height = A.Height();
    auto units = std::make_unique<mfem::SparseMatrix>(height, height);
    // Add accumulates, so a row listed twice would get 2 on its diagonal.
    for (int i : rows) units->Add(i, i, 1.0);
    units->Finalize();
    // The block-diagonal wrapper shares A's partition arrays and does not own the local
    // matrix, which therefore has to outlive it.
    mfem::HypreParMatrix unitMatrix(A.GetComm(), A.GetGlobalNumRows(), A.RowPart(), units.get());
    std::unique_ptr<mfem::HypreParMatrix> sum(mfem::ParAdd(&A, &unitMatrix));
    // A stays the same object but takes over the sum's data, so pointers into its former blocks no
    // longer hold.
    A.WrapHypreParCSRMatrix(sum->StealData(), true);
}

mfem::Array<int> addUnitDiagonalToZeroRows(mfem::HypreParMatrix& A)
{
    auto rows = emptyRows(A);
    addUnitDiagonal(A, rows);
    return rows;
}

void holdEmptyRows(mfem::HypreParMatrix& A, mfem::Vector const& X, mfem::Vector& B)
{
    auto const rows = addUnitDiagonalToZeroRows(A);
    // Returning early is local and harmless to the other processes, because the collective step is
    // already done.
    if (rows.Size() == 0) return;
    double const* x = X.HostRead();
    double* b = B.HostReadWrite();
    for (int i : rows) b[i] = x[i];
}

void holdEmptyRows(mfem::ComplexHypreParMatrix& A, mfem::Vector const& X, mfem::Vector& B)
{
    std::vector<char> emptyInImaginary(static_cast<std::size_t>(A.imag().Height()), 0);
    for (int i : emptyRows(A.imag())) emptyInImaginary[static_cast<std::size_t>(i)] = 1;
    mfem::Array<int> rows;
    // A row empty in only one part still has an equation, so it is left alone.
    for (int i : emptyRows(A.real()))
        if (emptyInImaginary[static_cast<std::size_t>(i)] != 0) rows.Append(i);
    addUnitDiagonal(A.real(), rows);
    if (rows.Size() == 0) return;
    int const n = A.real().Height();
    // In the block-symmetric form the imaginary equations are negated, so the unit acts there as
    // -1: a starting imaginary value of 3 needs a right-hand side of -3.
    double const sign = A.GetConvention() == mfem::ComplexOperator::BLOCK_SYMMETRIC ? -1.0 : 1.0;
    double const* x = X.HostRead();
    double* b = B.HostReadWrite();
    for (int i : rows)
    {
        b[i] = x[i];
        b[n + i] = sign * x[n + i];
    }
}

} // namespace vornel
