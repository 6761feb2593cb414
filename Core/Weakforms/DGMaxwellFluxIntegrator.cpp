/*
 * Adds the face terms of a DG Maxwell operator on six components, E in 0 to 2 and H in 3 to 5,
 * either as a dense face matrix or matrix-free. Both routes use the same flux: a central part that
 * couples E and H through the normal crossed with the jump, and a penalty on the tangential jump
 * scaled by w and a coefficient. For the matrix-free route, setup stores normals, coefficients and
 * weights per face point in pa_data_, and AddMultPA later combines them with w_, so an assembly
 * call must come first.
 */
#include "Core/Weakforms/DGMaxwellFluxIntegrator.hpp"

#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Core/Weakforms/DGMaxwellFaceKernel.hpp"

#include <general/forall.hpp>
#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vornel::Core::WeakForms {

// The null check reads the members because the parameters have already been moved from. If both
// are null, the message names betaE.
DGMaxwellFluxIntegrator::DGMaxwellFluxIntegrator(std::shared_ptr<mfem::Coefficient> betaE,
                                                 std::shared_ptr<mfem::Coefficient> betaH, double w)
    : betaE_(std::move(betaE)), betaH_(std::move(betaH)), w_(w)
{
    if (!betaE_ || !betaH_)
        throw std::invalid_argument(std::string("DGMaxwellFluxIntegrator: the coefficient ") +
                                    (betaE_ ? "betaH" : "betaE") + " is null.");
}

DGMaxwellFluxIntegrator::~DGMaxwellFluxIntegrator() = default;

// Rows and columns are ordered by side, then component, then node. With n1 = n2 = 8 the matrix is
// 96 x 96, and component 4 of side 2 starts at 48 + 4 * 8 = 80. A boundary face has only the first
// side's 6 * n1 rows.
void DGMaxwellFluxIntegrator::AssembleFaceMatrix(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                                                 mfem::FaceElementTransformations& Tr, mfem::DenseMatrix& elmat)
{
    bool const interior = Tr.Elem2No >= 0;
    int const n1 = el1.GetDof();
    int const n2 = interior ? el2.GetDof() : 0;
    elmat.SetSize(6 * (n1 + n2));
    elmat = 0.0;

    mfem::IntegrationRule const* rule = IntRule ? IntRule : &dgmaxwell::DefaultFaceRule(el1, el2, Tr);
    shape1_.SetSize(n1);
    // On a boundary face n2 is 0; the vector keeps one entry but is not read, as the side loops
    // stop at 1.
    shape2_.SetSize(std::max(n2, 1));

    int const sides = interior ? 2 : 1;
    int const offset[2] = {0, 6 * n1};
    int const count[2] = {n1, n2};
    mfem::Vector const* shapes[2] = {&shape1_, &shape2_};
    mfem::Vector nor(3);

    for (int p = 0; p < rule->GetNPoints(); ++p)
    {
        mfem::IntegrationPoint const& ip = rule->IntPoint(p);
        // This must come before the Jacobian, the weight and the element points are queried, as
        // they all refer to the point set here.
        Tr.SetAllIntPoints(&ip);
        mfem::CalcOrtho(Tr.Jacobian(), nor);
        // CalcOrtho returns a normal whose length carries the face's area scale. It is made unit
        // length because detJ supplies that scale separately in the factor below.
        nor /= nor.Norml2();
        double const W = ip.weight;
        double const detJ = Tr.Weight();
        el1.CalcShape(Tr.GetElement1IntPoint(), shape1_);
        if (interior) el2.CalcShape(Tr.GetElement2IntPoint(), shape2_);

        double const bE1 = betaE_->Eval(*Tr.Elem1, Tr.GetElement1IntPoint());
        double const bH1 = betaH_->Eval(*Tr.Elem1, Tr.GetElement1IntPoint());
        double bE = bE1, bH = bH1;
        // Each side evaluates the coefficient in its own element, so a jump in material across the
        // face is averaged: 1 and 3 give 2. A boundary face keeps the value of side 1.
        if (interior)
        {
            double const bE2 = betaE_->Eval(*Tr.Elem2, Tr.GetElement2IntPoint());
            double const bH2 = betaH_->Eval(*Tr.Elem2, Tr.GetElement2IntPoint());
            bE = 0.5 * (bE1 + bE2);
            bH = 0.5 * (bH1 + bH2);
        }

        double const n[3] = {nor(0), nor(1), nor(2)};
        // N is the cross-product matrix: N v = n x v. Row 0, for example, gives n1 v2 - n2 v1.
        double const N[3][3] = {{0.0, -n[2], n[1]}, {n[2], 0.0, -n[0]}, {-n[1], n[0], 0.0}};
        double P[6][6] = {};
        double C[6][6] = {};
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 3; ++c)
            {
                // P is -(w / 2) beta (I - n n^T), which removes the normal part of the jump, and C
                // puts -n x H / 2 in the E rows and +n x E / 2 in the H rows. For n = (0, 0, 1),
                // the block of P for E is diagonal with entries -w bE / 2, -w bE / 2 and 0.
                double const nn = n[k] * n[c];
                double const diag = k == c ? 1.0 : 0.0;
                P[k][c] = -0.5 * w_ * bE * diag + 0.5 * w_ * bE * nn;
                P[k + 3][c + 3] = -0.5 * w_ * bH * diag + 0.5 * w_ * bH * nn;
                C[k][c + 3] = -0.5 * N[k][c];
                C[k + 3][c] = 0.5 * N[k][c];
            }

        for (int k = 0; k < 6; ++k)
            for (int c = 0; c < 6; ++c)
            {
                // Axis-aligned normals leave most pairs empty: for n = (0, 0, 1) at most 8 of the
                // 36 survive.
                if (P[k][c] == 0.0 && C[k][c] == 0.0) continue;
                for (int i = 0; i < sides; ++i)
                    for (int j = 0; j < sides; ++j)
                    {
                        // With the jump taken as side 1 minus side 2, tau gives the trial side its
                        // sign in that jump, the same for both test sides. sigma also flips with
                        // the test side, so the penalty enters the two sides with opposite signs.
                        // On a boundary face both are +1, which amounts to a zero outer trace.
                        double const sigma = i == j ? 1.0 : -1.0;
                        double const tau = j == 0 ? 1.0 : -1.0;
                        double const factor = W * detJ * (sigma * P[k][c] + tau * C[k][c]);
                        if (factor == 0.0) continue;
                        mfem::Vector const& test = *shapes[i];
                        mfem::Vector const& trial = *shapes[j];
                        int const row0 = offset[i] + k * count[i];
                        int const col0 = offset[j] + c * count[j];
                        // The trial index is outermost because DenseMatrix stores columns
                        // contiguously, so the inner loop runs down one column.
                        for (int b = 0; b < count[j]; ++b)
                        {
                            double const fb = factor * trial(b);
                            for (int a = 0; a < count[i]; ++a) elmat(row0 + a, col0 + b) += test(a) * fb;
                        }
                    }
            }
    }
}

