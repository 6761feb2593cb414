#pragma once
// The element body of the fused DG Maxwell curl apply, on raw pointers and compile-time
// sizes. It includes nothing: the including unit names the namespace it lands in
// (VORNEL_DG_KERNEL_ISA), so that a unit built for a wider instruction set keeps its own
// copies of these inline templates instead of lending them to the rest of the library.
#ifndef VORNEL_DG_KERNEL_ISA
#error "define VORNEL_DG_KERNEL_ISA before including this header"
#endif
#ifndef MFEM_HOST_DEVICE
#define MFEM_HOST_DEVICE
#endif

// The (D1D, Q1D) pairs the members are built for, as X(D1D, Q1D): every unit's table lists
// these, so that a size one instruction set serves, the others serve too.
#define VORNEL_DG_CURL_KERNEL_SIZES(X)                                                                    \
    X(2, 2) X(2, 3) X(2, 4) X(3, 3) X(3, 4) X(3, 5) X(4, 4) X(4, 5) X(4, 6) X(5, 5) X(5, 6) X(5, 7) X(6, 6) \
        X(6, 7) X(6, 8)

namespace vornel::Core::WeakForms::VORNEL_DG_KERNEL_ISA {

// The cofactors of consecutive groups of this many elements are interleaved point by point
// (element fastest), so that a wide member reads one group's factor at one point as a single
// vector. The portable member reads the same layout one element at a time.
constexpr int kCurlLanes = 4;

// Offset of factor k (= i + 3j) at point q of element e among nq points per element.
MFEM_HOST_DEVICE inline long curlFactorIndex(int const e, int const k, int const q, int const nq)
{
    return ((long(e / kCurlLanes) * 9 + k) * nq + q) * kCurlLanes + e % kCurlLanes;
}

// Element e of y += A x: x, y (D1D^3, 6, ne); D as curlFactorIndex lays it out, D_ij at k = i + 3j;
// B_, G_ (Q1D, D1D); Bt_ (D1D, Q1D). Pass 0 adds -w det(J) curl E to the H rows, pass 1
// +w det(J) curl H to the E rows.
template <int D1D, int Q1D>
MFEM_HOST_DEVICE inline void curlElement(int const e, double const* B_, double const* G_, double const* Bt_,
                                         double const* D_, double const* x, double* y)
{
    constexpr int ND = D1D * D1D * D1D;
    constexpr int NQ = Q1D * Q1D * Q1D;
    // Every contraction below runs its innermost loop over the contiguous (fastest)
    // index of its output, so that the fixed-length loops unroll and vectorise.
    double B[Q1D][D1D]; // B[q][d], from Bt: the projection's table
    double Bd[D1D][Q1D], Gd[D1D][Q1D]; // Bd[d][q] = B(q, d)
    for (int q = 0; q < Q1D; ++q)
        for (int d = 0; d < D1D; ++d)
        {
            B[q][d] = Bt_[d + D1D * q];
            Bd[d][q] = B_[q + Q1D * d];
            Gd[d][q] = G_[q + Q1D * d];
        }

    for (int pass = 0; pass < 2; ++pass)
    {
        // Pass 0: E in, H rows out, s = +1. Pass 1: H in, E rows out, s = -1.
        double const s = pass == 0 ? 1.0 : -1.0;
        double const* u = x + ND * (6 * e + (pass == 0 ? 0 : 3));
        double* out = y + ND * (6 * e + (pass == 0 ? 3 : 0));

        // Reference derivatives of the three input components at every point.
        double dref[3][3][NQ];
        for (int c = 0; c < 3; ++c)
        {
            double const* uc = u + ND * c;
            double a[D1D][D1D][Q1D] = {}, ag[D1D][D1D][Q1D] = {};
            for (int dz = 0; dz < D1D; ++dz)
                for (int dy = 0; dy < D1D; ++dy)
                    for (int dx = 0; dx < D1D; ++dx)
                    {
                        double const v = uc[dx + D1D * (dy + D1D * dz)];
                        for (int qx = 0; qx < Q1D; ++qx)
                        {
                            a[dz][dy][qx] += Bd[dx][qx] * v;
                            ag[dz][dy][qx] += Gd[dx][qx] * v;
                        }
                    }
            double v[D1D][Q1D][Q1D] = {}, t[D1D][Q1D][Q1D] = {}, r[D1D][Q1D][Q1D] = {};
            for (int dz = 0; dz < D1D; ++dz)
                for (int qy = 0; qy < Q1D; ++qy)
                    for (int dy = 0; dy < D1D; ++dy)
                    {
                        double const b = Bd[dy][qy], g = Gd[dy][qy];
                        for (int qx = 0; qx < Q1D; ++qx)
                        {
                            v[dz][qy][qx] += b * a[dz][dy][qx];
                            t[dz][qy][qx] += g * a[dz][dy][qx];
                            r[dz][qy][qx] += b * ag[dz][dy][qx];
                        }
                    }
            double* dxi = dref[c][0];
            double* deta = dref[c][1];
            double* dzeta = dref[c][2];
            for (int q = 0; q < NQ; ++q) dxi[q] = deta[q] = dzeta[q] = 0.0;
            for (int qz = 0; qz < Q1D; ++qz)
                for (int dz = 0; dz < D1D; ++dz)
                {
                    double const b = Bd[dz][qz], g = Gd[dz][qz];
                    double const* rz = &r[dz][0][0];
                    double const* tz = &t[dz][0][0];
                    double const* vz = &v[dz][0][0];
                    for (int q = 0; q < Q1D * Q1D; ++q)
                    {
                        dxi[q + Q1D * Q1D * qz] += b * rz[q];
                        deta[q + Q1D * Q1D * qz] += b * tz[q];
                        dzeta[q + Q1D * Q1D * qz] += g * vz[q];
                    }
                }
        }

        // s times minus the weighted curl, the factors read once per point.
        double Qc[3][NQ];
        for (int q = 0; q < NQ; ++q)
        {
            double g[3][3]; // g[i][c]: weighted physical derivative i of component c
            for (int i = 0; i < 3; ++i)
            {
                double const D0 = D_[curlFactorIndex(e, i, q, NQ)], D1 = D_[curlFactorIndex(e, i + 3, q, NQ)],
                             D2 = D_[curlFactorIndex(e, i + 6, q, NQ)];
                for (int c = 0; c < 3; ++c) g[i][c] = D0 * dref[c][0][q] + D1 * dref[c][1][q] + D2 * dref[c][2][q];
            }
            Qc[0][q] = s * (g[2][1] - g[1][2]);
            Qc[1][q] = s * (g[0][2] - g[2][0]);
            Qc[2][q] = s * (g[1][0] - g[0][1]);
        }

        for (int c = 0; c < 3; ++c)
        {
            double b1[Q1D][Q1D][D1D] = {};
            for (int qz = 0; qz < Q1D; ++qz)
                for (int qy = 0; qy < Q1D; ++qy)
                    for (int qx = 0; qx < Q1D; ++qx)
                    {
                        double const val = Qc[c][qx + Q1D * (qy + Q1D * qz)];
                        for (int dx = 0; dx < D1D; ++dx) b1[qz][qy][dx] += B[qx][dx] * val;
                    }
            double b2[Q1D][D1D][D1D] = {};
            for (int qz = 0; qz < Q1D; ++qz)
                for (int qy = 0; qy < Q1D; ++qy)
                    for (int dy = 0; dy < D1D; ++dy)
                    {
                        double const b = B[qy][dy];
                        for (int dx = 0; dx < D1D; ++dx) b2[qz][dy][dx] += b * b1[qz][qy][dx];
                    }
            double* oc = out + ND * c;
            for (int dz = 0; dz < D1D; ++dz)
            {
                double acc[D1D * D1D] = {};
                for (int qz = 0; qz < Q1D; ++qz)
                {
                    double const b = B[qz][dz];
                    double const* bz = &b2[qz][0][0];
                    for (int k = 0; k < D1D * D1D; ++k) acc[k] += b * bz[k];
                }
                for (int k = 0; k < D1D * D1D; ++k) oc[k + D1D * D1D * dz] += acc[k];
            }
        }
    }
}

#if defined(__AVX2__) && defined(__FMA__)
// One lane per element of a group: every contraction is a full-width multiply-add whatever
// the sizes, where within one element the short fixed loops (five to seven points) fill the
// vector registers badly.
using CurlLanes = double __attribute__((vector_size(8 * kCurlLanes)));

// The 1-D tables with every entry spread over the lanes, so that a multiply-add takes its
// table operand straight from memory.
template <int D1D, int Q1D>
struct CurlTables
{
    CurlLanes B[Q1D][D1D];  // B[q][d]: the projection's table, from Bt
    CurlLanes Bd[D1D][Q1D]; // B(q, d) at [d][q]
    CurlLanes Gd[D1D][Q1D]; // G(q, d) at [d][q]
};

// Elements e0 .. e0 + lanes - 1 of y += A x, the arithmetic of curlElement lane by lane.
// Lanes past the last element repeat element e0 and are not written back. Each contraction
// sums over its contracted index innermost, into accumulators the compiler keeps in
// registers, so that a multiply-add costs one load and no store.
template <int D1D, int Q1D>
inline void curlGroup(int const e0, int const lanes, CurlTables<D1D, Q1D> const& T, double const* D_,
                      double const* x, double* y)
{
    using V = CurlLanes;
    constexpr int ND = D1D * D1D * D1D;
    constexpr int NQ = Q1D * Q1D * Q1D;
    // The group's factors: nine blocks of NQ vectors, one after another.
    double const* Dg = D_ + long(e0 / kCurlLanes) * 9 * NQ * kCurlLanes;
    auto factor = [Dg](int k, int q) {
        V f;
        __builtin_memcpy(&f, Dg + (long(k) * NQ + q) * kCurlLanes, sizeof(V));
        return f;
    };
    int element[kCurlLanes];
    for (int l = 0; l < kCurlLanes; ++l) element[l] = e0 + (l < lanes ? l : 0);

    for (int pass = 0; pass < 2; ++pass)
    {
        double const s = pass == 0 ? 1.0 : -1.0;
        int const inBlock = pass == 0 ? 0 : 3, outBlock = pass == 0 ? 3 : 0;

        // s times minus the weighted curl: component c of the input adds its two physical
        // derivatives to the two curl components it enters, so that only one component's
        // reference derivatives are held at a time.
        V Qc[3][NQ];
        for (int c = 0; c < 3; ++c)
        {
            double const* uc[kCurlLanes];
            for (int l = 0; l < kCurlLanes; ++l) uc[l] = x + ND * (6L * element[l] + inBlock + c);
            V a[D1D][D1D][Q1D], ag[D1D][D1D][Q1D];
            for (int dz = 0; dz < D1D; ++dz)
                for (int dy = 0; dy < D1D; ++dy)
                {
                    V sa[Q1D] = {}, sg[Q1D] = {};
                    for (int dx = 0; dx < D1D; ++dx)
                    {
                        int const k = dx + D1D * (dy + D1D * dz);
                        V u;
                        for (int l = 0; l < kCurlLanes; ++l) u[l] = uc[l][k];
                        for (int qx = 0; qx < Q1D; ++qx)
                        {
                            sa[qx] += T.Bd[dx][qx] * u;
                            sg[qx] += T.Gd[dx][qx] * u;
                        }
                    }
                    for (int qx = 0; qx < Q1D; ++qx)
                    {
                        a[dz][dy][qx] = sa[qx];
                        ag[dz][dy][qx] = sg[qx];
                    }
                }
            V v[D1D][Q1D][Q1D], t[D1D][Q1D][Q1D], r[D1D][Q1D][Q1D];
            for (int dz = 0; dz < D1D; ++dz)
                for (int qy = 0; qy < Q1D; ++qy)
                    for (int qx = 0; qx < Q1D; ++qx)
                    {
                        V sv = {}, st = {}, sr = {};
                        for (int dy = 0; dy < D1D; ++dy)
                        {
                            sv += T.Bd[dy][qy] * a[dz][dy][qx];
                            st += T.Gd[dy][qy] * a[dz][dy][qx];
                            sr += T.Bd[dy][qy] * ag[dz][dy][qx];
                        }
                        v[dz][qy][qx] = sv;
                        t[dz][qy][qx] = st;
                        r[dz][qy][qx] = sr;
                    }
            // Component c enters curl component (c + 2) % 3 through derivative (c + 1) % 3
            // with +, and curl component (c + 1) % 3 through derivative (c + 2) % 3 with -.
            int const plusRow = (c + 2) % 3, plusDerivative = (c + 1) % 3;
            int const minusRow = (c + 1) % 3, minusDerivative = (c + 2) % 3;
            // Rows 1 and 2 are first reached by component 0, row 0 by component 1.
            bool const firstPlus = c <= 1, firstMinus = c == 0;
            for (int qz = 0; qz < Q1D; ++qz)
                for (int qy = 0; qy < Q1D; ++qy)
                    for (int qx = 0; qx < Q1D; ++qx)
                    {
                        V dxi = {}, deta = {}, dzeta = {};
                        for (int dz = 0; dz < D1D; ++dz)
                        {
                            dxi += T.Bd[dz][qz] * r[dz][qy][qx];
                            deta += T.Bd[dz][qz] * t[dz][qy][qx];
                            dzeta += T.Gd[dz][qz] * v[dz][qy][qx];
                        }
                        int const q = qx + Q1D * (qy + Q1D * qz);
                        V const gp = factor(plusDerivative, q) * dxi + factor(plusDerivative + 3, q) * deta +
                                     factor(plusDerivative + 6, q) * dzeta;
                        V const gm = factor(minusDerivative, q) * dxi + factor(minusDerivative + 3, q) * deta +
                                     factor(minusDerivative + 6, q) * dzeta;
                        Qc[plusRow][q] = firstPlus ? s * gp : Qc[plusRow][q] + s * gp;
                        Qc[minusRow][q] = firstMinus ? -s * gm : Qc[minusRow][q] - s * gm;
                    }
        }

        for (int c = 0; c < 3; ++c)
        {
            V b1[Q1D][Q1D][D1D];
            for (int qz = 0; qz < Q1D; ++qz)
                for (int qy = 0; qy < Q1D; ++qy)
                {
                    V sx[D1D] = {};
                    for (int qx = 0; qx < Q1D; ++qx)
                    {
                        V const val = Qc[c][qx + Q1D * (qy + Q1D * qz)];
                        for (int dx = 0; dx < D1D; ++dx) sx[dx] += T.B[qx][dx] * val;
                    }
                    for (int dx = 0; dx < D1D; ++dx) b1[qz][qy][dx] = sx[dx];
                }
            V b2[Q1D][D1D][D1D];
            for (int qz = 0; qz < Q1D; ++qz)
                for (int dx = 0; dx < D1D; ++dx)
                {
                    V sy[D1D] = {};
                    for (int qy = 0; qy < Q1D; ++qy)
                    {
                        V const val = b1[qz][qy][dx];
                        for (int dy = 0; dy < D1D; ++dy) sy[dy] += T.B[qy][dy] * val;
                    }
                    for (int dy = 0; dy < D1D; ++dy) b2[qz][dy][dx] = sy[dy];
                }
            double* oc[kCurlLanes];
            for (int l = 0; l < kCurlLanes; ++l) oc[l] = y + ND * (6L * element[l] + outBlock + c);
            for (int k = 0; k < D1D * D1D; ++k)
            {
                V sz[D1D] = {};
                for (int qz = 0; qz < Q1D; ++qz)
                {
                    V const val = (&b2[qz][0][0])[k];
                    for (int dz = 0; dz < D1D; ++dz) sz[dz] += T.B[qz][dz] * val;
                }
                for (int l = 0; l < lanes; ++l)
                    for (int dz = 0; dz < D1D; ++dz) oc[l][k + D1D * D1D * dz] += sz[dz][l];
            }
        }
    }
}

// y += A x over all ne elements, a group of kCurlLanes at a time. x, y: (D1D^3, 6, ne);
// D as curlFactorIndex lays it out; B_, G_ (Q1D, D1D); Bt_ (D1D, Q1D).
template <int D1D, int Q1D>
void curlApply(int const ne, double const* B_, double const* G_, double const* Bt_, double const* D, double const* x,
               double* y)
{
    CurlTables<D1D, Q1D> T;
    for (int q = 0; q < Q1D; ++q)
        for (int d = 0; d < D1D; ++d)
        {
            T.B[q][d] = CurlLanes{} + Bt_[d + D1D * q];
            T.Bd[d][q] = CurlLanes{} + B_[q + Q1D * d];
            T.Gd[d][q] = CurlLanes{} + G_[q + Q1D * d];
        }
    for (int e0 = 0; e0 < ne; e0 += kCurlLanes)
        curlGroup<D1D, Q1D>(e0, ne - e0 < kCurlLanes ? ne - e0 : kCurlLanes, T, D, x, y);
}
#endif

} // namespace vornel::Core::WeakForms::VORNEL_DG_KERNEL_ISA
