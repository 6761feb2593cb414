#pragma once
// A square matrix with constant diagonals (sub, diag, super) of global size n, its rows
// split evenly over the world's processes.
#include <mfem.hpp>

#include <memory>
#include <vector>

namespace vornel::test {

inline std::unique_ptr<mfem::HypreParMatrix> distributedTridiagonal(int n, double sub, double diag, double super)
{
    int size = 1;
    int rank = 0;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    HYPRE_BigInt const begin = static_cast<HYPRE_BigInt>(n) * rank / size;
    HYPRE_BigInt const end = static_cast<HYPRE_BigInt>(n) * (rank + 1) / size;
    std::vector<int> I{0};
    std::vector<HYPRE_BigInt> J;
    std::vector<double> data;
    for (HYPRE_BigInt row = begin; row < end; ++row)
    {
        if (row > 0) J.push_back(row - 1), data.push_back(sub);
        J.push_back(row), data.push_back(diag);
        if (row + 1 < n) J.push_back(row + 1), data.push_back(super);
        I.push_back(static_cast<int>(J.size()));
    }
    HYPRE_BigInt partition[2] = {begin, end};
    return std::make_unique<mfem::HypreParMatrix>(MPI_COMM_WORLD, static_cast<int>(end - begin), n, n, I.data(),
                                                  J.data(), data.data(), partition, partition);
}

} // namespace vornel::test
