#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Models/Electromagnetics/Common/ComplexVectorGridFunctionCoefficient.hpp"
#include "Models/Electromagnetics/Common/Ports/WaveguidePort.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cmath>
#include <complex>
#include <format>
#include <limits>
#include <memory>
#include <numbers>

using namespace vornel;
using vornel::Electromagnetics::Common::HybridPortMode;
using vornel::Electromagnetics::Common::PortEigenmode;
using vornel::Electromagnetics::Common::WaveguidePort;

namespace {

constexpr double c0 = 299792458.0;
constexpr double mu0 = 4e-7 * std::numbers::pi;
constexpr double eps0 = 1.0 / (mu0 * c0 * c0);
constexpr double a = 22.86e-3;
constexpr double b = 10.16e-3;
constexpr double frequency = 10e9;
constexpr double omega = 2 * std::numbers::pi * frequency;

std::shared_ptr<const mfem::MatrixCoefficient> isotropic(double value)
{
    mfem::DenseMatrix m(3);
    m = 0.0;
    for (int i = 0; i < 3; ++i) m(i, i) = value;
    return std::make_shared<mfem::MatrixConstantCoefficient const>(m);
}

// A short straight guide along z; the port is the z = 0 face (boundary attribute 1), the
// four walls (2-5) are perfect conductors.
struct Guide
{
    Guide(double width, double height, int nx, int ny, int order = 2)
    {
        mfem::Mesh serial = mfem::Mesh::MakeCartesian3D(nx, ny, 2, mfem::Element::HEXAHEDRON, width, height, 5e-3);
        mesh = std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, serial);
        space = std::make_unique<FeSpaceHCurl>(mesh.get(), order, 3, 1, 0);
        this->order = order;
    }

    std::unique_ptr<WaveguidePort> port(int modes, double f = frequency) const
    {
        mfem::Array<int> walls({2, 3, 4, 5});
        return std::make_unique<WaveguidePort>(modes, Marker(Where::Boundary, {1}), walls, f, isotropic(eps0),
                                               isotropic(0.0), isotropic(1.0 / mu0), *space, order);
    }

    std::unique_ptr<mfem::ParMesh> mesh;
    std::unique_ptr<FeSpaceHCurl> space;
    int order = 2;
};

double integrateComponent(mfem::ParComplexGridFunction const& field, int component, bool imaginary)
{
    auto coefficient = std::make_shared<mfem::ComplexVectorGridFunctionCoefficient>(field);
    struct Part : mfem::Coefficient
    {
        std::shared_ptr<mfem::ComplexVectorGridFunctionCoefficient> field;
        int component = 0;
        bool imaginary = false;
        double Eval(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
        {
            ComplexVector v;
            field->Eval(v, T, ip);
            return imaginary ? v(component).imag() : v(component).real();
        }
    } part;
    part.field = coefficient;
    part.component = component;
    part.imaginary = imaginary;
    return vornel::Electromagnetics::Common::integrateOverPort(*field.real().ParFESpace(), part);
}

} // namespace

