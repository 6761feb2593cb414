/*
 * Assembles scalar face terms weighted by zero, one or two components of the face normal, either
 * as dense face matrices or as 2x2 side-coupling blocks at the face points. The derived
 * integrators only choose the normal count, directions and coefficient; the base branches on
 * normals_ and does the work. SetupPA has to run before the apply methods, since it fills the face
 * count, the basis maps and pa_data_ that they read. Its blocks come from the set-up functions at
 * the end, which share one block writer and differ in the normal factor and the sign of the second
 * output side.
 */
#include "Core/Weakforms/DGMaxwellNormalJumpIntegrators.hpp"

#include "Core/Support/Assert.hpp"

#include <general/forall.hpp>
#include <mfem.hpp>

#include <algorithm>
#include <cmath>

namespace vornel::Core::WeakForms::detail {

DGMaxwellNormalJumpIntegratorBase::DGMaxwellNormalJumpIntegratorBase(
    int normals, mfem::Coefficient* coefficient, int d0, int d1,
    std::shared_ptr<dgmaxwell::FaceCouplingOverride const> override)
    : normals_(normals), d0_(d0), d1_(d1), coefficient_(coefficient), override_(std::move(override))
{
}

DGMaxwellNormalJumpIntegratorBase::~DGMaxwellNormalJumpIntegratorBase() = default;

// The one-normal direction is checked only from below, because SetupPA accepts a direction above 2
// and lets it contribute nothing. The zero-normal form passes unchecked, as it reads no direction.
void DGMaxwellNormalJumpIntegratorBase::checkDirections() const
{
    if (normals_ == 1)
    {
        assert_with_message(d0_ >= 0, "Invalid dimension specification for dir_");
        return;
    }
    if (normals_ == 2)
    {
        assert_with_message(d0_ >= 0 && d0_ < 3, "Invalid dimension specification for dir0_");
        assert_with_message(d1_ >= 0 && d1_ < 3, "Invalid dimension specification for dir1_");
    }
}

void DGMaxwellNormalJumpIntegratorBase::AssembleFaceMatrix(mfem::FiniteElement const& el1,
                                                           mfem::FiniteElement const& el2,
                                                           mfem::FaceElementTransformations& Trans,
                                                           mfem::DenseMatrix& elmat)
{
    checkDirections();
    // Stricter than checkDirections: the direction indexes the three-entry normal below, so a
    // value of 3 must stop here although SetupPA tolerates it.
    if (normals_ == 1) assert_with_message(d0_ < 3, "Invalid dimension specification for dir_");

    bool const interior = Trans.Elem2No >= 0;
    int const ndof1 = el1.GetDof();
    // On a boundary face the second side has zero dofs, which shrinks elmat to ndof1 by ndof1 and
    // turns off the side-2 steps in the point loop.
    int const ndof2 = interior ? el2.GetDof() : 0;
    shape1_.SetSize(ndof1);
    shape2_.SetSize(ndof2);
    elmat.SetSize(ndof1 + ndof2);
    elmat = 0.0;

    mfem::IntegrationRule const* rule = IntRule;
    if (rule == nullptr)
    {
        // Twice the order covers the product of two shape functions, and OrderW the geometry's
        // weight. On an interior face with OrderW 2 on both sides and element orders 3 and 2, this
        // gives 2 + 2 * 3 = 8.
        int order = interior ? std::min(Trans.Elem1->OrderW(), Trans.Elem2->OrderW()) +
                                   2 * std::max(el1.GetOrder(), el2.GetOrder())
                             : Trans.Elem1->OrderW() + 2 * el1.GetOrder();
        if (el1.Space() == mfem::FunctionSpace::Pk) order += 1;
        rule = &mfem::IntRules.Get(Trans.GetGeometryType(), order);
    }

    // Block signs (row side, column side): the jump-jump forms are symmetric; the one-normal
    // form tests with the average, so side 2's rows see the jump with the opposite sign.
    double const sign21 = normals_ == 1 ? +1.0 : -1.0;
    double const sign22 = normals_ == 1 ? -1.0 : +1.0;

    mfem::Vector nor(3);
    for (int p = 0; p < rule->GetNPoints(); ++p)
    {
        mfem::IntegrationPoint const& ip = rule->IntPoint(p);
        // Must come first in the loop: the Jacobian, the weight and both element points used below
        // refer to the point set here.
        Trans.SetAllIntPoints(&ip);
        double normal_factor = 1.0;
        if (normals_ > 0)
        {
            // CalcOrtho returns a normal scaled by the face's area factor. It is made unit length
            // because Trans.Weight() already brings that factor into omega.
            mfem::CalcOrtho(Trans.Jacobian(), nor);
            nor /= nor.Norml2();
            normal_factor = normals_ == 1 ? nor(d0_) : nor(d0_) * nor(d1_);
        }
        double const beta1 = coefficient_->Eval(*Trans.Elem1, Trans.GetElement1IntPoint());
        // With no second side, beta1 stands in for beta2, so the mean below reduces to beta1.
        double const beta2 = ndof2 > 0 ? coefficient_->Eval(*Trans.Elem2, Trans.GetElement2IntPoint()) : beta1;
        // The first half forms the mean of beta, the second belongs to the form itself (for one
        // normal, the half of the averaged test function). With betas 2 and 4, normal factor 1,
        // point weight 0.5 and face weight 2, omega is 3 * 0.5 * 0.5 * 2 = 1.5.
        double const omega = 0.5 * (beta1 + beta2) * normal_factor * ip.weight * 0.5 * Trans.Weight();
        // Happens, for example, where the face is parallel to the chosen axis and that normal
        // component vanishes; the shape evaluations are then skipped.
        if (omega == 0.0) continue;

        el1.CalcShape(Trans.GetElement1IntPoint(), shape1_);
        if (ndof2 > 0) el2.CalcShape(Trans.GetElement2IntPoint(), shape2_);

        for (int j = 0; j < ndof1; ++j)
            for (int i = 0; i < ndof1; ++i) elmat(i, j) += omega * shape1_(i) * shape1_(j);
        if (ndof2 == 0) continue;
        // Rows belong to test functions and columns to trial functions, side 1 first. In units of
        // omega the side blocks are [[1, -1], [-1, 1]] for zero or two normals and [[1, -1], [1,
        // -1]] for one.
        for (int j = 0; j < ndof2; ++j)
            for (int i = 0; i < ndof1; ++i) elmat(i, ndof1 + j) -= omega * shape1_(i) * shape2_(j);
        for (int j = 0; j < ndof1; ++j)
            for (int i = 0; i < ndof2; ++i) elmat(ndof1 + i, j) += sign21 * omega * shape2_(i) * shape1_(j);
        for (int j = 0; j < ndof2; ++j)
            for (int i = 0; i < ndof2; ++i) elmat(ndof1 + i, ndof1 + j) += sign22 * omega * shape2_(i) * shape2_(j);
    }
}

// Keeps data for one face type at a time: a later call, for either type, overwrites the members
// that the apply methods read. The coupling override takes effect here and not in
// AssembleFaceMatrix.
void DGMaxwellNormalJumpIntegratorBase::SetupPA(mfem::FiniteElementSpace const& fes, mfem::FaceType type)
{
    mfem::MemoryType const mt =
        pa_mt == mfem::MemoryType::DEFAULT ? mfem::Device::GetDeviceMemoryType() : pa_mt;
    // Normals are requested only when a set-up function will read them; the zero-normal one needs
    // just the determinants.
    int const flags = normals_ == 0 ? mfem::FaceGeometricFactors::DETERMINANTS
                                    : mfem::FaceGeometricFactors::DETERMINANTS | mfem::FaceGeometricFactors::NORMALS;
    mfem::IntegrationRule const* rule =
        dgmaxwell::PAJumpSetupCommon(fes, type, mt, nf_, geom_, maps_, dofs1D_, quad1D_, flags);
    if (rule == nullptr) return;

    int const Q1D = quad1D_;
    int const NF = nf_;
    pa_data_.SetSize(4 * Q1D * Q1D * NF, mt);
    pa_data_.UseDevice(true);
    // The zeros matter for the early return below: AddMultPA still runs over these faces and must
    // then add nothing.
    pa_data_ = 0.0;

    if (normals_ == 1)
    {
        assert_with_message(d0_ >= 0, "Invalid dimension specification for dir_");
        if (d0_ > 2) return; // no such normal component: the form contributes nothing
    }
    checkDirections();

    mfem::Mesh* mesh = fes.GetMesh();
    mfem::Vector beta;
    // The block writer reads beta either as a single value for all points or as one value per
    // point, ordered by point within face.
    dgmaxwell::EvaluateBetaAtFaceQPoints(*coefficient_, mesh, rule, type, NF, Q1D, beta);

    // Without an override these factors reproduce the plain jump u1 - u2, matching the signs in
    // AssembleFaceMatrix.
    double same = 1.0;
    double other = -1.0;
    mfem::Vector mask;
    if (override_)
    {
        same = override_->same_side;
        other = override_->other_side;
        dgmaxwell::BuildFaceMask(*override_, mesh, type, NF, mask);
    }
    else
    {
        mask.SetSize(NF);
        // A mask of one per face keeps the full weight on all of them.
        mask = 1.0;
    }

    switch (normals_)
    {
        case 0: PAZeroNormalSetup3D(Q1D, NF, rule->GetWeights(), geom_->detJ, beta, same, other, mask, pa_data_); break;
        case 1:
            PAOneNormalSetup3D(Q1D, NF, rule->GetWeights(), geom_->normal, geom_->detJ, beta, d0_, same, other, mask,
                               pa_data_);
            break;
        default:
            PATwoNormalSetup3D(Q1D, NF, rule->GetWeights(), geom_->normal, geom_->detJ, beta, d0_, d1_, same, other,
                               mask, pa_data_);
    }
}

void DGMaxwellNormalJumpIntegratorBase::AssemblePAInteriorFaces(mfem::FiniteElementSpace const& fes)
{
    SetupPA(fes, mfem::FaceType::Interior);
}

void DGMaxwellNormalJumpIntegratorBase::AssemblePABoundaryFaces(mfem::FiniteElementSpace const& fes)
{
    SetupPA(fes, mfem::FaceType::Boundary);
}

void DGMaxwellNormalJumpIntegratorBase::AddMultPA(mfem::Vector const& x, mfem::Vector& y) const
{
    // Also protects the maps_ dereference: before any set-up nf_ is 0 and maps_ is null.
    if (nf_ == 0) return;
    dgmaxwell::PAJumpApplyDispatch3D<false>(nf_, maps_->B, maps_->Bt, pa_data_, x, y, maps_->ndof, maps_->nqpt);
}

void DGMaxwellNormalJumpIntegratorBase::AddMultTransposePA(mfem::Vector const& x, mfem::Vector& y) const
{
    // The jump-jump blocks are symmetric: the operator is its own transpose.
    if (normals_ != 1) return AddMultPA(x, y);
    if (nf_ == 0) return;
    // The one-normal block [[c, d], [-d, -c]] is not symmetric, so it needs the transposed kernel.
    // With c = 1 and d = -1 it is [[1, -1], [1, -1]], whose transpose is [[1, 1], [-1, -1]].
    dgmaxwell::PAJumpApplyDispatch3D<true>(nf_, maps_->B, maps_->Bt, pa_data_, x, y, maps_->ndof, maps_->nqpt);
}

// Only the address of beta is kept, so the coefficient has to outlive the integrator.
DGMaxwellZeroNormalIntegrator::DGMaxwellZeroNormalIntegrator(
    mfem::Coefficient& beta, std::shared_ptr<dgmaxwell::FaceCouplingOverride const> override)
    : DGMaxwellNormalJumpIntegratorBase(0, &beta, 0, 0, std::move(override))
{
}
DGMaxwellZeroNormalIntegrator::~DGMaxwellZeroNormalIntegrator() = default;

// The base is constructed before unit_coefficient_ exists, so it receives null first and the body
// sets the pointer once the member is built.
DGMaxwellOneNormalIntegrator::DGMaxwellOneNormalIntegrator(int d)
    : DGMaxwellNormalJumpIntegratorBase(1, nullptr, d, 0, {}),
      unit_coefficient_(std::make_unique<mfem::ConstantCoefficient>(1.0))
{
    coefficient_ = unit_coefficient_.get();
}
DGMaxwellOneNormalIntegrator::DGMaxwellOneNormalIntegrator(
    mfem::Coefficient& beta, int d, std::shared_ptr<dgmaxwell::FaceCouplingOverride const> override)
    : DGMaxwellNormalJumpIntegratorBase(1, &beta, d, 0, std::move(override))
{
}
DGMaxwellOneNormalIntegrator::~DGMaxwellOneNormalIntegrator() = default;

DGMaxwellTwoNormalIntegrator::DGMaxwellTwoNormalIntegrator(
    mfem::Coefficient& beta, int d0, int d1, std::shared_ptr<dgmaxwell::FaceCouplingOverride const> override)
    : DGMaxwellNormalJumpIntegratorBase(2, &beta, d0, d1, std::move(override))
{
}
DGMaxwellTwoNormalIntegrator::~DGMaxwellTwoNormalIntegrator() = default;

} // namespace vornel::Core::WeakForms::detail

