// A reset puts the moved mesh back where the first run started, so that run() after
// reset() repeats the first run: the same mesh, the same fields on it, the same torques.
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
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
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PropertyMethodTraits.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Models/RigidBodyMotion/CffBodyFrameVector.hpp"
#include "Models/RigidBodyMotion/MeshMotionMorphing.hpp"
#include "Models/RigidBodyMotion/MeshMotionPartialRemeshing.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"

#include "Models/RigidBodyMotion/MotionMeshes.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cmath>
#include <format>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace vornel::test {
namespace {

using namespace Models::RigidBodyMotion;
using namespace Electromagnetics::TimeDomainMagnetic;

// One case of the reset test: how the air mesh follows the magnet and how the magnet moves. The
// strategy and the motion are held as factories, so the parameter list holds no motion state; the
// objects come into being when the test body calls them.
struct ResetCase
{
    std::string name;
    // May return null, which gives the motion model no strategy at all.
    std::function<std::shared_ptr<MeshMotionStrategy>()> strategy;
    // Takes the marker from the test, so that the motion moves the same body whose torque is
    // reported.
    std::function<std::shared_ptr<MotionTrait>(Marker const& body)> motion;
    bool turns = true; // the magnet's remanence turns with the motion's pose
    bool serialOnly = false;
    // A multiple of three, because the body spans 1/3 to 2/3 of the box: 3 cells make it one whole
    // cube, 6 cells a block of 2 x 2 x 2. With another number the body's faces would not fall on
    // cell faces.
    int cells = 3; // per side of the box
};

// googletest finds this overload by argument-dependent lookup when it describes a parameter;
// without it the struct would be printed as raw bytes.
void PrintTo(ResetCase const& param, std::ostream* out)
{
    *out << param.name;
}

// The base is already a googletest fixture, so only the parameter interface is added; its TearDown
// releases the simulation and holds all processes at a barrier, also after a skipped case.
class MotionResetTest : public MotionSimulationTest, public ::testing::WithParamInterface<ResetCase>
{
};

// A magnet (attribute 1, remanence along its own y) in the air (2) of a box whose walls
// hold a uniform field along x: a torque about z that moves with the magnet and with the
// mesh around it. Both runs must give it alike, step by step.
TEST_P(MotionResetTest, RunAfterResetRepeatsTheFirstRun)
{
    auto const& param = GetParam();
    // Every process sees the same world size, so all of them skip together, before any collective
    // call of the body. TearDown then finds a null simulation, which it may reset.
    if (param.serialOnly && worldSize() > 1) GTEST_SKIP() << "the strategy runs on one process";
    // The cell count is part of the file's tag, so meshes of different fineness get different
    // files. Three cells a side give 27 cubes or 162 tetrahedra, 6 of them in the body.
    simulation = Simulation::New("motion-reset-test", writeBodyInBox(std::format("reset-{}", param.cells),
                                                                     param.cells, 1.0, 1.0 / 3, 2.0 / 3));
    Marker const body(Where::Volume, {1});
    auto motion = std::make_shared<RigidBodyMotionModel>(param.strategy());
    // Kept in a variable because two places need the same object: the motion model steps it, and
    // the body-frame remanence below reads its pose. A second, equal motion would not share that
    // state.
    auto const moving = param.motion(body);
    motion->addMotion(moving);
    simulation->getModelManager()->addModel(motion);

    double const Br = 1.0, B0 = 0.1;
    // The first branch is converted to the base pointer explicitly, since shared pointers to two
    // sibling classes have no common type for the conditional operator. A motion that only
    // translates takes the constant vector.
    std::shared_ptr<MagnetizationPropertyTrait> remanence =
        param.turns ? std::shared_ptr<MagnetizationPropertyTrait>(std::make_shared<MagnetizationPropertyMethodVariable>(
                          std::make_shared<CffBodyFrameVector>(FixedVector(0.0, Br, 0.0), moving)))
                    : std::make_shared<MagnetizationPropertyMethodConstant>(0.0, Br, 0.0);
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, true, true,
                                                           Electromagnetics::Common::Formulation::A);
    // Magnet and air differ in name, attribute and magnetization alone. Zero conductivity in both
    // means that the motion induces no eddy currents.
    auto material = [](char const* name, int attribute, std::shared_ptr<MagnetizationPropertyTrait> magnetization) {
        return std::make_shared<TimeDomainMagneticGeneralMaterial>(
            name, Marker(Where::Volume, {attribute}), std::make_shared<MagneticPermeabilityMethodNonMagnetic>(),
            std::make_shared<ElectricConductivityPropertyMethodConstant>(0.0), std::move(magnetization), false);
    };
    model->addMaterial(material("magnet", 1, remanence));
    model->addMaterial(material("air", 2, std::make_shared<MagnetizationPropertyMethodZero>()));
    // The condition takes a field strength, hence the division: 0.1 / vacuumPermeability is about
    // 79577 A/m along x. With the remanence along y the torque is along z.
    model->addCondition(TangentialMagneticFieldBoundaryCondition::Constant("applied", Marker(Where::Boundary, true),
                                                                           B0 / vacuumPermeability, 0.0, 0.0));
    // Far tighter than the 1e-10 by which the two runs are compared, so that what the solver
    // leaves unconverged does not hide or fake a difference.
    model->getSolver()->setRelativeTolerance(1e-13);
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(3.0, 1.0, 1));

    MagneticTorqueReport torque("torque", body);
    std::vector<double> torques;
    // The subscription outlives the reset and goes on recording in the second run, so one vector
    // collects both. It holds references to locals of this body while the simulation lives until
    // TearDown, so no step may run after the body returns.
    simulation->getEventManager()->subscribe(std::make_shared<Event>(Event::Kind::TimeStep), [&] {
        // Component 2 is the torque about z, the axis of the turning cases.
        torques.push_back(std::get<FixedVector>(torque.evaluate().getValue())(2));
    });
    OutputCapture quiet;
    simulation->run();
    // Fatal on failure, because the lines below index the three entries directly.
    ASSERT_EQ(torques.size(), 3u);
    // The torque follows the motion: a mesh left where the first run ended is told apart.
    EXPECT_GT(std::abs(torques[2] - torques[0]), 1e-6 * std::abs(torques[0]));
    // The torques are not cleared here: entries 0 to 2 stay as the reference and the second run
    // appends 3 to 5.
    simulation->reset();
    simulation->run();
    ASSERT_EQ(torques.size(), 6u);
    // Entry 3 + step belongs to the same step of the second run, so 3 is held against 0, 4 against
    // 1 and 5 against 2, each within a relative 1e-10.
    for (std::size_t step = 0; step < 3; ++step)
        EXPECT_NEAR(torques[3 + step], torques[step], 1e-10 * std::abs(torques[step])) << "step " << step;
    quiet.text();
}