// WR-90 at 10 GHz: the TE10 mode propagates with beta = sqrt(k^2 - (pi/a)^2), the TE20 mode
// is evanescent with gamma = i sqrt((2 pi/a)^2 - k^2). Both modes come out normalised: the
// evanescent one carries no power and is scaled by its modal integral's size.
TEST(WaveguidePort, RectangularGuideGivesItsFirstTwoModes)
{
    Guide guide(a, b, 8, 4);
    auto port = guide.port(2);
    ASSERT_EQ(port->numberOfModes(), 2);
    double const k = omega / c0;
    double const beta10 = std::sqrt(k * k - std::pow(std::numbers::pi / a, 2));
    double const alpha20 = std::sqrt(std::pow(2 * std::numbers::pi / a, 2) - k * k);
    EXPECT_NEAR(beta10, 158.2383, 1e-3);
    EXPECT_NEAR(alpha20, 177.819, 1e-2);

    auto const te10 = port->getMode(0);
    EXPECT_EQ(te10, port->getMode(0));
    EXPECT_NEAR(te10->getPropagationConstant().real(), beta10, 5e-3 * beta10);
    EXPECT_NEAR(te10->getPropagationConstant().imag(), 0.0, 1e-6 * beta10);
    EXPECT_FALSE(te10->isDegenerate());
    auto const te20 = port->getMode(1);
    EXPECT_NEAR(te20->getPropagationConstant().real(), 0.0, 1e-6 * alpha20);
    // The branch that decays as exp(-i gamma z).
    EXPECT_NEAR(te20->getPropagationConstant().imag(), -alpha20, 1e-2 * alpha20);

    // TE10 points along +y, with unit modal power.
    double const ey = integrateComponent(te10->getTransverseField(), 1, false);
    double const ex = integrateComponent(te10->getTransverseField(), 0, false);
    EXPECT_GT(ey, 0.0);
    EXPECT_LT(std::abs(ex), 1e-6 * ey);
    auto const power = vornel::Electromagnetics::Common::modalIntegral(
        te10->getTransverseField(), te10->getLongitudinalGradient(), te10->getPropagationConstant(), omega,
        isotropic(1.0 / mu0));
    EXPECT_NEAR(power.imag(), 1.0, 1e-10);
    // The analytic TE10 amplitude for unit power: |E0|^2 a b beta / (4 omega mu0) = 1, so the
    // mode's mean of E_y over the port is 2/pi of E0.
    double const E0 = std::sqrt(4 * omega * mu0 / (beta10 * a * b));
    EXPECT_NEAR(E0, 2931.46, 0.01);
    EXPECT_NEAR(ey / (a * b), 2.0 / std::numbers::pi * E0, 0.01 * E0);
}

// gamma = sqrt(-lambda) with fields as exp(-i gamma z): a propagating mode gets beta, an
// evanescent one the decaying -i alpha, continuous with the lossy guide on either side of
// the axis.
TEST(WaveguidePort, EvanescentModesTakeTheDecayingBranch)
{
    using C = std::complex<double>;
    using vornel::Electromagnetics::Common::propagationConstant;
    double const alpha = 88.9, beta = 158.2;
    EXPECT_EQ(propagationConstant(C(-beta * beta, 0.0)), C(beta, 0.0));
    for (double const loss : {0.0, 1e-14, -1e-14})
    {
        SCOPED_TRACE(loss);
        C const gamma = propagationConstant(C(alpha * alpha, loss * alpha * alpha));
        EXPECT_NEAR(gamma.real(), 0.0, 1e-9 * alpha);
        EXPECT_NEAR(gamma.imag(), -alpha, 1e-9 * alpha);
    }
    // A lossy guide below cut-off: lambda = alpha^2 + i omega mu sigma.
    C const lossy = propagationConstant(C(alpha * alpha, 1e-3 * alpha * alpha));
    EXPECT_GT(lossy.real(), 0.0);
    EXPECT_NEAR(lossy.imag(), -alpha, 1e-6 * alpha);
}

// A propagating mode whose modal power comes out negative cannot be normalised: it is
// refused, while an evanescent mode, which carries no power, is scaled by its integral's size.
TEST(WaveguidePort, NegativeModalPowerIsRefusedUnlessTheModeIsEvanescent)
{
    Guide guide(a, b, 6, 3);
    auto port = guide.port(2);
    auto const negative = isotropic(-1.0 / mu0);
    EXPECT_THROW_MSG(HybridPortMode(port->getEigenpairs()[0], false, omega, negative), std::runtime_error,
                     "[HybridPortMode] non-positive modal power; cannot normalize the mode.");
    HybridPortMode const evanescent(port->getEigenpairs()[1], false, omega, negative);
    EXPECT_LT(evanescent.getPropagationConstant().imag(), 0.0);
}

