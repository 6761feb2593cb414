/*
 * Couples the fields of the two elements at a conducting sheet, either as a dense matrix for one
 * face or matrix-free from values stored at the face points. The matrix-free path needs its setup
 * first, which stores the normal, both penalties and a masked weight for the interior faces and
 * lists those whose mask is not zero. The apply then visits that list alone and adds into the
 * two-sided face vector. Both paths take components 0 to 2 as E and 3 to 5 as H and carry the same
 * signs, so a change to one must be matched in the other.
 */
#include "Core/Weakforms/DGMaxwellPecInteriorIntegrator.hpp"

#include "Core/Types/FixedVector.hpp"
#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Core/Weakforms/DGMaxwellFaceKernel.hpp"

#include <general/forall.hpp>
#include <mfem.hpp>

#include <algorithm>
#include <stdexcept>

namespace vornel::Core::WeakForms {

DGMaxwellPecInteriorIntegrator::DGMaxwellPecInteriorIntegrator(std::shared_ptr<mfem::Coefficient> coef_e,
                                                               std::shared_ptr<mfem::Coefficient> coef_h,
                                                               std::shared_ptr<std::unordered_set<int> const> faces)
    : coef_e_(std::move(coef_e)), coef_h_(std::move(coef_h)), faces_(std::move(faces))
{
    // The members are tested because the parameters are empty after the moves. If both are null,
    // the message names coef_e. A null face set is accepted.
    if (!coef_e_ || !coef_h_)
        throw std::invalid_argument(std::string("DGMaxwellPecInteriorIntegrator: the coefficient ") +
                                    (coef_e_ ? "coef_h" : "coef_e") + " is null.");
}

DGMaxwellPecInteriorIntegrator::~DGMaxwellPecInteriorIntegrator() = default;

// Dofs run by side, then component, then shape function: component c starts at c * n1 on the first
// side and at 6 * n1 + c * n2 on the second. The face set is not read here, so a matrix is formed
// for whichever face is passed in.
void DGMaxwellPecInteriorIntegrator::AssembleFaceMatrix(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                                                        mfem::FaceElementTransformations& Tr, mfem::DenseMatrix& elmat)
{
    // A negative Elem2No marks a face with a single element. Then el2 is never read and the matrix
    // shrinks to the first side's 6 * n1 rows and columns.
    bool const interior = Tr.Elem2No >= 0;
    int const n1 = el1.GetDof();
    int const n2 = interior ? el2.GetDof() : 0;
    elmat.SetSize(6 * (n1 + n2));
    elmat = 0.0;
    // The rule must integrate a product of two shape functions, of degree 2p, times the face
    // weight. The higher order of the two sides decides: orders 2 and 3 give p = 3, so 6 is added
    // to OrderW.
    int const p = std::max(el1.GetOrder(), interior ? el2.GetOrder() : 0);
    mfem::IntegrationRule const& rule =
        IntRule ? *IntRule : mfem::IntRules.Get(Tr.GetGeometryType(), Tr.Elem1->OrderW() + 2 * p);

    mfem::Vector phi1(n1), phi2(n2);
    mfem::Vector const* phi[2] = {&phi1, &phi2};
    int const offset[2] = {0, 6 * n1};
    int const count[2] = {n1, n2};
    int const sides = interior ? 2 : 1;
    FixedVector n;
    for (int q = 0; q < rule.GetNPoints(); ++q)
    {
        mfem::IntegrationPoint const& ip = rule.IntPoint(q);
        Tr.SetAllIntPoints(&ip);
        // CalcOrtho gives a normal scaled by the face's area element. It is normalised here
        // because Tr.Weight() already brings that area into omega; without this the area would
        // enter more than once.
        mfem::CalcOrtho(Tr.Jacobian(), n);
        n /= n.Norml2();
        double const omega = 0.5 * ip.weight * Tr.Weight();
        el1.CalcShape(Tr.GetElement1IntPoint(), phi1);
        double Y = coef_e_->Eval(*Tr.Elem1, Tr.GetElement1IntPoint());
        double Z = coef_h_->Eval(*Tr.Elem1, Tr.GetElement1IntPoint());
        if (interior)
        {
            el2.CalcShape(Tr.GetElement2IntPoint(), phi2);
            // Averaging gives both sides the same penalty: Y = 2 on the first side and 4 on the
            // second make 3 for both. On a face with one element the first side's value is used
            // alone.
            Y = 0.5 * (Y + coef_e_->Eval(*Tr.Elem2, Tr.GetElement2IntPoint()));
            Z = 0.5 * (Z + coef_h_->Eval(*Tr.Elem2, Tr.GetElement2IntPoint()));
        }
        // N is the cross product as a matrix, N v = n x v. Likewise `tangential` below is n n^T -
        // I, which gives minus the tangential part of v.
        double const N[3][3] = {{0.0, -n(2), n(1)}, {n(2), 0.0, -n(0)}, {-n(1), n(0), 0.0}};
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 6; ++c)
            {
                bool const rE = r < 3, cE = c < 3;
                int const i = r % 3, j = c % 3;
                double const tangential = n(i) * n(j) - (i == j ? 1.0 : 0.0);
                double o = 0.0;
                if (rE && cE) o = omega * Y * tangential;
                else if (rE) o = -omega * N[i][j];
                else if (cE) o = omega * N[i][j];
                else o = omega * Z * tangential;
                // Skips component pairs that do not couple. For n = (0, 0, 1) and nonzero Y and Z,
                // only 8 of the 36 pairs remain: two on the diagonal of each penalty block and two
                // in each cross-product block.
                if (o == 0.0) continue;
                for (int a = 0; a < sides; ++a)
                    for (int b = 0; b < sides; ++b)
                    {
                        // The E-E block keeps +1 for all side pairs, since it acts on the sum of
                        // the sides. E rows take H as first minus second, so the sign follows the
                        // trial side b; H rows change sign with the test side a; the H-H block
                        // depends on whether a and b agree. For a = b = 0 the -1 cancels the minus
                        // held in `tangential`, leaving +Z H_t.
                        double sign = 1.0;
                        if (rE && !cE) sign = b == 0 ? -1.0 : 1.0;
                        else if (!rE && cE) sign = a == 0 ? 1.0 : -1.0;
                        else if (!rE && !cE) sign = a == b ? -1.0 : 1.0;
                        double const f = sign * o;
                        for (int jj = 0; jj < count[b]; ++jj)
                            for (int ii = 0; ii < count[a]; ++ii)
                                elmat(offset[a] + r * count[a] + ii, offset[b] + c * count[b] + jj) +=
                                    f * (*phi[a])(ii) * (*phi[b])(jj);
                    }
            }
    }
}

