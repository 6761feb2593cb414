#include "Core/Weakforms/FastIntegrators/HexNedelecBasis.hpp"

#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/CeedCompat.hpp"

#include <fem/fe/fe_base.hpp>
#include <fem/fe/fe_nd.hpp>
#include <fem/intrules.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

namespace {

// The one-dimensional factors of a hexahedral Nedelec element of order p at n points per
// direction. Component c of a dof is a product of the open basis (p functions) along
// direction c and the closed basis (p + 1 functions) along the other two; its curl swaps
// one closed factor for its derivative. Tables are row-major [point][function].
struct HexNedelecTables
{
    int p = 0;
    int n = 0;
    std::vector<double> closed, closedDerivative, open;
    // Per component, in lexicographic order (x fastest) of its tensor: the element dof and
    // its orientation sign.
    std::vector<int> dofs[3];
    std::vector<double> signs[3];
};

// Tables are keyed by their whole contents and live for the program: a basis points at
// its tables without owning them, and equal elements on equal rules share one record.
using HexNedelecKey = std::tuple<int, int, std::vector<double>, std::vector<int>>;

HexNedelecTables const* internTables(std::unique_ptr<HexNedelecTables> made)
{
    static std::mutex mutex;
    static std::map<HexNedelecKey, std::unique_ptr<HexNedelecTables>> table;
    std::vector<double> values = made->closed;
    values.insert(values.end(), made->closedDerivative.begin(), made->closedDerivative.end());
    values.insert(values.end(), made->open.begin(), made->open.end());
    std::vector<int> map;
    for (int c = 0; c < 3; ++c)
        for (std::size_t k = 0; k < made->dofs[c].size(); ++k)
            map.push_back(made->signs[c][k] > 0 ? made->dofs[c][k] : -1 - made->dofs[c][k]);
    HexNedelecKey key{made->p, made->n, std::move(values), std::move(map)};
    std::lock_guard lock(mutex);
    auto [it, inserted] = table.try_emplace(std::move(key), std::move(made));
    return it->second.get();
}

// Extents (x, y, z) of component c's tensor and its one-dimensional value factors.
struct ComponentShape
{
    int extent[3];
    double const* factor[3];
};

ComponentShape componentShape(HexNedelecTables const& t, int c)
{
    ComponentShape s{};
    for (int d = 0; d < 3; ++d) {
        s.extent[d] = d == c ? t.p : t.p + 1;
        s.factor[d] = d == c ? t.open.data() : t.closed.data();
    }
    return s;
}

// The curl of a component-c dof has two nonzero components: curl component (c + 1) % 3 is
// +(the derivative along (c + 2) % 3), and (c + 2) % 3 is -(the derivative along (c + 1) % 3).
struct CurlTerm
{
    int output;
    int derivativeDirection;
    double sign;
};

CurlTerm curlTerm(int c, int which)
{
    return which == 0 ? CurlTerm{(c + 1) % 3, (c + 2) % 3, 1.0} : CurlTerm{(c + 2) % 3, (c + 1) % 3, -1.0};
}

// ---------------------------------------------------------------------------------------
// Contractions over a block of `NE` elements stored element-fastest, the layout of
// libCEED's element vectors. NE = 0 takes the count at run time.

#if defined(__x86_64__) && !defined(__AVX2__)
#define VORNEL_HEX_ND_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VORNEL_HEX_ND_CLONES
#endif

#define VORNEL_HEX_ND_INLINE [[gnu::always_inline]] inline

// Sizes given as template arguments are compile-time constants, so the short contractions
// of the common orders unroll; 0 takes the run-time value.
template <int FIXED>
VORNEL_HEX_ND_INLINE int extent(int runtime)
{
    return FIXED > 0 ? FIXED : runtime;
}

// Y[qz][qy][qx] (+)= scale * sum Az[qz][k] Ay[qy][j] Ax[qx][i] X[k][j][i], with
// X of extents (nx, ny, nz) and Y of n points per direction.
template <int NE, int NX, int NY, int NZ, int N>
VORNEL_HEX_ND_INLINE void tensorForward(int const ne_, int const nx_, int const ny_, int const nz_, int const n_,
                                        double const* __restrict Ax, double const* __restrict Ay,
                                        double const* __restrict Az, double const* __restrict X,
                                        double* __restrict Y, double const scale, bool const accumulate,
                                        double* __restrict t1, double* __restrict t2)
{
    int const ne = extent<NE>(ne_), nx = extent<NX>(nx_), ny = extent<NY>(ny_), nz = extent<NZ>(nz_),
              n = extent<N>(n_);
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int qx = 0; qx < n; ++qx) {
                double* __restrict out = t1 + ((k * ny + j) * n + qx) * ne;
                for (int e = 0; e < ne; ++e) out[e] = 0.0;
                for (int i = 0; i < nx; ++i) {
                    double const a = Ax[qx * nx + i];
                    double const* __restrict in = X + ((k * ny + j) * nx + i) * ne;
                    for (int e = 0; e < ne; ++e) out[e] += a * in[e];
                }
            }
    for (int k = 0; k < nz; ++k)
        for (int qy = 0; qy < n; ++qy) {
            double* __restrict out = t2 + (k * n + qy) * n * ne;
            for (int r = 0; r < n * ne; ++r) out[r] = 0.0;
            for (int j = 0; j < ny; ++j) {
                double const a = Ay[qy * ny + j];
                double const* __restrict in = t1 + (k * ny + j) * n * ne;
                for (int r = 0; r < n * ne; ++r) out[r] += a * in[r];
            }
        }
    int const plane = n * n * ne;
    for (int qz = 0; qz < n; ++qz) {
        double* __restrict out = Y + qz * plane;
        if (!accumulate)
            for (int r = 0; r < plane; ++r) out[r] = 0.0;
        for (int k = 0; k < nz; ++k) {
            double const a = scale * Az[qz * nz + k];
            double const* __restrict in = t2 + k * plane;
            for (int r = 0; r < plane; ++r) out[r] += a * in[r];
        }
    }
}