// Two linear cells across WR-90 at 5 GHz, below the TE10 cut-off of 6.56 GHz: the face has
// fewer finite eigenvalues than the eigensolver's subspace has vectors. The lossless port's
// mode is evanescent with a real eigenvalue, decaying, its discrete cut-off about 10 % above
// the guide's; a face with no unknowns inside its walls holds no mode, which a reader of
// the modes refuses, naming itself.
TEST(WaveguidePort, ACoarseLosslessFaceBelowCutOffGivesADecayingModeOrNone)
{
    double const f = 5e9;
    double const k = 2 * std::numbers::pi * f / c0;
    double const alpha = std::sqrt(std::pow(std::numbers::pi / a, 2) - k * k);
    EXPECT_NEAR(alpha, 88.91, 0.01);
    Guide coarse(a, b, 2, 2, 1);
    auto port = coarse.port(1, f);
    ASSERT_EQ(port->numberOfModes(), 1);
    auto const lambda = port->getEigenpairs()[0].eigenvalue;
    EXPECT_GT(lambda.real(), 0.0);
    EXPECT_LT(std::abs(lambda.imag()), 1e-10 * lambda.real());
    auto const gamma = port->getMode(0)->getPropagationConstant();
    EXPECT_EQ(gamma.real(), 0.0);
    EXPECT_GT(-gamma.imag(), alpha);
    EXPECT_LT(-gamma.imag(), 1.3 * alpha);

    Guide none(a, b, 1, 1, 1);
    auto const empty = none.port(1, f);
    EXPECT_EQ(empty->numberOfModes(), 0);
    vornel::Electromagnetics::Common::requirePortModes(*port, 1, 1, "Port 'p'");
    EXPECT_THROW_MSG(vornel::Electromagnetics::Common::requirePortModes(*empty, 1, 1, "Port 'p'"), ApplicationException,
                     "Port 'p': the port face holds only 0 mode(s) at its mesh and element order 1, and 1 were asked "
                     "for; refine the port face or raise the element order.");
}

