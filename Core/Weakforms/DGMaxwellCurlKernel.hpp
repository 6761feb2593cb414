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

namespace vornel::Core::WeakForms::VORNEL_DG_KERNEL_ISA {

// Element e of y += A x: x, y (D1D^3, 6, ne); D (Q1D^3, 9, ne) with D_ij at i + 3j;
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
    double const* De = D_ + 9 * NQ * e;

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
                double const D0 = De[q + NQ * i], D1 = De[q + NQ * (i + 3)], D2 = De[q + NQ * (i + 6)];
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

// y += A x over all ne elements, one after another.
template <int D1D, int Q1D>
void curlApply(int const ne, double const* B, double const* G, double const* Bt, double const* D, double const* x,
               double* y)
{
    for (int e = 0; e < ne; ++e) curlElement<D1D, Q1D>(e, B, G, Bt, D, x, y);
}

} // namespace vornel::Core::WeakForms::VORNEL_DG_KERNEL_ISA
