#pragma once
// A coordinate-format sparsity pattern sorted once into compressed rows; applying it to a
// value array of that pattern gives the matrix with duplicates summed, without sorting.
#include <memory>
#include <span>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

class CooToCsrMap
{
  public:
    // Row and column indices outside [0, height) x [0, width) are refused.
    static CooToCsrMap build(int const height, int const width, std::vector<int> const& rows, std::vector<int> const& cols);

    std::unique_ptr<mfem::SparseMatrix> apply(std::span<double const> const vals) const;

    // The COO length the map was built for.
    std::size_t cooLength() const { return perm_.size(); }
    std::vector<int> const& rowOffsets() const { return rowPtr_; }
    std::vector<int> const& columns() const { return colIdx_; }
    std::vector<int> const& runStarts() const { return runStart_; }

  private:
    std::vector<int> perm_;     // COO indices sorted by (row, column), equal pairs in COO order
    std::vector<int> runStart_; // where each distinct pair's run begins in perm_, then L
    std::vector<int> rowPtr_;   // CSR row offsets over the distinct pairs
    std::vector<int> colIdx_;   // column of each distinct pair
    int height_ = 0;
    int width_ = 0;
};

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
