// A square loop of one stranded turn driven by a current that grows in time, I(t) = 1e5 t A,
// under a plate, in a box whose faces carry no flux, in both formulations of the transient
// magnetic model. Without eddy currents the field is the current's at every instant, so
// the energy goes as t^2; with a conducting plate the formulations solve the same
// backward-Euler step and must agree on how much of the field the plate keeps out.
#include "Base/Coefficients/CffTimeSignals.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "FieldEnergySupport.hpp"
#include "LoopUnderPlateSupport.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <format>
#include <vector>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using namespace vornel::Electromagnetics::ExcitationCoil;
using MagneticFormulation = vornel::Electromagnetics::Common::Formulation;

namespace {

constexpr double rampStep = 1e-5;
constexpr int rampSteps = 3;

struct RampedLoop
{
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMagneticModel> model;
    std::shared_ptr<UnsteadyRunner> runner;

    // The plate's relative permeability and conductivity (0: no eddy currents); a winding of
    // copper is a conductor whose eddy currents its stranded coil suppresses.
    RampedLoop(MagneticFormulation formulation, double plateMu, double plateSigma, bool copperWinding = false)
    {
        // Of 0.05 m cubes; the plate covers x and y in [0.15, 0.65], z in [0.35, 0.45].
        simulation = Simulation::New("tdmag-ramped-loop",
                                     test::writeLoopUnderPlate("tdmag-loop-plate", 16, 16, 14, 0.15, 0.65, 0.35, 0.45));
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true, formulation);
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, {1}),
                                                                               nullptr, nullptr, nullptr, false));
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "winding", Marker(Where::Volume, {2}), nullptr,
            copperWinding ? std::make_shared<ElectricConductivityPropertyMethodConstant>(5.8e7) : nullptr, nullptr,
            copperWinding));
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "plate", Marker(Where::Volume, {3}), std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(plateMu),
            plateSigma > 0.0 ? std::make_shared<ElectricConductivityPropertyMethodConstant>(plateSigma) : nullptr,
            nullptr, plateSigma > 0.0));
        model->addCondition(
            std::make_shared<TangentialMagneticFluxBoundaryCondition>("walls", Marker(Where::Boundary, true)));
        model->getSolver()->setRelativeTolerance(1e-9);
        model->getSolver()->setIterationNumber(1000);
        auto coils = std::make_shared<ExcitationCoilModel>();
        auto& manager = *simulation->getModelManager();
        manager.addModel(model);
        manager.addModel(coils);
        runner = std::make_shared<UnsteadyRunner>(rampSteps * rampStep, rampStep, 1);
        simulation->setRunner(runner);
        coils->addCoilSpecification(std::make_shared<CoilSpecification>(
            "loop", Marker(Where::Volume, {2}), std::make_shared<CoilTopologyClosed>(0.55, 0.4, 0.25, 0.0, 1.0, 0.0),
            std::make_shared<CoilTypeStranded>(1, nullptr),
            std::make_shared<CoilExcitationCurrent>(
                std::make_shared<CffTimeTable>(std::vector<double>{0.0, 1.0}, std::vector<double>{0.0, 1e5}))));
    }
    ~RampedLoop() { simulation.reset(); }

    // (1/2) int B.H over the box after each step.
    std::vector<double> energies()
    {
        std::vector<double> result;
        for (int step = 0; step < rampSteps; ++step)
        {
            {
                test::OutputCapture quiet;
                runner->advance(1);
            }
            result.push_back(0.5 * test::fluxFieldIntegral(*model, 4));
        }
        return result;
    }
};

} // namespace

// Without eddy currents the field of each step is that of the step's current: energies 1, 4
// and 9 times the first, beside air or an insulating permeable plate (which spreads the
// T-Omega source field over the whole box), also when the winding is of copper, whose
// conductivity brings the eddy-current solve of T-Omega along. A conducting plate keeps
// part of the growing field out, and the formulations must agree on it: the gap between
// their energies, which the coarse mesh leaves with T-Omega above (its energy bounds the
// true one from above, that of A from below), stays what it is without eddy currents. The
// permeable plate is a conductor in which the source field lies.
TEST(TimeDomainMagneticCoilTransient, BothFormulationsFollowARampedCurrent)
{
    struct Plate
    {
        double mu;
        double sigma;
    };
    for (auto const plate : {Plate{1.0, 2e4}, Plate{100.0, 200.0}})
    {
        SCOPED_TRACE(std::format("plate of relative permeability {}, conductivity {} S/m", plate.mu, plate.sigma));
        // By formulation (A, T-Omega), then without and with eddy currents.
        std::vector<double> energies[2][2];
        for (auto formulation : {MagneticFormulation::A, MagneticFormulation::TOmega})
        {
            bool const tOmega = formulation == MagneticFormulation::TOmega;
            SCOPED_TRACE(tOmega ? "T-Omega" : "A");
            for (bool eddy : {false, true})
                energies[tOmega][eddy] = RampedLoop(formulation, plate.mu, eddy ? plate.sigma : 0.0).energies();
            std::vector<std::vector<double>> runs{energies[tOmega][0]};
            if (plate.mu > 1.0) runs.push_back(RampedLoop(formulation, plate.mu, 0.0, true).energies());
            for (auto const& free : runs)
            {
                ASSERT_GT(free[0], 0.0);
                for (int step = 1; step < rampSteps; ++step)
                    EXPECT_NEAR(free[static_cast<std::size_t>(step)] / free[0], (step + 1) * (step + 1), 1e-6);
            }
        }
        for (std::size_t step = 0; step < rampSteps; ++step)
        {
            SCOPED_TRACE(std::format("step {}", step + 1));
            double const gap = energies[1][0][step] / energies[0][0][step];
            EXPECT_GT(gap, 1.0);
            EXPECT_LT(gap, 1.15);
            for (int f : {0, 1}) EXPECT_LT(energies[f][1][step], energies[f][0][step]);
            EXPECT_NEAR(energies[1][1][step] / energies[0][1][step] / gap, 1.0, 0.08);
        }
    }
}
