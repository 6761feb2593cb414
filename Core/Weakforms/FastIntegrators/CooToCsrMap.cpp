/*
 * Turns a list of (row, column) entries with duplicates into a CSR matrix, split into a symbolic
 * and a numeric step. build() sorts the entries once and records the permutation, the row
 * pointers, the unique columns and where each run of duplicates starts. apply() then only sums
 * values along those runs, so one map serves repeated assemblies as long as the values arrive in
 * the entry order given to build().
 */
#include "Core/Weakforms/FastIntegrators/CooToCsrMap.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include <general/error.hpp>
#include <linalg/sparsemat.hpp>

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

CooToCsrMap CooToCsrMap::build(int const height, int const width, std::vector<int> const& rows, std::vector<int> const& cols)
{
    MFEM_VERIFY(rows.size() == cols.size(), "CooToCsrMap::build: rows / cols length mismatch.");
    MFEM_VERIFY(rows.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
                "CooToCsrMap::build: COO length " << rows.size() << " overflows int.");
    int const L = static_cast<int>(rows.size());
    // Checked up front because the row later indexes rowPtr_ directly.
    for (int i = 0; i < L; ++i)
        MFEM_VERIFY(rows[i] >= 0 && rows[i] < height && cols[i] >= 0 && cols[i] < width,
                    "CooToCsrMap::build: entry " << i << " (" << rows[i] << ", " << cols[i] << ") lies outside the "
                                                 << height << " x " << width << " matrix.");
    CooToCsrMap map;
    map.height_ = height;
    map.width_ = width;
    map.rowPtr_.assign(static_cast<std::size_t>(height) + 1, 0);
    if (L == 0) {
        // Keeps runStart_ one longer than colIdx_, as in the non-empty case.
        map.runStart_ = {0};
        return map;
    }
    map.perm_.resize(L);
    std::iota(map.perm_.begin(), map.perm_.end(), 0);
    auto& perm = map.perm_;
    // Rows are grouped first, then each row is sorted by column. Both sorts are stable, so
    // duplicates keep their input order and are summed in the same order every time.
    std::stable_sort(perm.begin(), perm.end(), [&](int p, int q) { return rows[p] < rows[q]; });
    for (int l = 0; l < L;) {
        int const r = rows[perm[l]];
        int b = l + 1;
        while (b < L && rows[perm[b]] == r) ++b;
        std::stable_sort(perm.begin() + l, perm.begin() + b, [&](int p, int q) { return cols[p] < cols[q]; });
        for (int j = l; j < b; ++j) {
            // A new column opens a new nonzero. Rows {1, 0, 1} with columns {2, 0, 2} and height 2
            // give perm {1, 0, 2}, colIdx {0, 2}, runStart {0, 1, 3} and, after the prefix sum,
            // rowPtr {0, 1, 2}.
            if (j == l || cols[perm[j]] != cols[perm[j - 1]]) {
                ++map.rowPtr_[r + 1];
                map.colIdx_.push_back(cols[perm[j]]);
                map.runStart_.push_back(j);
            }
        }
        l = b;
    }
    map.runStart_.push_back(L);
    for (int i = 1; i <= height; ++i) map.rowPtr_[i] += map.rowPtr_[i - 1];
    return map;
}

std::unique_ptr<mfem::SparseMatrix> CooToCsrMap::apply(std::span<double const> const vals) const
{
    MFEM_VERIFY(vals.size() == perm_.size(), "CooToCsrMap::apply: vals length != COO length");
    if (colIdx_.empty()) {
        auto empty = std::make_unique<mfem::SparseMatrix>(height_, width_);
        empty->Finalize(1);
        return empty;
    }
    std::size_t const U = colIdx_.size();
    // Plain new[] arrays, because the matrix takes ownership of all three and deletes them; they
    // are fresh copies, so the map stays reusable.
    auto* I = new int[rowPtr_.size()];
    auto* J = new int[U];
    auto* A = new double[U];
    std::copy(rowPtr_.begin(), rowPtr_.end(), I);
    std::copy(colIdx_.begin(), colIdx_.end(), J);
    for (std::size_t k = 0; k < U; ++k) {
        double sum = 0.0;
        for (int j = runStart_[k]; j < runStart_[k + 1]; ++j) sum += vals[perm_[j]];
        A[k] = sum;
    }
    auto matrix = std::make_unique<mfem::SparseMatrix>(I, J, A, height_, width_, true, true, true);
    return matrix;
}

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
