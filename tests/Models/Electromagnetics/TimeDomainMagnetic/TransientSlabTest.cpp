// Magnetic diffusion into a conducting slab, against the series solution: H_z = H0 is
// switched on at both faces of a slab of thickness L at t = 0, and
//   H/H0 = 1 - sum over odd n of 4/(n pi) sin(n pi x/L) exp(-n^2 t/tau1),
//   tau1 = mu0 sigma L^2 / pi^2.
// The field enters through the natural condition of the curl-curl form, so a wrong sign
// of that condition drives the field the wrong way.
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "AppliedFieldSupport.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <array>
#include <cmath>
#include <format>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <numbers>
#include <optional>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using MagneticFormulation = vornel::Electromagnetics::Common::Formulation;
using vornel::test::worldSize;

namespace {

constexpr double L = 0.02;
constexpr double sigma = 5.8e7;
constexpr double H0 = 1.0;
constexpr double side = 0.004;
constexpr double mu0 = vacuumPermeability;
double const tau1 = mu0 * sigma * L * L / (std::numbers::pi * std::numbers::pi);

// What holds the z faces, which the field runs across: a tangential field of H0 z, or a
// normal field listed before or after that tangential field.
enum class Ends
{
    Tangential,
    NormalFirst,
    NormalLast
};

struct Slab
{
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMagneticModel> model;
    std::shared_ptr<UnsteadyRunner> runner;

    Slab(int nx, int order, double dt, int ny = 1, bool magnetostaticStart = false, unsigned innerIterations = 1,
         bool tensorPermeability = false, MagneticFormulation formulation = MagneticFormulation::A,
         Ends ends = Ends::Tangential)
    {
        auto const meshFile = vornel::test::writeAppliedFieldBox(
            std::format("tdmag-slab-{}-{}-np{}.mesh", nx, ny, worldSize()), nx, ny, L, side);
        simulation = Simulation::New("tdmag-slab", meshFile);
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, magnetostaticStart, false,
                                                          formulation);
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "copper", Marker(Where::Volume, true),
            tensorPermeability ? std::shared_ptr<MagneticPermeabilityMethodTrait>(
                                     std::make_shared<MagneticPermeabilityPropertyMethodConstantTensor>(
                                         FixedMatrix::Isotropic(vacuumReluctivity)))
                               : std::make_shared<MagneticPermeabilityMethodNonMagnetic>(),
            std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma),
            std::make_shared<MagnetizationPropertyMethodZero>(), true));
        // H_z = H0 on the x faces, B.n = 0 on the y faces (attributes of the Cartesian box).
        // The z faces keep H tangential to them at 0: the natural condition of A, and in
        // T-Omega, whose natural condition is B.n = 0, the tangential field condition there,
        // or the normal field condition, whose faces meet those of the tangential field.
        Marker const faces = formulation == MagneticFormulation::A || ends != Ends::Tangential
                                 ? Marker(Where::Boundary, {3, 5})
                                 : Marker(Where::Boundary, {1, 3, 5, 6});
        auto const normal = std::make_shared<NormalMagneticFieldBoundaryCondition>("ends", Marker(Where::Boundary, {1, 6}));
        if (ends == Ends::NormalFirst) model->addCondition(normal);
        model->addCondition(TangentialMagneticFieldBoundaryCondition::Constant("faces", faces, 0.0, 0.0, H0));
        if (ends == Ends::NormalLast) model->addCondition(normal);
        model->addCondition(
            std::make_shared<TangentialMagneticFluxBoundaryCondition>("sides", Marker(Where::Boundary, {2, 4})));
        model->getSolver()->setRelativeTolerance(1e-10);
        simulation->getModelManager()->addModel(model);
        runner = std::make_shared<UnsteadyRunner>(1e3, dt, innerIterations);
        simulation->setRunner(runner);
    }
    ~Slab() { simulation.reset(); }

    void advance(unsigned steps, double* heat = nullptr)
    {
        for (unsigned i = 0; i < steps; ++i)
        {
            testing::internal::CaptureStdout();
            runner->advance(1);
            testing::internal::GetCapturedStdout();
            if (heat) *heat += ohmicHeatPerArea();
        }
    }

    mfem::VectorCoefficient& output(std::string const& name)
    {
        auto& engine = engines[name];
        if (!engine) engine = simulation->getCoefficientManager()->getCffVector(name)->getEngine();
        return const_cast<mfem::VectorCoefficient&>(*engine);
    }

    // H_z of the "Magnetic Field" output at (x, side/2, side/2), from the process that
    // owns the point.
    double field(double x)
    {
        auto& H = output("Magnetic Field");
        return test::valueOnBoxAxis(model->getMesh(), x,
                                    [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) {
                                        mfem::Vector h(3);
                                        H.Eval(h, T, ip);
                                        return h(2);
                                    });
    }

    // The integral of an output over the cells whose centre lies below x = `upTo`,
    // divided by the face area.
    double perArea(std::function<double(mfem::ElementTransformation&, mfem::IntegrationPoint const&)> const& f,
                   double upTo = L)
    {
        auto& mesh = model->getMesh();
        double sum = 0.0;
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mfem::Vector centre(3);
            mesh.GetElementCenter(e, centre);
            if (centre(0) > upTo) continue;
            auto* T = mesh.GetElementTransformation(e);
            auto const& rule = mfem::IntRules.Get(T->GetGeometryType(), 6);
            for (int q = 0; q < rule.GetNPoints(); ++q)
            {
                T->SetIntPoint(&rule.IntPoint(q));
                sum += rule.IntPoint(q).weight * T->Weight() * f(*T, rule.IntPoint(q));
            }
        }
        MPI_Allreduce(MPI_IN_PLACE, &sum, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        return sum / (side * side);
    }

    // The step's ohmic heat per unit face area, dt times the "Ohmic Heating" output
    // integrated over the slab.
    double ohmicHeatPerArea()
    {
        auto heating = simulation->getCoefficientManager()->getCffScalar("Ohmic Heating")->getEngine();
        return runner->getTimeStepSize() * perArea([&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) {
                   return const_cast<mfem::Coefficient&>(*heating).Eval(T, ip);
               });
    }

    std::map<std::string, std::shared_ptr<mfem::VectorCoefficient const>> engines;
};