namespace {

// Writes the four planes of every face point from its weight u and the side factors c, d;
// `flip` negates the second output side (the one-normal form).
template <typename Weight>
void fillNormalJumpBlocks(int Q1D, int NF, double same, double other, bool flip, mfem::Vector& op, Weight weight)
{
    int const nq = Q1D * Q1D;
    // Write() gives no access to the old contents, which is fine because the loop sets all four
    // planes of each point.
    auto* P = op.Write();
    double const s2 = flip ? -1.0 : 1.0;
    mfem::forall(nq * NF, [=] MFEM_HOST_DEVICE(int i) {
        int const q = i % nq;
        int const f = i / nq;
        double const u = weight(q, f);
        // Points run fastest, then planes, then faces. With nq = 9, i = 20 is point 2 of face 2,
        // so its block starts at 2 + 36 * 2 = 74 and its planes lie at 74, 83, 92 and 101.
        double* block = P + q + 4 * nq * f;
        block[0] = same * u;
        block[nq] = s2 * other * u;
        block[2 * nq] = other * u;
        block[3 * nq] = s2 * same * u;
    });
}

// The blocks of the normal-jump forms: the weight of a point is its coefficient, quadrature
// weight, half, the form's normal components (by `normals`, onto the product so far), the
// face's Jacobian determinant and the face's mask, multiplied in that order.
template <typename Normals>
void fillWeightedNormalJumpBlocks(int Q1D, int NF, mfem::Array<double> const& W, mfem::Vector const& detJ,
                                  mfem::Vector const& beta, double same, double other, bool flip,
                                  mfem::Vector const& mask, mfem::Vector& op, Normals normals)
{
    int const nq = Q1D * Q1D;
    bool const constant = beta.Size() == 1;
    auto const* w = W.Read();
    auto const* J = detJ.Read();
    auto const* b = beta.Read();
    auto const* m = mask.Read();
    fillNormalJumpBlocks(Q1D, NF, same, other, flip, op, [=] MFEM_HOST_DEVICE(int q, int f) {
        double const bq = constant ? b[0] : b[q + nq * f];
        // A zero mask entry clears the whole 2x2 block at each point of that face, so the face
        // stays in the data but adds nothing.
        return normals(q, f, bq * w[q] * 0.5) * J[q + nq * f] * m[f];
    });
}

} // namespace