// The transpose: X[k][j][i] (+)= scale * sum Az[qz][k] Ay[qy][j] Ax[qx][i] Y[qz][qy][qx].
template <int NE, int NX, int NY, int NZ, int N>
VORNEL_HEX_ND_INLINE void tensorTranspose(int const ne_, int const nx_, int const ny_, int const nz_, int const n_,
                                          double const* __restrict Ax, double const* __restrict Ay,
                                          double const* __restrict Az, double const* __restrict Y,
                                          double* __restrict X, double const scale, bool const accumulate,
                                          double* __restrict t1, double* __restrict t2)
{
    int const ne = extent<NE>(ne_), nx = extent<NX>(nx_), ny = extent<NY>(ny_), nz = extent<NZ>(nz_),
              n = extent<N>(n_);
    int const plane = n * n * ne;
    // t2[k][qy][qx] = sum_qz Az[qz][k] Y[qz][qy][qx]
    for (int k = 0; k < nz; ++k) {
        double* __restrict out = t2 + k * plane;
        for (int r = 0; r < plane; ++r) out[r] = 0.0;
        for (int qz = 0; qz < n; ++qz) {
            double const a = scale * Az[qz * nz + k];
            double const* __restrict in = Y + qz * plane;
            for (int r = 0; r < plane; ++r) out[r] += a * in[r];
        }
    }
    // t1[k][j][qx] = sum_qy Ay[qy][j] t2[k][qy][qx]
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j) {
            double* __restrict out = t1 + (k * ny + j) * n * ne;
            for (int r = 0; r < n * ne; ++r) out[r] = 0.0;
            for (int qy = 0; qy < n; ++qy) {
                double const a = Ay[qy * ny + j];
                double const* __restrict in = t2 + (k * n + qy) * n * ne;
                for (int r = 0; r < n * ne; ++r) out[r] += a * in[r];
            }
        }
    // X[k][j][i] (+)= sum_qx Ax[qx][i] t1[k][j][qx]
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) {
                double* __restrict out = X + ((k * ny + j) * nx + i) * ne;
                if (!accumulate)
                    for (int e = 0; e < ne; ++e) out[e] = 0.0;
                double const* __restrict in = t1 + (k * ny + j) * n * ne;
                for (int qx = 0; qx < n; ++qx) {
                    double const a = Ax[qx * nx + i];
                    for (int e = 0; e < ne; ++e) out[e] += a * in[qx * ne + e];
                }
            }
}