TEST(WaveguidePort, FrequencyMustBePositiveAndFinite)
{
    Guide guide(a, b, 2, 2, 1);
    mfem::Array<int> walls({2, 3, 4, 5});
    for (double const f : {0.0, -1e9, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_THROW_MSG(WaveguidePort(1, Marker(Where::Boundary, {1}), walls, f, isotropic(eps0), isotropic(0.0),
                                       isotropic(1.0 / mu0), *guide.space, 1),
                         ApplicationException,
                         std::format("WaveguidePort: the frequency must be positive and finite, got {} Hz.", f));
}

// No mode asked: one eigenpair is computed, no mode built.
TEST(WaveguidePort, ZeroModesComputeOneEigenpair)
{
    Guide guide(a, b, 6, 3);
    auto port = guide.port(0);
    EXPECT_EQ(port->numberOfModes(), 0);
    EXPECT_EQ(port->getEigenpairs().size(), 1u);
}

// The coefficient reads the field's current values; a zero imaginary part reads as zero.
TEST(ComplexVectorGridFunctionCoefficient, ReadsTheCurrentValues)
{
    Guide guide(a, b, 2, 2, 1);
    mfem::ParComplexGridFunction E(guide.space.get());
    E = 0.0;
    mfem::VectorFunctionCoefficient field(3, [](mfem::Vector const&, mfem::Vector& v) { v = 0.0; v(1) = 2.0; });
    E.real().ProjectCoefficient(field);
    mfem::ComplexVectorGridFunctionCoefficient coefficient(E);
    mfem::ElementTransformation* T = guide.mesh->GetElementTransformation(0);
    mfem::IntegrationPoint ip;
    ip.Set3(0.3, 0.6, 0.2);
    T->SetIntPoint(&ip);
    ComplexVector v;
    coefficient.Eval(v, *T, ip);
    ASSERT_EQ(v.Size(), 3);
    EXPECT_NEAR(v(1).real(), 2.0, 1e-12);
    EXPECT_EQ(v(1).imag(), 0.0);
    E.imag() = E.real();
    coefficient.Eval(v, *T, ip);
    EXPECT_NEAR(v(1).imag(), 2.0, 1e-12);
}

// The stored fields do not depend on the complex factor of the eigenvector.
TEST(WaveguidePort, ModesDoNotDependOnTheEigenvectorsFactor)
{
    Guide guide(a, b, 6, 3);
    auto port = guide.port(1);
    PortEigenmode scaled = port->getEigenpairs()[0];
    for (int i = 0; i < scaled.eigenvector.Size(); ++i) scaled.eigenvector(i) *= std::complex<double>(-2.0, 3.0);
    HybridPortMode const again(scaled, false, omega, isotropic(1.0 / mu0));
    auto const& first = port->getMode(0)->getTransverseField();
    auto const& second = again.getTransverseField();
    mfem::Vector difference(first.real());
    difference -= second.real();
    double const size = mfem::GlobalLpNorm(2, first.real().Norml2(), MPI_COMM_WORLD);
    EXPECT_LT(mfem::GlobalLpNorm(2, difference.Norml2(), MPI_COMM_WORLD), 1e-8 * size);
    difference = first.imag();
    difference -= second.imag();
    EXPECT_LT(mfem::GlobalLpNorm(2, difference.Norml2(), MPI_COMM_WORLD), 1e-8 * size);
}

// A square guide's TE10 and TE01 share their propagation constant.
TEST(WaveguidePort, SquareGuideFlagsItsDegeneratePair)
{
    Guide guide(a, a, 6, 6);
    auto port = guide.port(1);
    EXPECT_TRUE(port->getMode(0)->isDegenerate());
}

// The transverse field lands on the port's dofs of the model's space and nowhere else.
TEST(WaveguidePort, TransferWritesThePortDofsOnly)
{
    Guide guide(a, b, 6, 3);
    auto port = guide.port(1);
    mfem::ParComplexGridFunction E(guide.space.get());
    E = 0.0;
    port->getMode(0)->transferTransverseField(E);
    mfem::VectorGridFunctionCoefficient real(&E.real());
    double worstAway = 0.0, largestOnPort = 0.0;
    for (int e = 0; e < guide.mesh->GetNE(); ++e)
    {
        mfem::ElementTransformation* T = guide.mesh->GetElementTransformation(e);
        for (double z : {0.0, 1.0})
        {
            mfem::IntegrationPoint ip;
            ip.Set3(0.5, 0.5, z);
            T->SetIntPoint(&ip);
            mfem::Vector x, v;
            T->Transform(ip, x);
            real.Eval(v, *T, ip);
            if (x(2) < 1e-9) largestOnPort = std::max(largestOnPort, v.Normlinf());
            if (x(2) > 2.4e-3) worstAway = std::max(worstAway, v.Normlinf());
        }
    }
    Parallel::GlobalMax(largestOnPort);
    Parallel::GlobalMax(worstAway);
    EXPECT_GT(largestOnPort, 100.0);
    EXPECT_EQ(worstAway, 0.0);
}

TEST(WaveguidePort, DegeneracyFlagsCompareNeighboursStrictly)
{
    using C = std::complex<double>;
    auto flags = [](std::vector<double> betas) {
        std::vector<C> lambdas;
        for (double beta : betas) lambdas.push_back(C(-beta * std::abs(beta), 0.0));
        return WaveguidePort::degeneracyFlags(lambdas);
    };
    EXPECT_EQ(flags({100.0, 99.5}), (std::vector<bool>{true, true}));
    EXPECT_EQ(flags({100.0, 99.0}), (std::vector<bool>{false, false}));  // exactly 1 %: not flagged
    EXPECT_EQ(flags({100.0, 50.0, 49.9, 49.8}), (std::vector<bool>{false, true, true, true}));
    // Two evanescent eigenpairs (beta = 0) are never degenerate.
    EXPECT_EQ(WaveguidePort::degeneracyFlags({C(1.0, 0.0), C(1.0, 0.0)}), (std::vector<bool>{false, false}));
    EXPECT_EQ(flags({100.0}), (std::vector<bool>{false}));
}
