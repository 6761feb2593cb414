// The fused partial-assembly apply of the DG Maxwell curl term: both halves of the operator
// (minus the curl of E into the H rows, the curl of H into the E rows) in one pass over the
// elements, by sum factorisation with compile-time sizes.
#include "Core/Weakforms/DGMaxwellCurlIntegrator.hpp"

#include <general/forall.hpp>
#include <mfem.hpp>

namespace vornel::Core::WeakForms {

namespace {

// x, y: (D1D^3, 6, ne); D: (Q1D^3, 9, ne) with D_ij at i + 3j; B, G: (Q1D, D1D); Bt: (D1D, Q1D).
template <int T_D1D, int T_Q1D>
void PAFusedCurlApply3D(int const ne, double const* B_, double const* G_, double const* Bt_, double const* D_,
                        double const* x, double* y)
{
    if (ne <= 0) return;
    constexpr int D1D = T_D1D;
    constexpr int Q1D = T_Q1D;
    constexpr int ND = D1D * D1D * D1D;
    constexpr int NQ = Q1D * Q1D * Q1D;

    mfem::forall(ne, [=] MFEM_HOST_DEVICE(int e) {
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
    });
}

} // namespace

void DGMaxwellCurlIntegrator::AddMultPA(mfem::Vector const& x, mfem::Vector& y) const
{
    // A process without elements has nothing to apply and never learnt its sizes.
    if (ne_ == 0 && maps_ == nullptr) return;

    using Kernel = void (*)(int, double const*, double const*, double const*, double const*, double const*,
                            double*);
    Kernel kernel = nullptr;
    switch (100 * d1d_ + q1d_)
    {
        case 202: kernel = &PAFusedCurlApply3D<2, 2>; break;
        case 203: kernel = &PAFusedCurlApply3D<2, 3>; break;
        case 204: kernel = &PAFusedCurlApply3D<2, 4>; break;
        case 303: kernel = &PAFusedCurlApply3D<3, 3>; break;
        case 304: kernel = &PAFusedCurlApply3D<3, 4>; break;
        case 305: kernel = &PAFusedCurlApply3D<3, 5>; break;
        case 404: kernel = &PAFusedCurlApply3D<4, 4>; break;
        case 405: kernel = &PAFusedCurlApply3D<4, 5>; break;
        case 406: kernel = &PAFusedCurlApply3D<4, 6>; break;
        case 505: kernel = &PAFusedCurlApply3D<5, 5>; break;
        case 506: kernel = &PAFusedCurlApply3D<5, 6>; break;
        case 507: kernel = &PAFusedCurlApply3D<5, 7>; break;
        case 606: kernel = &PAFusedCurlApply3D<6, 6>; break;
        case 607: kernel = &PAFusedCurlApply3D<6, 7>; break;
        case 608: kernel = &PAFusedCurlApply3D<6, 8>; break;
        default:
            MFEM_ABORT("DGMaxwellCurlIntegrator: no fused kernel for (d1d, q1d) = (" << d1d_ << ", " << q1d_
                                                                                      << "); add the specialization.");
    }
    kernel(ne_, maps_->B.Read(), maps_->G.Read(), maps_->Bt.Read(), pa_data_.Read(), x.Read(), y.ReadWrite());
}

} // namespace vornel::Core::WeakForms