struct Scratch
{
    std::vector<double> lex, t1, t2;
};

// Output component o of a curl receives terms from the dof components (o + 1) % 3 and
// (o + 2) % 3; the first of them in the order 0, 1, 2 writes it, the other adds.
constexpr int firstCurlWriter(int o)
{
    return (o + 1) % 3 < (o + 2) % 3 ? (o + 1) % 3 : (o + 2) % 3;
}

// One dof component C of a block; PP is the order and NN the points per direction when
// fixed at compile time (0: from the tables). dofs: [dof][element]; points:
// [component][point][element]. Forward reads dofs and writes points; transpose the reverse.
template <int NE, int PP, int NN, int C>
VORNEL_HEX_ND_INLINE void applyComponent(HexNedelecTables const& t, int const ne_, bool const transpose,
                                         bool const curl, double* __restrict dofs, double* __restrict points,
                                         Scratch& s)
{
    constexpr int EX = PP == 0 ? 0 : (C == 0 ? PP : PP + 1);
    constexpr int EY = PP == 0 ? 0 : (C == 1 ? PP : PP + 1);
    constexpr int EZ = PP == 0 ? 0 : (C == 2 ? PP : PP + 1);
    int const ne = extent<NE>(ne_);
    int const n = extent<NN>(t.n);
    int const Q = n * n * n;
    ComponentShape const shape = componentShape(t, C);
    int const count = shape.extent[0] * shape.extent[1] * shape.extent[2];
    int const* map = t.dofs[C].data();
    double const* signs = t.signs[C].data();
    double* __restrict lex = s.lex.data();
    if (!transpose)
        for (int m = 0; m < count; ++m) {
            double const* __restrict in = dofs + map[m] * ne;
            double const sg = signs[m];
            for (int e = 0; e < ne; ++e) lex[m * ne + e] = sg * in[e];
        }
    for (int which = 0; which < (curl ? 2 : 1); ++which) {
        double const* factor[3] = {shape.factor[0], shape.factor[1], shape.factor[2]};
        int output = C;
        double scale = 1.0;
        if (curl) {
            CurlTerm const term = curlTerm(C, which);
            factor[term.derivativeDirection] = t.closedDerivative.data();
            output = term.output;
            scale = term.sign;
        }
        double* component = points + output * Q * ne;
        if (transpose)
            tensorTranspose<NE, EX, EY, EZ, NN>(ne, shape.extent[0], shape.extent[1], shape.extent[2], n, factor[0],
                                                factor[1], factor[2], component, lex, scale, which > 0, s.t1.data(),
                                                s.t2.data());
        else
            tensorForward<NE, EX, EY, EZ, NN>(ne, shape.extent[0], shape.extent[1], shape.extent[2], n, factor[0],
                                              factor[1], factor[2], lex, component, scale,
                                              curl && C != firstCurlWriter(output), s.t1.data(), s.t2.data());
    }
    if (transpose)
        for (int m = 0; m < count; ++m) {
            double* __restrict out = dofs + map[m] * ne;
            double const sg = signs[m];
            for (int e = 0; e < ne; ++e) out[e] = sg * lex[m * ne + e];
        }
}

