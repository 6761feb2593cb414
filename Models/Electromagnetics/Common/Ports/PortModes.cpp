#include "Models/Electromagnetics/Common/Ports/PortModes.hpp"

#include "Base/Coefficients/CompositeOperands.hpp"
#include "Core/Coefficients/BuiltinCoefficients.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Models/Electromagnetics/Common/ComplexVectorGridFunctionCoefficient.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vornel::Electromagnetics::Common {

namespace {

using Complex = std::complex<double>;

template <typename Op, typename... Operands>
std::shared_ptr<mfem::Coefficient const> composite(Op op, Operands... operands)
{
    return std::make_shared<CffCompositeScalar::CffEngine<Op, Operands...> const>(std::move(op),
                                                                                  std::move(operands)...);
}

// Multiplies a complex field by `factor`, part by part on the local dofs.
void scale(mfem::ParComplexGridFunction& field, Complex factor)
{
    mfem::Vector& re = field.real();
    mfem::Vector& im = field.imag();
    for (int i = 0; i < re.Size(); ++i)
    {
        Complex const value = factor * Complex(re(i), im(i));
        re(i) = value.real();
        im(i) = value.imag();
    }
}

// The factor that makes the non-conjugated integral of e_t . e_t real and not negative.
Complex globalPhase(mfem::ParFiniteElementSpace const& space, mfem::ParComplexGridFunction const& et)
{
    auto field = std::make_shared<mfem::ComplexVectorGridFunctionCoefficient const>(et);
    auto const realPart = composite(
        [](ComplexVector const& e) {
            double sum = 0.0;
            for (int i = 0; i < e.Size(); ++i) sum += e(i).real() * e(i).real() - e(i).imag() * e(i).imag();
            return sum;
        },
        field);
    auto const imagPart = composite(
        [](ComplexVector const& e) {
            double sum = 0.0;
            for (int i = 0; i < e.Size(); ++i) sum += 2.0 * e(i).real() * e(i).imag();
            return sum;
        },
        field);
    double const Ir = integrateOverPort(space, *realPart);
    double const Ii = integrateOverPort(space, *imagPart);
    double const theta = 0.5 * std::atan2(Ii, Ir);
    return std::polar(1.0, -theta);
}

// The port's own frame: its centroid and the principal axes of its second moment of area,
// the widest first, each pointed along a fixed direction. A rectangle gets its broad and its
// narrow side however it lies in space. The bounding box's widest axes would not do: on a port
// turned off the coordinate planes two of them run along one side, and the quadrant above both
// centres can hold no part of the port, which leaves the mode the eigensolver's own sign.
struct PortFrame
{
    double centre[3] = {0.0, 0.0, 0.0};
    double axes[2][3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
};

PortFrame portFrame(mfem::ParFiniteElementSpace const& space)
{
    auto& mesh = *space.GetParMesh();
    int const sdim = std::min(mesh.SpaceDimension(), 3);
    auto walk = [&](auto&& add) {
        mfem::Vector X(sdim);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mfem::ElementTransformation* T = mesh.GetElementTransformation(e);
            int const order = space.GetFE(e)->GetOrder() + 1;
            mfem::IntegrationRule const& rule = mfem::IntRules.Get(mesh.GetElementGeometry(e), order);
            for (int q = 0; q < rule.GetNPoints(); ++q)
            {
                mfem::IntegrationPoint const& ip = rule.IntPoint(q);
                T->SetIntPoint(&ip);
                T->Transform(ip, X);
                double x[3] = {0.0, 0.0, 0.0};
                for (int d = 0; d < sdim; ++d) x[d] = X(d);
                add(x, ip.weight * T->Weight());
            }
        }
    };
    PortFrame frame;
    double first[4] = {0.0, 0.0, 0.0, 0.0};
    walk([&](double const* x, double w) {
        first[0] += w;
        for (int d = 0; d < 3; ++d) first[d + 1] += w * x[d];
    });
    Parallel::AllReduce(first, 4);
    for (int d = 0; d < 3; ++d) frame.centre[d] = first[d + 1] / first[0];
    double second[9] = {};
    walk([&](double const* x, double w) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) second[3 * i + j] += w * (x[i] - frame.centre[i]) * (x[j] - frame.centre[j]);
    });
    Parallel::AllReduce(second, 9);
    mfem::DenseMatrix J(3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) J(i, j) = second[3 * i + j];
    double lambda[3], vectors[9];
    J.CalcEigenvalues(lambda, vectors);
    int order[3] = {0, 1, 2};
    std::sort(order, order + 3, [&](int p, int q) { return lambda[p] > lambda[q]; });
    // Where the axes point only decides which quadrant a mode with nodal lines is read in; the
    // direction has no simple ratios, so no axis of a port turned by a round angle lies across it.
    constexpr double toward[3] = {0.3, 0.5, 0.8};
    for (int k = 0; k < 2; ++k)
    {
        double const* v = vectors + 3 * order[k];
        double const along = v[0] * toward[0] + v[1] * toward[1] + v[2] * toward[2];
        for (int d = 0; d < 3; ++d) frame.axes[k][d] = along < 0.0 ? -v[d] : v[d];
    }
    return frame;
}