void DGMaxwellFluxIntegrator::SetupPA(mfem::FiniteElementSpace const& fes, mfem::FaceType type)
{
    // The geometry flags request just what the point loop below reads: determinants and normals.
    mfem::IntegrationRule const* rule =
        dgmaxwell::PAJumpSetupCommon(fes, type, mfem::Device::GetDeviceMemoryType(), nf_, geom_, maps_, dofs1D_,
                                     quad1D_,
                                     mfem::FaceGeometricFactors::DETERMINANTS | mfem::FaceGeometricFactors::NORMALS);
    // Without a rule the setup stops here and leaves pa_data_ as it was.
    if (rule == nullptr) return;

    mfem::Mesh* mesh = fes.GetMesh();
    mfem::Vector betaE, betaH;
    dgmaxwell::EvaluateBetaAtFaceQPoints(*betaE_, mesh, rule, type, nf_, quad1D_, betaE);
    dgmaxwell::EvaluateBetaAtFaceQPoints(*betaH_, mesh, rule, type, nf_, quad1D_, betaH);

    int const Q1D = quad1D_;
    int const nq = Q1D * Q1D;
    int const nf = nf_;
    pa_data_.SetSize(nq * nf * 6, mfem::Device::GetDeviceMemoryType());

    auto const* n = geom_->normal.Read();
    auto const* detJ = geom_->detJ.Read();
    auto const* W = rule->GetWeights().Read();
    // A coefficient vector of length 1 stands for a constant and is broadcast. If there is just
    // one face point in total, both branches read entry 0, so the test stays correct.
    bool const constE = betaE.Size() == 1;
    bool const constH = betaH.Size() == 1;
    auto const* bE = betaE.Read();
    auto const* bH = betaH.Read();
    auto* op = pa_data_.Write();
    // One flat index covers all points of all faces. With Q1D = 3, i = 31 is point 4 of face 3;
    // its planes start at 4 + 54 * 3 = 166 and its weight sits at 166 + 45 = 211.
    mfem::forall(nf * nq, [=] MFEM_HOST_DEVICE(int i) {
        int const q = i % nq;
        int const f = i / nq;
        double* planes = op + q + nq * 6 * f;
        for (int r = 0; r < 3; ++r) planes[nq * r] = n[q + nq * (r + 3 * f)];
        planes[nq * 3] = constE ? bE[0] : bE[q + nq * f];
        planes[nq * 4] = constH ? bH[0] : bH[q + nq * f];
        // Weight and determinant are folded together, but w_ is not: it is passed in at apply
        // time.
        planes[nq * 5] = W[q] * detJ[q + nq * f];
    });
}