double series(double x, double t)
{
    double sum = 0.0;
    for (int n = 1; n < 400; n += 2)
        sum += 4.0 / (n * std::numbers::pi) * std::sin(n * std::numbers::pi * x / L) * std::exp(-n * n * t / tau1);
    return 1.0 - sum;
}

} // namespace

TEST(TimeDomainMagneticSlab, DiffusesAsTheSeriesSolution)
{
    EXPECT_NEAR(tau1, 2.9539e-3, 1e-7);
    EXPECT_NEAR(series(L / 2, tau1), 0.53165, 1e-5);
    EXPECT_NEAR(series(L / 2, tau1 / 4), 0.05264, 1e-5);
    EXPECT_NEAR(series(L / 4, tau1), 0.66876, 1e-5);

    Slab slab(20, 2, tau1 / 100);
    slab.advance(100);
    EXPECT_NEAR(slab.field(L / 2) / H0, 0.53165, 0.02 * 0.53165);
    EXPECT_NEAR(slab.field(L / 4) / H0, 0.66876, 0.02 * 0.66876);
    // Ampere's law across the half slab: the current per unit length in y between the face
    // and the middle is the drop of H_z, H0 - H(L/2).
    auto& J = slab.output("Electric Current Density");
    double const current = slab.perArea(
        [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) {
            mfem::Vector j(3);
            J.Eval(j, T, ip);
            return j(1);
        },
        L / 2);
    EXPECT_NEAR(current, H0 - 0.53165 * H0, 0.02 * (1 - 0.53165) * H0);
    // The stored energy of the vacuum permeability is 1/2 H.B = |B|^2 / (2 mu0).
    auto energy = slab.model->getMaterials().front()->getStoredEnergy(*slab.model);
    auto& mesh = slab.model->getMesh();
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto* T = mesh.GetElementTransformation(e);
        mfem::IntegrationPoint ip;
        ip.Set3(0.3, 0.5, 0.5);
        T->SetIntPoint(&ip);
        mfem::Vector B(3);
        slab.model->getMagneticVectorPotential().getGridFunction().GetCurl(*T, B);
        double const w = const_cast<mfem::Coefficient&>(*energy).Eval(*T, ip);
        EXPECT_NEAR(w, (B * B) / (2 * mu0), 1e-12 * w);
    }
    // A linear problem: one conjugate-gradient solve per step, each recorded.
    EXPECT_EQ(slab.model->getSolver()->getCgIterationCounts().size(), 100u);
}