// +1 or -1: the sign that makes the components' sum of Re e_t over the quadrant of the port's
// own frame not negative, or, where that sum nearly cancels, the field's component over the
// quadrant along a fixed direction across (1, 1, 1).
double globalSign(mfem::ParFiniteElementSpace& space, mfem::ParGridFunction const& realPart)
{
    PortFrame const frame = portFrame(space);
    auto const field = std::make_shared<FastVectorGridFunctionCoefficient const>(&realPart);
    auto const position = CffPosition().getEngine();
    // A coordinate that is not a number counts as not below its centre.
    auto inQuadrant = [frame](FixedVector const& x) {
        for (auto const& axis : frame.axes)
        {
            double t = 0.0;
            for (int d = 0; d < 3; ++d) t += (x(d) - frame.centre[d]) * axis[d];
            if (t < 0.0) return false;
        }
        return true;
    };
    double V[3];
    for (int i = 0; i < 3; ++i)
        V[i] = integrateOverPort(
            space, *composite([inQuadrant, i](FixedVector const& e,
                                              FixedVector const& x) { return inQuadrant(x) ? e(i) : 0.0; },
                              field, position));
    auto const magnitude = composite(
        [inQuadrant](FixedVector const& e, FixedVector const& x) {
            return inQuadrant(x) ? std::abs(e(0)) + std::abs(e(1)) + std::abs(e(2)) : 0.0;
        },
        field, position);
    double const scale = integrateOverPort(space, *magnitude);
    double const S = V[0] + V[1] + V[2];
    // The sum cancels for a field at right angles to (1, 1, 1), as in a guide turned 45 degrees
    // about a coordinate axis. There it is left with each port's discretisation error, which
    // differs between two ports meshed differently and would turn the wave crossing from one to
    // the other by half a period. A sum that small gives way to the component along a fixed
    // direction of that plane, placed so that the field directions where it vanishes lie 15
    // degrees from each of the plane's directions that a mesh's axes give, (0, -1, 1) or
    // (1, 1, -2) and their kin: a turned guide's field lies along those far oftener than
    // anywhere else.
    if (!(std::abs(S) <= 0.1 * scale)) return S >= 0.0 ? 1.0 : -1.0;
    constexpr double across[3] = {-0.78867513459481287, 0.57735026918962573, 0.21132486540518713};
    double const T = across[0] * V[0] + across[1] * V[1] + across[2] * V[2];
    return T >= 0.0 ? 1.0 : -1.0;
}

} // namespace

std::complex<double> propagationConstant(std::complex<double> eigenvalue)
{
    Complex const minusLambda = -eigenvalue;
    // A lossless evanescent mode has -lambda on the negative real axis, where round-off in
    // its imaginary part would pick the branch at random. Fields go as exp(-i gamma z), so
    // the mode that decays away from the port is gamma = -i alpha: the limit of any lossy
    // guide, whose -lambda lies just below the axis.
    if (minusLambda.real() < 0.0 && std::abs(minusLambda.imag()) <= 1e-12 * std::abs(minusLambda))
        return {0.0, -std::sqrt(-minusLambda.real())};
    return std::sqrt(minusLambda);
}

