// Built for AVX2 without fused multiply-adds (see the header): one lane per face or element,
// every lane the one-at-a-time kernel's operations in its order. Lanes past the last face or
// element repeat the group's first and are not written back.
#include "Core/Weakforms/BlockKernelsWide.hpp"

#include <cstdint>

namespace vornel::Core::WeakForms::wide {

namespace {

// Evaluates face-jump and convection terms of block forms four lanes at a time, and adds products
// of small dense matrices into a vector. The first two share one path: each column is interpolated
// to quadrature points once per group and kept in aligned scratch, every row then sums its
// weighted terms from there, and the transposed basis takes the sums back to dofs, overwriting the
// row's values. The matrix product instead accumulates into its result. The functions outside the
// unnamed namespaces map run-time sizes to template instances and return false, with nothing
// written, where there is none.
constexpr int L = lanes;
using V = double __attribute__((vector_size(8 * L)));
using Mask = long long __attribute__((vector_size(8 * L)));

V* aligned(double* scratch)
{
    auto const address = reinterpret_cast<std::uintptr_t>(scratch);
    // Rounds up to the next multiple of sizeof(V), 32 bytes: address 40 gives 71 / 32 * 32 = 64.
    // Up to 31 bytes at the front are lost, which the spare vector counted in the scratch sizes
    // pays for.
    return reinterpret_cast<V*>((address + sizeof(V) - 1) / sizeof(V) * sizeof(V));
}

// Entry i of the lanes' arrays.
inline V lanesAt(double const* const (&p)[L], int const i)
{
    return V{p[0][i], p[1][i], p[2][i], p[3][i]};
}

// Works direction by direction: a D by D face is contracted over dx, then over dy, so a point
// costs D + D products instead of D * D. With D and Q fixed at compile time the work arrays live
// on the stack, and only the interpolated columns, whose number is known at run time, need the
// scratch.
template <int D, int Q>
void jumpSized(int const nf, double const* B, double const* Bt, double const* const* columns, int const columnCount,
               JumpTerm const* terms, int const* rowStart, int const rowCount, double* const* rowValues,
               int const* order, double* scratch)
{
    constexpr int nd = D * D, nq = Q * Q;
    V* const t = aligned(scratch); // per column and side, [qy][qx]
    V v[2 * nq];                   // both sides of a row
    V a[D * Q];                    // one direction contracted, [dy][qx]
    for (int f0 = 0; f0 < nf; f0 += L)
    {
        // Hides the namespace's constant of the same name: here it is the number of lanes holding
        // faces of their own. With nf = 6 the second group has f0 = 4 and lanes = 2, so face
        // becomes order[4], order[5], order[4], order[4], and every lane reads valid memory.
        int const lanes = nf - f0 < L ? nf - f0 : L;
        int face[L];
        for (int l = 0; l < L; ++l) face[l] = order[f0 + (l < lanes ? l : 0)];
        for (int k = 0; k < columnCount; ++k)
            for (int s = 0; s < 2; ++s)
            {
                double const* in[L];
                // Values are laid out by face, then side, then dof: side 1 of face 3 starts at nd
                // * 7.
                for (int l = 0; l < L; ++l) in[l] = columns[k] + static_cast<long>(nd) * (s + 2 * face[l]);
                V x[nd];
                for (int i = 0; i < nd; ++i) x[i] = lanesAt(in, i);
                // Side 1 of a column follows its side 0 directly, nq vectors on; the terms below
                // rely on this to find both traces from the column number alone.
                V* const u = t + (2 * k + s) * nq;
                for (int dy = 0; dy < D; ++dy)
                    for (int qx = 0; qx < Q; ++qx)
                    {
                        V sum = {};
                        for (int dx = 0; dx < D; ++dx) sum += B[qx + Q * dx] * x[dx + D * dy];
                        a[qx + Q * dy] = sum;
                    }
                for (int qy = 0; qy < Q; ++qy)
                    for (int qx = 0; qx < Q; ++qx)
                    {
                        V sum = {};
                        for (int dy = 0; dy < D; ++dy) sum += B[qy + Q * dy] * a[qx + Q * dy];
                        u[qx + Q * qy] = sum;
                    }
            }
        for (int r = 0; r < rowCount; ++r)
        {
            // Until a term adds to them the sums are zero, which the first one adds to.
            bool fresh = true;
            // The terms of a row are summed in their listed order, which fixes the rounding;
            // reordering them can change the last bits of the result.
            for (int n = rowStart[r]; n < rowStart[r + 1]; ++n)
            {
                JumpTerm const& term = terms[n];
                // A face where the term acts nowhere keeps its sums as they are.
                bool on[L];
                bool any = false, all = true;
                for (int l = 0; l < L; ++l)
                {
                    // A null acts means the term applies on every face. Repeated lanes carry the
                    // first lane's face and so its flag, which means they can neither set any nor
                    // clear all by themselves.
                    on[l] = !term.acts || term.acts[face[l]];
                    any = any || on[l];
                    all = all && on[l];
                }
                // A vector select needs whole lanes of ones or zeros, hence -1 rather than 1 for a
                // lane that acts.
                Mask const acts{on[0] ? -1LL : 0LL, on[1] ? -1LL : 0LL, on[2] ? -1LL : 0LL, on[3] ? -1LL : 0LL};
                // Leaves fresh as it was: v may still be unset here, and the next term that acts
                // on some lane must start it from zero.
                if (!any) continue;
                V const* t0 = t + 2 * term.column * nq;
                V const* t1 = t0 + nq;
                double const c = term.same, d = term.other, second = term.second;
                double const* w[L];
                for (int l = 0; l < L; ++l) w[l] = term.weights + static_cast<long>(nq) * face[l];
                // These weights are already interleaved by lane: lane l of point q in this group
                // is at f0 * nq + L * q + l. They must therefore have been laid out with the same
                // order as this call's, and reach to the end of a whole group even when the last
                // one is partly filled, since the load below takes all four lanes.
                double const* grouped = term.laneWeights ? term.laneWeights + static_cast<long>(f0) * nq : nullptr;
                for (int q = 0; q < nq; ++q)
                {
                    V u;
                    if (grouped)
                        __builtin_memcpy(&u, grouped + L * q, sizeof(V));
                    else
                        u = lanesAt(w, q);
                    // While fresh, v holds nothing readable, so zeros stand in for it, also in
                    // lanes where this first term does not act.
                    V const side = fresh ? V{} : v[q], across = fresh ? V{} : v[nq + q];
                    // The two sides see the traces with same and other exchanged, and second
                    // scales the far side. With same = 1, other = -1, second = 1, weight 2 and
                    // traces 3 and 1, side 0 gains 2 * (3 - 1) = 4 and side 1 gains 2 * (-3 + 1) =
                    // -4.
                    V const first = side + u * (c * t0[q] + d * t1[q]);
                    V const other = across + second * u * (d * t0[q] + c * t1[q]);
                    // Lanes that do not act get their old sum back rather than a sum with a zero
                    // added, so whatever their weights hold cannot reach it. The select is skipped
                    // when all lanes act.
                    v[q] = all ? first : (acts ? first : side);
                    v[nq + q] = all ? other : (acts ? other : across);
                }
                fresh = false;
            }
            // No term acted on this group, or the row has none. The row's values are overwritten
            // below, so zeros have to be written explicitly.
            if (fresh)
                for (int q = 0; q < 2 * nq; ++q) v[q] = V{};
            // The way back undoes the directions in reverse, qy first and then qx, with Bt indexed
            // dof first. The array a is reused, since the interpolated columns are finished with
            // it.
            for (int s = 0; s < 2; ++s)
            {
                V const* in = v + s * nq;
                for (int dy = 0; dy < D; ++dy)
                    for (int qx = 0; qx < Q; ++qx)
                    {
                        V sum = {};
                        for (int qy = 0; qy < Q; ++qy) sum += Bt[dy + D * qy] * in[qx + Q * qy];
                        a[qx + Q * dy] = sum;
                    }
                V y[nd];
                for (int dy = 0; dy < D; ++dy)
                    for (int dx = 0; dx < D; ++dx)
                    {
                        V sum = {};
                        for (int qx = 0; qx < Q; ++qx) sum += Bt[dx + D * qx] * a[qx + Q * dy];
                        y[dx + D * dy] = sum;
                    }
                // Stops at the filled lanes: the others hold copies of the first face, whose
                // values are already stored by lane 0.
                for (int l = 0; l < lanes; ++l)
                {
                    double* out = rowValues[r] + static_cast<long>(nd) * (s + 2 * face[l]);
                    for (int i = 0; i < nd; ++i) out[i] = y[i][l];
                }
            }
        }
    }
}

// Takes three contractions each way, x then y then z. Gradients share their partial results: the x
// pass yields values and derivatives, the y pass the three products still needed, and the z pass
// completes one derivative per direction. Quadrature data then weights the gradients, and only the
// basis itself, not its derivative, is applied on the way back.
template <int D, int Q>
void convectionSized(int const ne, double const* B, double const* G, double const* Bt,
                     ConvectionColumn const* columns, int const columnCount, ConvectionTerm const* terms,
                     int const* rowStart, int const rowCount, double* const* rowValues, double* scratch)
{
    constexpr int nd = D * D * D, nq = Q * Q * Q;
    V* const grad = aligned(scratch); // per column, three planes [qz][qy][qx]
    for (int e0 = 0; e0 < ne; e0 += L)
    {
        int const lanes = ne - e0 < L ? ne - e0 : L;
        int element[L];
        for (int l = 0; l < L; ++l) element[l] = e0 + (l < lanes ? l : 0);
        for (int k = 0; k < columnCount; ++k)
        {
            // Bits 1, 2 and 4 ask for the x, y and z derivatives; 5 asks for x and z. Planes not
            // asked for are left unwritten in the scratch, so a term may only name directions its
            // column has requested.
            unsigned const wanted = columns[k].derivatives;
            if (!wanted) continue;
            bool const dx = wanted & 1u, dy = wanted & 2u, dz = wanted & 4u;
            double const* in[L];
            for (int l = 0; l < L; ++l) in[l] = columns[k].values + static_cast<long>(element[l]) * nd;
            V u[nd];
            for (int i = 0; i < nd; ++i) u[i] = lanesAt(in, i);
            V aB[D * D * Q], aG[D * D * Q]; // [z][y][qx]
            for (int z = 0; z < D; ++z)
                for (int y = 0; y < D; ++y)
                    for (int qx = 0; qx < Q; ++qx)
                    {
                        V sB = {}, sG = {};
                        for (int x = 0; x < D; ++x)
                        {
                            V const value = u[x + D * (y + D * z)];
                            sB += B[qx + Q * x] * value;
                            sG += G[qx + Q * x] * value;
                        }
                        aB[qx + Q * (y + D * z)] = sB;
                        aG[qx + Q * (y + D * z)] = sG;
                    }
            // The first letter tells the matrix used in x, the second the one used in y. A product
            // of G in both directions is not formed, as no first derivative needs it.
            V vBB[D * Q * Q], vBG[D * Q * Q], vGB[D * Q * Q]; // [z][qy][qx]
            for (int z = 0; z < D; ++z)
                for (int qy = 0; qy < Q; ++qy)
                    for (int qx = 0; qx < Q; ++qx)
                    {
                        V sBB = {}, sBG = {}, sGB = {};
                        for (int y = 0; y < D; ++y)
                        {
                            double const b = B[qy + Q * y], g = G[qy + Q * y];
                            V const ab = aB[qx + Q * (y + D * z)], ag = aG[qx + Q * (y + D * z)];
                            sBB += b * ab;
                            sBG += g * ab;
                            sGB += b * ag;
                        }
                        vBB[qx + Q * (qy + Q * z)] = sBB;
                        vBG[qx + Q * (qy + Q * z)] = sBG;
                        vGB[qx + Q * (qy + Q * z)] = sGB;
                    }
            V* const gx = grad + 3 * k * nq;
            V* const gy = gx + nq;
            V* const gz = gy + nq;
            for (int qz = 0; qz < Q; ++qz)
                for (int qy = 0; qy < Q; ++qy)
                    for (int qx = 0; qx < Q; ++qx)
                    {
                        V sx = {}, sy = {}, sz = {};
                        for (int z = 0; z < D; ++z)
                        {
                            double const b = B[qz + Q * z], g = G[qz + Q * z];
                            int const i = qx + Q * (qy + Q * z);
                            sx += b * vGB[i];
                            sy += b * vBG[i];
                            sz += g * vBB[i];
                        }
                        int const q = qx + Q * (qy + Q * qz);
                        // All three sums are computed whatever was asked for; the flags only
                        // decide which planes are stored.
                        if (dx) gx[q] = sx;
                        if (dy) gy[q] = sy;
                        if (dz) gz[q] = sz;
                    }
        }
        for (int r = 0; r < rowCount; ++r)
        {
            // Starts at zero for each row, so a row without terms writes zeros to its elements.
            V sum[nq] = {};
            for (int n = rowStart[r]; n < rowStart[r + 1]; ++n)
            {
                ConvectionTerm const& term = terms[n];
                V const* g = grad + 3 * term.column * nq;
                double const s = term.scale;
                for (int c = 0; c < term.count; ++c)
                {
                    double const* w[L];
                    // Data is laid out by element, then by the term's components, then by point:
                    // with count = 3, component 1 of element 2 starts at 7 * nq. The component c
                    // only selects the data; directions[c] selects which derivative it multiplies.
                    for (int l = 0; l < L; ++l)
                        w[l] = term.data + (static_cast<long>(element[l]) * term.count + c) * nq;
                    V const* d = g + term.directions[c] * nq;
                    for (int q = 0; q < nq; ++q)
                    {
                        sum[q] += s * (lanesAt(w, q) * d[q]);
                    }
                }
            }
            V bx[Q * Q * D]; // [qz][qy][x]
            for (int qz = 0; qz < Q; ++qz)
                for (int qy = 0; qy < Q; ++qy)
                    for (int x = 0; x < D; ++x)
                    {
                        V s = {};
                        for (int qx = 0; qx < Q; ++qx) s += Bt[x + D * qx] * sum[qx + Q * (qy + Q * qz)];
                        bx[x + D * (qy + Q * qz)] = s;
                    }
            V p[Q * D * D]; // [qz][y][x]
            for (int qz = 0; qz < Q; ++qz)
                for (int y = 0; y < D; ++y)
                    for (int x = 0; x < D; ++x)
                    {
                        V s = {};
                        for (int qy = 0; qy < Q; ++qy) s += Bt[y + D * qy] * bx[x + D * (qy + Q * qz)];
                        p[x + D * (y + D * qz)] = s;
                    }
            V out[nd];
            for (int z = 0; z < D; ++z)
                for (int y = 0; y < D; ++y)
                    for (int x = 0; x < D; ++x)
                    {
                        V s = {};
                        for (int qz = 0; qz < Q; ++qz) s += Bt[z + D * qz] * p[x + D * (y + D * qz)];
                        out[x + D * (y + D * z)] = s;
                    }
            // Repeated lanes are dropped here, so elements past the end are never written.
            for (int l = 0; l < lanes; ++l)
            {
                double* o = rowValues[r] + static_cast<long>(element[l]) * nd;
                for (int i = 0; i < nd; ++i) o[i] = out[i][l];
            }
        }
    }
}

// The (dofs, points) per direction both kernels are built for.
#define VORNEL_WIDE_SIZES(CASE) CASE(2, 2) CASE(2, 3) CASE(3, 3) CASE(3, 4) CASE(4, 4) CASE(4, 5) CASE(5, 5) CASE(5, 6)

} // namespace

int jumpScratchSize(int const d1d, int const q1d, int const columns)
{
    (void)d1d;
    // Two sides of q1d * q1d vectors per column, and one vector more for the alignment. Two
    // columns with q1d = 3 need (2 * 2 * 9 + 1) * 4 = 148 doubles. The dof count plays no part
    // because dof arrays are on the stack.
    return (2 * columns * q1d * q1d + 1) * L;
}

bool jumpGroup(int const nf, int const d1d, int const q1d, double const* B, double const* Bt,
               double const* const* columns, int const columnCount, JumpTerm const* terms, int const* rowStart,
               int const rowCount, double* const* rowValues, int const* order, double* scratch)
{
    // Packs both sizes into one case label, such as 3 * 256 + 4 = 772 for three dofs and four
    // points; labels stay distinct for point counts below 256.
    switch ((d1d << 8) | q1d)
    {
#define VORNEL_WIDE_CASE(D, Q)                                                                                  \
    case (D << 8) | Q:                                                                                          \
        jumpSized<D, Q>(nf, B, Bt, columns, columnCount, terms, rowStart, rowCount, rowValues, order, scratch); \
        return true;
        VORNEL_WIDE_SIZES(VORNEL_WIDE_CASE)
#undef VORNEL_WIDE_CASE
        default: return false;
    }
}

int convectionScratchSize(int const d1d, int const q1d, int const columns)
{
    (void)d1d;
    // Three gradient planes per column are reserved even if fewer are requested, which keeps the
    // plane offsets fixed. One column with q1d = 2 needs (3 * 8 + 1) * 4 = 100 doubles.
    return (3 * columns * q1d * q1d * q1d + 1) * L;
}

bool convection(int const ne, int const d1d, int const q1d, double const* B, double const* G, double const* Bt,
                ConvectionColumn const* columns, int const columnCount, ConvectionTerm const* terms,
                int const* rowStart, int const rowCount, double* const* rowValues, double* scratch)
{
    switch ((d1d << 8) | q1d)
    {
#define VORNEL_WIDE_CASE(D, Q)                                                                                        \
    case (D << 8) | Q:                                                                                                \
        convectionSized<D, Q>(ne, B, G, Bt, columns, columnCount, terms, rowStart, rowCount, rowValues, scratch);     \
        return true;
        VORNEL_WIDE_SIZES(VORNEL_WIDE_CASE)
#undef VORNEL_WIDE_CASE
        default: return false;
    }
}

#undef VORNEL_WIDE_SIZES

int subsetStride(int const n)
{
    // Rounds up to whole vectors: 5 rows take a stride of 8, 4 rows stay at 4.
    return (n + L - 1) / L * L;
}

namespace {

// G vectors of rows at once, each summing over k in turn: the rows' sums are independent, so
// they run side by side instead of waiting on one another.
template <int G>
void subsetSized(int const entities, int const n, int const* inputs, int const* outputs, double const* matrices,
                 int const* offsets, double const scale, double const* x, double* y, double* scratch)
{
    constexpr int stride = G * L;
    for (int e = 0; e < entities; ++e)
    {
        int const* in = inputs + static_cast<long>(e) * n;
        int const* out = outputs + static_cast<long>(e) * n;
        double const* m = matrices + offsets[e];
        // Gathers the inputs once per entity, as every column's value is used by all G row
        // vectors. Unlike the outputs, input indices are not tested for sign and must all be
        // valid.
        for (int k = 0; k < n; ++k) scratch[k] = x[in[k]];
        V sum[G] = {};
        for (int k = 0; k < n; ++k)
            for (int g = 0; g < G; ++g)
            {
                V column;
                // Copied rather than dereferenced as a V, since the offsets need not place a
                // column on a 32-byte boundary. Padding rows are read and summed too, but never
                // scattered.
                __builtin_memcpy(&column, m + static_cast<long>(k) * stride + g * L, sizeof(V));
                sum[g] += column * scratch[k];
            }
        // Scatters one row at a time, so outputs that repeat within an entity add up correctly.
        // Row 5 is found in sum[1][1].
        for (int i = 0; i < n; ++i)
            if (out[i] >= 0) y[out[i]] += scale * sum[i / L][i % L];
    }
}

} // namespace

bool subset(int const entities, int const n, int const* inputs, int const* outputs, double const* matrices,
            int const* offsets, double const scale, double const* x, double* y, double* scratch)
{
    // Selects by the number of row vectors: n = 64 gives 16, the largest instance, while n = 65
    // gives 17 and n = 0 gives 0, both of which return false.
    switch (subsetStride(n) / L)
    {
#define VORNEL_SUBSET_CASE(G)                                                                                         \
    case G: subsetSized<G>(entities, n, inputs, outputs, matrices, offsets, scale, x, y, scratch); return true;
        VORNEL_SUBSET_CASE(1) VORNEL_SUBSET_CASE(2) VORNEL_SUBSET_CASE(3) VORNEL_SUBSET_CASE(4)
        VORNEL_SUBSET_CASE(5) VORNEL_SUBSET_CASE(6) VORNEL_SUBSET_CASE(7) VORNEL_SUBSET_CASE(8)
        VORNEL_SUBSET_CASE(9) VORNEL_SUBSET_CASE(10) VORNEL_SUBSET_CASE(11) VORNEL_SUBSET_CASE(12)
        VORNEL_SUBSET_CASE(13) VORNEL_SUBSET_CASE(14) VORNEL_SUBSET_CASE(15) VORNEL_SUBSET_CASE(16)
#undef VORNEL_SUBSET_CASE
    default: return false;
    }
}

} // namespace vornel::Core::WeakForms::wide
