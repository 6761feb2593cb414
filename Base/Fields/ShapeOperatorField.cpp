/*
 * Turns the gradient of a potential into a nodal curvature tensor field and splits such a tensor
 * into principal values. The constructor projects a pointwise coefficient onto a nine-component
 * space, and the coefficients handed out later interpolate that result. The decomposition is a
 * free function that needs only a normal and a tensor, so it uses none of the field's state.
 */
#include "Base/Fields/ShapeOperatorField.hpp"

#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Mesh/FeSpace.hpp"

#include <mfem.hpp>

#include <cmath>

namespace {

// Evaluated once per node at set-up; differentiates the stored gradient.
class ShapeOperatorCoefficient : public vornel::VectorEngine<ShapeOperatorCoefficient>
{
  public:
    explicit ShapeOperatorCoefficient(mfem::GridFunction const* gradient) : VectorEngine(9), gradient_(gradient) {}

    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        V.SetSize(9);
        V = 0.0;
        double vs[3];
        mfem::Vector v(vs, 3);
        T.SetIntPoint(&ip);
        gradient_->GetVectorValue(T, ip, v);
        double const g = v.Norml2();
        // V is already zero here, so a point without a usable normal yields a zero tensor instead
        // of a division by almost nothing.
        if (g < 1e-15) return;
        double n[3] = {vs[0] / g, vs[1] / g, vs[2] / g};
        mfem::DenseMatrix H(3, 3);
        gradient_->GetVectorGradient(T, H);
        // The expansion below uses w = H n for n^T H as well, which holds only for a symmetric H;
        // the derivative of an interpolated gradient need not be symmetric.
        H.Symmetrize();
        double w[3] = {0.0, 0.0, 0.0};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) w[i] += H(i, j) * n[j];
        double const t = n[0] * w[0] + n[1] * w[1] + n[2] * w[2];
        // This is (I - n n^T) H (I - n n^T) / g multiplied out. For phi = r on a sphere of radius
        // 2 at n = (1, 0, 0), H = diag(0, 0.5, 0.5), so w and t vanish and both tangential entries
        // are 0.5.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                V(3 * i + j) = (H(i, j) - n[i] * w[j] - w[i] * n[j] + t * n[i] * n[j]) / g;
    }

  private:
    mfem::GridFunction const* gradient_;
};

} // namespace

namespace vornel {

ShapeOperatorField::ShapeOperatorField(mfem::ParGridFunction const& gradient)
{
    auto* pmesh = gradient.ParFESpace()->GetParMesh();
    space_ = std::make_unique<FeSpaceHOne>(pmesh, gradient.ParFESpace()->GetMaxElementOrder(), 3, 9,
                                           mfem::BasisType::GaussLobatto, mfem::Ordering::byNODES);
    field_ = std::make_unique<mfem::ParGridFunction>(space_.get());
    *field_ = 0.0;
    ShapeOperatorCoefficient coefficient(&gradient);
    field_->ProjectCoefficient(coefficient);
    // Shared nodes take one value on every process.
    std::unique_ptr<mfem::HypreParVector> tdofs(field_->GetTrueDofs());
    field_->SetFromTrueDofs(*tdofs);
    field_->HostRead();
}

ShapeOperatorField::~ShapeOperatorField()
{
    // The field refers to its space, so it goes first.
    field_.reset();
    space_.reset();
}

std::shared_ptr<mfem::VectorCoefficient> ShapeOperatorField::getCoefficient() const
{
    // The coefficient gets a bare pointer and does not keep the field alive: this object must
    // outlive it.
    return std::make_shared<FastVectorGridFunctionCoefficient>(field_.get());
}

void decompose_shape_operator(FixedVector const& n, mfem::DenseMatrix const& S, PrincipalFrame& frame)
{
    frame.normal = n;
    // Starting from the axis least aligned with n keeps t1 long: for a unit n its squared length
    // is at least 2/3 after the projection. With n = (0, 0, 1), k stays 0 and t1, t2 become the x
    // and y axes.
    int k = std::abs(n(1)) < std::abs(n(0)) ? 1 : 0;
    if (std::abs(n(2)) < std::abs(n(k))) k = 2;
    FixedVector t1;
    t1(k) = 1.0;
    t1.Add(-n(k), n);
    double const length2 = t1 * t1;
    if (length2 > 0.0) t1 /= std::sqrt(length2);
    FixedVector t2(n(1) * t1(2) - n(2) * t1(1), n(2) * t1(0) - n(0) * t1(2), n(0) * t1(1) - n(1) * t1(0));
    FixedVector St1, St2;
    S.Mult(t1, St1);
    S.Mult(t2, St2);
    double const s11 = t1 * St1, s12 = t1 * St2, s22 = t2 * St2;
    double const m = 0.5 * (s11 + s22);
    double const half = 0.5 * (s11 - s22);
    double const r = std::sqrt(half * half + s12 * s12);
    // The angle turns t1 towards the direction of the larger curvature. With s11 = 1, s22 = 3 and
    // s12 = 0, m = 2, r = 1 and theta = pi/2, so direction1 is t2 with kappa1 = 3. Equal
    // curvatures give theta = 0 and keep t1 and t2.
    double const theta = 0.5 * std::atan2(2.0 * s12, s11 - s22);
    double const c = std::cos(theta), s = std::sin(theta);
    frame.kappa1 = m + r;
    frame.kappa2 = m - r;
    for (int i = 0; i < 3; ++i)
    {
        frame.direction1(i) = c * t1(i) + s * t2(i);
        frame.direction2(i) = -s * t1(i) + c * t2(i);
    }
}

} // namespace vornel