double integrateOverPort(mfem::ParFiniteElementSpace const& portSpace, mfem::Coefficient const& integrand)
{
    auto& mesh = *portSpace.GetParMesh();
    auto& f = const_cast<mfem::Coefficient&>(integrand);
    double local = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mfem::ElementTransformation* T = mesh.GetElementTransformation(e);
        int const order = portSpace.GetFE(e)->GetOrder() + 1;
        mfem::IntegrationRule const& rule = mfem::IntRules.Get(mesh.GetElementGeometry(e), order);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            mfem::IntegrationPoint const& ip = rule.IntPoint(q);
            T->SetIntPoint(&ip);
            local += f.Eval(*T, ip) * ip.weight * T->Weight();
        }
    }
    return Parallel::GetSum(local);
}

std::complex<double> modalIntegral(mfem::ParComplexGridFunction const& transverse,
                                   mfem::ParComplexGridFunction const& gradient, Complex gamma, double omega,
                                   std::shared_ptr<const mfem::MatrixCoefficient> const& reluctivity)
{
    Complex const a = Complex(0.0, 1.0) * gamma;
    Complex const inverse = 1.0 / a;
    auto const et = std::make_shared<mfem::ComplexVectorGridFunctionCoefficient const>(transverse);
    auto const g = std::make_shared<mfem::ComplexVectorGridFunctionCoefficient const>(gradient);
    auto integrand = [a, inverse, omega](FixedMatrix const& nu, ComplexVector const& e, ComplexVector const& grad) {
        int const n = e.Size();
        Complex X[3];
        for (int i = 0; i < 3; ++i) X[i] = i < n ? a * e(i) + grad(i) * inverse : Complex{};
        Complex sum{};
        for (int i = 0; i < n; ++i)
        {
            Complex nuX{};
            for (int j = 0; j < 3; ++j) nuX += nu(i, j) * X[j];
            sum += std::conj(e(i)) * nuX;
        }
        return sum / (2.0 * omega);
    };
    auto const realPart = composite(
        [integrand](FixedMatrix const& nu, ComplexVector const& e, ComplexVector const& grad) {
            return integrand(nu, e, grad).real();
        },
        reluctivity, et, g);
    auto const imagPart = composite(
        [integrand](FixedMatrix const& nu, ComplexVector const& e, ComplexVector const& grad) {
            return integrand(nu, e, grad).imag();
        },
        reluctivity, et, g);
    auto const& space = *transverse.real().ParFESpace();
    return {integrateOverPort(space, *realPart), integrateOverPort(space, *imagPart)};
}

// The power that normalises a mode: the imaginary part of its modal integral for a mode
// that propagates; an evanescent mode carries none, so its modal integral is real up to
// round-off and its size is the only scale there is. Not a number where neither holds, which
// the caller refuses.
double normalisingPower(Complex modal, Complex gamma)
{
    double const magnitude = std::abs(modal);
    bool const evanescent = std::abs(gamma.imag()) > std::abs(gamma.real());
    if (!evanescent) return modal.imag() > 0.0 ? modal.imag() : std::numeric_limits<double>::quiet_NaN();
    if (magnitude > 0.0 && std::isfinite(magnitude)) return magnitude;
    return std::numeric_limits<double>::quiet_NaN();
}