// The T-Omega formulation on the same slab: H = T - grad Omega, with Omega held at -H0 z on
// the faces and T in the conductor. The ohmic loss per unit face area is
//   P = (1/sigma) int J^2 dx = 8 H0^2 / (sigma L) sum over odd n of exp(-2 n^2 t/tau1),
// the same for A. T must vanish tangentially where Omega is held: left free there, it takes
// up the whole applied field in a sheet on the faces, and the slab stays field-free and
// loses nothing. A normal field on the z faces, which the slab touches, holds each at the
// potential of the tangential field along its edges, -H0 z, not at 0.
TEST(TimeDomainMagneticSlab, TOmegaDiffusesAsTheSeriesSolutionAndAsTheAFormulation)
{
    auto const loss = [](double t) {
        double sum = 0.0;
        for (int n = 1; n < 400; n += 2) sum += std::exp(-2.0 * n * n * t / tau1);
        return 8.0 * H0 * H0 / (sigma * L) * sum;
    };
    EXPECT_NEAR(loss(tau1) * sigma * L / (H0 * H0), 1.082682, 1e-6);
    struct Case
    {
        char const* name;
        MagneticFormulation formulation;
        Ends ends;
    };
    std::optional<double> middleOfA;
    for (auto const& c : {Case{"A", MagneticFormulation::A, Ends::Tangential},
                          Case{"T-Omega", MagneticFormulation::TOmega, Ends::Tangential},
                          Case{"T-Omega, normal ends listed first", MagneticFormulation::TOmega, Ends::NormalFirst},
                          Case{"T-Omega, normal ends listed last", MagneticFormulation::TOmega, Ends::NormalLast}})
    {
        SCOPED_TRACE(c.name);
        Slab slab(20, 1, tau1 / 100, 1, false, 1, false, c.formulation, c.ends);
        slab.advance(100);
        ASSERT_EQ(slab.model->solvesEddyCurrentsTOmega(), c.formulation == MagneticFormulation::TOmega);
        double const middle = slab.field(L / 2);
        if (!middleOfA) middleOfA = middle;
        EXPECT_NEAR(middle / H0, 0.53165, 0.02 * 0.53165);
        EXPECT_NEAR(slab.field(L / 4) / H0, 0.66876, 0.02 * 0.66876);
        EXPECT_NEAR(slab.ohmicHeatPerArea() / (tau1 / 100), loss(tau1), 0.03 * loss(tau1));
        EXPECT_NEAR(middle, *middleOfA, 0.01 * *middleOfA);
    }
}

// The T-Omega slab two cells across: its conductor has vertices off the faces where T is
// held, and there a pair T = grad phi, Omega = phi adds nothing to H. The field along the
// slab does not depend on the cells across it, and backward Euler's error halves with the
// step.
TEST(TimeDomainMagneticSlab, TOmegaWithCellsAcrossConvergesInTheStep)
{
    auto const run = [](int steps, int across) {
        Slab slab(8, 1, tau1 / steps, across, false, 1, false, MagneticFormulation::TOmega);
        slab.advance(static_cast<unsigned>(steps));
        return std::array<double, 2>{slab.field(L / 2), slab.field(L / 4)};
    };
    double const exact[2] = {series(L / 2, tau1), series(L / 4, tau1)};
    auto const coarse = run(40, 2), fine = run(80, 2), oneAcross = run(40, 1);
    for (int k = 0; k < 2; ++k)
    {
        SCOPED_TRACE(k == 0 ? "x = L/2" : "x = L/4");
        EXPECT_NEAR(coarse[k], oneAcross[k], 1e-7 * exact[k]);
        EXPECT_NEAR(coarse[k], exact[k], 0.015 * exact[k]);
        double const ratio = (coarse[k] - exact[k]) / (fine[k] - exact[k]);
        EXPECT_GT(ratio, 1.8);
        EXPECT_LT(ratio, 2.2);
    }
}

