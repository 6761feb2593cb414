/*
 * Applies a set of convection terms to element-local values by sum factorisation, one element at a
 * time. Column values are contracted direction by direction into reference gradients at the
 * points, rows combine those gradients with their point data, and the transposed basis carries
 * each sum back. apply3D is the entry: it first offers the work to the wide kernel and, if that is
 * unavailable or declines, selects applySized, with compile-time bounds for common sizes. Both
 * paths work in the caller's scratch vector, whose contents carry no meaning between calls.
 */
#include "Core/Weakforms/ConvectionFormsPA.hpp"
#include "Core/Weakforms/BlockKernelsWide.hpp"

#include <algorithm>
#include <cstddef>

namespace vornel::Core::WeakForms::convection {

namespace {

// Sizes 0 take the run-time ones; the others give the contractions fixed bounds.
template <int T_D, int T_Q>
void applySized(int const ne, int const d1d, int const q1d, double const* B, double const* G, double const* Bt,
                std::vector<Column> const& columns, std::vector<Row> const& rows, std::vector<double>& scratch)
{
    // A fixed size replaces the run-time one without a check, so the instantiation must match d1d
    // and q1d, as the switch in apply3D ensures.
    int const D = T_D ? T_D : d1d;
    int const Q = T_Q ? T_Q : q1d;
    int const nd = D * D * D;
    int const nq = Q * Q * Q;
    std::size_t const ddq = static_cast<std::size_t>(D) * D * Q, dqq = static_cast<std::size_t>(D) * Q * Q;
    std::size_t const planes = 3 * columns.size() * static_cast<std::size_t>(nq);
    // With D = 2, Q = 3 and one column this is 3 * 12 + 4 * 18 + 81 + 27 = 216 doubles. The
    // pointers below are taken after the resize because growing may move the storage.
    scratch.resize(3 * ddq + 4 * dqq + planes + static_cast<std::size_t>(nq));
    double* const aB = scratch.data(); // [dz][dy][qx], interpolated in x
    double* const aG = aB + ddq;       // differentiated in x
    double* const vBB = aG + ddq;      // [dz][qy][qx]: interpolated in x and y
    double* const vBG = vBB + dqq;     // interpolated in x, differentiated in y
    double* const vGB = vBG + dqq;     // differentiated in x, interpolated in y
    double* const grad = vGB + dqq;    // per column, three planes [qz][qy][qx]
    double* const sum = grad + planes; // a row at the points
    double* const bx = sum + nq;       // [qz][qy][dx]: projected in x
    double* const p = bx + dqq;        // [qz][dy][dx]: projected in x and y

    for (int e = 0; e < ne; ++e)
    {
        for (std::size_t k = 0; k < columns.size(); ++k)
        {
            double const* u = columns[k].values + static_cast<std::size_t>(e) * nd;
            // A mask of 5 asks for directions 0 and 2. Planes not asked for keep whatever scratch
            // held before, so the mask must cover every direction that the terms read from this
            // column.
            unsigned const wanted = columns[k].derivatives;
            bool const dx = wanted & 1u, dy = wanted & 2u, dz = wanted & 4u;
            if (!wanted) continue;
            // Contracting one direction at a time costs about D^3 Q, D^2 Q^2 and D Q^3 operations
            // in the three passes, instead of D^3 Q^3 for the direct sum.
            for (int z = 0; z < D; ++z)
                for (int y = 0; y < D; ++y)
                    for (int qx = 0; qx < Q; ++qx)
                    {
                        double sB = 0.0, sG = 0.0;
                        for (int x = 0; x < D; ++x)
                        {
                            double const value = u[x + D * (y + D * z)];
                            sB += B[qx + Q * x] * value;
                            sG += G[qx + Q * x] * value;
                        }
                        aB[qx + Q * (y + D * z)] = sB;
                        aG[qx + Q * (y + D * z)] = sG;
                    }
            // A gradient component differentiates exactly one direction, so the product
            // differentiated in both x and y is not formed.
            for (int z = 0; z < D; ++z)
                for (int qy = 0; qy < Q; ++qy)
                    for (int qx = 0; qx < Q; ++qx)
                    {
                        double sBB = 0.0, sBG = 0.0, sGB = 0.0;
                        for (int y = 0; y < D; ++y)
                        {
                            double const b = B[qy + Q * y], g = G[qy + Q * y];
                            double const ab = aB[qx + Q * (y + D * z)], ag = aG[qx + Q * (y + D * z)];
                            sBB += b * ab;
                            sBG += g * ab;
                            sGB += b * ag;
                        }
                        vBB[qx + Q * (qy + Q * z)] = sBB;
                        vBG[qx + Q * (qy + Q * z)] = sBG;
                        vGB[qx + Q * (qy + Q * z)] = sGB;
                    }
            // Column k owns three consecutive planes: with nq = 27, column 1 has its derivatives
            // at offsets 81, 108 and 135.
            double* const gx = grad + 3 * k * nq;
            double* const gy = gx + nq;
            double* const gz = gy + nq;
            for (int qz = 0; qz < Q; ++qz)
                for (int qy = 0; qy < Q; ++qy)
                    for (int qx = 0; qx < Q; ++qx)
                    {
                        double sx = 0.0, sy = 0.0, sz = 0.0;
                        for (int z = 0; z < D; ++z)
                        {
                            double const b = B[qz + Q * z], g = G[qz + Q * z];
                            int const i = qx + Q * (qy + Q * z);
                            sx += b * vGB[i];
                            sy += b * vBG[i];
                            sz += g * vBB[i];
                        }
                        int const q = qx + Q * (qy + Q * qz);
                        if (dx) gx[q] = sx;
                        if (dy) gy[q] = sy;
                        if (dz) gz[q] = sz;
                    }
        }
        for (auto const& row : rows)
        {
            // Terms are summed at the points, so a row is projected once however many terms it
            // has, and a row without terms comes out as zeros. No quadrature weight or geometry
            // factor is applied here; the point data must already contain them.
            std::fill_n(sum, nq, 0.0);
            for (auto const& term : row.terms)
            {
                double const* g = grad + 3 * static_cast<std::size_t>(term.column) * nq;
                double const* data = term.data + static_cast<std::size_t>(e) * term.count * nq;
                double const s = term.scale;
                for (int c = 0; c < term.count; ++c)
                {
                    // Data planes are packed, gradient planes are not: with directions {0, 2},
                    // data plane 1 multiplies derivative plane 2.
                    double const* w = data + c * nq;
                    double const* d = g + term.directions[c] * nq;
                    for (int q = 0; q < nq; ++q) sum[q] += s * (w[q] * d[q]);
                }
            }
            // Each pass trades one point index for a basis index, so the Q^3 sums shrink to D Q^2,
            // then D^2 Q, then D^3 values.
            for (int qz = 0; qz < Q; ++qz)
                for (int qy = 0; qy < Q; ++qy)
                    for (int x = 0; x < D; ++x)
                    {
                        double s = 0.0;
                        for (int qx = 0; qx < Q; ++qx) s += Bt[x + D * qx] * sum[qx + Q * (qy + Q * qz)];
                        bx[x + D * (qy + Q * qz)] = s;
                    }
            for (int qz = 0; qz < Q; ++qz)
                for (int y = 0; y < D; ++y)
                    for (int x = 0; x < D; ++x)
                    {
                        double s = 0.0;
                        for (int qy = 0; qy < Q; ++qy) s += Bt[y + D * qy] * bx[x + D * (qy + Q * qz)];
                        p[x + D * (y + D * qz)] = s;
                    }
            double* const out = row.values + static_cast<std::size_t>(e) * nd;
            for (int z = 0; z < D; ++z)
                for (int y = 0; y < D; ++y)
                    for (int x = 0; x < D; ++x)
                    {
                        double s = 0.0;
                        for (int qz = 0; qz < Q; ++qz) s += Bt[z + D * qz] * p[x + D * (y + D * qz)];
                        out[x + D * (y + D * z)] = s;
                    }
        }
    }
}

} // namespace

void apply3D(int const ne, int const d1d, int const q1d, double const* B, double const* G, double const* Bt,
             std::vector<Column> const& columns, std::vector<Row> const& rows, std::vector<double>& scratch)
{
    if (ne > 0 && wide::available())
    {
        std::vector<wide::ConvectionColumn> wideColumns;
        for (auto const& column : columns) wideColumns.push_back({column.values, column.derivatives});
        std::vector<wide::ConvectionTerm> terms;
        // Offsets into the flat term list: rows with two terms and one term give {0, 2, 3}, so row
        // r owns the terms from rowStart[r] up to, but not including, rowStart[r + 1].
        std::vector<int> rowStart{0};
        std::vector<double*> rowValues;
        for (auto const& row : rows)
        {
            for (auto const& term : row.terms)
                terms.push_back({term.column, term.scale, term.data, term.count,
                                 {term.directions[0], term.directions[1], term.directions[2]}});
            rowStart.push_back(static_cast<int>(terms.size()));
            rowValues.push_back(row.values);
        }
        int const columnCount = static_cast<int>(columns.size());
        scratch.resize(static_cast<std::size_t>(wide::convectionScratchSize(d1d, q1d, columnCount)));
        // When the kernel returns false, control falls through to the switch, and applySized
        // resizes scratch for its own layout.
        if (wide::convection(ne, d1d, q1d, B, G, Bt, wideColumns.data(), columnCount, terms.data(), rowStart.data(),
                             static_cast<int>(rows.size()), rowValues.data(), scratch.data()))
            return;
    }
    // The key holds d1d above the low byte and q1d in it, so d1d = 2 with q1d = 3 gives 0x203.
    // Fixed bounds exist for d1d from 2 to 5 with q1d equal to d1d or one more; other pairs run
    // the same code with run-time bounds.
    switch ((d1d << 8) | q1d)
    {
        case 0x202: return applySized<2, 2>(ne, d1d, q1d, B, G, Bt, columns, rows, scratch);
        case 0x203: return applySized<2, 3>(ne, d1d, q1d, B, G, Bt, columns, rows, scratch);
        case 0x303: return applySized<3, 3>(ne, d1d, q1d, B, G, Bt, columns, rows, scratch);
        case 0x304: return applySized<3, 4>(ne, d1d, q1d, B, G, Bt, columns, rows, scratch);
        case 0x404: return applySized<4, 4>(ne, d1d, q1d, B, G, Bt, columns, rows, scratch);
        case 0x405: return applySized<4, 5>(ne, d1d, q1d, B, G, Bt, columns, rows, scratch);
        case 0x505: return applySized<5, 5>(ne, d1d, q1d, B, G, Bt, columns, rows, scratch);
        case 0x506: return applySized<5, 6>(ne, d1d, q1d, B, G, Bt, columns, rows, scratch);
        default: return applySized<0, 0>(ne, d1d, q1d, B, G, Bt, columns, rows, scratch);
    }
}

} // namespace vornel::Core::WeakForms::convection