HybridPortMode::HybridPortMode(PortEigenmode const& eigenmode, bool degenerate, double omega,
                               std::shared_ptr<const mfem::MatrixCoefficient> const& reluctivity)
    : propagation_constant_(propagationConstant(eigenmode.eigenvalue)), degenerate_(degenerate)
{
    auto& hcurl = *eigenmode.hcurlSpace;
    auto& h1 = *eigenmode.h1Space;
    auto const* Pt = eigenmode.hcurlProlongation.get();
    auto const* Pz = eigenmode.h1Prolongation.get();
    int const nt = Pt ? Pt->Width() : hcurl.GetTrueVSize();
    int const nz = Pz ? Pz->Width() : h1.GetTrueVSize();
    auto spread = [](mfem::HypreParMatrix const* P, mfem::Vector const& x, mfem::ParGridFunction& f) {
        if (P)
            P->Mult(x, f);
        else
            f.SetFromTrueDofs(x);
    };

    transverse_field_ = std::make_shared<mfem::ParComplexGridFunction>(&hcurl);
    mfem::ParComplexGridFunction ez(&h1);
    {
        mfem::Vector tre(nt), tim(nt), zre(nz), zim(nz);
        for (int i = 0; i < nt; ++i)
        {
            tre(i) = eigenmode.eigenvector(i).real();
            tim(i) = eigenmode.eigenvector(i).imag();
        }
        for (int i = 0; i < nz; ++i)
        {
            zre(i) = eigenmode.eigenvector(nt + i).real();
            zim(i) = eigenmode.eigenvector(nt + i).imag();
        }
        spread(Pt, tre, transverse_field_->real());
        spread(Pt, tim, transverse_field_->imag());
        spread(Pz, zre, ez.real());
        spread(Pz, zim, ez.imag());
    }

    Complex const phase = globalPhase(hcurl, *transverse_field_);
    scale(*transverse_field_, phase);
    scale(ez, phase);

    double const sign = globalSign(hcurl, transverse_field_->real());
    scale(*transverse_field_, sign);
    scale(ez, sign);

    longitudinal_gradient_ = std::make_shared<mfem::ParComplexGridFunction>(&hcurl);
    {
        mfem::ParDiscreteLinearOperator gradient(&h1, &hcurl);
        gradient.AddDomainInterpolator(new mfem::GradientInterpolator);
        gradient.Assemble(1);
        gradient.Finalize(1);
        gradient.Mult(ez.real(), longitudinal_gradient_->real());
        gradient.Mult(ez.imag(), longitudinal_gradient_->imag());
    }

    double const P = normalisingPower(
        modalIntegral(*transverse_field_, *longitudinal_gradient_, propagation_constant_, omega, reluctivity),
        propagation_constant_);
    if (!(P > 0.0)) throw std::runtime_error("[HybridPortMode] non-positive modal power; cannot normalize the mode.");
    double const factor = 1.0 / std::sqrt(P);
    scale(*transverse_field_, factor);
    scale(*longitudinal_gradient_, factor);
}

HybridPortMode::~HybridPortMode() = default;

namespace {

void transfer(mfem::ParGridFunction const& source, mfem::ParGridFunction& target)
{
    mfem::ParSubMesh::Transfer(source, target);
}

} // namespace

void HybridPortMode::transferTransverseField(mfem::ParComplexGridFunction& E) const
{
    transfer(transverse_field_->real(), E.real());
    transfer(transverse_field_->imag(), E.imag());
}

void HybridPortMode::transferLongitudinalGradient(mfem::ParComplexGridFunction& E) const
{
    transfer(longitudinal_gradient_->real(), E.real());
    transfer(longitudinal_gradient_->imag(), E.imag());
}

double HybridPortMode::waveImpedance() const
{
    Complex const d = -1.0 / (propagation_constant_ * propagation_constant_);
    auto const et = std::make_shared<mfem::ComplexVectorGridFunctionCoefficient const>(*transverse_field_);
    auto const g = std::make_shared<mfem::ComplexVectorGridFunctionCoefficient const>(*longitudinal_gradient_);
    auto const squared = composite(
        [d](ComplexVector const& e, ComplexVector const& grad) {
            double sum = 0.0;
            for (int i = 0; i < e.Size(); ++i) sum += std::norm(e(i) + d * grad(i));
            return sum;
        },
        et, g);
    // The stored mode carries unit power: Z = |E_t|^2 / (2 P).
    return 0.5 * integrateOverPort(*transverse_field_->real().ParFESpace(), *squared);
}

void HybridPortMode::transferIncidentField(mfem::ParComplexGridFunction& E) const
{
    Complex const d = -1.0 / (propagation_constant_ * propagation_constant_);
    auto* space = transverse_field_->real().ParFESpace();
    mfem::ParGridFunction re(space), im(space);
    auto const& et = *transverse_field_;
    auto const& g = *longitudinal_gradient_;
    for (int i = 0; i < re.Size(); ++i)
    {
        re(i) = et.real()(i) + d.real() * g.real()(i) - d.imag() * g.imag()(i);
        im(i) = et.imag()(i) + d.real() * g.imag()(i) + d.imag() * g.real()(i);
    }
    transfer(re, E.real());
    transfer(im, E.imag());
}

} // namespace vornel::Electromagnetics::Common
