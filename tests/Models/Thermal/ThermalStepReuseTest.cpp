// The solid temperature model keeps its assembled system and preconditioner from one time
// step to the next while nothing they depend on changes, and builds them again when
// something does: each run below is compared, step by step, with the same run on a
// material whose conductivity is a law of the temperature (of slope 0, so the same
// numbers), which assembles every step afresh.
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CffExpressionScalar.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Models/Thermal/conditions/ThermalConditions.hpp"
#include "Models/Thermal/materials/SolidTemperatureMaterial.hpp"

#include "MeshFileUtils.hpp"
#include "StepReuseChanges.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace vornel;
using namespace vornel::Models::Thermal;
using vornel::test::worldSize;

namespace {

// Boundary attributes of the library's Cartesian boxes: 5 at x = 0, 3 at x = sx.
constexpr int boxXLow = 5, boxXHigh = 3;
constexpr double kappa = 2.0, dt = 0.1;
constexpr int steps = 4, changedStep = 3;

using Change = vornel::test::StepChange;
using vornel::test::nameOf;

struct Outcome
{
    std::vector<double> temperatures; // true dofs after each step, concatenated
    std::vector<bool> keptSystem;
    std::vector<bool> keptPreconditioner;
};

// A rod held at 400 K at one end, cooled by convection at the other and heated by a source
// that grows with time, stepped `steps` times; `change` happens before step `changedStep`.
Outcome run(Change change, int order, bool lawOfTemperature)
{
    std::string const path = vornel::test::writeSharedMesh(std::format("thermal-reuse-np{}.mesh", worldSize()), [] {
        return mfem::Mesh::MakeCartesian3D(8, 1, 1, mfem::Element::HEXAHEDRON, 1.0, 0.2, 0.2);
    });
    auto simulation = Simulation::New("thermal-reuse-test", path);
    std::shared_ptr<ThermalConductivityMethodTrait> conductivity;
    if (lawOfTemperature)
        conductivity = std::make_shared<ThermalConductivityMethodLinearTemperatureCoefficient>(
            vornel::Common::LinearTemperatureCoefficient{kappa, 0.0, 300.0});
    else
        conductivity = std::make_shared<ThermalConductivityMethodConstant>(kappa);
    auto model = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), order);
    model->addMaterial(std::make_shared<SolidTemperatureMaterial>(
        "solid", Marker(Where::Volume, true), conductivity, std::make_shared<SpecificHeatCapacityPropertyMethodConstant>(3.0),
        std::make_shared<DensityMethodConstant>(1.0)));
    auto h = std::make_shared<CffConstantScalar>(5.0);
    model->addCondition(std::make_shared<TemperatureCondition>("hot", Marker(Where::Boundary, {boxXLow}),
                                                               std::make_shared<CffConstantScalar>(400.0)));
    model->addCondition(std::make_shared<ConvectionBoundaryCondition>("cooled", Marker(Where::Boundary, {boxXHigh}), h,
                                                                      std::make_shared<CffConstantScalar>(300.0)));
    model->addCondition(std::make_shared<VolumetricHeatSourceCondition>(
        "heat", Marker(Where::Volume, true), std::make_shared<CffExpressionScalar>("1000 * {Time}")));
    model->getInitialCondition().setConstant(300.0);
    model->getSolver()->setRelativeTolerance(1e-13);
    model->getSolver()->setAbsoluteTolerance(1e-14);
    simulation->getModelManager()->addModel(model);
    auto runner = std::make_shared<UnsteadyRunner>(10.0, dt, 1);
    simulation->setRunner(runner);

    Outcome outcome;
    for (int step = 1; step <= steps; ++step)
    {
        if (step == changedStep)
        {
            switch (change)
            {
            case Change::Nothing: break;
            case Change::StepSize: runner->setTimeStepSize(2.5 * dt); break;
            case Change::ConstantValue: h->setValue(20.0); break;
            case Change::Refinement:
            case Change::Motion: test::changeMesh(change, *simulation); break;
            case Change::Reset: model->reset(); break;
            }
        }
        runner->advance(1);
        mfem::Vector values;
        model->getTemperature().getGridFunction().GetTrueDofs(values);
        outcome.temperatures.insert(outcome.temperatures.end(), values.begin(), values.end());
        outcome.keptSystem.push_back(model->getWeakFormManager().field(0).keptLastAssembly());
        outcome.keptPreconditioner.push_back(model->getSolver()->reusedPreconditioner());
    }
    simulation.reset();
    MPI_Barrier(MPI_COMM_WORLD);
    return outcome;
}

