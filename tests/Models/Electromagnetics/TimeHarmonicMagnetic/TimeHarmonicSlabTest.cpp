// The vector-potential formulation against the skin effect in a conducting slab, and the
// solver's reuse of its preconditioner.
#include "Analysis/MarkerReports.hpp"
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticOutputs.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticMaterial.hpp"

#include "TestUtils.hpp"
#include "TimeHarmonicTestSupport.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <regex>
#include <sstream>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeHarmonicMagnetic;

namespace {

using test::th::Slab;

// (H0^2/(sigma delta)) (sinh u - sin u)/(cosh u + cos u), u = 2d/delta: both faces.
double analyticLoss(double halfWidth)
{
    double const u = 2.0 * halfWidth / Slab::skinDepth;
    return (std::sinh(u) - std::sin(u)) / (std::cosh(u) + std::cos(u)) / (Slab::conductivity * Slab::skinDepth);
}

TEST(TimeHarmonicSkinDepth, CopperAtFiftyHertz)
{
    EXPECT_NEAR(Slab::skinDepth, 9.3459e-3, 1e-7);
    EXPECT_NEAR(analyticLoss(0.5 * Slab::skinDepth), 2.9551e-7, 1e-10);
    EXPECT_NEAR(analyticLoss(1.0 * Slab::skinDepth), 1.4983e-6, 1e-9);
    EXPECT_NEAR(analyticLoss(2.0 * Slab::skinDepth), 1.9412e-6, 1e-9);
}

class TimeHarmonicSlabTest : public ::testing::TestWithParam<double>
{
};

// Order 2 with h = delta/4 is within 2 % of the analytic loss; the current density has the
// profile k H0 sinh(kx)/cosh(kd), k = (1 + i)/delta, oriented as curl H: J_y = -dH_z/dx.
TEST_P(TimeHarmonicSlabTest, LossAndCurrentFollowTheSkinEffect)
{
    double const ratio = GetParam();
    Slab slab(ratio, 2);
    slab.run(1);
    double const loss = slab.lossPerArea();
    EXPECT_NEAR(loss / analyticLoss(slab.halfWidth), 1.0, 0.02) << "loss " << loss;

    std::complex<double> const k(1.0 / Slab::skinDepth, 1.0 / Slab::skinDepth);
    for (double fraction : {0.0, 0.5, 0.9})
    {
        double const x = fraction * slab.halfWidth;
        std::complex<double> const expected = -k * std::sinh(k * x) / std::cosh(k * slab.halfWidth);
        auto const J = slab.currentDensityY(x);
        double const scale = std::abs(k * std::tanh(k * slab.halfWidth));
        EXPECT_NEAR(J.real(), expected.real(), 0.03 * scale) << "x = " << x;
        EXPECT_NEAR(J.imag(), expected.imag(), 0.03 * scale) << "x = " << x;
    }
}

// The published outputs agree with the field: the "Ohmic Heating" integral is the loss,
// the flux density at the faces is mu0 H0 along z, and the output names are those users
// look up.
TEST(TimeHarmonicOutputs, OhmicHeatingAndFluxDensityOfTheSlab)
{
    Slab slab(1.0, 2);
    slab.run(1);
    VolumeIntegralReport heating("loss", Marker(Where::Volume, true), "Ohmic Heating");
    double const integral = std::get<double>(heating.evaluate().getValue());
    EXPECT_NEAR(integral / (3.0 * slab.h * slab.h), slab.lossPerArea(), 1e-6 * slab.lossPerArea());

    auto& functions = *slab.simulation->getCoefficientManager();
    for (char const* name : {"Magnetic Vector Potential", "Magnetic Flux Density", "Electric Current Density"})
        EXPECT_TRUE(functions.hasCffComplexVector(name)) << name;
    for (char const* name : {"Ohmic Heating", "Relative Magnetic Permeability"})
        EXPECT_TRUE(functions.hasCffScalar(name)) << name;

    // B at the face x = d: mu0 H0 along z, real.
    mfem::ParMesh& mesh = *slab.model->getFeSpace().GetParMesh();
    CffMagneticFluxDensityRms::CffEngine rms(*slab.model);
    CffRelativeMagneticPermeabilityComplex::CffEngine relative(*slab.model);
    double found[3] = {0.0, 0.0, 0.0};
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mfem::Vector centre(3);
        mesh.GetElementCenter(e, centre);
        if (centre(0) < slab.halfWidth - slab.h) continue;
        auto* T = mesh.GetElementTransformation(e);
        mfem::IntegrationPoint ip;
        ip.Set3(1.0, 0.5, 0.5);
        T->SetIntPoint(&ip);
        found[0] += rms.evaluate(*T, ip);
        found[1] += relative.evaluate(*T, ip);
        found[2] += 1.0;
    }
    MPI_Allreduce(MPI_IN_PLACE, found, 3, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    EXPECT_NEAR(found[0] / found[2], TimeHarmonicMagneticModel::vacuumPermeability / std::sqrt(2.0),
                0.02 * TimeHarmonicMagneticModel::vacuumPermeability);
    EXPECT_NEAR(found[1] / found[2], 1.0, 1e-12);
}

// Outer iterations grow by at most about 20 % per uniform refinement: the AMS-PCG block
// preconditioner is robust in h.
TEST(TimeHarmonicSolver, OuterIterationsBarelyGrowUnderRefinement)
{
    std::vector<int> iterations;
    for (int refinement : {1, 2, 4})
    {
        Slab slab(1.0, 1, refinement);
        slab.model->getSolver()->setRelativeTolerance(1e-8);
        slab.run(1);
        iterations.push_back(slab.model->getSolver()->getLastIterations());
    }
    for (std::size_t i = 1; i < iterations.size(); ++i)
        EXPECT_LE(iterations[i], static_cast<int>(std::ceil(1.2 * iterations[i - 1])) + 1)
            << iterations[0] << ", " << iterations[1] << ", " << iterations[2];
}

// Every application of the block preconditioner is one inner AMS-PCG solve, recorded in
// order; at order 2 its iterations stay far below their cap of 20 and grow by at most one
// per uniform refinement.
TEST(TimeHarmonicSolver, InnerIterationsAreRecordedAndStayFlatAtOrderTwo)
{
    std::vector<int> largest;
    for (int refinement : {1, 2})
    {
        Slab slab(1.0, 2, refinement);
        slab.run(1);
        auto const& inner = slab.model->getPreconditioner()->getInnerIterations();
        EXPECT_EQ(inner.size(), 2u * static_cast<std::size_t>(slab.model->getSolver()->getLastIterations()));
        ASSERT_FALSE(inner.empty());
        largest.push_back(*std::ranges::max_element(inner));
        EXPECT_LE(largest.back(), 10) << refinement;
    }
    EXPECT_LE(largest[1], largest[0] + 1);
}

// Save, load, save gives the same file, and the loaded simulation solves to the same loss.
// The slab is closed by zero tangential A on its y faces, not by periodicity: the domain's
// record does not keep its interface conditions.
TEST(TimeHarmonicModel, SavedSimulationLoadsAndSolvesToTheSameLoss)
{
    Slab slab(1.0, 2, 1, false);
    // A wall without conductivity adds nothing but its record: on the z faces it stands in for
    // the natural condition there (two conditions may not share a face).
    auto const kept = slab.model->getConditions();
    slab.model->clearConditions();
    for (auto const& condition : kept)
        if (condition->getName() != "z faces") slab.model->addCondition(condition);
    slab.model->addCondition(std::make_shared<SurfaceImpedanceBoundaryCondition>(
        "idle wall", Marker(Where::Boundary, {5}), std::make_shared<CffConstantScalar>(1e-6),
        std::make_shared<CffConstantScalar>(0.0)));
    auto loss = [&] {
        test::th::runSteadyQuietly(*slab.simulation);
        VolumeIntegralReport heating("loss", Marker(Where::Volume, true), "Ohmic Heating");
        return std::get<double>(heating.evaluate().getValue());
    };
    double const before = loss();
    EXPECT_NEAR(before / (3.0 * slab.h * slab.h), slab.lossPerArea(), 1e-6 * before);
    EXPECT_NEAR(slab.lossPerArea() / analyticLoss(slab.halfWidth), 1.0, 0.02);
    std::string const file = std::format("th-slab-np{}.json", test::worldSize());
    auto read = [&] {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return std::regex_replace(text.str(), std::regex("\"ID\": [0-9]+"), "\"ID\": 0");
    };
    slab.simulation->saveProperties(file);
    std::string const saved = read();
    EXPECT_NE(saved.find("TangentialMagneticFieldBoundaryCondition"), std::string::npos);
    EXPECT_NE(saved.find("SurfaceImpedanceBoundaryCondition"), std::string::npos);
    slab.simulation->loadFromFile(file);
    slab.simulation->saveProperties(file);
    EXPECT_EQ(read(), saved);
    EXPECT_NEAR(loss(), before, 1e-9 * before);
}

INSTANTIATE_TEST_SUITE_P(HalfWidthOverSkinDepth, TimeHarmonicSlabTest, ::testing::Values(0.5, 1.0, 2.0));

// The second solve starts from the converged field: it changes nothing, and it reuses the
// auxiliary-space solver built by the first.
TEST(TimeHarmonicSolver, SecondSolveKeepsTheFieldAndTheAmsObject)
{
    Slab slab(1.0, 1);
    slab.model->getSolver()->setRelativeTolerance(1e-10);
    slab.run(1);
    double const loss = slab.lossPerArea();
    auto const* preconditioner = slab.model->getPreconditioner();
    ASSERT_NE(preconditioner, nullptr);
    auto const* ams = preconditioner->getAms();
    // A solver that is not verbose keeps the library's Krylov solvers silent at every log level.
    auto const level = Logger::getLogLevel();
    Logger::setLogLevel(Verbosity::DEBUG);
    test::OutputCapture capture;
    auto second = slab.model->solve();
    std::string const printed = capture.text();
    Logger::setLogLevel(level);
    EXPECT_EQ(printed.find("GMRES"), std::string::npos) << printed;
    ASSERT_TRUE(second.has_value());
    EXPECT_LT(*second, 1e-6);
    EXPECT_NEAR(slab.lossPerArea(), loss, 1e-8 * loss);
    EXPECT_EQ(slab.model->getPreconditioner(), preconditioner);
    EXPECT_EQ(preconditioner->getAms(), ams);
    EXPECT_EQ(preconditioner->getAmsBuildCount(), 1);
}

} // namespace

