// The face-jump kernels of the normal-jump integrators: one compiled member per common
// (d1d, q1d) pair of the face spaces, and one with run-time sizes for the rest.
#include "Core/Weakforms/DGMaxwellCommon.hpp"

#include <general/forall.hpp>
#include <mfem.hpp>

namespace vornel::Core::WeakForms::dgmaxwell {

namespace {

// Edge of the run-time member's tiles: the host's limit of points per direction.
constexpr int jump_max_1d = 24;

} // namespace

// Adds to y the face term bt (P (b x)) for nf faces: both traces go to the points, a 2 x 2 block
// couples the two sides at each point, and the result returns to the nodes. Layouts, fastest index
// first, are x and y (D1D, D1D, 2, nf) and op (Q1D, Q1D, 4, nf). The point values get no further
// factor here, so op must already carry any quadrature weight.
template <int T_D1D, int T_Q1D, int T_NBZ, bool T_TRANSPOSE>
void PAJumpApply3D(int const nf, mfem::Array<double> const& B, mfem::Array<double> const& Bt,
                   mfem::Vector const& op, mfem::Vector const& x, mfem::Vector& y, int const d1d, int const q1d)
{
    // A non-zero template size wins over the argument, which lets the loops below have
    // compile-time bounds; zero selects the run-time size.
    int const D1D = T_D1D ? T_D1D : d1d;
    int const Q1D = T_Q1D ? T_Q1D : q1d;
    MFEM_VERIFY(D1D <= mfem::DeviceDofQuadLimits::Get().MAX_D1D, "");
    MFEM_VERIFY(Q1D <= mfem::DeviceDofQuadLimits::Get().MAX_Q1D, "");
    // The tiles below are fixed arrays: a device whose limits exceed them must stop here
    // rather than write past them.
    MFEM_VERIFY(D1D <= jump_max_1d && Q1D <= jump_max_1d,
                "face-jump kernel: at most " << jump_max_1d << " dofs and points per direction, got (" << D1D << ", "
                                             << Q1D << ")");

    auto const* b = B.Read();
    auto const* bt = Bt.Read();
    auto const* P = op.Read();
    auto const* X = x.Read();
    auto* Y = y.ReadWrite();
    if (nf <= 0 || D1D <= 0 || Q1D <= 0) return;

    // The run-time member reserves full 24-wide tiles but fills and reads only the first D1D or
    // Q1D entries of each direction.
    constexpr int MD = T_D1D ? T_D1D : jump_max_1d;
    constexpr int MQ = T_Q1D ? T_Q1D : jump_max_1d;
    int const nd = D1D * D1D;
    int const nq = Q1D * Q1D;

    mfem::forall(nf, [=] MFEM_HOST_DEVICE(int f) {
        // Both sides at once, one direction at a time.
        double u[2][MD][MD];
        // Side s of face f starts at nd * (s + 2 * f): with D1D = 3, side 1 of face 2 starts at 9
        // * 5 = 45.
        for (int s = 0; s < 2; ++s)
            for (int dy = 0; dy < D1D; ++dy)
                for (int dx = 0; dx < D1D; ++dx) u[s][dy][dx] = X[dx + D1D * dy + nd * (s + 2 * f)];

        double a[2][MD][MQ];
        for (int s = 0; s < 2; ++s)
            for (int dy = 0; dy < D1D; ++dy)
                for (int qx = 0; qx < Q1D; ++qx)
                {
                    double sum = 0.0;
                    for (int dx = 0; dx < D1D; ++dx) sum += b[qx + Q1D * dx] * u[s][dy][dx];
                    a[s][dy][qx] = sum;
                }

        double v[2][MQ][MQ];
        for (int qy = 0; qy < Q1D; ++qy)
            for (int qx = 0; qx < Q1D; ++qx)
            {
                // Both sides are finished together because the point block below needs the pair.
                double t0 = 0.0, t1 = 0.0;
                for (int dy = 0; dy < D1D; ++dy)
                {
                    t0 += b[qy + Q1D * dy] * a[0][dy][qx];
                    t1 += b[qy + Q1D * dy] * a[1][dy][qx];
                }
                int const q = qx + Q1D * qy;
                // The four planes lie nq apart: with Q1D = 3, point 4 of face 1 starts at 4 + 36 =
                // 40 and its entries sit at 40, 49, 58 and 67.
                double const* block = P + q + 4 * nq * f;
                // Plane i + 2j holds output side i from input side j.
                double const p00 = block[0], p10 = block[nq], p01 = block[2 * nq], p11 = block[3 * nq];
                // Transposing swaps only p01 and p10. The tables keep their roles, since the
                // transpose of bt P b is bt P^T b when bt is the transpose of b.
                if constexpr (T_TRANSPOSE)
                {
                    v[0][qy][qx] = p00 * t0 + p10 * t1;
                    v[1][qy][qx] = p01 * t0 + p11 * t1;
                }
                else
                {
                    v[0][qy][qx] = p00 * t0 + p01 * t1;
                    v[1][qy][qx] = p10 * t0 + p11 * t1;
                }
            }

        double c[2][MD][MQ];
        for (int s = 0; s < 2; ++s)
            for (int dy = 0; dy < D1D; ++dy)
                for (int qx = 0; qx < Q1D; ++qx)
                {
                    double sum = 0.0;
                    for (int qy = 0; qy < Q1D; ++qy) sum += bt[dy + D1D * qy] * v[s][qy][qx];
                    c[s][dy][qx] = sum;
                }

        for (int s = 0; s < 2; ++s)
            for (int dy = 0; dy < D1D; ++dy)
                for (int dx = 0; dx < D1D; ++dx)
                {
                    double sum = 0.0;
                    for (int qx = 0; qx < Q1D; ++qx) sum += bt[dx + D1D * qx] * c[s][dy][qx];
                    // Each face writes only its own 2 * nd entries, so faces can run in any order
                    // or in parallel without colliding.
                    Y[dx + D1D * dy + nd * (s + 2 * f)] += sum;
                }
    });
}

// Picks the member with compiled sizes where there is one; other pairs, such as (2, 4), take the
// run-time member, which does the same arithmetic.
template <bool T_TRANSPOSE>
void PAJumpApplyDispatch3D(int const nf, mfem::Array<double> const& B, mfem::Array<double> const& Bt,
                           mfem::Vector const& op, mfem::Vector const& x, mfem::Vector& y, int const d1d,
                           int const q1d)
{
    // The high part of the key is d1d and the low byte q1d, so (3, 4) gives 0x304. The key is
    // unique only while q1d is below 256.
    switch ((d1d << 8) | q1d)
    {
        case 0x202: return PAJumpApply3D<2, 2, 8, T_TRANSPOSE>(nf, B, Bt, op, x, y, d1d, q1d);
        case 0x203: return PAJumpApply3D<2, 3, 8, T_TRANSPOSE>(nf, B, Bt, op, x, y, d1d, q1d);
        case 0x303: return PAJumpApply3D<3, 3, 8, T_TRANSPOSE>(nf, B, Bt, op, x, y, d1d, q1d);
        case 0x304: return PAJumpApply3D<3, 4, 8, T_TRANSPOSE>(nf, B, Bt, op, x, y, d1d, q1d);
        case 0x404: return PAJumpApply3D<4, 4, 8, T_TRANSPOSE>(nf, B, Bt, op, x, y, d1d, q1d);
        case 0x405: return PAJumpApply3D<4, 5, 8, T_TRANSPOSE>(nf, B, Bt, op, x, y, d1d, q1d);
        case 0x505: return PAJumpApply3D<5, 5, 8, T_TRANSPOSE>(nf, B, Bt, op, x, y, d1d, q1d);
        case 0x506: return PAJumpApply3D<5, 6, 8, T_TRANSPOSE>(nf, B, Bt, op, x, y, d1d, q1d);
        default: return PAJumpApply3D<0, 0, 1, T_TRANSPOSE>(nf, B, Bt, op, x, y, d1d, q1d);
    }
}

// The template bodies live in this unit, so other units can link only to the members instantiated
// here.
template void PAJumpApplyDispatch3D<false>(int, mfem::Array<double> const&, mfem::Array<double> const&,
                                           mfem::Vector const&, mfem::Vector const&, mfem::Vector&, int, int);
template void PAJumpApplyDispatch3D<true>(int, mfem::Array<double> const&, mfem::Array<double> const&,
                                          mfem::Vector const&, mfem::Vector const&, mfem::Vector&, int, int);
// The run-time members are also instantiated by name, so a caller can reach them without the
// dispatch.
template void PAJumpApply3D<0, 0, 1, false>(int, mfem::Array<double> const&, mfem::Array<double> const&,
                                            mfem::Vector const&, mfem::Vector const&, mfem::Vector&, int, int);
template void PAJumpApply3D<0, 0, 1, true>(int, mfem::Array<double> const&, mfem::Array<double> const&,
                                           mfem::Vector const&, mfem::Vector const&, mfem::Vector&, int, int);

} // namespace vornel::Core::WeakForms::dgmaxwell