class ThermalStepReuse : public ::testing::TestWithParam<std::tuple<Change, int>>
{
};

} // namespace

TEST_P(ThermalStepReuse, StepsAsIfEachWereAssembledAfresh)
{
    auto const [change, order] = GetParam();
    Outcome const kept = run(change, order, false);
    Outcome const fresh = run(change, order, true);

    ASSERT_EQ(kept.temperatures.size(), fresh.temperatures.size());
    EXPECT_LT(test::largestDifference(kept.temperatures, fresh.temperatures), 1e-9);

    // The first step and the changed one assemble; the others keep what the step before built.
    for (int step = 1; step <= steps; ++step)
    {
        bool const expected = step != 1 && (step != changedStep || change == Change::Nothing);
        EXPECT_EQ(kept.keptSystem[step - 1], expected) << "step " << step;
        EXPECT_EQ(kept.keptPreconditioner[step - 1], expected) << "step " << step;
        EXPECT_FALSE(fresh.keptSystem[step - 1]) << "step " << step;
        EXPECT_FALSE(fresh.keptPreconditioner[step - 1]) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, ThermalStepReuse,
                         ::testing::Combine(::testing::Values(Change::Nothing, Change::StepSize, Change::ConstantValue,
                                                              Change::Refinement, Change::Motion, Change::Reset),
                                            ::testing::Values(1, 2)),
                         [](auto const& info) {
                             return std::format("{}_order{}", nameOf(std::get<0>(info.param)),
                                                std::get<1>(info.param));
                         });

namespace {

// A finer rod at order 2, on which the multigrid-preconditioned conjugate gradients need
// well over two iterations to the tolerance below; from the second step on each solve is
// allowed `laterIterations` (0: the default limit). Returns the true dofs after each step and
// what the main process printed.
std::pair<std::vector<double>, std::string> runFineRod(int laterIterations)
{
    std::string const path = vornel::test::writeSharedMesh(std::format("thermal-fine-rod-np{}.mesh", worldSize()), [] {
        return mfem::Mesh::MakeCartesian3D(24, 4, 4, mfem::Element::HEXAHEDRON, 1.0, 0.2, 0.2);
    });
    auto simulation = Simulation::New("thermal-fine-rod-test", path);
    auto model = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), 2);
    model->addMaterial(std::make_shared<SolidTemperatureMaterial>(
        "solid", Marker(Where::Volume, true), std::make_shared<ThermalConductivityMethodConstant>(kappa),
        std::make_shared<SpecificHeatCapacityPropertyMethodConstant>(3.0), std::make_shared<DensityMethodConstant>(1.0)));
    model->addCondition(std::make_shared<TemperatureCondition>("hot", Marker(Where::Boundary, {boxXLow}),
                                                               std::make_shared<CffConstantScalar>(400.0)));
    model->getInitialCondition().setConstant(300.0);
    model->getSolver()->setRelativeTolerance(1e-13);
    model->getSolver()->setAbsoluteTolerance(0.0);
    simulation->getModelManager()->addModel(model);
    auto runner = std::make_shared<UnsteadyRunner>(10.0, dt, 1);
    simulation->setRunner(runner);

    std::vector<double> temperatures;
    ::testing::internal::CaptureStdout();
    for (int step = 1; step <= steps; ++step)
    {
        if (step == 2 && laterIterations > 0) model->getSolver()->setIterationNumber(laterIterations);
        runner->advance(1);
        mfem::Vector values;
        model->getTemperature().getGridFunction().GetTrueDofs(values);
        temperatures.insert(temperatures.end(), values.begin(), values.end());
    }
    std::string printed = ::testing::internal::GetCapturedStdout();
    simulation.reset();
    MPI_Barrier(MPI_COMM_WORLD);
    return {temperatures, printed};
}

} // namespace

// Once a step finds its system kept, the solves converge as if preconditioned by the
// system's own inverse: two iterations reach the tolerance, with the same answers.
TEST(ThermalStepReuse, KeptSystemConvergesInTwoIterations)
{
    auto const [reference, referencePrinted] = runFineRod(0);
    auto const [capped, printed] = runFineRod(2);
    EXPECT_EQ(printed.find("failed to converge"), std::string::npos) << printed;

    ASSERT_EQ(reference.size(), capped.size());
    EXPECT_LT(test::largestDifference(reference, capped), 1e-9);
}