// A magnet (x > L/2, remanence 1 T along y) beside a copper block, in the box whose walls
// carry the flux tangentially: no condition fixes Omega, and every vertex of the copper off
// the magnet is free of held T. The copper screens the magnet's field at first; some
// diffusion times later the field is the static field of the magnet.
TEST(TimeDomainMagneticSlab, TOmegaBesideAMagnetSettlesToTheStaticField)
{
    auto const file = test::writeSharedMesh(std::format("tdmag-slab-magnet-np{}.mesh", worldSize()), [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(8, 2, 2, mfem::Element::HEXAHEDRON, L, side, side);
        mfem::Vector centre(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, centre);
            mesh.SetAttribute(e, centre(0) < L / 2 ? 1 : 2);
        }
        mesh.SetAttributes();
        return mesh;
    });
    // H_y at x = L/4, in the copper, after the first step and after the last.
    auto const run = [&](bool eddyCurrents) {
        auto simulation = Simulation::New("tdmag-slab-magnet", file);
        auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, false,
                                                               MagneticFormulation::TOmega);
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "copper", Marker(Where::Volume, {1}), nullptr,
            std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma), nullptr, eddyCurrents));
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "magnet", Marker(Where::Volume, {2}), nullptr, nullptr,
            std::make_shared<MagnetizationPropertyMethodConstant>(0.0, 1.0, 0.0), false));
        model->getSolver()->setRelativeTolerance(1e-12);
        simulation->getModelManager()->addModel(model);
        auto runner = std::make_shared<UnsteadyRunner>(1e3, tau1 / 10, 1);
        simulation->setRunner(runner);
        auto const field = [&] {
            auto const engine = simulation->getCoefficientManager()->getCffVector("Magnetic Field")->getEngine();
            return test::valueOnBoxAxis(model->getMesh(), L / 4,
                                        [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) {
                                            mfem::Vector h(3);
                                            const_cast<mfem::VectorCoefficient&>(*engine).Eval(h, T, ip);
                                            return h(1);
                                        });
        };
        test::OutputCapture quiet;
        runner->advance(1);
        double const first = field();
        runner->advance(14);
        EXPECT_EQ(model->solvesEddyCurrentsTOmega(), eddyCurrents);
        return std::array<double, 2>{first, field()};
    };
    auto const still = run(false), screened = run(true);
    ASSERT_GT(std::abs(still[1]), 0.0);
    EXPECT_EQ(still[0], still[1]);
    EXPECT_LT(std::abs(screened[0]), 0.05 * std::abs(still[1]));
    EXPECT_NEAR(screened[1], still[1], 1e-6 * std::abs(still[1]));
}

// The field jumps at the faces when it is switched on; backward Euler then dissipates part
// of the input numerically, in proportion to the square root of the first steps. Short
// steps at the start, lengthened as the field smooths, keep that part small, and the
// runner's changing step is what the eddy-current term must follow.
TEST(TimeDomainMagneticSlab, OhmicHeatEqualsTheStoredEnergyWithGrowingSteps)
{
    Slab slab(20, 2, tau1 / 1600);
    double heat = 0.0;
    slab.advance(16, &heat);
    slab.runner->setTimeStepSize(tau1 / 400);
    slab.advance(96, &heat);
    EXPECT_NEAR(slab.field(L / 2) / H0, 0.05264, 0.02 * 0.05264);
    slab.runner->setTimeStepSize(tau1 / 100);
    slab.advance(475, &heat);
    double const stored = mu0 * H0 * H0 * L / 2;
    EXPECT_NEAR(heat / stored, 1.0, 0.03);
}

