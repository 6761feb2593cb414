/*
 * Assembles and applies an upwind jump term that acts on six field components independently, with
 * a direction set by the normal part of a drive velocity. One path builds a dense matrix per face;
 * the other turns the drive into four weights per face point, then interpolates, weights and
 * projects. Setup must come before the apply, and any threshold on the drive must be applied after
 * setup, because setup rebuilds the list of active faces. Both paths evaluate the drive in the
 * first element only, so the two sides share one upwind direction.
 */
#include "Core/Weakforms/DGMaxwellPmlFaceIntegrator.hpp"

#include "Core/Types/FixedVector.hpp"
#include "Core/Weakforms/DGMaxwellCommon.hpp"

#include <general/forall.hpp>
#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace vornel::Core::WeakForms {

namespace {

// The drive at every point of every face of the type, (Q1D, Q1D, 3, nf), in the frame of the
// face's first element.
void evaluateDriveAtFaceQPoints(mfem::VectorCoefficient& drive, mfem::Mesh* mesh, mfem::IntegrationRule const* rule,
                                mfem::FaceType type, int nf, int Q1D, mfem::Vector& out)
{
    // Counted before anything is written: a face beyond nf would write past the samples.
    std::vector<int> faces;
    // The order of this list fixes the ordinal d in the output, which must match the face order of
    // the geometric factors. Coarse nonconforming faces are left out, as they would shift every
    // ordinal after them.
    for (int i = 0; i < mesh->GetNumFacesWithGhost(); ++i)
    {
        mfem::Mesh::FaceInformation const info = mesh->GetFaceInformation(i);
        if (!info.IsNonconformingCoarse() && info.IsOfFaceType(type)) faces.push_back(i);
    }
    int const f_ind = static_cast<int>(faces.size());
    MFEM_VERIFY(f_ind == nf, "evaluateDriveAtFaceQPoints: incorrect face count.");

    int const nq = Q1D * Q1D;
    out.SetSize(3 * nq * nf);
    double* values = out.HostWrite();
    FixedVector V;
    for (int d = 0; d < nf; ++d)
    {
        mfem::Mesh::FaceInformation const info = mesh->GetFaceInformation(faces[d]);
        mfem::FaceElementTransformations& T = *mesh->GetFaceElementTransformations(faces[d], 31);
        for (int j = 0; j < nq; ++j)
        {
            // The rule numbers its points in the face's own order, while the normals and weights
            // used with these samples are lexicographic. Without this mapping, V at one point
            // would be paired with the normal at another.
            int const lex = mfem::ToLexOrdering(3, info.element[0].local_face_id, Q1D, j);
            T.SetAllIntPoints(&rule->IntPoint(j));
            drive.Eval(V, *T.Elem1, T.GetElement1IntPoint());
            for (int c = 0; c < 3; ++c) values[lex + nq * (c + 3 * d)] = V(c);
        }
    }
}

} // namespace

DGMaxwellPmlFaceIntegrator::DGMaxwellPmlFaceIntegrator(std::shared_ptr<mfem::VectorCoefficient> drive)
    : drive_(std::move(drive))
{
    // The drive is checked first for null, since the next test dereferences it.
    if (!drive_) throw std::invalid_argument("DGMaxwellPmlFaceIntegrator: the drive velocity is null.");
    // Both paths read three velocity components at every point.
    if (drive_->GetVDim() != 3)
        throw std::invalid_argument("DGMaxwellPmlFaceIntegrator: the drive velocity has " +
                                    std::to_string(drive_->GetVDim()) + " components, 3 are needed.");
}

DGMaxwellPmlFaceIntegrator::~DGMaxwellPmlFaceIntegrator() = default;