INSTANTIATE_TEST_SUITE_P(
    Strategies, MotionResetTest,
    ::testing::Values(
        ResetCase{"none", [] { return nullptr; },
                  [](Marker const& body) {
                      // The rate is in turns per second: 1/120 is 3 degrees per step of one second
                      // and 9 degrees over the run, a small turn for a case without a strategy.
                      return std::make_shared<RotatingMotion>("magnet", body, FixedVector(0.5, 0.5, 0.5),
                                                              FixedVector::Z, 1.0 / 120);
                  }},
        ResetCase{"remeshing",
                  [] { return std::make_shared<MeshMotionPartialRemeshing>(Marker(Where::Volume, {2}), Marker(), 0.7, 1); },
                  [](Marker const& body) {
                      // Five times faster, 15 degrees per step and 45 over the run. The axis
                      // passes through the centre of the box, so the body's corners stay about
                      // 0.24 from it, well inside the walls at 0.5.
                      return std::make_shared<RotatingMotion>("magnet", body, FixedVector(0.5, 0.5, 0.5),
                                                              FixedVector::Z, 1.0 / 24);
                  }},
        // Six cells a side leave air nodes away from the magnet to smooth.
        ResetCase{"morphing", [] { return std::make_shared<MeshMotionMorphing>(Marker(Where::Volume, {2}), 20); },
                  [](Marker const& body) {
                      // Displacement is 0.05 sin(45 t + 30) in degrees: 0.025 at the start, then
                      // about 0.048, 0.043 and 0.013. The body moves forth and back by less than a
                      // cell, which is 1/6 wide, and does not turn, hence the false below.
                      return std::make_shared<OscillatingMotion>("magnet", body, FixedVector::X, 0.05, 0.125, 30.0,
                                                                 0.0, OscillatingMotion::Profile::Sinusoidal);
                  },
                  false, true, 6}),
    [](auto const& info) { return info.param.name; });

using MotionResetAfterMeshChangeTest = MotionSimulationTest;

// A mesh loaded again after the run leaves nothing to go back to: the reset says so and
// leaves the mesh as it is.
TEST_F(MotionResetAfterMeshChangeTest, ResetSaysItLeavesTheMesh)
{
    // Tag and arguments equal those of the three-cell cases above, so the shared name stands for
    // the same mesh; a change to one needs the same change to the other.
    auto const path = writeBodyInBox("reset-3", 3, 1.0, 1.0 / 3, 2.0 / 3);
    simulation = Simulation::New("motion-reset-test", path);
    auto motion = std::make_shared<RigidBodyMotionModel>();
    motion->addMotion(std::make_shared<RotatingMotion>("magnet", Marker(Where::Volume, {1}), FixedVector(0.5, 0.5, 0.5),
                                                       FixedVector::Z, 1.0 / 120));
    simulation->getModelManager()->addModel(motion);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1.0, 1));
    OutputCapture capture;
    simulation->run();
    // The same file is loaded on purpose: the reset has to notice that the mesh was replaced, even
    // though the new one has the same cells.
    simulation->getDomain()->loadMesh(path, {}, {}, Mesh::NonConformingOption::defaultOption(), MeshOrdering::HILBERT,
                                      Partitioning::Balanced);
    // A deep copy, taken after the load and before the reset, since a reference would follow
    // whatever the reset does to the nodes.
    mfem::Vector const loaded = *pmesh().GetNodes();
    capture.restart();
    simulation->reset();
    auto const text = capture.text();
    // The message is looked for on the first process alone; the node comparison below runs on all
    // of them.
    if (worldRank() == 0)
    {
        EXPECT_NE(text.find("RigidBodyMotionModel: the mesh was changed since the run began (refined, rebalanced or "
                            "loaded again), so the reset leaves the moving parts where they stand."),
                  std::string::npos)
            << text;
    }
    mfem::Vector difference = *pmesh().GetNodes();
    difference -= loaded;
    // Exactly zero, with no tolerance: a mesh left alone keeps its nodes bit for bit, while
    // turning it back would show at least round-off.
    EXPECT_EQ(difference.Normlinf(), 0.0);
}

} // namespace
} // namespace vornel::test