// Does nothing, so calling it before or after the interior setup leaves the stored data intact.
void DGMaxwellPecInteriorIntegrator::AssemblePABoundaryFaces(mfem::FiniteElementSpace const&) {}

void DGMaxwellPecInteriorIntegrator::AssemblePAInteriorFaces(mfem::FiniteElementSpace const& fes)
{
    mfem::MemoryType const mt = mfem::Device::GetDeviceMemoryType();
    mfem::IntegrationRule const* rule = dgmaxwell::PAJumpSetupCommon(fes, mfem::FaceType::Interior, mt, nf_, geom_,
                                                                     maps_, d1d_, q1d_, 12);
    // Cleared before the early return, so that a repeated setup which finds no rule leaves an
    // empty list, and the apply returns before it touches maps_.
    active_faces_.DeleteAll();
    if (rule == nullptr) return;

    mfem::Mesh* mesh = fes.GetMesh();
    mfem::Vector betaY, betaZ, mask;
    dgmaxwell::EvaluateBetaAtFaceQPoints(*coef_e_, mesh, rule, mfem::FaceType::Interior, nf_, q1d_, betaY);
    dgmaxwell::EvaluateBetaAtFaceQPoints(*coef_h_, mesh, rule, mfem::FaceType::Interior, nf_, q1d_, betaZ);
    if (faces_)
    {
        dgmaxwell::FaceCouplingOverride const override{1.0, 0.0, faces_};
        dgmaxwell::BuildFaceMask(override, mesh, mfem::FaceType::Interior, nf_, mask);
    }
    else
    {
        mask.SetSize(nf_);
        mask = 1.0;
    }

    int const nq = q1d_ * q1d_;
    // Unselected faces get a slot too, because the kernel finds the data, x and y by the same face
    // ordinal. With q1d_ = 3 this is 6 * 9 = 54 values per face.
    pa_data_.SetSize(6 * nq * nf_, mt);
    double* data = pa_data_.HostWrite();
    double const* normal = geom_->normal.HostRead();
    double const* detJ = geom_->detJ.HostRead();
    double const* W = rule->GetWeights().HostRead();
    double const* bY = betaY.HostRead();
    double const* bZ = betaZ.HostRead();
    double const* m = mask.HostRead();
    // A result of size 1 holds one value for all points and must not be indexed by point.
    bool const constY = betaY.Size() == 1, constZ = betaZ.Size() == 1;
    for (int f = 0; f < nf_; ++f)
    {
        for (int q = 0; q < nq; ++q)
        {
            double* point = data + q + 6 * nq * f;
            for (int r = 0; r < 3; ++r) point[nq * r] = normal[q + nq * (r + 3 * f)];
            point[nq * 3] = constY ? bY[0] : bY[q + nq * f];
            point[nq * 4] = constZ ? bZ[0] : bZ[q + nq * f];
            // The factor 1/2 is left out here and applied in the kernel; adding it to the data as
            // well would halve the term.
            point[nq * 5] = W[q] * detJ[q + nq * f] * m[f];
        }
        // Each ordinal is appended at most once and in ascending order. The kernel relies on there
        // being no duplicates, since two iterations on one face would write the same entries of y.
        if (m[f] != 0.0) active_faces_.Append(f);
    }
    active_faces_.GetMemory().UseDevice(true);
}