void DGMaxwellPmlFaceIntegrator::AssembleFaceMatrix(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                                                    mfem::FaceElementTransformations& T, mfem::DenseMatrix& M)
{
    // With no second element only the first side is assembled, which amounts to taking u2 = 0 in
    // the jump.
    bool const interior = T.Elem2No >= 0;
    int const N1 = el1.GetDof();
    int const N2 = interior ? el2.GetDof() : 0;
    M.SetSize(6 * (N1 + N2));
    M = 0.0;
    mfem::IntegrationRule const* rule = IntRule ? IntRule : &dgmaxwell::DefaultFaceRule(el1, el2, T);
    // The shape vectors are members reused from call to call, so one integrator object cannot
    // assemble two faces at the same time.
    shape1_.SetSize(N1);
    shape2_.SetSize(std::max(N2, 1));
    int const offset[2] = {0, 6 * N1};
    int const count[2] = {N1, N2};
    mfem::Vector const* shape[2] = {&shape1_, &shape2_};
    int const sides = interior ? 2 : 1;
    FixedVector n, V;
    for (int p = 0; p < rule->GetNPoints(); ++p)
    {
        mfem::IntegrationPoint const& ip = rule->IntPoint(p);
        T.SetAllIntPoints(&ip);
        mfem::CalcOrtho(T.Jacobian(), n);
        n /= n.Norml2();
        // Carries the minus sign of the term and the 1/2 that cancels the 2 in a + |a| = 2 max(a,
        // 0) and a - |a| = 2 min(a, 0).
        double const N = -0.5 * ip.weight * T.Weight();
        el1.CalcShape(T.GetElement1IntPoint(), shape1_);
        if (interior) el2.CalcShape(T.GetElement2IntPoint(), shape2_);
        drive_->Eval(V, *T.Elem1, T.GetElement1IntPoint());
        double const a = V(0) * n(0) + V(1) * n(1) + V(2) * n(2);
        for (int s = 0; s < sides; ++s)
            for (int t = 0; t < sides; ++t)
            {
                double const sigma = s == 0 ? 1.0 : -1.0;
                // The test side selects the upwind part and the trial side the sign in the jump.
                // For a = 2 the first side's rows get -2w on u1 and +2w on u2, w being the point's
                // weight, and the second side's rows get nothing. For a = -3 only the second
                // side's rows are filled, with +3w on u1 and -3w on u2.
                double const Q = (a + sigma * std::abs(a)) * (t == 0 ? N : -N);
                if (Q == 0.0) continue;
                // The same weight serves all six components, and no component couples to another.
                for (int c = 0; c < 6; ++c)
                    for (int k = 0; k < count[t]; ++k)
                        for (int i = 0; i < count[s]; ++i)
                            M(offset[s] + c * count[s] + i, offset[t] + c * count[t] + k) +=
                                Q * (*shape[s])(i) * (*shape[t])(k);
            }
    }
}

void DGMaxwellPmlFaceIntegrator::SetupPA(mfem::FiniteElementSpace const& fes, mfem::FaceType type)
{
    mfem::MemoryType const mt = mfem::Device::GetDeviceMemoryType();
    mfem::IntegrationRule const* rule =
        dgmaxwell::PAJumpSetupCommon(fes, type, mt, nf_, geom_, maps_, d1d_, q1d_, 12);
    if (rule == nullptr) return;
    mfem::Vector drive;
    evaluateDriveAtFaceQPoints(*drive_, fes.GetMesh(), rule, type, nf_, q1d_, drive);

    int const Q1D = q1d_;
    int const nq = Q1D * Q1D;
    auto const* n = geom_->normal.Read();
    auto const* detJ = geom_->detJ.Read();
    auto const* W = rule->GetWeights().Read();
    auto const* V = drive.Read();
    coefficients_.SetSize(4 * nq * nf_, mt);
    auto* out = coefficients_.Write();
    // The index runs over all points of all faces: with nq = 9, i = 20 is point 2 of face 2.
    mfem::forall(nq * nf_, [=] MFEM_HOST_DEVICE(int i) {
        int const q = i % nq;
        int const f = i / nq;
        double a = 0.0;
        for (int c = 0; c < 3; ++c) a += V[q + nq * (c + 3 * f)] * n[q + nq * (c + 3 * f)];
        double const absA = a > -a ? a : -a;
        double const N = W[q] * detJ[q + nq * f] * -0.5;
        double* slot = out + q + nq * 4 * f;
        // Slots 0 and 2 feed the first side from u1 and u2, slots 1 and 3 the second. Each pair
        // sums to zero, so a field continuous across the face contributes nothing. At any point at
        // least one of the two pairs vanishes.
        slot[0] = (a + absA) * N;
        slot[nq] = (a - absA) * N;
        slot[2 * nq] = -(a + absA) * N;
        slot[3 * nq] = -(a - absA) * N;
    });

    // Faces whose weights all vanish (the drive has no normal part along them) add nothing.
    drive_normal_.SetSize(nf_);
    auto const* weights = coefficients_.HostRead();
    auto const* drive_values = drive.HostRead();
    auto const* normals = geom_->normal.HostRead();
    active_.SetSize(0);
    for (int f = 0; f < nf_; ++f)
    {
        double largest = 0.0;
        for (int q = 0; q < nq; ++q)
        {
            double a = 0.0;
            for (int c = 0; c < 3; ++c) a += drive_values[q + nq * (c + 3 * f)] * normals[q + nq * (c + 3 * f)];
            // Taken without quadrature weight or area, so that the threshold in ignoreDriveBelow
            // is compared with a velocity and does not depend on the size of the face.
            largest = std::max(largest, std::abs(a));
        }
        drive_normal_(f) = largest;
        // The test is for exact zero, so a face whose drive is only rounding error still counts as
        // active until ignoreDriveBelow removes it.
        if (std::any_of(weights + 4 * nq * f, weights + 4 * nq * (f + 1), [](double w) { return w != 0.0; }))
            active_.Append(f);
    }
}

