#pragma once
// What the discontinuous-Galerkin Maxwell face integrators share: the partial-assembly set-up
// of one face type, coefficient samples and coupling masks in the library's face order, and
// the face-jump kernels of the single-component normal-jump terms.
//
// Face data everywhere follows the library's face restriction: the faces of one type in
// increasing mesh face number (nonconforming coarse faces skipped), points in the
// lexicographic order of the face as its first element sees it, first direction fastest.
#include <memory>
#include <unordered_set>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms::dgmaxwell {

// Replaces the side-coupling factors of the normal-jump integrators on a set of faces; the
// partial-assembly path then acts on those faces only. Shared, read-only, by whole families
// of forms (the perfect-conductor fluxes).
struct FaceCouplingOverride
{
    double same_side = 1.0;   // factor of a side's coupling with itself
    double other_side = -1.0; // factor of a side's coupling with the other side
    std::shared_ptr<std::unordered_set<int> const> faces; // mesh face numbers, with ghosts
};

// The common partial-assembly set-up of the face integrators: checks for a 3-D mesh, takes
// the DG trace rule of the space's trace element, counts the faces of `type` and hands out
// the face factors (`flags` as the library's FaceGeometricFactors bits) and the tensor-mode
// basis tables of the trace element. The L2 basis must have nodes on the element boundary
// (Gauss-Lobatto): the library's face restriction takes the face dofs as traces. Null, with nf = 0 and the other outputs untouched, when
// there is no face of the type. Everything handed out belongs to the library. A rule set on
// an integrator is its element matrices' alone: the partial assembly integrates on this one.
mfem::IntegrationRule const* PAJumpSetupCommon(mfem::FiniteElementSpace const& fes, mfem::FaceType type,
                                               mfem::MemoryType const mt, int& nf,
                                               mfem::FaceGeometricFactors const*& geom,
                                               mfem::DofToQuad const*& maps, int& d1d, int& q1d, int const flags);

// `beta` at every point of `ir` on every face of `type`: one value for a constant
// coefficient, else q1d*q1d*nf values; the mean of both sides where both are local.
void EvaluateBetaAtFaceQPoints(mfem::Coefficient& beta, mfem::Mesh* mesh, mfem::IntegrationRule const* ir,
                               mfem::FaceType type, int nf, int q1d, mfem::Vector& out);

// One value per face of `type`: 1 for the faces of the override's set, else 0.
void BuildFaceMask(FaceCouplingOverride const& override, mfem::Mesh const* mesh, mfem::FaceType type, int nf,
                   mfem::Vector& mask);

// Adds the face-jump operator (or its transpose) to `y`: at every face point the 2x2 block of
// `op` couples the interpolated traces of both sides, then the result is projected back.
// x, y: (d1d, d1d, 2, nf); op: (q1d, q1d, 2, 2, nf). Sizes 0 select the run-time member.
template <int T_D1D, int T_Q1D, int T_NBZ, bool T_TRANSPOSE>
void PAJumpApply3D(int const nf, mfem::Array<double> const& B, mfem::Array<double> const& Bt,
                   mfem::Vector const& op, mfem::Vector const& x, mfem::Vector& y, int const d1d, int const q1d);

// Picks the member of PAJumpApply3D for (d1d, q1d); sizes without a compiled member take
// the run-time one.
template <bool T_TRANSPOSE>
void PAJumpApplyDispatch3D(int const nf, mfem::Array<double> const& B, mfem::Array<double> const& Bt,
                           mfem::Vector const& op, mfem::Vector const& x, mfem::Vector& y, int const d1d,
                           int const q1d);

