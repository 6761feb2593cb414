#include "Core/Weakforms/FastIntegrators/HexNedelecBasis.hpp"

#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/CeedCompat.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_curl_mass_33_qf.h"

#include <fem/fe/fe_base.hpp>
#include <fem/fe/fe_nd.hpp>
#include <fem/fespace.hpp>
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

struct TableRegistry
{
    std::mutex mutex;
    std::map<HexNedelecKey, std::unique_ptr<HexNedelecTables>> table;
};

TableRegistry& tableRegistry()
{
    static TableRegistry registry;
    return registry;
}

HexNedelecTables const* internTables(std::unique_ptr<HexNedelecTables> made)
{
    auto& [mutex, table] = tableRegistry();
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
// One dof component of one order and block size per function, each cloned for AVX2: the
// compiler's optimisation of a function grows faster than its size, and the one function that
// held every order's kernels cost three quarters of this file's compile time, four times what
// the kernels cost apart. A call per component and block is nothing beside its contractions.
#define VORNEL_HEX_ND_KERNEL VORNEL_HEX_ND_CLONES [[gnu::noinline]]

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
VORNEL_HEX_ND_KERNEL void applyComponent(HexNedelecTables const& t, int const ne_, bool const transpose,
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
VORNEL_HEX_ND_KERNEL void applyCurlComponent(HexNedelecTables const& t, int const ne_, bool const transpose,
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

void applyElements(HexNedelecTables const& t, int const numElements, bool const transpose, bool const curl,
                   double const* in, double* out, Scratch& s)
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

// ---------------------------------------------------------------------------------------
// The joint curl-curl and mass operator, one block of kBlock elements at a time: the block's
// dofs are gathered from the local vector straight into each component's tensor, the values
// and curls taken at the points, the point kernel run, and the transposes scattered back.
// Every size is a compile-time constant here, so the contractions keep their running sums
// in registers.

constexpr int kBlock = 8;

// Columns of one contraction summed together in registers: a multiple of the block that
// divides the contiguous run, at most five blocks (ten AVX2 registers).
constexpr int registerRun(int run)
{
    for (int g = 5; g > 1; --g)
        if ((run / kBlock) % g == 0) return g * kBlock;
    return kBlock;
}

// One axis of a [z][y][x][element] tensor of extents (X, Y, Z): out[.., o, ..] (+)= scale *
// sum_i a(o, i) in[.., i, ..], a(o, i) = A[o][i] forward and A[i][o] in transpose. The sum
// over i is unrolled and starts from its first term: with a zeroed start and a rolled loop
// the running sums went through memory, which cost p = 4 a third of its speed.
template <int AXIS, int X, int Y, int Z, int NO, bool T>
VORNEL_HEX_ND_INLINE void contractBlock(double const* __restrict A, double const* __restrict in,
                                        double* __restrict out, double const scale, bool const accumulate)
{
    constexpr int NI = AXIS == 0 ? X : (AXIS == 1 ? Y : Z);
    constexpr int inner = kBlock * (AXIS == 0 ? 1 : (AXIS == 1 ? X : X * Y));
    constexpr int outer = AXIS == 0 ? Y * Z : (AXIS == 1 ? Z : 1);
    constexpr int run = registerRun(inner);
    for (int o1 = 0; o1 < outer; ++o1)
        for (int o = 0; o < NO; ++o) {
            double a[NI];
            for (int i = 0; i < NI; ++i) a[i] = scale * (T ? A[i * NO + o] : A[o * NI + i]);
            double* __restrict dst = out + (o1 * NO + o) * inner;
            double const* __restrict src = in + o1 * NI * inner;
            for (int c = 0; c < inner; c += run) {
                double sum[run];
                if (accumulate)
                    for (int r = 0; r < run; ++r) sum[r] = dst[c + r];
                else
                    for (int r = 0; r < run; ++r) sum[r] = a[0] * src[c + r];
#pragma GCC unroll 8
                for (int i = accumulate ? 0 : 1; i < NI; ++i)
                    for (int r = 0; r < run; ++r) sum[r] += a[i] * src[i * inner + c + r];
                for (int r = 0; r < run; ++r) dst[c + r] = sum[r];
            }
        }
}

template <int PP>
struct BlockSizes
{
    static constexpr int N = PP + 1;
    static constexpr int Q = N * N * N;
    static constexpr int points = Q * kBlock;
    // The largest tensor of a component between two contractions, in doubles.
    static constexpr int tensor = N * N * N * kBlock;
};

// Extents of dof component C, and after its axes C, then (C + 1) % 3, went to the points.
template <int PP, int C>
struct ComponentExtents
{
    static constexpr int N = PP + 1, A = (C + 1) % 3, B = (C + 2) % 3;
    static constexpr int e0[3] = {C == 0 ? PP : N, C == 1 ? PP : N, C == 2 ? PP : N};
    static constexpr int e1[3] = {C == 0 ? N : e0[0], C == 1 ? N : e0[1], C == 2 ? N : e0[2]};
    static constexpr int e2[3] = {A == 0 ? N : e1[0], A == 1 ? N : e1[1], A == 2 ? N : e1[2]};
    static constexpr int count = e0[0] * e0[1] * e0[2];
};

struct BlockScratch
{
    std::vector<double> lex, shared, partial, partial2, geometry, values, curls, valuesOut, curlsOut;
};

// Values u and curls cu of dof component C at the points. Both curl terms and the value
// carry the open factor along C; the value and the curl term along (C + 1) % 3 also share
// the closed factor along (C + 1) % 3.
template <int PP, int C>
VORNEL_HEX_ND_KERNEL void forwardComponent(HexNedelecTables const& t, double const* __restrict lex, double* u,
                                           double* cu, BlockScratch& s)
{
    using E = ComponentExtents<PP, C>;
    constexpr int N = E::N, A = E::A, B = E::B, P = BlockSizes<PP>::points;
    double const* closed = t.closed.data();
    double const* derivative = t.closedDerivative.data();
    double* __restrict shared = s.shared.data();
    double* __restrict partial = s.partial.data();
    contractBlock<C, E::e0[0], E::e0[1], E::e0[2], N, false>(t.open.data(), lex, shared, 1.0, false);
    contractBlock<A, E::e1[0], E::e1[1], E::e1[2], N, false>(closed, shared, partial, 1.0, false);
    contractBlock<B, E::e2[0], E::e2[1], E::e2[2], N, false>(closed, partial, u + C * P, 1.0, false);
    contractBlock<B, E::e2[0], E::e2[1], E::e2[2], N, false>(derivative, partial, cu + A * P, 1.0,
                                                             C != firstCurlWriter(A));
    contractBlock<A, E::e1[0], E::e1[1], E::e1[2], N, false>(derivative, shared, partial, 1.0, false);
    contractBlock<B, E::e2[0], E::e2[1], E::e2[2], N, false>(closed, partial, cu + B * P, -1.0,
                                                             C != firstCurlWriter(B));
}

// The transpose: the tensor of dof component C from the point values v and curls cv.
template <int PP, int C>
VORNEL_HEX_ND_KERNEL void transposeComponent(HexNedelecTables const& t, double const* v, double const* cv,
                                             double* __restrict lex, BlockScratch& s)
{
    using E = ComponentExtents<PP, C>;
    constexpr int N = E::N, A = E::A, B = E::B, P = BlockSizes<PP>::points;
    double const* closed = t.closed.data();
    double const* derivative = t.closedDerivative.data();
    double* __restrict shared = s.shared.data();
    double* __restrict partial = s.partial.data();
    double* __restrict partial2 = s.partial2.data();
    contractBlock<B, N, N, N, N, true>(closed, v + C * P, partial, 1.0, false);
    contractBlock<B, N, N, N, N, true>(derivative, cv + A * P, partial, 1.0, true);
    contractBlock<B, N, N, N, N, true>(closed, cv + B * P, partial2, -1.0, false);
    contractBlock<A, E::e2[0], E::e2[1], E::e2[2], N, true>(closed, partial, shared, 1.0, false);
    contractBlock<A, E::e2[0], E::e2[1], E::e2[2], N, true>(derivative, partial2, shared, 1.0, true);
    contractBlock<C, E::e1[0], E::e1[1], E::e1[2], PP, true>(t.open.data(), shared, lex, 1.0, false);
}

// What one apply reads from the operator's fields.
struct CurlMassFields
{
    HexNedelecTables const* tables = nullptr;
    CeedInt elements = 0, elementSize = 0, geometryComponents = 0;
    CeedInt geometryStrides[3] = {0, 0, 0};
    CeedInt const* offsets = nullptr;
    bool const* flips = nullptr;
    double const* geometry = nullptr;
    double const* x = nullptr;
    double* y = nullptr;
    CeedQFunctionUser kernel = nullptr;
    void* context = nullptr;
};

// Gathers component C of a block's dofs (the dof's sign within the element times its
// orientation in the restriction); elements past the last one read as zero.
template <int PP, int C>
VORNEL_HEX_ND_INLINE void gatherComponent(CurlMassFields const& f, int first, int count, double* __restrict lex)
{
    using E = ComponentExtents<PP, C>;
    int const* map = f.tables->dofs[C].data();
    double const* signs = f.tables->signs[C].data();
    for (int m = 0; m < E::count; ++m) {
        int const d = map[m];
        for (int e = 0; e < kBlock; ++e) {
            double value = 0.0;
            if (e < count) {
                std::size_t const k = static_cast<std::size_t>(first + e) * f.elementSize + d;
                value = f.x[f.offsets[k]];
                if (f.flips != nullptr && f.flips[k]) value = -value;
            }
            lex[m * kBlock + e] = signs[m] * value;
        }
    }
}

template <int PP, int C>
VORNEL_HEX_ND_INLINE void scatterComponent(CurlMassFields const& f, int first, int count, double const* __restrict lex)
{
    using E = ComponentExtents<PP, C>;
    int const* map = f.tables->dofs[C].data();
    double const* signs = f.tables->signs[C].data();
    for (int m = 0; m < E::count; ++m) {
        int const d = map[m];
        for (int e = 0; e < count; ++e) {
            std::size_t const k = static_cast<std::size_t>(first + e) * f.elementSize + d;
            double const value = signs[m] * lex[m * kBlock + e];
            f.y[f.offsets[k]] += f.flips != nullptr && f.flips[k] ? -value : value;
        }
    }
}

template <int PP>
VORNEL_HEX_ND_KERNEL int applyCurlMassBlocks(CurlMassFields const& f)
{
    using S = BlockSizes<PP>;
    constexpr int Q = S::Q, P = S::points;
    thread_local BlockScratch s;
    auto size = [](std::vector<double>& v, std::size_t n) {
        if (v.size() < n) v.resize(n);
    };
    int const nc = f.geometryComponents;
    for (auto* v : {&s.lex, &s.shared, &s.partial, &s.partial2}) size(*v, S::tensor);
    for (auto* v : {&s.values, &s.curls, &s.valuesOut, &s.curlsOut}) size(*v, 3 * P);
    size(s.geometry, static_cast<std::size_t>(nc) * P);
    double* lex = s.lex.data();
    double* geometry = s.geometry.data();
    double* u = s.values.data();
    double* cu = s.curls.data();
    double* v = s.valuesOut.data();
    double* cv = s.curlsOut.data();
    for (int first = 0; first < f.elements; first += kBlock) {
        int const count = std::min(kBlock, f.elements - first);
        // The point layout of a block is [component][point][element]; an element past the
        // last one repeats the last one's geometry, so its material lookup stays valid.
        // The element runs innermost, so each store fills a whole line of the block's copy.
        double const* g[kBlock];
        for (int e = 0; e < kBlock; ++e)
            g[e] = f.geometry + static_cast<std::size_t>(first + std::min(e, count - 1)) * f.geometryStrides[2];
        for (int c = 0; c < nc; ++c)
            for (int q = 0; q < Q; ++q) {
                int const at = c * f.geometryStrides[1] + q * f.geometryStrides[0];
                for (int e = 0; e < kBlock; ++e) geometry[(c * Q + q) * kBlock + e] = g[e][at];
            }
        gatherComponent<PP, 0>(f, first, count, lex);
        forwardComponent<PP, 0>(*f.tables, lex, u, cu, s);
        gatherComponent<PP, 1>(f, first, count, lex);
        forwardComponent<PP, 1>(*f.tables, lex, u, cu, s);
        gatherComponent<PP, 2>(f, first, count, lex);
        forwardComponent<PP, 2>(*f.tables, lex, u, cu, s);
        CeedScalar const* in[3] = {geometry, u, cu};
        CeedScalar* out[2] = {v, cv};
        if (int const status = f.kernel(f.context, P, in, out)) return status;
        transposeComponent<PP, 0>(*f.tables, v, cv, lex, s);
        scatterComponent<PP, 0>(f, first, count, lex);
        transposeComponent<PP, 1>(*f.tables, v, cv, lex, s);
        scatterComponent<PP, 1>(f, first, count, lex);
        transposeComponent<PP, 2>(*f.tables, v, cv, lex, s);
        scatterComponent<PP, 2>(f, first, count, lex);
    }
    return CEED_ERROR_SUCCESS;
}

int applyCurlMassOrders(CurlMassFields const& f)
{
    switch (f.tables->p) {
    case 1:
        return applyCurlMassBlocks<1>(f);
    case 2:
        return applyCurlMassBlocks<2>(f);
    case 3:
        return applyCurlMassBlocks<3>(f);
    default:
        return applyCurlMassBlocks<4>(f);
    }
}

// The fields installHexNedelecCurlMassApply checked: geometry, values, curls in; values,
// curls out; all active ones on one restriction and basis.
struct CurlMassLayout
{
    CeedElemRestriction geometryRestriction = nullptr, restriction = nullptr;
    CeedVector geometry = nullptr;
    CeedBasis basis = nullptr;
};

HexNedelecTables const* tablesOf(CeedBasis basis)
{
    void* data = nullptr;
    if (CeedBasisGetData(basis, &data) != CEED_ERROR_SUCCESS || data == nullptr) return nullptr;
    auto& [mutex, table] = tableRegistry();
    std::lock_guard lock(mutex);
    for (auto const& [key, tables] : table)
        if (tables.get() == data) return tables.get();
    return nullptr;
}

bool readCurlMassLayout(CeedOperator op, CurlMassLayout& layout)
{
    CeedQFunction qf = nullptr;
    CeedInt nin = 0, nout = 0, qin = 0, qout = 0;
    CeedOperatorField *inputs = nullptr, *outputs = nullptr;
    CeedQFunctionField *qInputs = nullptr, *qOutputs = nullptr;
    if (CeedOperatorGetQFunction(op, &qf) || CeedOperatorGetFields(op, &nin, &inputs, &nout, &outputs) ||
        CeedQFunctionGetFields(qf, &qin, &qInputs, &qout, &qOutputs) || nin != 3 || nout != 2 || qin != 3 || qout != 2)
        return false;
    CeedEvalMode const wantIn[3] = {CEED_EVAL_NONE, CEED_EVAL_INTERP, CEED_EVAL_CURL};
    CeedEvalMode const wantOut[2] = {CEED_EVAL_INTERP, CEED_EVAL_CURL};
    for (int i = 0; i < 5; ++i) {
        CeedQFunctionField const field = i < 3 ? qInputs[i] : qOutputs[i - 3];
        CeedOperatorField const opField = i < 3 ? inputs[i] : outputs[i - 3];
        CeedEvalMode mode{};
        CeedElemRestriction restriction = nullptr;
        CeedVector vector = nullptr;
        CeedBasis basis = nullptr;
        if (CeedQFunctionFieldGetEvalMode(field, &mode) || mode != (i < 3 ? wantIn[i] : wantOut[i - 3]) ||
            CeedOperatorFieldGetElemRestriction(opField, &restriction) || CeedOperatorFieldGetVector(opField, &vector) ||
            CeedOperatorFieldGetBasis(opField, &basis))
            return false;
        if (i == 0) {
            layout.geometryRestriction = restriction;
            layout.geometry = vector;
            continue;
        }
        if (vector != CEED_VECTOR_ACTIVE) return false;
        if (i == 1) {
            layout.restriction = restriction;
            layout.basis = basis;
        } else if (restriction != layout.restriction || basis != layout.basis)
            return false;
    }
    return true;
}

int applyHexNedelecCurlMass(CeedOperator op, CeedVector in, CeedVector out, CeedRequest*)
{
    Ceed ceed = nullptr;
    CeedCallBackend(CeedOperatorGetCeed(op, &ceed));
    CurlMassLayout layout;
    CeedCheck(readCurlMassLayout(op, layout), ceed, CEED_ERROR_BACKEND, "the H(curl) operator's fields changed");
    CurlMassFields f;
    f.tables = tablesOf(layout.basis);
    CeedCheck(f.tables != nullptr, ceed, CEED_ERROR_BACKEND, "the H(curl) operator's basis changed");
    CeedCallBackend(CeedElemRestrictionGetNumElements(layout.restriction, &f.elements));
    if (f.elements == 0) return CEED_ERROR_SUCCESS;
    CeedCallBackend(CeedElemRestrictionGetElementSize(layout.restriction, &f.elementSize));
    CeedCallBackend(CeedElemRestrictionGetNumComponents(layout.geometryRestriction, &f.geometryComponents));
    bool backendStrides = false;
    CeedCallBackend(CeedElemRestrictionHasBackendStrides(layout.geometryRestriction, &backendStrides));
    if (backendStrides) {
        // The host backends lay strided element data out as [element][component][point].
        CeedInt points = 0;
        CeedCallBackend(CeedElemRestrictionGetElementSize(layout.geometryRestriction, &points));
        f.geometryStrides[0] = 1;
        f.geometryStrides[1] = points;
        f.geometryStrides[2] = points * f.geometryComponents;
    } else
        CeedCallBackend(CeedElemRestrictionGetStrides(layout.geometryRestriction, &f.geometryStrides));
    CeedRestrictionType type{};
    CeedCallBackend(CeedElemRestrictionGetType(layout.restriction, &type));
    CeedCallBackend(CeedElemRestrictionGetOffsets(layout.restriction, CEED_MEM_HOST, &f.offsets));
    if (type == CEED_RESTRICTION_ORIENTED)
        CeedCallBackend(CeedElemRestrictionGetOrientations(layout.restriction, CEED_MEM_HOST, &f.flips));
    CeedQFunction qf = nullptr;
    CeedCallBackend(CeedOperatorGetQFunction(op, &qf));
    CeedCallBackend(CeedQFunctionGetUserFunction(qf, &f.kernel));
    // Read access: the point kernel only reads its material tables, and a write access would
    // mark the context changed for everything that caches on it.
    CeedQFunctionContext context = nullptr;
    CeedCallBackend(CeedQFunctionGetInnerContext(qf, &context));
    void const* contextData = nullptr;
    if (context != nullptr) CeedCallBackend(CeedQFunctionContextGetDataRead(context, CEED_MEM_HOST, &contextData));
    f.context = const_cast<void*>(contextData);
    CeedCallBackend(CeedVectorGetArrayRead(layout.geometry, CEED_MEM_HOST, &f.geometry));
    CeedCallBackend(CeedVectorGetArrayRead(in, CEED_MEM_HOST, &f.x));
    CeedCallBackend(CeedVectorGetArray(out, CEED_MEM_HOST, &f.y));
    int const status = applyCurlMassOrders(f);
    CeedCallBackend(CeedVectorRestoreArray(out, &f.y));
    CeedCallBackend(CeedVectorRestoreArrayRead(in, &f.x));
    CeedCallBackend(CeedVectorRestoreArrayRead(layout.geometry, &f.geometry));
    if (context != nullptr) CeedCallBackend(CeedQFunctionContextRestoreDataRead(context, &contextData));
    if (f.flips != nullptr) CeedCallBackend(CeedElemRestrictionRestoreOrientations(layout.restriction, &f.flips));
    CeedCallBackend(CeedElemRestrictionRestoreOffsets(layout.restriction, &f.offsets));
    CeedCheck(status == 0, ceed, CEED_ERROR_BACKEND, "the H(curl) point kernel failed");
    return CEED_ERROR_SUCCESS;
}

VORNEL_HEX_ND_CLONES __attribute__((flatten)) int curlMassPointKernel(void* ctx, CeedInt const Q, CeedScalar const* const* in,
                                                              CeedScalar* const* out)
{
    return f_apply_hcurl_curl_mass_33(ctx, Q, in, out);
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
            double sign = 1.0;
            tables->dofs[c].push_back(mfem::FiniteElementSpace::DecodeDof(map[o], sign));
            tables->signs[c].push_back(sign);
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

CeedQFunctionUser hcurlCurlMassPointKernel() { return curlMassPointKernel; }

bool installHexNedelecCurlMassApply(CeedOperator op)
{
    Ceed ceed = nullptr;
    CeedMemType memory{};
    if (CeedOperatorGetCeed(op, &ceed) != CEED_ERROR_SUCCESS ||
        CeedGetPreferredMemType(ceed, &memory) != CEED_ERROR_SUCCESS || memory != CEED_MEM_HOST)
        return false;
    CurlMassLayout layout;
    if (!readCurlMassLayout(op, layout)) return false;
    HexNedelecTables const* tables = tablesOf(layout.basis);
    if (tables == nullptr || tables->p < 1 || tables->p > 4 || tables->n != tables->p + 1) return false;
    CeedRestrictionType type{}, geometryType{};
    CeedInt components = 0, size = 0, geometryComponents = 0;
    if (CeedElemRestrictionGetType(layout.restriction, &type) ||
        CeedElemRestrictionGetNumComponents(layout.restriction, &components) ||
        CeedElemRestrictionGetElementSize(layout.restriction, &size) ||
        CeedElemRestrictionGetType(layout.geometryRestriction, &geometryType) ||
        CeedElemRestrictionGetNumComponents(layout.geometryRestriction, &geometryComponents))
        return false;
    // The point kernel reads the attribute, the weight and the 3 x 3 Jacobian per point.
    if ((type != CEED_RESTRICTION_STANDARD && type != CEED_RESTRICTION_ORIENTED) || components != 1 ||
        size != 3 * tables->p * (tables->p + 1) * (tables->p + 1) || geometryType != CEED_RESTRICTION_STRIDED ||
        geometryComponents < 11)
        return false;
    VORNEL_CEED_CALL(ceed, CeedSetBackendFunction(ceed, "Operator", op, "ApplyAdd",
                                                  reinterpret_cast<int (*)()>(
                                                      reinterpret_cast<void (*)()>(applyHexNedelecCurlMass))));
    return true;
}

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