// One axis of a [z][y][x][element] tensor whose extents are (X, Y, Z):
// out[.., o, ..] (+)= scale * sum_i a(o, i) in[.., i, ..], with a(o, i) = A[o][i] forward
// (functions to points) and A[i][o] in transpose (points to functions).
template <int NE, int AXIS, int X, int Y, int Z, int NO, bool T>
VORNEL_HEX_ND_INLINE void contractAxis(int const ne_, int const x_, int const y_, int const z_, int const no_,
                                       double const* __restrict A, double const* __restrict in,
                                       double* __restrict out, double const scale, bool const accumulate)
{
    int const ne = extent<NE>(ne_), x = extent<X>(x_), y = extent<Y>(y_), z = extent<Z>(z_), no = extent<NO>(no_);
    int const ni = AXIS == 0 ? x : (AXIS == 1 ? y : z);
    int const inner = AXIS == 0 ? ne : (AXIS == 1 ? x * ne : x * y * ne);
    int const outer = AXIS == 0 ? y * z : (AXIS == 1 ? z : 1);
    for (int o1 = 0; o1 < outer; ++o1)
        for (int o = 0; o < no; ++o) {
            double* __restrict dst = out + (o1 * no + o) * inner;
            if (!accumulate)
                for (int r = 0; r < inner; ++r) dst[r] = 0.0;
            for (int i = 0; i < ni; ++i) {
                double const a = scale * (T ? A[i * no + o] : A[o * ni + i]);
                double const* __restrict src = in + (o1 * ni + i) * inner;
                for (int r = 0; r < inner; ++r) dst[r] += a * src[r];
            }
        }
}

// The extents after an axis was taken to its points: (X, Y, Z) with axis D set to N.
template <int D, int X, int Y, int Z, int N>
struct AtPoints
{
    static constexpr int x = D == 0 ? N : X, y = D == 1 ? N : Y, z = D == 2 ? N : Z;
};

// The curl of dof component C. Both of its terms carry the open factor along C, so that
// contraction is made once for the two (forward) or once on their sum (transpose); the
// other two axes take the closed factor or its derivative.
template <int NE, int PP, int NN, int C>
VORNEL_HEX_ND_INLINE void applyCurlComponent(HexNedelecTables const& t, int const ne_, bool const transpose,
                                             double* __restrict dofs, double* __restrict points, Scratch& s)
{
    constexpr int EX = PP == 0 ? 0 : (C == 0 ? PP : PP + 1);
    constexpr int EY = PP == 0 ? 0 : (C == 1 ? PP : PP + 1);
    constexpr int EZ = PP == 0 ? 0 : (C == 2 ? PP : PP + 1);
    constexpr int A = (C + 1) % 3, B = (C + 2) % 3;
    // Extents after axis C, then also axis A, went to points.
    using AfterC = AtPoints<C, EX, EY, EZ, NN>;
    using AfterCA = AtPoints<A, AfterC::x, AfterC::y, AfterC::z, NN>;
    int const ne = extent<NE>(ne_);
    int const n = extent<NN>(t.n);
    int const Q = n * n * n;
    ComponentShape const shape = componentShape(t, C);
    int e0[3] = {shape.extent[0], shape.extent[1], shape.extent[2]};
    int e1[3] = {e0[0], e0[1], e0[2]};
    e1[C] = n;
    int e2[3] = {e1[0], e1[1], e1[2]};
    e2[A] = n;
    int const count = e0[0] * e0[1] * e0[2];
    int const* map = t.dofs[C].data();
    double const* signs = t.signs[C].data();
    double* __restrict lex = s.lex.data();
    double* __restrict shared = s.t1.data();
    double* __restrict partial = s.t2.data();
    double const* closed = t.closed.data();
    double const* derivative = t.closedDerivative.data();
    if (!transpose) {
        for (int m = 0; m < count; ++m) {
            double const* __restrict in = dofs + map[m] * ne;
            double const sg = signs[m];
            for (int e = 0; e < ne; ++e) lex[m * ne + e] = sg * in[e];
        }
        contractAxis<NE, C, EX, EY, EZ, NN, false>(ne, e0[0], e0[1], e0[2], n, shape.factor[C], lex, shared, 1.0,
                                                   false);
    }
    for (int which = 0; which < 2; ++which) {
        CurlTerm const term = curlTerm(C, which);
        double const* fa = term.derivativeDirection == A ? derivative : closed;
        double const* fb = term.derivativeDirection == B ? derivative : closed;
        double* component = points + term.output * Q * ne;
        if (!transpose) {
            contractAxis<NE, A, AfterC::x, AfterC::y, AfterC::z, NN, false>(ne, e1[0], e1[1], e1[2], n, fa, shared,
                                                                            partial, 1.0, false);
            contractAxis<NE, B, AfterCA::x, AfterCA::y, AfterCA::z, NN, false>(
                ne, e2[0], e2[1], e2[2], n, fb, partial, component, term.sign, C != firstCurlWriter(term.output));
        } else {
            // Points to functions along B, then along A, summed over the two terms.
            contractAxis<NE, B, NN, NN, NN, (PP == 0 ? 0 : PP + 1), true>(ne, n, n, n, e2[B], fb, component, partial,
                                                                          term.sign, false);
            contractAxis<NE, A, AfterCA::x, AfterCA::y, AfterCA::z, (PP == 0 ? 0 : PP + 1), true>(
                ne, e2[0], e2[1], e2[2], e1[A], fa, partial, shared, 1.0, which > 0);
        }
    }
    if (transpose) {
        contractAxis<NE, C, AfterC::x, AfterC::y, AfterC::z, PP, true>(ne, e1[0], e1[1], e1[2], e0[C], shape.factor[C],
                                                                      shared, lex, 1.0, false);
        for (int m = 0; m < count; ++m) {
            double* __restrict out = dofs + map[m] * ne;
            double const sg = signs[m];
            for (int e = 0; e < ne; ++e) out[e] = sg * lex[m * ne + e];
        }
    }
}

