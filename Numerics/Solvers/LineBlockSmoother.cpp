/*
 * Splits the local rows of a matrix into disjoint chains of strong couplings and applies the exact
 * inverse of each chain's dense submatrix. The constructor does the costly part: it grows the
 * chains greedily from seed rows, then extracts and factors their submatrices. Mult only permutes,
 * substitutes and scatters. blocks_, factors_ and pivots_ run in parallel, with one entry per
 * chain in the same order.
 */
#include "Numerics/Solvers/LineBlockSmoother.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>

namespace vornel::Numerics {

namespace {

// Below this magnitude a pivot counts as zero: the column is left uneliminated with a
// unit pivot so that a singular line still gives a finite (if inexact) correction.
constexpr double tinyPivot = 1e-300;

// A borrowed view of compressed-row arrays, valid only while the matrix behind it lives.
struct LocalRows
{
    int const* I;
    int const* J;
    double const* data;
    int n;
};

// The strongest unvisited strong neighbour of row e, or -1.
int strongestNeighbour(LocalRows const& rows, int e, std::vector<double> const& rowMax,
                       std::vector<char> const& visited, double theta)
{
    int chosen = -1;
    double best = 0.0;
    // Strength is relative to row e alone: with theta 0.5 and a largest off-diagonal of 8, an
    // entry needs magnitude 4. On a tie the entry stored first wins.
    double const threshold = theta * rowMax[e];
    for (int k = rows.I[e]; k < rows.I[e + 1]; ++k)
    {
        int const j = rows.J[k];
        if (j == e || visited[j]) continue;
        double const magnitude = std::abs(rows.data[k]);
        if (magnitude == 0.0 || magnitude < threshold) continue;
        if (magnitude > best)
        {
            best = magnitude;
            chosen = j;
        }
    }
    return chosen;
}

// LU with partial pivoting of the row-major b x b matrix D in place.
std::vector<int> factorise(std::vector<double>& D, int b)
{
    std::vector<int> pivot(b);
    for (int k = 0; k < b; ++k) pivot[k] = k;
    for (int k = 0; k < b; ++k)
    {
        int p = k;
        for (int i = k + 1; i < b; ++i)
        {
            if (std::abs(D[i * b + k]) > std::abs(D[p * b + k])) p = i;
        }
        if (p != k)
        {
            // Whole rows are swapped, including the multipliers already stored left of column k,
            // so that L stays consistent with the permutation.
            std::swap_ranges(D.begin() + k * b, D.begin() + (k + 1) * b, D.begin() + p * b);
            std::swap(pivot[k], pivot[p]);
        }
        double const diagonal = D[k * b + k];
        if (std::abs(diagonal) < tinyPivot)
        {
            D[k * b + k] = 1.0;
            continue;
        }
        for (int i = k + 1; i < b; ++i)
        {
            // For rows (1, 2) and (4, 6) the swap brings 4 to the top, the factor is 0.25, the
            // last entry becomes 2 - 1.5 = 0.5, and pivot is {1, 0}.
            double const factor = D[i * b + k] / diagonal;
            D[i * b + k] = factor;
            for (int l = k + 1; l < b; ++l) D[i * b + l] -= factor * D[k * b + l];
        }
    }
    return pivot;
}

} // namespace

LineBlockSmoother::LineBlockSmoother(mfem::HypreParMatrix const& A, double theta, int maxBlockSize)
    : mfem::Solver(A.Height(), A.Width())
{
    A.HostRead();
    mfem::SparseMatrix diag;
    A.GetDiag(diag);
    LocalRows const rows{diag.HostReadI(), diag.HostReadJ(), diag.HostReadData(), diag.Height()};
    int const n = rows.n;

    std::vector<double> rowMax(n, 0.0);
    for (int i = 0; i < n; ++i)
    {
        for (int k = rows.I[i]; k < rows.I[i + 1]; ++k)
        {
            if (rows.J[k] != i) rowMax[i] = std::max(rowMax[i], std::abs(rows.data[k]));
        }
    }

    std::vector<char> visited(n, 0);
    for (int s = 0; s < n; ++s)
    {
        if (visited[s]) continue;
        // The seed joins before the size is tested, so each row ends up in exactly one block, even
        // if that block is the row alone.
        std::deque<int> line{s};
        visited[s] = 1;
        while (static_cast<int>(line.size()) < maxBlockSize)
        {
            int const next = strongestNeighbour(rows, line.back(), rowMax, visited, theta);
            if (next < 0) break;
            line.push_back(next);
            visited[next] = 1;
        }
        // The front grows only into the room the back has left. If seed 5 reaches 6 and 7 and then
        // stalls, and 5 also leads to 4, the line is 4, 5, 6, 7.
        while (static_cast<int>(line.size()) < maxBlockSize)
        {
            int const next = strongestNeighbour(rows, line.front(), rowMax, visited, theta);
            if (next < 0) break;
            line.push_front(next);
            visited[next] = 1;
        }
        blocks_.emplace_back(line.begin(), line.end());
    }

    // Position of each row inside its block, to pick the block's columns out of a row.
    std::vector<int> position(n, -1);
    factors_.reserve(blocks_.size());
    pivots_.reserve(blocks_.size());
    for (auto const& block : blocks_)
    {
        int const b = static_cast<int>(block.size());
        for (int k = 0; k < b; ++k) position[block[k]] = k;
        std::vector<double> D(static_cast<std::size_t>(b) * b, 0.0);
        for (int k = 0; k < b; ++k)
        {
            int const row = block[k];
            for (int e = rows.I[row]; e < rows.I[row + 1]; ++e)
            {
                int const j = rows.J[e];
                // Every coupling between two rows of the block is copied, not just those between
                // neighbours in the line.
                if (position[j] >= 0) D[k * b + position[j]] = rows.data[e];
            }
        }
        pivots_.push_back(factorise(D, b));
        factors_.push_back(std::move(D));
        // Clearing the block's own entries keeps the next block from taking these rows for its
        // columns.
        for (int row : block) position[row] = -1;
    }
}

LineBlockSmoother::~LineBlockSmoother() = default;

void LineBlockSmoother::Mult(mfem::Vector const& x, mfem::Vector& y) const
{
    double const* in = x.HostRead();
    double* out = y.HostWrite();
    // The output is cleared before the input is read, so x and y must not share storage.
    std::fill(out, out + y.Size(), 0.0);
    std::vector<double> z;
    for (std::size_t blockIndex = 0; blockIndex < blocks_.size(); ++blockIndex)
    {
        auto const& block = blocks_[blockIndex];
        auto const& D = factors_[blockIndex];
        auto const& pivot = pivots_[blockIndex];
        int const b = static_cast<int>(block.size());
        z.resize(b);
        // The right-hand side follows the row swaps. For the factors of (1, 2), (4, 6) and input
        // (3, 10), z starts as (10, 3), becomes (10, 0.5) going forward, and ends as (1, 1).
        for (int k = 0; k < b; ++k) z[k] = in[block[pivot[k]]];
        for (int i = 1; i < b; ++i)
        {
            for (int l = 0; l < i; ++l) z[i] -= D[i * b + l] * z[l];
        }
        for (int i = b - 1; i >= 0; --i)
        {
            for (int l = i + 1; l < b; ++l) z[i] -= D[i * b + l] * z[l];
            z[i] /= D[i * b + i];
        }
        // Only rows were exchanged in the factorisation, so z is already in block order and needs
        // no permuting back.
        for (int k = 0; k < b; ++k) out[block[k]] = z[k];
    }
}

} // namespace vornel::Numerics