// Only shrinks the list: a later call with a smaller threshold does not bring faces back, but a
// new SetupPA does. With maxima 1e-17 and 0.3, a threshold of 1e-12 keeps the second face. The
// stored weights are unchanged, and AssembleFaceMatrix does not see the threshold.
void DGMaxwellPmlFaceIntegrator::ignoreDriveBelow(double threshold)
{
    mfem::Array<int> kept;
    for (int const f : active_)
        if (drive_normal_(f) > threshold) kept.Append(f);
    active_ = kept;
}

void DGMaxwellPmlFaceIntegrator::AssemblePAInteriorFaces(mfem::FiniteElementSpace const& fes)
{
    SetupPA(fes, mfem::FaceType::Interior);
}

// Upwinding makes the side coupling unsymmetric: a transpose would exchange slots 1 and 2, so the
// forward apply cannot replace it.
void DGMaxwellPmlFaceIntegrator::AddMultTransposePA(mfem::Vector const&, mfem::Vector&) const
{
    MFEM_ABORT("DGMaxwellPmlFaceIntegrator::AddMultTransposePA is not implemented (the operator only uses Mult).");
}

} // namespace vornel::Core::WeakForms

// The fused apply of the PML face term: per face and component, both sides' traces to the
// points, the four side-coupling weights, and the projection back into both sides.
namespace vornel::Core::WeakForms {

namespace {

// W: (Q1D, Q1D, 4, nf), slot s + 2t; x, y: (D1D, D1D, 6, 2, nf).
template <int D1D, int Q1D>
void PAPmlFaceApply3D(int const na, int const* faces, double const* b, double const* bt, double const* W,
                      double const* X, double* Y)
{
    constexpr int nd = D1D * D1D, nq = Q1D * Q1D;
    // Each listed face adds only to its own entries of Y, so iterations are independent as long as
    // the list has no duplicates. Faces not listed leave their part of Y as it was.
    mfem::forall(na, [=] MFEM_HOST_DEVICE(int a) {
        int const f = faces[a];
        double const* Wf = W + 4 * nq * f;
        for (int c = 0; c < 6; ++c)
        {
            // Interpolation is split by direction, first x and then y. For D1D = 4 and Q1D = 5
            // this takes 80 + 100 = 180 products per side and component, against 400 for a direct
            // sum over all dofs at each point.
            double T[2][D1D][Q1D];
            for (int s = 0; s < 2; ++s)
            {
                // Component runs fastest, then side, then face: c = 2, s = 1, f = 3 starts at
                // block 2 + 6 + 36 = 44, each block holding nd values.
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
                    // Both traces are needed at the point before either row can be formed, because
                    // each side's result combines u0 and u1.
                    R[0][qy][qx] = Wf[q] * u0 + Wf[q + 2 * nq] * u1;
                    R[1][qy][qx] = Wf[q + nq] * u0 + Wf[q + 3 * nq] * u1;
                }
            for (int s = 0; s < 2; ++s)
            {
                // The projection mirrors the interpolation with the transposed table, y first and
                // then x. bt is indexed dof first, b point first.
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
                        ys[dx + D1D * dy] += sum;
                    }
            }
        }
    });
}

} // namespace

void DGMaxwellPmlFaceIntegrator::AddMultPA(mfem::Vector const& x, mfem::Vector& y) const
{
    // Must come before the switch: without faces the sizes may still be zero, and the default case
    // would abort.
    if (nf_ == 0) return;
    using Kernel = void (*)(int, int const*, double const*, double const*, double const*, double const*, double*);
    Kernel kernel = nullptr;
    // The key reads as the two sizes side by side, so 305 is d1d_ = 3 with q1d_ = 5. Compiled
    // pairs cover d1d_ from 2 to 6 with q1d_ up to two larger; there is no run-time fallback.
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
    // Tested after the switch, so an unsupported size is reported even when the drive vanishes on
    // every face.
    if (active_.Size() == 0) return;
    // y is opened with ReadWrite because the kernel adds to it; write-only access could lose what
    // y already holds.
    kernel(active_.Size(), active_.Read(), maps_->B.Read(), maps_->Bt.Read(), coefficients_.Read(), x.Read(),
           y.ReadWrite());
}

} // namespace vornel::Core::WeakForms