// A coupled model holds the heat source it took at the start of the run; after the runner
// changes its step, that source is still the ohmic loss of the current step.
TEST(TimeDomainMagneticSlab, HeldHeatSourceFollowsAChangedStep)
{
    Slab slab(8, 1, tau1 / 100);
    slab.advance(1);
    auto const sources =
        slab.simulation->getModelManager()->getCouplingRegistry().getAll<Coupling::VolumetricHeatSource>();
    ASSERT_EQ(sources.size(), 1u);
    auto& held = const_cast<mfem::Coefficient&>(*sources.front());
    for (double dt : {tau1 / 10, tau1 / 400})
    {
        slab.runner->setTimeStepSize(dt);
        slab.advance(1);
        double const source = slab.perArea([&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) {
            return held.Eval(T, ip);
        });
        double const loss = slab.ohmicHeatPerArea() / dt;
        EXPECT_GT(loss, 0.0);
        EXPECT_NEAR(source, loss, 1e-12 * loss) << "dt = tau1 / " << tau1 / dt;
    }
}

// The auxiliary-space preconditioner keeps the conjugate-gradient count nearly flat under
// uniform refinement: at most 30% more iterations per halving of the cells, rounded up to
// whole iterations, from a mesh past the coarsest ones, where the counts are still settling.
TEST(TimeDomainMagneticSlab, PreconditionedIterationsGrowSlowlyUnderRefinement)
{
    std::vector<int> counts;
    // A long step, so that the curl-curl part and not the eddy-current mass governs.
    for (int n : {16, 32, 64})
    {
        Slab slab(n, 1, 10 * tau1, n / 4);
        slab.model->getSolver()->setRelativeTolerance(1e-10);
        slab.advance(1);
        counts.push_back(slab.model->getSolver()->getCgIterationCounts().front());
    }
    for (std::size_t k = 1; k < counts.size(); ++k)
        EXPECT_LE(counts[k], std::ceil(1.3 * counts[k - 1])) << counts[k - 1] << " -> " << counts[k];
}

// Started from the magnetostatic solution, the applied field has already entered the slab
// at t = 0 (without the start a quarter diffusion time leaves 5% of it in the middle),
// and the transient steps keep it there; the start solves once per inner iteration.
TEST(TimeDomainMagneticSlab, MagnetostaticStartBeginsFromTheStaticField)
{
    {
        Slab slab(20, 1, tau1 / 100, 1, true, 2);
        slab.advance(25);
        EXPECT_NEAR(slab.field(L / 2) / H0, 1.0, 1e-6);
        EXPECT_NEAR(slab.field(L / 4) / H0, 1.0, 1e-6);
        EXPECT_EQ(slab.model->getSolver()->getCgIterationCounts().size(), 2u + 2u * 25u);
    }

    // No inner iteration: no solve, and the previous step is the (zero) start value.
    Slab idle(4, 1, tau1 / 100, 1, true, 0);
    idle.advance(1);
    EXPECT_TRUE(idle.model->initializeSolution());
    EXPECT_EQ(idle.model->getMagneticVectorPotentialOld().getGridFunction().Normlinf(), 0.0);
    EXPECT_TRUE(idle.model->getSolver()->getCgIterationCounts().empty());
}

// The matrix-free p-multigrid path solves the same steps as the assembled one, at orders
// 2 and 3, with conjugate-gradient counts that barely grow with the order; a reluctivity
// given as a tensor takes the path that applies the model's own forms.
TEST(TimeDomainMagneticSlab, HighOrderAcceleratorAgreesWithTheAssembledPath)
{
    std::vector<int> iterations;
    for (auto [order, tensor] : {std::pair{2, false}, {3, false}, {2, true}})
    {
        double values[2][2];
        for (bool accelerate : {false, true})
        {
            Slab slab(10, order, tau1 / 20, 2, false, 1, tensor);
            slab.model->getSolver()->setUseHighOrderAcceleration(accelerate);
            slab.model->getSolver()->setRelativeTolerance(1e-12);
            slab.advance(5);
            values[accelerate][0] = slab.field(L / 2);
            values[accelerate][1] = slab.field(L / 4);
            if (accelerate)
            {
                auto const counts = slab.model->getSolver()->getCgIterationCounts();
                iterations.push_back(*std::max_element(counts.begin(), counts.end()));
            }
        }
        for (int k = 0; k < 2; ++k)
            EXPECT_NEAR(values[1][k], values[0][k], 1e-5 * std::abs(values[0][k])) << order << " " << k;
        EXPECT_GT(values[0][0], 0.03 * H0);
    }
    EXPECT_LE(iterations[1], 1.5 * iterations[0]) << iterations[0] << " -> " << iterations[1];
}
