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
        double B[Q1D][D1D], G[Q1D][D1D], Bt[D1D][Q1D];
        for (int q = 0; q < Q1D; ++q)
            for (int d = 0; d < D1D; ++d)
            {
                B[q][d] = B_[q + Q1D * d];
                G[q][d] = G_[q + Q1D * d];
                Bt[d][q] = Bt_[d + D1D * q];
            }
        double const* De = D_ + 9 * NQ * e;

        for (int pass = 0; pass < 2; ++pass)
        {
            // Pass 0: E in, H rows out, s = +1. Pass 1: H in, E rows out, s = -1.
            double const s = pass == 0 ? 1.0 : -1.0;
            double const* u = x + ND * (6 * e + (pass == 0 ? 0 : 3));
            double* out = y + ND * (6 * e + (pass == 0 ? 3 : 0));

            // Reference derivatives of the three input components at every point.
            double dref[3][3][Q1D][Q1D][Q1D];
            for (int c = 0; c < 3; ++c)
            {
                double const* uc = u + ND * c;
                double a[D1D][D1D][Q1D], ag[D1D][D1D][Q1D];
                for (int dz = 0; dz < D1D; ++dz)
                    for (int dy = 0; dy < D1D; ++dy)
                    {
                        double const* row = uc + D1D * (dy + D1D * dz);
                        for (int qx = 0; qx < Q1D; ++qx)
                        {
                            double sb = 0.0, sg = 0.0;
                            for (int dx = 0; dx < D1D; ++dx)
                            {
                                sb += B[qx][dx] * row[dx];
                                sg += G[qx][dx] * row[dx];
                            }
                            a[dz][dy][qx] = sb;
                            ag[dz][dy][qx] = sg;
                        }
                    }
                double v[D1D][Q1D][Q1D], t[D1D][Q1D][Q1D], r[D1D][Q1D][Q1D];
                for (int dz = 0; dz < D1D; ++dz)
                    for (int qy = 0; qy < Q1D; ++qy)
                        for (int qx = 0; qx < Q1D; ++qx)
                        {
                            double sv = 0.0, st = 0.0, sr = 0.0;
                            for (int dy = 0; dy < D1D; ++dy)
                            {
                                sv += B[qy][dy] * a[dz][dy][qx];
                                st += G[qy][dy] * a[dz][dy][qx];
                                sr += B[qy][dy] * ag[dz][dy][qx];
                            }
                            v[dz][qy][qx] = sv;
                            t[dz][qy][qx] = st;
                            r[dz][qy][qx] = sr;
                        }
                for (int qz = 0; qz < Q1D; ++qz)
                    for (int qy = 0; qy < Q1D; ++qy)
                        for (int qx = 0; qx < Q1D; ++qx)
                        {
                            double dxi = 0.0, deta = 0.0, dzeta = 0.0;
                            for (int dz = 0; dz < D1D; ++dz)
                            {
                                dxi += B[qz][dz] * r[dz][qy][qx];
                                deta += B[qz][dz] * t[dz][qy][qx];
                                dzeta += G[qz][dz] * v[dz][qy][qx];
                            }
                            dref[c][0][qz][qy][qx] = dxi;
                            dref[c][1][qz][qy][qx] = deta;
                            dref[c][2][qz][qy][qx] = dzeta;
                        }
            }

            // s times minus the weighted curl, the factors read once per point.
            double Qc[3][Q1D][Q1D][Q1D];
            for (int qz = 0; qz < Q1D; ++qz)
                for (int qy = 0; qy < Q1D; ++qy)
                    for (int qx = 0; qx < Q1D; ++qx)
                    {
                        int const q = qx + Q1D * (qy + Q1D * qz);
                        double Dij[3][3];
                        for (int i = 0; i < 3; ++i)
                            for (int j = 0; j < 3; ++j) Dij[i][j] = De[q + NQ * (i + 3 * j)];
                        auto g = [&](int i, int c) {
                            return Dij[i][0] * dref[c][0][qz][qy][qx] + Dij[i][1] * dref[c][1][qz][qy][qx] +
                                   Dij[i][2] * dref[c][2][qz][qy][qx];
                        };
                        Qc[0][qz][qy][qx] = s * (g(2, 1) - g(1, 2));
                        Qc[1][qz][qy][qx] = s * (g(0, 2) - g(2, 0));
                        Qc[2][qz][qy][qx] = s * (g(1, 0) - g(0, 1));
                    }

            for (int c = 0; c < 3; ++c)
            {
                double b1[Q1D][Q1D][D1D];
                for (int qz = 0; qz < Q1D; ++qz)
                    for (int qy = 0; qy < Q1D; ++qy)
                        for (int dx = 0; dx < D1D; ++dx)
                        {
                            double sum = 0.0;
                            for (int qx = 0; qx < Q1D; ++qx) sum += Bt[dx][qx] * Qc[c][qz][qy][qx];
                            b1[qz][qy][dx] = sum;
                        }
                double b2[Q1D][D1D][D1D];
                for (int qz = 0; qz < Q1D; ++qz)
                    for (int dy = 0; dy < D1D; ++dy)
                        for (int dx = 0; dx < D1D; ++dx)
                        {
                            double sum = 0.0;
                            for (int qy = 0; qy < Q1D; ++qy) sum += Bt[dy][qy] * b1[qz][qy][dx];
                            b2[qz][dy][dx] = sum;
                        }
                double* oc = out + ND * c;
                for (int dz = 0; dz < D1D; ++dz)
                    for (int dy = 0; dy < D1D; ++dy)
                        for (int dx = 0; dx < D1D; ++dx)
                        {
                            double sum = 0.0;
                            for (int qz = 0; qz < Q1D; ++qz) sum += Bt[dz][qz] * b2[qz][dy][dx];
                            oc[dx + D1D * (dy + D1D * dz)] += sum;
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