void PAZeroNormalSetup3D(int Q1D, int NF, mfem::Array<double> const& W, mfem::Vector const& detJ,
                         mfem::Vector const& beta, double same, double other, mfem::Vector const& mask,
                         mfem::Vector& op)
{
    fillWeightedNormalJumpBlocks(Q1D, NF, W, detJ, beta, same, other, false, mask, op,
                                 [] MFEM_HOST_DEVICE(int, int, double u) { return u; });
}

// Passes flip as true, which negates the second output side; the zero- and two-normal versions
// pass false and keep symmetric blocks.
void PAOneNormalSetup3D(int Q1D, int NF, mfem::Array<double> const& W, mfem::Vector const& normal,
                        mfem::Vector const& detJ, mfem::Vector const& beta, int d, double same, double other,
                        mfem::Vector const& mask, mfem::Vector& op)
{
    int const nq = Q1D * Q1D;
    auto const* n = normal.Read();
    // Normals are stored by point, then component, then face. With nq = 4, point 3 of component 1
    // on face 2 is entry 3 + 4 * (1 + 6) = 31.
    fillWeightedNormalJumpBlocks(Q1D, NF, W, detJ, beta, same, other, true, mask, op,
                                 [=] MFEM_HOST_DEVICE(int q, int f, double u) { return u * n[q + nq * (d + 3 * f)]; });
}

// The product of two components is unchanged when the normal is reversed, so swapping the sides of
// a face leaves these weights as they are.
void PATwoNormalSetup3D(int Q1D, int NF, mfem::Array<double> const& W, mfem::Vector const& normal,
                        mfem::Vector const& detJ, mfem::Vector const& beta, int d0, int d1, double same,
                        double other, mfem::Vector const& mask, mfem::Vector& op)
{
    int const nq = Q1D * Q1D;
    auto const* n = normal.Read();
    fillWeightedNormalJumpBlocks(Q1D, NF, W, detJ, beta, same, other, false, mask, op,
                                 [=] MFEM_HOST_DEVICE(int q, int f, double u) {
                                     return u * n[q + nq * (d0 + 3 * f)] * n[q + nq * (d1 + 3 * f)];
                                 });
}