// The forward apply cannot stand in for the transpose: the cross-product matrix is antisymmetric,
// so transposing flips the sign of the E-H coupling.
void DGMaxwellPecInteriorIntegrator::AddMultTransposePA(mfem::Vector const&, mfem::Vector&) const
{
    MFEM_ABORT("DGMaxwellPecInteriorIntegrator::AddMultTransposePA is not implemented (the operator only uses Mult).");
}

} // namespace vornel::Core::WeakForms

// The fused apply of the perfectly conducting sheet term: per listed face, both sides'
// traces to the points, the E sum and H difference, the sheet term, and the projection into
// both sides with the sign of each row family.
namespace vornel::Core::WeakForms {

namespace {

template <int T_D1D, int T_Q1D, int T_NBZ>
void PAPecInteriorApply3D(int const nf, mfem::Array<int> const& faces, mfem::Array<double> const& B,
                          mfem::Array<double> const& Bt, mfem::Vector const& pa, mfem::Vector const& x, mfem::Vector& y,
                          int const d1d, int const q1d)
{
    int const D1D = T_D1D ? T_D1D : d1d;
    int const Q1D = T_Q1D ? T_Q1D : q1d;
    static_cast<void>(nf);
    VORNEL_DG_FACE_TILES_CHECK("sheet", D1D, Q1D);
    auto const [b, bt, P, X, Y] = dgmaxwell::faceOperands(B, Bt, pa, x, y);
    int const* F = faces.Read();
    // Arrays inside the kernel need compile-time extents. With zero template sizes they take
    // face_max_1d per direction, so the run-time D1D and Q1D must not exceed it.
    constexpr int MD = T_D1D ? T_D1D : dgmaxwell::face_max_1d;
    constexpr int MQ = T_Q1D ? T_Q1D : dgmaxwell::face_max_1d;
    int const nd = D1D * D1D, nq = Q1D * Q1D;

    // Each iteration adds only to the 12 * nd entries of its own face, so faces can run in
    // parallel without atomics.
    mfem::forall(faces.Size(), [=] MFEM_HOST_DEVICE(int k) {
        int const f = F[k];
        double S[3][MQ][MQ], Dh[3][MQ][MQ];
        // All six components must reach the points before the next loop starts, because the cross
        // products and the normal parts mix components. The difference is second minus first, the
        // opposite order to the formula in the header, and the signs below allow for that.
        for (int c = 0; c < 6; ++c)
            dgmaxwell::faceInterpolatePair<MD, MQ>(b, X + nd * (c + 6 * (2 * f)), X + nd * (c + 6 * (1 + 2 * f)), D1D,
                                                   Q1D, [&](int const qy, int const qx, double const u0, double const u1) {
                                                       if (c < 3)
                                                           S[c][qy][qx] = u0 + u1;
                                                       else
                                                           Dh[c - 3][qy][qx] = u1 - u0;
                                                   });
        double const* Pf = P + 6 * nq * f;
        for (int c = 0; c < 6; ++c)
        {
            double V[MQ][MQ];
            // m1 and m2 follow m cyclically, so (n x v)_m = n[m1] v[m2] - n[m2] v[m1]. For c = 4,
            // m = 1, m1 = 2 and m2 = 0.
            int const m = c % 3, m1 = (m + 1) % 3, m2 = (m + 2) % 3;
            for (int qy = 0; qy < Q1D; ++qy)
                for (int qx = 0; qx < Q1D; ++qx)
                {
                    int const q = qx + Q1D * qy;
                    double const n[3] = {Pf[q], Pf[q + nq], Pf[q + 2 * nq]};
                    double const Yc = Pf[q + 3 * nq], Zc = Pf[q + 4 * nq], W = Pf[q + 5 * nq];
                    double const s[3] = {S[0][qy][qx], S[1][qy][qx], S[2][qy][qx]};
                    double const d[3] = {Dh[0][qy][qx], Dh[1][qy][qx], Dh[2][qy][qx]};
                    if (c < 3)
                    {
                        double const ns = n[0] * s[0] + n[1] * s[1] + n[2] * s[2];
                        // The cross product is subtracted because d is H2 - H1. For n = (0, 0, 1)
                        // and c = 0 the bracket becomes -Y s[0] + d[1].
                        V[qy][qx] = 0.5 * W * (Yc * (n[m] * ns - s[m]) - (n[m1] * d[m2] - n[m2] * d[m1]));
                    }
                    else
                    {
                        double const nd_ = n[0] * d[0] + n[1] * d[1] + n[2] * d[2];
                        // With d = H2 - H1, n (n.d) - d is the tangential part of H1 - H2. For n =
                        // (0, 0, 1) and c = 3 the bracket becomes -Z d[0] - s[1].
                        V[qy][qx] = 0.5 * W * (Zc * (n[m] * nd_ - d[m]) + (n[m1] * s[m2] - n[m2] * s[m1]));
                    }
                }
            // E rows are equal on both sides and H rows opposite, so a single projection serves
            // both sides.
            double const sigma = c < 3 ? 1.0 : -1.0;
            double* y0 = Y + nd * (c + 6 * (0 + 2 * f));
            double* y1 = Y + nd * (c + 6 * (1 + 2 * f));
            dgmaxwell::faceProject<MD, MQ>(bt, V, D1D, Q1D, [&](int const i, double const v) {
                y0[i] += v;
                y1[i] += sigma * v;
            });
        }
    });
}

} // namespace

void DGMaxwellPecInteriorIntegrator::addMultPARuntime(mfem::Vector const& x, mfem::Vector& y) const
{
    // Must precede any use of maps_, which is still null if no setup has run.
    if (active_faces_.Size() == 0) return;
    PAPecInteriorApply3D<0, 0, 1>(nf_, active_faces_, maps_->B, maps_->Bt, pa_data_, x, y, d1d_, q1d_);
}

void DGMaxwellPecInteriorIntegrator::AddMultPA(mfem::Vector const& x, mfem::Vector& y) const
{
    if (active_faces_.Size() == 0) return;
    auto const& B = maps_->B;
    auto const& Bt = maps_->Bt;
    // The key packs both sizes into one integer: d1d_ = 3 and q1d_ = 4 give 256 * 3 + 4 = 772.
    // Other pairs take the run-time kernel, with the same arithmetic on larger arrays.
    switch (256 * d1d_ + q1d_)
    {
        case 514: return PAPecInteriorApply3D<2, 2, 2>(nf_, active_faces_, B, Bt, pa_data_, x, y, d1d_, q1d_);
        case 515: return PAPecInteriorApply3D<2, 3, 2>(nf_, active_faces_, B, Bt, pa_data_, x, y, d1d_, q1d_);
        case 771: return PAPecInteriorApply3D<3, 3, 2>(nf_, active_faces_, B, Bt, pa_data_, x, y, d1d_, q1d_);
        case 772: return PAPecInteriorApply3D<3, 4, 2>(nf_, active_faces_, B, Bt, pa_data_, x, y, d1d_, q1d_);
        case 1028: return PAPecInteriorApply3D<4, 4, 2>(nf_, active_faces_, B, Bt, pa_data_, x, y, d1d_, q1d_);
        case 1029: return PAPecInteriorApply3D<4, 5, 2>(nf_, active_faces_, B, Bt, pa_data_, x, y, d1d_, q1d_);
        case 1285: return PAPecInteriorApply3D<5, 5, 2>(nf_, active_faces_, B, Bt, pa_data_, x, y, d1d_, q1d_);
        case 1286: return PAPecInteriorApply3D<5, 6, 2>(nf_, active_faces_, B, Bt, pa_data_, x, y, d1d_, q1d_);
        default: return PAPecInteriorApply3D<0, 0, 1>(nf_, active_faces_, B, Bt, pa_data_, x, y, d1d_, q1d_);
    }
}

} // namespace vornel::Core::WeakForms