template <int NE, int PP, int NN>
VORNEL_HEX_ND_INLINE void applyBlock(HexNedelecTables const& t, int const ne, bool const transpose, bool const curl,
                                     double* dofs, double* points, Scratch& s)
{
    if (curl) {
        applyCurlComponent<NE, PP, NN, 0>(t, ne, transpose, dofs, points, s);
        applyCurlComponent<NE, PP, NN, 1>(t, ne, transpose, dofs, points, s);
        applyCurlComponent<NE, PP, NN, 2>(t, ne, transpose, dofs, points, s);
        return;
    }
    applyComponent<NE, PP, NN, 0>(t, ne, transpose, curl, dofs, points, s);
    applyComponent<NE, PP, NN, 1>(t, ne, transpose, curl, dofs, points, s);
    applyComponent<NE, PP, NN, 2>(t, ne, transpose, curl, dofs, points, s);
}

// The blocked resources pass 8 elements at a time, the serial one 1; the rules the
// operators use have p + 1 points per direction.
template <int NE>
VORNEL_HEX_ND_INLINE void applyOrders(HexNedelecTables const& t, int const ne, bool const transpose, bool const curl,
                                      double* dofs, double* points, Scratch& s)
{
    if (t.p == 1 && t.n == 2)
        applyBlock<NE, 1, 2>(t, ne, transpose, curl, dofs, points, s);
    else if (t.p == 2 && t.n == 3)
        applyBlock<NE, 2, 3>(t, ne, transpose, curl, dofs, points, s);
    else if (t.p == 3 && t.n == 4)
        applyBlock<NE, 3, 4>(t, ne, transpose, curl, dofs, points, s);
    else if (t.p == 4 && t.n == 5)
        applyBlock<NE, 4, 5>(t, ne, transpose, curl, dofs, points, s);
    else
        applyBlock<NE, 0, 0>(t, ne, transpose, curl, dofs, points, s);
}

VORNEL_HEX_ND_CLONES void applyElements(HexNedelecTables const& t, int const numElements, bool const transpose,
                                        bool const curl, double const* in, double* out, Scratch& s)
{
    // In transpose `in` holds point values and `out` element dofs.
    double* dofs = transpose ? out : const_cast<double*>(in);
    double* points = transpose ? const_cast<double*>(in) : out;
    switch (numElements) {
    case 1:
        applyOrders<1>(t, 1, transpose, curl, dofs, points, s);
        break;
    case 8:
        applyOrders<8>(t, 8, transpose, curl, dofs, points, s);
        break;
    default:
        applyBlock<0, 0, 0>(t, numElements, transpose, curl, dofs, points, s);
    }
}