// The face-jump operators of several jump forms between several columns and rows, face by
// face: at each face every column's traces at the points, every row's point sum over its
// forms and its projection back, so that nothing of a face leaves the cache in between. A
// form is its weights u (q1d, q1d, nf) and its block factors, scale included: side 1
// receives u (c t1 + d t2), side 2 `second` u (d t1 + c t2). A form whose weights are zero on
// a face (a normal component that vanishes there) is skipped on that face.
struct JumpGroupTerm
{
    int column;
    double const* weights;
    unsigned char const* acts; // per face: whether its weights there are not all zero
    double same, other, second;
    // The weights once more for the wide member, four faces of `order` to a point:
    // (lane, q1d * q1d, nf / 4 rounded up), a last group's empty lanes repeating its first face.
    double const* laneWeights = nullptr;
};
struct JumpGroupRow
{
    std::vector<JumpGroupTerm> terms;
    double* values; // (d1d, d1d, 2, nf), overwritten
};
// columns: the face values (d1d, d1d, 2, nf) of each column the terms name. `scratch` is
// resized as needed and reused across calls. `order`, when given, lists all faces so that
// faces where the same terms act follow one another: the wide member takes them together.
void PAJumpGroupApply3D(int nf, int d1d, int q1d, double const* B, double const* Bt,
                        std::vector<double const*> const& columns, std::vector<JumpGroupRow> const& rows,
                        std::vector<double>& scratch, int const* order = nullptr);

// The rule of the full-assembly face matrices when the integrator names none: exact for the
// product of two traces of the higher of both sides' orders on the face's geometry, one order
// more for simplex (Pk) bases.
mfem::IntegrationRule const& DefaultFaceRule(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                                             mfem::FaceElementTransformations& Tr);

// The mesh face numbers of the boundary faces, ghosts included, in increasing order: the order
// of the library's boundary face restriction.
std::vector<int> BoundaryFaceNumbers(mfem::Mesh const& mesh);

// One face's component from its d x d nodes to its q x q points on the host, by the tensor
// basis table B (q, d): `tmp` holds the first direction, `out` receives [qy][qx]. Forced
// inline, like its transpose, so that the walls' apply loops keep their tiles as locals.
template <int MAX_1D>
[[gnu::always_inline]] inline void FaceInterpolateHost(double const* B, double const* x, int const D, int const Q,
                                                       double (&tmp)[MAX_1D][MAX_1D], double (&out)[MAX_1D][MAX_1D])
{
    for (int dy = 0; dy < D; ++dy)
        for (int qx = 0; qx < Q; ++qx)
        {
            double sum = 0.0;
            for (int dx = 0; dx < D; ++dx) sum += B[qx + Q * dx] * x[dx + D * dy];
            tmp[dy][qx] = sum;
        }
    for (int qy = 0; qy < Q; ++qy)
        for (int qx = 0; qx < Q; ++qx)
        {
            double sum = 0.0;
            for (int dy = 0; dy < D; ++dy) sum += B[qy + Q * dy] * tmp[dy][qx];
            out[qy][qx] = sum;
        }
}

// The transpose of FaceInterpolateHost, added to `y`: the point values `in` [qy][qx] back to
// the d x d nodes by Bt (d, q).
template <int MAX_1D>
[[gnu::always_inline]] inline void FaceProjectAddHost(double const* Bt, double const (&in)[MAX_1D][MAX_1D], int const D,
                                                      int const Q, double (&tmp)[MAX_1D][MAX_1D], double* y)
{
    for (int dy = 0; dy < D; ++dy)
        for (int qx = 0; qx < Q; ++qx)
        {
            double sum = 0.0;
            for (int qy = 0; qy < Q; ++qy) sum += Bt[dy + D * qy] * in[qy][qx];
            tmp[dy][qx] = sum;
        }
    for (int dy = 0; dy < D; ++dy)
        for (int dx = 0; dx < D; ++dx)
        {
            double sum = 0.0;
            for (int qx = 0; qx < Q; ++qx) sum += Bt[dx + D * qx] * tmp[dy][qx];
            y[dx + D * dy] += sum;
        }
}

} // namespace vornel::Core::WeakForms::dgmaxwell
