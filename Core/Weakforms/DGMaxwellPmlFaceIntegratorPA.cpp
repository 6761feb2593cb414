// The fused apply of the PML face term: per face and component, both sides' traces to the
// points, the four side-coupling weights, and the projection back into both sides.
#include "Core/Weakforms/DGMaxwellPmlFaceIntegrator.hpp"

#include <general/forall.hpp>
#include <mfem.hpp>

namespace vornel::Core::WeakForms {

namespace {

// W: (Q1D, Q1D, 4, nf), slot s + 2t; x, y: (D1D, D1D, 6, 2, nf).
template <int D1D, int Q1D>
void PAPmlFaceApply3D(int const nf, double const* b, double const* bt, double const* W, double const* X, double* Y)
{
    // Both tables are column-major: b holds Q1D rows by D1D columns and bt its transpose. The five
    // template sizes below are compile-time constants so that the scratch arrays can live on the
    // stack of each face iteration.
    constexpr int nd = D1D * D1D, nq = Q1D * Q1D;
    mfem::forall(nf, [=] MFEM_HOST_DEVICE(int f) {
        double const* Wf = W + 4 * nq * f;
        for (int c = 0; c < 6; ++c)
        {
            // Both sides are interpolated along the first direction before anything is combined,
            // because each output side needs the traces of both.
            double T[2][D1D][Q1D];
            for (int s = 0; s < 2; ++s)
            {
                // Nodes run fastest, then component, side and face. With D1D = 3, component 2 of
                // side 1 on face 1 starts at 9 * (2 + 6 + 12) = 180.
                double const* xs = X + nd * (c + 6 * s + 12 * f);
                for (int dy = 0; dy < D1D; ++dy)
                    for (int qx = 0; qx < Q1D; ++qx)
                    {
                        double sum = 0.0;
                        for (int dx = 0; dx < D1D; ++dx) sum += b[qx + Q1D * dx] * xs[dx + D1D * dy];
                        T[s][dy][qx] = sum;
                    }
            }
            double R[2][Q1D][Q1D];
            for (int qy = 0; qy < Q1D; ++qy)
                for (int qx = 0; qx < Q1D; ++qx)
                {
                    double u0 = 0.0, u1 = 0.0;
                    for (int dy = 0; dy < D1D; ++dy)
                    {
                        u0 += b[qy + Q1D * dy] * T[0][dy][qx];
                        u1 += b[qy + Q1D * dy] * T[1][dy][qx];
                    }
                    int const q = qx + Q1D * qy;
                    // In slot s + 2t, s is the side that receives and t the side that is read, so
                    // side 0 takes slots 0 and 2 and side 1 takes slots 1 and 3. The weights carry
                    // no component index, so the six components share them and never mix here.
                    R[0][qy][qx] = Wf[q] * u0 + Wf[q + 2 * nq] * u1;
                    R[1][qy][qx] = Wf[q + nq] * u0 + Wf[q + 3 * nq] * u1;
                }
            for (int s = 0; s < 2; ++s)
            {
                // The projection undoes the interpolation order: the second direction is
                // contracted first, then the first one.
                double S[D1D][Q1D];
                for (int dy = 0; dy < D1D; ++dy)
                    for (int qx = 0; qx < Q1D; ++qx)
                    {
                        double sum = 0.0;
                        for (int qy = 0; qy < Q1D; ++qy) sum += bt[dy + D1D * qy] * R[s][qy][qx];
                        S[dy][qx] = sum;
                    }
                double* ys = Y + nd * (c + 6 * s + 12 * f);
                for (int dy = 0; dy < D1D; ++dy)
                    for (int dx = 0; dx < D1D; ++dx)
                    {
                        double sum = 0.0;
                        for (int qx = 0; qx < Q1D; ++qx) sum += bt[dx + D1D * qx] * S[dy][qx];
                        // The result is added, so y keeps what other terms have already put there.
                        ys[dx + D1D * dy] += sum;
                    }
            }
        }
    });
}

} // namespace

void DGMaxwellPmlFaceIntegrator::AddMultPA(mfem::Vector const& x, mfem::Vector& y) const
{
    // With no faces the call ends before the size dispatch and before the tables are dereferenced.
    if (nf_ == 0) return;
    using Kernel = void (*)(int, double const*, double const*, double const*, double const*, double*);
    Kernel kernel = nullptr;
    // The key packs both sizes into one integer, so three nodes and four points give 304. A pair
    // without a case aborts instead of running a kernel of the wrong size.
    switch (100 * d1d_ + q1d_)
    {
        case 202: kernel = &PAPmlFaceApply3D<2, 2>; break;
        case 203: kernel = &PAPmlFaceApply3D<2, 3>; break;
        case 204: kernel = &PAPmlFaceApply3D<2, 4>; break;
        case 303: kernel = &PAPmlFaceApply3D<3, 3>; break;
        case 304: kernel = &PAPmlFaceApply3D<3, 4>; break;
        case 305: kernel = &PAPmlFaceApply3D<3, 5>; break;
        case 404: kernel = &PAPmlFaceApply3D<4, 4>; break;
        case 405: kernel = &PAPmlFaceApply3D<4, 5>; break;
        case 406: kernel = &PAPmlFaceApply3D<4, 6>; break;
        case 505: kernel = &PAPmlFaceApply3D<5, 5>; break;
        case 506: kernel = &PAPmlFaceApply3D<5, 6>; break;
        case 507: kernel = &PAPmlFaceApply3D<5, 7>; break;
        case 606: kernel = &PAPmlFaceApply3D<6, 6>; break;
        case 607: kernel = &PAPmlFaceApply3D<6, 7>; break;
        case 608: kernel = &PAPmlFaceApply3D<6, 8>; break;
        default:
            MFEM_ABORT("DGMaxwellPmlFaceIntegrator: no fused kernel for (d1d, q1d) = (" << d1d_ << ", " << q1d_
                                                                                         << "); add the specialization.");
    }
    // y is opened for reading and writing because the kernel accumulates into it; write-only
    // access could lose its earlier contents.
    kernel(nf_, maps_->B.Read(), maps_->Bt.Read(), coefficients_.Read(), x.Read(), y.ReadWrite());
}

} // namespace vornel::Core::WeakForms
