#pragma once
// Block-Jacobi smoothing over lines of strongly coupled degrees of freedom. On thin layers
// and stretched elements the strong couplings form chains that point smoothers cannot
// damp; solving each chain exactly removes that stall.
#include <linalg/operator.hpp>

#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Numerics {

class LineBlockSmoother : public mfem::Solver
{
  public:
    // Lines are grown on the process-local diagonal block of A; couplings to other
    // processes are left out. An entry is strong when its magnitude reaches `theta` times
    // the largest off-diagonal magnitude of its row.
    LineBlockSmoother(mfem::HypreParMatrix const& A, double theta, int maxBlockSize);
    ~LineBlockSmoother() override;

    void Mult(mfem::Vector const& x, mfem::Vector& y) const override;
    // The smoother stays bound to the matrix it was built from.
    void SetOperator(mfem::Operator const&) override {}

    std::vector<std::vector<int>> const& getBlocks() const { return blocks_; }

  private:
    // Local row indices of each line, in line order.
    std::vector<std::vector<int>> blocks_;
    // Row-major LU factors of each line's submatrix.
    std::vector<std::vector<double>> factors_;
    // Row permutation of each factorisation: entry k is the original block position of
    // the row that ended at position k.
    std::vector<std::vector<int>> pivots_;
};

} // namespace vornel::Numerics
