#pragma once
// What the fused DG Maxwell face kernels share: the guard of their fixed tiles, the operands
// they read, and one component's trace on both sides of a face to the points and back. The
// helpers are forced inline so that every kernel keeps its tiles as locals of its own body.
// Included by the kernels' units only.
#include <general/forall.hpp>
#include <mfem.hpp>

namespace vornel::Core::WeakForms::dgmaxwell {

// Edge of the run-time members' tiles: the host's limit of points per direction.
constexpr int face_max_1d = 24;

// The tiles of a face kernel are fixed arrays: a device whose limits exceed them must stop
// here rather than write past them. A macro, so that a failed check names the kernel's own
// member and unit; the kernels pass their sizes as D1D and Q1D.
#define VORNEL_DG_FACE_TILES_CHECK(KERNEL, D1D, Q1D)                                                              \
    do                                                                                                             \
    {                                                                                                              \
        MFEM_VERIFY(D1D <= mfem::DeviceDofQuadLimits::Get().MAX_D1D, "");                                          \
        MFEM_VERIFY(Q1D <= mfem::DeviceDofQuadLimits::Get().MAX_Q1D, "");                                          \
        MFEM_VERIFY(D1D <= ::vornel::Core::WeakForms::dgmaxwell::face_max_1d &&                                    \
                        Q1D <= ::vornel::Core::WeakForms::dgmaxwell::face_max_1d,                                  \
                    KERNEL " kernel: at most " << ::vornel::Core::WeakForms::dgmaxwell::face_max_1d                \
                                               << " dofs and points per direction, got (" << D1D << ", " << Q1D    \
                                               << ")");                                                           \
    } while (false)

// The operands of a face kernel where it runs: basis tables, its point data, input, output.
struct FaceOperands
{
    double const* b;
    double const* bt;
    double const* op;
    double const* x;
    double* y;
};

// The output read-write: the kernels add to it.
inline FaceOperands faceOperands(mfem::Array<double> const& B, mfem::Array<double> const& Bt,
                                 mfem::Vector const& op, mfem::Vector const& x, mfem::Vector& y)
{
    return {B.Read(), Bt.Read(), op.Read(), x.Read(), y.ReadWrite()};
}

// One component's traces x0 and x1 (D x D nodes, first direction fastest) of both sides to
// the Q x Q points by the tensor table b (Q, D); `at(qy, qx, u0, u1)` takes each point's pair.
template <int MD, int MQ, typename AtPoint>
[[gnu::always_inline]] MFEM_HOST_DEVICE inline void faceInterpolatePair(double const* b, double const* x0,
                                                                        double const* x1, int const D, int const Q,
                                                                        AtPoint&& at)
{
    double T[2][MD][MQ];
    for (int s = 0; s < 2; ++s)
    {
        double const* xs = s == 0 ? x0 : x1;
        for (int dy = 0; dy < D; ++dy)
            for (int qx = 0; qx < Q; ++qx)
            {
                double sum = 0.0;
                for (int dx = 0; dx < D; ++dx) sum += b[qx + Q * dx] * xs[dx + D * dy];
                T[s][dy][qx] = sum;
            }
    }
    for (int qy = 0; qy < Q; ++qy)
        for (int qx = 0; qx < Q; ++qx)
        {
            double u0 = 0.0, u1 = 0.0;
            for (int dy = 0; dy < D; ++dy)
            {
                u0 += b[qy + Q * dy] * T[0][dy][qx];
                u1 += b[qy + Q * dy] * T[1][dy][qx];
            }
            at(qy, qx, u0, u1);
        }
}

// The transpose for one side: the point values in[qy][qx] back to the D x D nodes by bt (D, Q);
// `emit(i, v)` takes node i's value.
template <int MD, int MQ, typename Emit>
[[gnu::always_inline]] MFEM_HOST_DEVICE inline void faceProject(double const* bt, double const (&in)[MQ][MQ],
                                                                int const D, int const Q, Emit&& emit)
{
    double U[MD][MQ];
    for (int dy = 0; dy < D; ++dy)
        for (int qx = 0; qx < Q; ++qx)
        {
            double sum = 0.0;
            for (int qy = 0; qy < Q; ++qy) sum += bt[dy + D * qy] * in[qy][qx];
            U[dy][qx] = sum;
        }
    for (int dy = 0; dy < D; ++dy)
        for (int dx = 0; dx < D; ++dx)
        {
            double sum = 0.0;
            for (int qx = 0; qx < Q; ++qx) sum += bt[dx + D * qx] * U[dy][qx];
            emit(dx + D * dy, sum);
        }
}

// faceProject added to the nodes y.
template <int MD, int MQ>
[[gnu::always_inline]] MFEM_HOST_DEVICE inline void faceProjectAdd(double const* bt, double const (&in)[MQ][MQ],
                                                                   int const D, int const Q, double* y)
{
    faceProject<MD, MQ>(bt, in, D, Q, [y](int const i, double const v) { y[i] += v; });
}

} // namespace vornel::Core::WeakForms::dgmaxwell