// Interior and boundary assembly fill the same members, so an integrator holds the data of one
// face type at a time and the later call replaces the earlier one.
void DGMaxwellFluxIntegrator::AssemblePAInteriorFaces(mfem::FiniteElementSpace const& fes)
{
    SetupPA(fes, mfem::FaceType::Interior);
}

void DGMaxwellFluxIntegrator::AssemblePABoundaryFaces(mfem::FiniteElementSpace const& fes)
{
    SetupPA(fes, mfem::FaceType::Boundary);
}

void DGMaxwellFluxIntegrator::AddMultTransposePA(mfem::Vector const&, mfem::Vector&) const
{
    MFEM_ABORT("DGMaxwellFluxIntegrator::AddMultTransposePA is not implemented (the operator only uses Mult).");
}

} // namespace vornel::Core::WeakForms

// The fused partial-assembly apply of the DG Maxwell face flux: per face, the six components
// of both sides are interpolated to the points, their jumps form the flux of both sides and
// the result is projected back, without leaving the face's scratch.
namespace vornel::Core::WeakForms {

namespace {

// op: (Q1D, Q1D, 6, nf) planes n0, n1, n2, betaE, betaH, weight; x, y: (D1D, D1D, 6, 2, nf).
template <int T_D1D, int T_Q1D, int T_NBZ>
void PAFusedFluxApply3D(int const nf, double const w, mfem::Array<double> const& B, mfem::Array<double> const& Bt,
                        mfem::Vector const& op, mfem::Vector const& x, mfem::Vector& y, int const d1d, int const q1d)
{
    int const D1D = T_D1D ? T_D1D : d1d;
    int const Q1D = T_Q1D ? T_Q1D : q1d;
    VORNEL_DG_FACE_TILES_CHECK("flux", D1D, Q1D);
    auto const [b, bt, P, X, Y] = dgmaxwell::faceOperands(B, Bt, op, x, y);
    if (nf <= 0 || D1D <= 0 || Q1D <= 0) return;

    constexpr int MD = T_D1D ? T_D1D : dgmaxwell::face_max_1d;
    constexpr int MQ = T_Q1D ? T_Q1D : dgmaxwell::face_max_1d;
    int const nd = D1D * D1D;
    int const nq = Q1D * Q1D;
    // With w = 0 the penalty vanishes and only the central flux remains.
    double const h = 0.5 * w;

    // Boundary faces get no special case: two sides are read and written for each face. x
    // therefore needs a second side there too, and zeros in it reproduce the boundary terms of
    // AssembleFaceMatrix.
    mfem::forall(nf, [=] MFEM_HOST_DEVICE(int f) {
        // Only the six jump fields cross from the interpolation to the flux.
        double J[6][MQ][MQ];
        // All six jumps must be complete before any flux is formed, since an E row needs the jumps
        // of H and an H row those of E. With D1D = 3, component 4 of face 1 is read at 9 * 16 =
        // 144 and 9 * 22 = 198.
        for (int c = 0; c < 6; ++c)
            dgmaxwell::faceInterpolatePair<MD, MQ>(
                b, X + nd * (c + 6 * (2 * f)), X + nd * (c + 6 * (1 + 2 * f)), D1D, Q1D,
                [&](int const qy, int const qx, double const t0, double const t1) { J[c][qy][qx] = t0 - t1; });

        double const* Pf = P + 6 * nq * f;
        for (int c = 0; c < 6; ++c)
        {
            double R[2][MQ][MQ];
            for (int qy = 0; qy < Q1D; ++qy)
                for (int qx = 0; qx < Q1D; ++qx)
                {
                    int const q = qx + Q1D * qy;
                    double const n[3] = {Pf[q], Pf[q + nq], Pf[q + 2 * nq]};
                    double const omega = Pf[q + 5 * nq];
                    // c < 3: E output, central from [H], penalty on [E]; else the reverse.
                    bool const e_row = c < 3;
                    int const i = e_row ? c : c - 3;
                    int const own = e_row ? 0 : 3;
                    int const other = e_row ? 3 : 0;
                    double const beta = e_row ? Pf[q + 3 * nq] : Pf[q + 4 * nq];
                    double const jo[3] = {J[other][qy][qx], J[other + 1][qy][qx], J[other + 2][qy][qx]};
                    double const js[3] = {J[own][qy][qx], J[own + 1][qy][qx], J[own + 2][qy][qx]};
                    // The cyclic indices give component i of n x jo: i = 1 yields n[2] * jo[0] -
                    // n[0] * jo[2].
                    int const i1 = (i + 1) % 3, i2 = (i + 2) % 3;
                    double const cross = n[i1] * jo[i2] - n[i2] * jo[i1];
                    double const central = e_row ? -0.5 * cross : 0.5 * cross;
                    double const ndot = n[0] * js[0] + n[1] * js[1] + n[2] * js[2];
                    // This is minus h beta times the tangential jump. For n = (0, 0, 1) and js =
                    // (2, 0, 5), ndot is 5, so component 0 gives -2 h beta and component 2 gives
                    // 0.
                    double const penalty = h * beta * (ndot * n[i] - js[i]);
                    // The central part is shared by both sides while the penalty changes sign,
                    // matching tau and sigma in the dense matrix.
                    R[0][qy][qx] = omega * (central + penalty);
                    R[1][qy][qx] = omega * (central - penalty);
                }
            for (int s = 0; s < 2; ++s)
                dgmaxwell::faceProjectAdd<MD, MQ>(bt, R[s], D1D, Q1D, Y + nd * (c + 6 * (s + 2 * f)));
        }
    });
}

void PAFusedFluxApplyDispatch3D(int const nf, double const w, mfem::Array<double> const& B,
                                mfem::Array<double> const& Bt, mfem::Vector const& op, mfem::Vector const& x,
                                mfem::Vector& y, int const d1d, int const q1d)
{
    // The key packs d1d above q1d, so 0x405 means 4 nodes and 5 points per direction. Pairs not
    // listed use the run-time member.
    switch ((d1d << 8) | q1d)
    {
        case 0x202: return PAFusedFluxApply3D<2, 2, 2>(nf, w, B, Bt, op, x, y, d1d, q1d);
        case 0x203: return PAFusedFluxApply3D<2, 3, 2>(nf, w, B, Bt, op, x, y, d1d, q1d);
        case 0x303: return PAFusedFluxApply3D<3, 3, 2>(nf, w, B, Bt, op, x, y, d1d, q1d);
        case 0x304: return PAFusedFluxApply3D<3, 4, 2>(nf, w, B, Bt, op, x, y, d1d, q1d);
        case 0x404: return PAFusedFluxApply3D<4, 4, 2>(nf, w, B, Bt, op, x, y, d1d, q1d);
        case 0x405: return PAFusedFluxApply3D<4, 5, 2>(nf, w, B, Bt, op, x, y, d1d, q1d);
        case 0x505: return PAFusedFluxApply3D<5, 5, 2>(nf, w, B, Bt, op, x, y, d1d, q1d);
        case 0x506: return PAFusedFluxApply3D<5, 6, 2>(nf, w, B, Bt, op, x, y, d1d, q1d);
        default: return PAFusedFluxApply3D<0, 0, 1>(nf, w, B, Bt, op, x, y, d1d, q1d);
    }
}

} // namespace

// The runtime flag forces the general member even for a pair that has a compiled one, such as (3,
// 4).
void detail::dgMaxwellFluxApplyPA(int nf, double w, mfem::Array<double> const& B, mfem::Array<double> const& Bt,
                                  mfem::Vector const& op, mfem::Vector const& x, mfem::Vector& y, int d1d, int q1d,
                                  bool runtime)
{
    if (runtime) return PAFusedFluxApply3D<0, 0, 1>(nf, w, B, Bt, op, x, y, d1d, q1d);
    PAFusedFluxApplyDispatch3D(nf, w, B, Bt, op, x, y, d1d, q1d);
}

void DGMaxwellFluxIntegrator::AddMultPA(mfem::Vector const& x, mfem::Vector& y) const
{
    // Returning here when there are no faces also avoids dereferencing maps_.
    if (nf_ == 0) return;
    PAFusedFluxApplyDispatch3D(nf_, w_, maps_->B, maps_->Bt, pa_data_, x, y, maps_->ndof, maps_->nqpt);
}

} // namespace vornel::Core::WeakForms
