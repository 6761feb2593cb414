// What one model hands another through the coupling registry and the mesh arrives at one
// inner iteration as well as at two. The thermal model solves before the magnetic models in
// every iteration: with one inner iteration it heats with their loss of the previous step,
// with two with this step's; the magnetic models read the temperature of this step, and the
// field is solved where the motion has put the parts in this step.
#include "Analysis/MarkerReports.hpp"
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CffExpressionScalar.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/MagneticForceReports.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Models/RigidBodyMotion/CffBodyFrameVector.hpp"
#include "Models/RigidBodyMotion/Motions.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Models/Thermal/SolidTemperatureSolver.hpp"
#include "Models/Thermal/conditions/ThermalConditions.hpp"
#include "Models/Thermal/materials/SolidTemperatureMaterial.hpp"

#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicTestSupport.hpp"
#include "Models/RigidBodyMotion/MotionMeshes.hpp"
#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

using namespace vornel;
using vornel::test::worldSize;

namespace {

namespace TD = Electromagnetics::TimeDomainMagnetic;
namespace TH = Electromagnetics::TimeHarmonicMagnetic;
using Formulation = Electromagnetics::Common::Formulation;

double volumeIntegral(std::string const& field)
{
    return std::get<double>(VolumeIntegralReport("probe", Marker(Where::Volume, true), field).evaluate().getValue());
}

// A magnetic model in a simulation of its own, and the step its run takes.
struct MagneticRun
{
    std::shared_ptr<Simulation> simulation;
    double dt = 0.0;
};

// A copper slab, one cell across, whose faces see H_z = H0 from t = 0 on: the eddy
// currents of the field diffusing in, and their loss, change from step to step.
constexpr double slabLength = 0.02, slabSide = 0.004, copper = 5.8e7;
double const slabTime = TD::vacuumPermeability * copper * slabLength * slabLength / (std::numbers::pi * std::numbers::pi);

MagneticRun timeDomainSlab(Formulation formulation, double H0,
                           std::shared_ptr<TD::ElectricConductivityMethodTrait> conductivity = nullptr)
{
    MagneticRun run;
    run.simulation = Simulation::New(
        "coupled-slab", test::writeSharedMesh(std::format("coupled-slab-np{}.mesh", worldSize()), [] {
            return mfem::Mesh::MakeCartesian3D(8, 1, 1, mfem::Element::HEXAHEDRON, slabLength, slabSide, slabSide);
        }));
    auto model = std::make_shared<TD::TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, false, formulation);
    if (!conductivity) conductivity = std::make_shared<TD::ElectricConductivityPropertyMethodConstant>(copper);
    model->addMaterial(std::make_shared<TD::TimeDomainMagneticGeneralMaterial>(
        "copper", Marker(Where::Volume, true), std::make_shared<TD::MagneticPermeabilityMethodNonMagnetic>(),
        std::move(conductivity), std::make_shared<TD::MagnetizationPropertyMethodZero>(), true));
    // Boundary attributes of the library's box: 3 and 5 the x faces, 2 and 4 the y faces.
    Marker const faces =
        formulation == Formulation::A ? Marker(Where::Boundary, {3, 5}) : Marker(Where::Boundary, {1, 3, 5, 6});
    model->addCondition(TD::TangentialMagneticFieldBoundaryCondition::Constant("faces", faces, 0.0, 0.0, H0));
    model->addCondition(
        std::make_shared<TD::TangentialMagneticFluxBoundaryCondition>("sides", Marker(Where::Boundary, {2, 4})));
    model->getSolver()->setRelativeTolerance(1e-12);
    run.simulation->getModelManager()->addModel(model);
    run.dt = slabTime / 40;
    return run;
}

// The skin-effect slab of the time-harmonic tests (H0 = 1 A/m at 50 Hz, half a width of one
// skin depth); a copper conductivity that depends on temperature when one is given.
MagneticRun timeHarmonicSlab(std::shared_ptr<TH::ElectricConductivityMethodLinearTemperatureCoefficient> conductivity = nullptr)
{
    test::th::Slab slab(1.0, 1);
    if (conductivity)
    {
        slab.model->clearMaterials();
        slab.model->addMaterial(std::make_shared<TH::TimeHarmonicMagneticGeneralMaterial>(
            "copper", Marker(Where::Volume, true), std::make_shared<TH::MagneticPermeabilityPropertyMethodConstant>(1.0),
            std::move(conductivity), true));
    }
    return {slab.simulation, 0.1};
}