int applyHexNedelec(CeedBasis basis, CeedInt numElements, CeedTransposeMode tMode, CeedEvalMode evalMode, CeedVector U,
                    CeedVector V)
{
    Ceed ceed = nullptr;
    CeedCallBackend(CeedBasisGetCeed(basis, &ceed));
    HexNedelecTables const* tables = nullptr;
    CeedCallBackend(CeedBasisGetData(basis, &tables));
    int const n = tables->n;
    int const Q = n * n * n;
    if (evalMode == CEED_EVAL_WEIGHT) {
        CeedCheck(tMode == CEED_NOTRANSPOSE, ceed, CEED_ERROR_BACKEND, "CEED_EVAL_WEIGHT is only available in forward mode");
        double const* weights = nullptr;
        CeedCallBackend(CeedBasisGetQWeights(basis, &weights));
        double* v = nullptr;
        CeedCallBackend(CeedVectorGetArrayWrite(V, CEED_MEM_HOST, &v));
        for (int q = 0; q < Q; ++q)
            for (int e = 0; e < numElements; ++e) v[q * numElements + e] = weights[q];
        CeedCallBackend(CeedVectorRestoreArray(V, &v));
        return CEED_ERROR_SUCCESS;
    }
    CeedCheck(evalMode == CEED_EVAL_INTERP || evalMode == CEED_EVAL_CURL, ceed, CEED_ERROR_BACKEND,
              "a hexahedral Nedelec basis evaluates values and curls only");
    thread_local Scratch scratch;
    std::size_t const block = static_cast<std::size_t>(numElements) * (tables->p + 1) * (n + 1) * (n + 1) * 3;
    if (scratch.lex.size() < block) {
        scratch.lex.resize(block);
        scratch.t1.resize(block);
        scratch.t2.resize(block);
    }
    double const* u = nullptr;
    double* v = nullptr;
    CeedCallBackend(CeedVectorGetArrayRead(U, CEED_MEM_HOST, &u));
    CeedCallBackend(CeedVectorGetArrayWrite(V, CEED_MEM_HOST, &v));
    applyElements(*tables, numElements, tMode == CEED_TRANSPOSE, evalMode == CEED_EVAL_CURL, u, v, scratch);
    CeedCallBackend(CeedVectorRestoreArrayRead(U, &u));
    CeedCallBackend(CeedVectorRestoreArray(V, &v));
    return CEED_ERROR_SUCCESS;
}

// The dense value and curl matrices that the factors give, rows (component, point), in
// libCEED's layout, to hold against the basis's own.
bool reproducesDense(HexNedelecTables const& t, double const* interp, double const* curl, int P)
{
    int const n = t.n;
    int const Q = n * n * n;
    double largest = 0.0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(3) * Q * P; ++i)
        largest = std::max({largest, std::abs(interp[i]), std::abs(curl[i])});
    double const tolerance = 1e-12 * std::max(largest, 1.0);
    std::vector<double> values(static_cast<std::size_t>(3) * Q * P, 0.0), curls(values.size(), 0.0);
    std::vector<int> seen(P, 0);
    for (int c = 0; c < 3; ++c) {
        ComponentShape const shape = componentShape(t, c);
        int m = 0;
        for (int k = 0; k < shape.extent[2]; ++k)
            for (int j = 0; j < shape.extent[1]; ++j)
                for (int i = 0; i < shape.extent[0]; ++i, ++m) {
                    int const dof = t.dofs[c][m];
                    if (dof < 0 || dof >= P || seen[dof]++) return false;
                    double const sg = t.signs[c][m];
                    int const index[3] = {i, j, k};
                    for (int qz = 0; qz < n; ++qz)
                        for (int qy = 0; qy < n; ++qy)
                            for (int qx = 0; qx < n; ++qx) {
                                int const q[3] = {qx, qy, qz};
                                int const point = (qz * n + qy) * n + qx;
                                double value = sg;
                                for (int d = 0; d < 3; ++d) value *= shape.factor[d][q[d] * shape.extent[d] + index[d]];
                                values[(static_cast<std::size_t>(c) * Q + point) * P + dof] = value;
                                for (int which = 0; which < 2; ++which) {
                                    CurlTerm const term = curlTerm(c, which);
                                    double w = sg * term.sign;
                                    for (int d = 0; d < 3; ++d) {
                                        double const* f = d == term.derivativeDirection ? t.closedDerivative.data()
                                                                                        : shape.factor[d];
                                        w *= f[q[d] * shape.extent[d] + index[d]];
                                    }
                                    curls[(static_cast<std::size_t>(term.output) * Q + point) * P + dof] = w;
                                }
                            }
                }
    }
    for (std::size_t i = 0; i < values.size(); ++i)
        if (std::abs(values[i] - interp[i]) > tolerance || std::abs(curls[i] - curl[i]) > tolerance) return false;
    return true;
}

} // namespace

