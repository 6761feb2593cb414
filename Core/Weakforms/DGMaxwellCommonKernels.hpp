#pragma once
// The templates the DG Maxwell face integrators inline: the sum-factorised passes of the
// fused face kernels, for both sides of a face at once, so that a compiled member keeps its
// fixed trip counts and the tiles stay on the stack; and the walk that writes the
// boundary-face data of the partial assembly.
#include "Core/Types/FixedVector.hpp"

#include <general/forall.hpp>
#include <mfem.hpp>

#include <vector>

namespace vornel::Core::WeakForms::dgmaxwell {

// Both sides' d x d nodes of one field, side s at x + s * side_stride, along the first
// direction to the points: a[s][dy][qx]. The nodes are copied to the tile first.
template <int MD, int MQ>
MFEM_HOST_DEVICE inline void FaceInterpolateTwoSidesX(double const* b, double const* x, int const side_stride,
                                                      int const D1D, int const Q1D, double (&a)[2][MD][MQ])
{
    double u[2][MD][MD];
    for (int s = 0; s < 2; ++s)
        for (int dy = 0; dy < D1D; ++dy)
            for (int dx = 0; dx < D1D; ++dx) u[s][dy][dx] = x[dx + D1D * dy + side_stride * s];
    for (int s = 0; s < 2; ++s)
        for (int dy = 0; dy < D1D; ++dy)
            for (int qx = 0; qx < Q1D; ++qx)
            {
                double sum = 0.0;
                for (int dx = 0; dx < D1D; ++dx) sum += b[qx + Q1D * dx] * u[s][dy][dx];
                a[s][dy][qx] = sum;
            }
}

// The transpose for both sides: the point values r[s][qy][qx] back to the nodes by bt (d, q),
// added to side s at y + s * side_stride.
template <int MD, int MQ>
MFEM_HOST_DEVICE inline void FaceProjectAddTwoSides(double const* bt, double const (&r)[2][MQ][MQ], int const D1D,
                                                    int const Q1D, double* y, int const side_stride)
{
    double g[2][MD][MQ];
    for (int s = 0; s < 2; ++s)
        for (int dy = 0; dy < D1D; ++dy)
            for (int qx = 0; qx < Q1D; ++qx)
            {
                double sum = 0.0;
                for (int qy = 0; qy < Q1D; ++qy) sum += bt[dy + D1D * qy] * r[s][qy][qx];
                g[s][dy][qx] = sum;
            }
    for (int s = 0; s < 2; ++s)
        for (int dy = 0; dy < D1D; ++dy)
            for (int dx = 0; dx < D1D; ++dx)
            {
                double sum = 0.0;
                for (int qx = 0; qx < Q1D; ++qx) sum += bt[dx + D1D * qx] * g[s][dy][qx];
                y[dx + D1D * dy + side_stride * s] += sum;
            }
}

// Writes `planes` values per point of every face in `boundary` (the library's boundary-face
// order, see BoundaryFaceNumbers) into `data`, face ordinal by ordinal, points in the
// lexicographic order of the face's element. `face(ordinal, f)` returns what the points of
// mesh face f need; `point(that, Tr, ip, n, values)` writes plane k of a point at
// values[nq * k], with Tr set at the point and n the unit normal out of the domain.
template <typename Face, typename Point>
void FillBoundaryFacePoints(mfem::Mesh& mesh, std::vector<int> const& boundary, mfem::IntegrationRule const& rule,
                            int const q1d, int const planes, mfem::Vector& data, Face face, Point point)
{
    int const nf = static_cast<int>(boundary.size());
    int const nq = q1d * q1d;
    data.SetSize(planes * nq * nf);
    data.UseDevice(true);
    double* values = data.HostWrite();
    FixedVector n;
    for (int f_ind = 0; f_ind < nf; ++f_ind)
    {
        int const f = boundary[f_ind];
        mfem::Mesh::FaceInformation const info = mesh.GetFaceInformation(f);
        auto const that = face(f_ind, f);
        mfem::FaceElementTransformations& Tr = *mesh.GetFaceElementTransformations(f, 31);
        for (int p = 0; p < nq; ++p)
        {
            int const position = mfem::ToLexOrdering(3, info.element[0].local_face_id, q1d, p);
            mfem::IntegrationPoint const& ip = rule.IntPoint(p);
            Tr.SetAllIntPoints(&ip);
            mfem::CalcOrtho(Tr.Jacobian(), n);
            n /= n.Norml2();
            point(that, Tr, ip, n, values + position + nq * planes * f_ind);
        }
    }
}

} // namespace vornel::Core::WeakForms::dgmaxwell