// Insulated, rho c_p = `capacity`, from 0 K (so that the heat it holds is plain to read),
// heated by `Q` besides what the magnetic models give.
std::shared_ptr<Models::Thermal::SolidTemperatureModel> addThermal(Simulation& simulation, double capacity,
                                                                   double start, double Q)
{
    using namespace Models::Thermal;
    auto model = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), 1);
    model->addMaterial(std::make_shared<SolidTemperatureMaterial>(
        "solid", Marker(Where::Volume, true), std::make_shared<ThermalConductivityMethodConstant>(1.0),
        std::make_shared<SpecificHeatCapacityPropertyMethodConstant>(1.0),
        std::make_shared<DensityMethodConstant>(capacity)));
    model->getInitialCondition().setConstant(start);
    if (Q != 0.0)
        model->addCondition(std::make_shared<VolumetricHeatSourceCondition>("heating", Marker(Where::Volume, true),
                                                                            std::make_shared<CffConstantScalar>(Q)));
    model->getSolver()->setRelativeTolerance(1e-13);
    simulation.getModelManager()->addModel(model);
    return model;
}

struct Provider
{
    std::string name;
    std::function<MagneticRun()> make;
};

std::vector<Provider> lossProviders()
{
    return {
        {"time-domain, A", [] { return timeDomainSlab(Formulation::A, 1e3); }},
        {"time-domain, T-Omega", [] { return timeDomainSlab(Formulation::TOmega, 1e3); }},
        {"time-harmonic", [] { return timeHarmonicSlab(); }},
    };
}

} // namespace

// The heat the insulated thermal model stores in a step against the magnetic loss (the
// "Ohmic Heating" integral) times the step: the loss of this step with two inner iterations,
// of the previous step with one (of the fields the run starts from in its first step). The
// third step is half as long as the others. After a reset the same steps store the same heat.
TEST(CoupledSources, MagneticLossHeatsAtOneAndTwoInnerIterations)
{
    for (auto const& provider : lossProviders())
        for (unsigned iterations : {1u, 2u})
        {
            SCOPED_TRACE(std::format("{}, {} inner iteration(s)", provider.name, iterations));
            test::OutputCapture quiet;
            auto run = provider.make();
            addThermal(*run.simulation, 1.0, 0.0, 0.0);
            auto runner = std::make_shared<UnsteadyRunner>(1e3, run.dt, iterations);
            run.simulation->setRunner(runner);
            quiet.text();
            // The loss and the stored heat at the start and after each step, and each step.
            auto steps = [&] {
                std::vector<double> loss, stored, sizes;
                auto record = [&] {
                    loss.push_back(volumeIntegral("Ohmic Heating"));
                    stored.push_back(volumeIntegral("Temperature"));
                    sizes.push_back(runner->getTimeStepSize());
                };
                test::OutputCapture quiet;
                runner->advance(0);
                record();
                for (double dt : {run.dt, run.dt, run.dt / 2, run.dt})
                {
                    runner->setTimeStepSize(dt);
                    runner->advance(1);
                    record();
                }
                return std::vector<std::vector<double>>{loss, stored, sizes};
            };
            auto const first = steps();
            auto const& loss = first[0];
            auto const& stored = first[1];
            for (std::size_t step = 1; step < loss.size(); ++step)
            {
                double const heat = stored[step] - stored[step - 1];
                double const source = first[2][step] * loss[iterations == 1 ? step - 1 : step];
                EXPECT_GT(loss[step], 0.0) << "step " << step;
                if (step > 1)
                {
                    EXPECT_GT(heat, 0.0) << "step " << step;
                }
                // The report and the thermal load integrate the loss with rules of their own.
                EXPECT_NEAR(heat, source, 1e-6 * loss[step] * run.dt) << "step " << step;
            }
            run.simulation->reset();
            auto const again = steps();
            for (std::size_t step = 1; step < loss.size(); ++step)
            {
                EXPECT_NEAR(again[0][step], loss[step], 1e-10 * loss[step]) << "after the reset, step " << step;
                EXPECT_NEAR(again[1][step], stored[step], 1e-10 * stored[step]) << "after the reset, step " << step;
            }
            run.simulation.reset();
        }
}

namespace {

// sigma(T) = sigma0 (1 - 0.004 (T - 300 K)); the thermal model warms by 30 K a step.
constexpr double T0 = 300.0, warming = 30.0, capacity = 1e3;

std::vector<Provider> temperatureReaders()
{
    auto law = vornel::Common::LinearTemperatureCoefficient{copper, -0.004 * copper, T0};
    return {
        {"time-domain, conductivity",
         [law] {
             return timeDomainSlab(Formulation::A, 1.0,
                                   std::make_shared<TD::ElectricConductivityMethodLinearTemperatureCoefficient>(law));
         }},
        {"time-harmonic, conductivity",
         [law] {
             return timeHarmonicSlab(std::make_shared<TH::ElectricConductivityMethodLinearTemperatureCoefficient>(law));
         }},
    };
}

std::vector<double> lossesOverSteps(UnsteadyRunner& runner, int steps)
{
    test::OutputCapture quiet;
    std::vector<double> losses;
    for (int step = 0; step < steps; ++step)
    {
        runner.advance(1);
        losses.push_back(volumeIntegral("Ohmic Heating"));
    }
    return losses;
}

} // namespace