bool installHexNedelecApply(mfem::FiniteElement const& fe, mfem::IntegrationRule const& ir, CeedBasis basis)
{
    auto const* element = dynamic_cast<mfem::ND_HexahedronElement const*>(&fe);
    if (element == nullptr) return false;
    int const p = fe.GetOrder();
    int const P = fe.GetDof();
    int const n = static_cast<int>(std::lround(std::cbrt(static_cast<double>(ir.GetNPoints()))));
    if (n * n * n != ir.GetNPoints() || P != 3 * p * (p + 1) * (p + 1)) return false;
    // The basis's backend keeps no data of its own on a non-tensor basis; if it ever does,
    // the slot is not ours to take.
    void* backendData = nullptr;
    if (CeedBasisGetData(basis, &backendData) != CEED_ERROR_SUCCESS || backendData != nullptr) return false;

    auto tables = std::make_unique<HexNedelecTables>();
    tables->p = p;
    tables->n = n;
    auto const& closed = element->GetDofToQuad(ir, mfem::DofToQuad::TENSOR);
    auto const& open = element->GetDofToQuadOpen(ir, mfem::DofToQuad::TENSOR);
    if (closed.nqpt != n || closed.ndof != p + 1 || open.nqpt != n || open.ndof != p) return false;
    // DofToQuad's B and G are column-major (point, function).
    tables->closed.resize(n * (p + 1));
    tables->closedDerivative.resize(n * (p + 1));
    tables->open.resize(n * p);
    for (int q = 0; q < n; ++q) {
        for (int i = 0; i <= p; ++i) {
            tables->closed[q * (p + 1) + i] = closed.B[q + n * i];
            tables->closedDerivative[q * (p + 1) + i] = closed.G[q + n * i];
        }
        for (int i = 0; i < p; ++i) tables->open[q * p + i] = open.B[q + n * i];
    }
    // The element's dof map runs over the x, y and z components in turn, each in
    // lexicographic order; a negative entry -1 - d is dof d with the opposite orientation.
    mfem::Array<int> const& map = element->GetDofMap();
    if (map.Size() != P) return false;
    int o = 0;
    for (int c = 0; c < 3; ++c) {
        ComponentShape const shape = componentShape(*tables, c);
        int const count = shape.extent[0] * shape.extent[1] * shape.extent[2];
        for (int m = 0; m < count; ++m, ++o) {
            int const entry = map[o];
            tables->dofs[c].push_back(entry >= 0 ? entry : -1 - entry);
            tables->signs[c].push_back(entry >= 0 ? 1.0 : -1.0);
        }
    }

    double const* interp = nullptr;
    double const* curl = nullptr;
    if (CeedBasisGetInterp(basis, &interp) != CEED_ERROR_SUCCESS || CeedBasisGetCurl(basis, &curl) != CEED_ERROR_SUCCESS ||
        interp == nullptr || curl == nullptr)
        return false;
    CeedInt Q = 0;
    CeedInt nodes = 0;
    if (CeedBasisGetNumQuadraturePoints(basis, &Q) != CEED_ERROR_SUCCESS || Q != n * n * n ||
        CeedBasisGetNumNodes(basis, &nodes) != CEED_ERROR_SUCCESS || nodes != P)
        return false;
    if (!reproducesDense(*tables, interp, curl, P)) return false;

    HexNedelecTables const* shared = internTables(std::move(tables));
    Ceed ceed = nullptr;
    if (CeedBasisGetCeed(basis, &ceed) != CEED_ERROR_SUCCESS) return false;
    VORNEL_CEED_CALL(ceed, CeedBasisSetData(basis, const_cast<HexNedelecTables*>(shared)));
    VORNEL_CEED_CALL(ceed, CeedSetBackendFunction(ceed, "Basis", basis, "Apply",
                                                  reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(applyHexNedelec))));
    return true;
}

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