// At frequency 0 the copper slab carries no eddy current: the field applied on its faces runs
// through it unchanged, B = mu0 H0 z everywhere, and nothing heats it.
TEST(TimeHarmonicSlab, FrequencyZeroIsTheMagnetostaticField)
{
    test::th::Slab slab(1.0, 2, 1, false);
    slab.model->setFrequency(0.0);
    slab.model->getSolver()->setRelativeTolerance(1e-12);
    slab.run(1);
    auto const& a = slab.model->getMagneticVectorPotential().getGridFunction();
    auto& mesh = *slab.model->getFeSpace().GetParMesh();
    double const expected = TimeHarmonicMagneticModel::vacuumPermeability;
    double worst = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto* T = mesh.GetElementTransformation(e);
        mfem::IntegrationPoint ip;
        ip.Set3(0.3, 0.6, 0.4);
        T->SetIntPoint(&ip);
        mfem::Vector Br(3), Bi(3);
        a.real().GetCurl(*T, Br);
        a.imag().GetCurl(*T, Bi);
        Br(2) -= expected;
        worst = std::max(worst, std::sqrt(Br * Br + Bi * Bi) / expected);
    }
    MPI_Allreduce(MPI_IN_PLACE, &worst, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    EXPECT_LT(worst, 1e-8);
    VolumeIntegralReport heating("loss", Marker(Where::Volume, true), "Ohmic Heating");
    EXPECT_EQ(std::get<double>(heating.evaluate().getValue()), 0.0);
}