// The magnetic models' temperature-dependent conductivity reads the temperature the thermal
// model solved in the same step: the loss equals that of a run whose temperature is the
// closed form of this step, T0 + 30 K t/dt, given as a function. The magnetic loss adds
// nothing the test could see to the thermal model's own heating.
TEST(CoupledSources, TemperatureReachesTheConductivityAtOneAndTwoInnerIterations)
{
    for (auto const& reader : temperatureReaders())
    {
        std::vector<double> expected;
        double dt = 0.0;
        {
            auto run = reader.make();
            dt = run.dt;
            run.simulation->getCoefficientManager()->registerUserCff(
                "Temperature",
                std::make_shared<CffExpressionScalar>(std::format("{:.17g} + {{Time}} * {:.17g}", T0, warming / dt)));
            auto runner = std::make_shared<UnsteadyRunner>(1e3, dt, 1);
            run.simulation->setRunner(runner);
            expected = lossesOverSteps(*runner, 3);
            run.simulation.reset();
        }
        ASSERT_GT(std::abs(expected[2] - expected[0]), 0.1 * expected[0]) << reader.name;
        for (unsigned iterations : {1u, 2u})
        {
            SCOPED_TRACE(std::format("{}, {} inner iteration(s)", reader.name, iterations));
            auto run = reader.make();
            addThermal(*run.simulation, capacity, T0, capacity * warming / dt);
            auto runner = std::make_shared<UnsteadyRunner>(1e3, dt, iterations);
            run.simulation->setRunner(runner);
            auto const losses = lossesOverSteps(*runner, 3);
            for (std::size_t step = 0; step < losses.size(); ++step)
                EXPECT_NEAR(losses[step], expected[step], 1e-7 * expected[step]) << "step " << step + 1;
            run.simulation.reset();
        }
    }
}

namespace {

// A magnet (attribute 1, remanence along its own y) turning about z in the air (2) of a box
// whose walls hold a uniform field along x. The torque on it after each of `steps` steps of
// `dt`.
std::vector<double> magnetTorques(unsigned iterations, double dt, int steps)
{
    using namespace Models::RigidBodyMotion;
    auto simulation =
        Simulation::New("coupled-motion", test::writeBodyInBox("coupled", 3, 1.0, 1.0 / 3, 2.0 / 3));
    Marker const body(Where::Volume, {1});
    auto motion = std::make_shared<RigidBodyMotionModel>(nullptr);
    auto turning = std::make_shared<RotatingMotion>("magnet", body, FixedVector(0.5, 0.5, 0.5), FixedVector::Z, 1.0 / 24);
    motion->addMotion(turning);
    simulation->getModelManager()->addModel(motion);
    auto model = std::make_shared<TD::TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, true, true, Formulation::A);
    auto material = [](char const* name, int attribute, std::shared_ptr<TD::MagnetizationPropertyTrait> magnetization) {
        return std::make_shared<TD::TimeDomainMagneticGeneralMaterial>(
            name, Marker(Where::Volume, {attribute}), std::make_shared<TD::MagneticPermeabilityMethodNonMagnetic>(),
            std::make_shared<TD::ElectricConductivityPropertyMethodConstant>(0.0), std::move(magnetization), false);
    };
    model->addMaterial(material("magnet", 1,
                                std::make_shared<TD::MagnetizationPropertyMethodVariable>(
                                    std::make_shared<CffBodyFrameVector>(FixedVector(0.0, 1.0, 0.0), turning))));
    model->addMaterial(material("air", 2, std::make_shared<TD::MagnetizationPropertyMethodZero>()));
    model->addCondition(TD::TangentialMagneticFieldBoundaryCondition::Constant("applied", Marker(Where::Boundary, true),
                                                                               0.1 / TD::vacuumPermeability, 0.0, 0.0));
    model->getSolver()->setRelativeTolerance(1e-13);
    simulation->getModelManager()->addModel(model);
    auto runner = std::make_shared<UnsteadyRunner>(1e3, dt, iterations);
    simulation->setRunner(runner);
    TD::MagneticTorqueReport torque("torque", body);
    test::OutputCapture quiet;
    std::vector<double> torques;
    for (int step = 0; step < steps; ++step)
    {
        runner->advance(1);
        torques.push_back(std::get<FixedVector>(torque.evaluate().getValue())(2));
    }
    return torques;
}

} // namespace

// The torque after each step equals that of a run which turns the magnet to the same pose in
// a single step: the field is solved on the mesh the motion moved in that step, once.
TEST(CoupledSources, MotionPlacesTheFieldAtOneAndTwoInnerIterations)
{
    std::vector<double> single;
    for (int steps = 1; steps <= 3; ++steps) single.push_back(magnetTorques(1, steps, 1).front());
    ASSERT_GT(std::abs(single[2] - single[0]), 1e-3 * std::abs(single[0]));
    for (unsigned iterations : {1u, 2u})
    {
        auto const torques = magnetTorques(iterations, 1.0, 3);
        for (std::size_t step = 0; step < torques.size(); ++step)
            EXPECT_NEAR(torques[step], single[step], 1e-8 * std::abs(single[step]))
                << iterations << " inner iteration(s), step " << step + 1;
    }
}
