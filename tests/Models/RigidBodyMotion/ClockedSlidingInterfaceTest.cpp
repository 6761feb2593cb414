// The clocked sliding interface on a rotor (r < 1) turning inside a stator ring (1 < r <
// 1.5), with 36 clock positions: a turn by whole clock steps needs no snap, half a step
// needs the chord of half a clock step, and the volume stays what it was.
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Types/RigidTransform.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/MagneticForceReports.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MatchingInterfaceCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Models/RigidBodyMotion/CffBodyFrameVector.hpp"
#include "Models/RigidBodyMotion/MeshMotionClockedSlidingInterface.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"

#include "Models/RigidBodyMotion/MotionMeshes.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <format>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vornel::test {
namespace {

using namespace Models::RigidBodyMotion;

constexpr int columns = 36;
constexpr int rotorSide = 11;
constexpr int statorSide = 12;
constexpr int magnetCore = 4;

// Rings of `columns` vertices at r = 0.5 and 1 (rotor, with a centre) and at r = 1 and 1.5
// (stator, its own vertices at r = 1), extruded over z in [0, 0.4] in two layers of
// wedges, each split into tetrahedra. With a `core` attribute other than the rotor's, a
// third layer is added and the middle layer's core, r < 0.5, takes it: a body clear of the
// interface and of the outer boundary. Other attributes than 1 and 2 go to parts that touch
// the interface: `sector` to the rotor ring's wedges of the first three columns, which have
// a face on it, `edge` to one wedge that meets it along an edge only, and `tooth` to the
// stator ring's wedges of the first three columns, with a face on the stator's side. The
// core's rim lies at `coreRadius`.
mfem::Mesh makeRotorInStator(int core = 1, int sector = 1, int edge = 1, int tooth = 2, double coreRadius = 0.5)
{
    int const layers = core == 1 ? 2 : 3;
    double const height = 0.4;
    std::vector<std::array<double, 2>> plane;
    auto ring = [&](double r) {
        int const first = static_cast<int>(plane.size());
        for (int j = 0; j < columns; ++j)
        {
            double const t = 2 * std::numbers::pi * j / columns;
            plane.push_back({r * std::cos(t), r * std::sin(t)});
        }
        return first;
    };
    plane.push_back({0.0, 0.0});
    int const inner = ring(coreRadius), rotorEdge = ring(1.0), statorEdge = ring(1.0), outer = ring(1.5);
    int const perLayer = static_cast<int>(plane.size());
    mfem::Mesh mesh(3, perLayer * (layers + 1), 0, 0, 3);
    for (int k = 0; k <= layers; ++k)
        for (auto const& p : plane) mesh.AddVertex(p[0], p[1], height * k / layers);
    auto at = [&](int v, int k) { return v + perLayer * k; };
    auto next = [](int first, int j) { return first + (j + 1) % columns; };
    for (int k = 0; k < layers; ++k)
        for (int j = 0; j < columns; ++j)
        {
            auto wedge = [&](int a, int b, int c, int attribute) {
                mesh.AddWedge(at(a, k), at(b, k), at(c, k), at(a, k + 1), at(b, k + 1), at(c, k + 1), attribute);
                if (k == 0) mesh.AddBdrTriangle(at(a, 0), at(c, 0), at(b, 0), 1);
                if (k == layers - 1) mesh.AddBdrTriangle(at(a, layers), at(b, layers), at(c, layers), 2);
            };
            wedge(0, inner + j, next(inner, j), k == 1 ? core : 1);
            wedge(inner + j, rotorEdge + j, next(rotorEdge, j), j < 3 ? sector : 1);
            wedge(inner + j, next(rotorEdge, j), next(inner, j), j == 5 ? edge : 1);
            wedge(statorEdge + j, outer + j, next(outer, j), 2);
            wedge(statorEdge + j, next(outer, j), next(statorEdge, j), j < 3 ? tooth : 2);
            auto side = [&](int first, int attribute) {
                mesh.AddBdrQuad(at(first + j, k), at(next(first, j), k), at(next(first, j), k + 1),
                                at(first + j, k + 1), attribute);
            };
            side(rotorEdge, rotorSide);
            side(statorEdge, statorSide);
            side(outer, 3);
        }
    mesh.FinalizeTopology();
    mesh.Finalize(false, true);
    return mfem::Mesh::MakeSimplicial(mesh);
}

class ClockedInterfaceTest : public MotionSimulationTest
{
  protected:
    void SetUp() override
    {
        auto const path =
            writeSharedMesh(std::format("motion-clocked-np{}.mesh", worldSize()), [] { return makeRotorInStator(); });
        simulation = Simulation::New("clocked-test", path);
        simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1.0, 1));
    }

    // Moves the rotor's nodes by one step of `degrees`, then snaps its interface side;
    // `unsnapped` receives the positions (x, y) of the rotor side's vertices before the snap.
    double turnAndSnap(RigidBodyMotionModel& model, RotatingMotion& rotor, double degrees,
                       std::map<int, std::array<double, 2>>* unsnapped = nullptr)
    {
        rotor.set_rotation_rate(degrees / 360.0);
        model.updateTimeStep(time + 1.0, time);
        time += 1.0;
        auto& nodes = *pmesh().GetNodes();
        mfem::Array<int> vdofs;
        for (int v = 0; v < pmesh().GetNV(); ++v)
        {
            nodes.FESpace()->GetVertexVDofs(v, vdofs);
            for (int c = 0; c < 3; ++c) pmesh().GetVertex(v)[c] = nodes(vdofs[c]);
        }
        if (unsnapped)
            for (int b = 0; b < pmesh().GetNBE(); ++b)
            {
                if (pmesh().GetBdrAttribute(b) != rotorSide) continue;
                pmesh().GetBdrElementVertices(b, vdofs);
                for (int v : vdofs) (*unsnapped)[v] = {pmesh().GetVertex(v)[0], pmesh().GetVertex(v)[1]};
            }
        return MeshMotionClockedSlidingInterface::snapBoundaryVerticesToCylinder(pmesh(), rotorSide, columns, {0, 0},
                                                                                 "test", 1.0);
    }

    double time = 0.0;
};

TEST_F(ClockedInterfaceTest, WholeClockStepsNeedNoSnapAndHalfStepsTheChord)
{
    MeshMotionClockedSlidingInterface strategy(Marker(Where::Boundary, {rotorSide}),
                                               Marker(Where::Boundary, {statorSide}), columns, 2);
    auto model = std::make_shared<RigidBodyMotionModel>();
    auto rotor = std::make_shared<RotatingMotion>("rotor", Marker(Where::Volume, {1}), FixedVector::Null,
                                                  FixedVector::Z, 0.0);
    model->addMotion(rotor);
    simulation->getModelManager()->addModel(model);
    simulation->initialize();
    strategy.apply(); // the clocked build
    double const start = volume();

    for (int step = 0; step < 3; ++step) EXPECT_LE(turnAndSnap(*model, *rotor, 10.0), 1e-10) << "step " << step;
    strategy.apply(); // the rotor step on a snapped interface moves nothing
    EXPECT_LE(turnAndSnap(*model, *rotor, 0.0), 1e-10);
    EXPECT_NEAR(volume(), start, 1e-12 * start);
    double jacobian = minJacobian(pmesh());
    Parallel::GlobalMin(jacobian);
    EXPECT_GT(jacobian, 0.0);

    // Half a clock step: every interface vertex moves by the chord of half a step onto a
    // clock position, and the move reported is the one made. Which way a vertex exactly
    // between two positions goes is decided by round-off, so neighbours may part: the
    // shape is not promised afterwards.
    std::map<int, std::array<double, 2>> before;
    double const halfChord = 2 * std::sin(std::numbers::pi / (2 * columns));
    double const reported = turnAndSnap(*model, *rotor, 5.0, &before);
    EXPECT_NEAR(reported, halfChord, 1e-12);
    double moved = 0.0, offClock = 0.0;
    for (auto const& [v, x] : before)
    {
        double const* y = pmesh().GetVertex(v);
        moved = std::max(moved, std::hypot(y[0] - x[0], y[1] - x[1]));
        double const k = std::atan2(y[1], y[0]) * columns / (2 * std::numbers::pi);
        offClock = std::max({offClock, std::abs(k - std::round(k)), std::abs(std::hypot(y[0], y[1]) - 1.0)});
    }
    Parallel::GlobalMax(moved);
    Parallel::GlobalMax(offClock);
    EXPECT_NEAR(moved, reported, 1e-12);
    EXPECT_LE(offClock, 1e-12);
    // Every copy of a node agrees, also where a process holds an interface vertex only
    // through an element edge or corner.
    auto& nodes = static_cast<mfem::ParGridFunction&>(*pmesh().GetNodes());
    EXPECT_EQ(nodeCopyGap(nodes), 0.0);
}

// Through the model: the build at initialisation, then a snap per step; the interface
// sides end on the clock positions and both keep their boundary attributes.
TEST_F(ClockedInterfaceTest, ModelDrivesTheBuildAndTheSteps)
{
    auto strategy = std::make_shared<MeshMotionClockedSlidingInterface>(
        Marker(Where::Boundary, {rotorSide}), Marker(Where::Boundary, {statorSide}), columns, -1);
    auto model = std::make_shared<RigidBodyMotionModel>(strategy);
    model->addMotion(std::make_shared<RotatingMotion>("rotor", Marker(Where::Volume, {1}), FixedVector::Null,
                                                      FixedVector::Z, 1.0 / 36));
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(4.0, 1.0, 1));
    double const before = volume();
    auto const areas = boundaryAreas();
    simulation->run();
    EXPECT_NEAR(volume(), before, 1e-12 * before);
    // The build and the turns by whole clock steps leave every boundary where it was.
    auto const turned = boundaryAreas();
    ASSERT_EQ(turned.size(), areas.size());
    for (auto const& [attribute, area] : areas) EXPECT_NEAR(turned.at(attribute), area, 1e-12 * area) << attribute;
    int sides[2] = {0, 0};
    mfem::Array<int> vertices;
    double worst = 0.0;
    for (int b = 0; b < pmesh().GetNBE(); ++b)
    {
        int const a = pmesh().GetBdrAttribute(b);
        if (a != rotorSide && a != statorSide) continue;
        ++sides[a == rotorSide ? 0 : 1];
        pmesh().GetBdrElementVertices(b, vertices);
        for (int v : vertices)
        {
            double const* x = pmesh().GetVertex(v);
            double const k = std::atan2(x[1], x[0]) * columns / (2 * std::numbers::pi);
            worst = std::max({worst, std::abs(k - std::round(k)), std::abs(std::hypot(x[0], x[1]) - 1.0)});
        }
    }
    Parallel::GlobalMax(worst);
    EXPECT_LE(worst, 1e-10);
    // Default strips: 36 / 4 = 9 of them, two triangles per column and strip on each side.
    EXPECT_EQ(Parallel::GetSum(sides[0]), 2 * 9 * columns);
    EXPECT_EQ(Parallel::GetSum(sides[1]), 2 * 9 * columns);
}

TEST_F(ClockedInterfaceTest, RefusalsAndAFailedBuildThatStaysFailed)
{
    EXPECT_THROW_MSG(MeshMotionClockedSlidingInterface(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {2}), 2,
                                                       -1),
                     std::runtime_error, "MeshMotionClockedSlidingInterface: n_circle must be >= 3 (got 2).");
    MeshMotionClockedSlidingInterface(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {2}), 3, -1);

    MeshMotionClockedSlidingInterface twoSided(Marker(Where::Boundary, {rotorSide, 3}),
                                               Marker(Where::Boundary, {statorSide}), columns, 2);
    std::string const sizes = "MeshMotionClockedSlidingInterface: each boundary marker must resolve to exactly one "
                              "attribute (rotating size=2, static size=1).";
    EXPECT_THROW_MSG(twoSided.apply(), std::runtime_error, sizes);
    EXPECT_THROW_MSG(twoSided.apply(), std::runtime_error, sizes);

    // A failure on the main process alone reaches all, and a later call raises it again.
    MeshMotionClockedSlidingInterface missing(Marker(Where::Boundary, {7}), Marker(Where::Boundary, {statorSide}),
                                              columns, 2);
    std::string const none = "inferClockedCylinder: boundary attribute 7 has no vertices.";
    EXPECT_THROW_MSG(missing.apply(), std::runtime_error, none);
    EXPECT_THROW_MSG(missing.apply(), std::runtime_error, none);

    // An empty side passes the run's marker checks and is refused by the build with its count.
    auto emptySide = std::make_shared<MeshMotionClockedSlidingInterface>(
        Marker(Where::Boundary, std::vector<int>{}), Marker(Where::Boundary, {statorSide}), columns, 2);
    simulation->getModelManager()->addModel(std::make_shared<RigidBodyMotionModel>(emptySide));
    EXPECT_THROW_MSG(simulation->initialize(), std::runtime_error,
                     "MeshMotionClockedSlidingInterface: each boundary marker must resolve to exactly one attribute "
                     "(rotating size=0, static size=1).");
}

// The build meshes again the one volume next to each side: a part of another attribute
// touching a side, by a face or only along an edge, is refused at the first apply on every
// process, also those that hold none of it, naming the side and the attributes found.
TEST_F(ClockedInterfaceTest, ASecondAttributeTouchingASideIsRefusedNamingIt)
{
    std::string const rotating = "the elements touching the rotating side (boundary attribute 11) have the volume "
                                 "attributes 1, ";
    std::string const fixed = "the elements touching the static side (boundary attribute 12) have the volume "
                              "attributes 2, ";
    struct Case
    {
        char const* name;
        int sector, edge, tooth;
        std::string found;
    } const cases[] = {
        {"sector", 5, 1, 2, rotating + "5"},
        {"edge", 1, 7, 2, rotating + "7"},
        {"sector-and-tooth", 5, 1, 6, rotating + "5; " + fixed + "6"},
    };
    for (auto const& c : cases)
    {
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
        simulation = Simulation::New(
            "clocked-test", writeSharedMesh(std::format("motion-clocked-{}-np{}.mesh", c.name, worldSize()),
                                            [&] { return makeRotorInStator(1, c.sector, c.edge, c.tooth); }));
        MeshMotionClockedSlidingInterface strategy(Marker(Where::Boundary, {rotorSide}),
                                                   Marker(Where::Boundary, {statorSide}), columns, 2);
        std::string const message = std::format(
            "MeshMotionClockedSlidingInterface: {}. The interface meshes again the one volume next to each side, so "
            "every element touching a side must have that side's one attribute: put a thin band of one attribute "
            "(air, for instance) on each side of the sliding cylinder, between it and the magnets, teeth or other "
            "parts of their own attribute.",
            c.found);
        EXPECT_THROW_MSG(strategy.apply(), std::runtime_error, message);
        EXPECT_THROW_MSG(strategy.apply(), std::runtime_error, message);
    }
}

// A body inside the rotor that comes within the distance at which the build takes a face
// for the cylinder's own: the grid replaces the body's faces too, and the surface left is
// open. The first apply raises the mesher's refusal of that surface, as the mesher words it,
// on every process.
TEST_F(ClockedInterfaceTest, AMeshingFailureOfTheBuildEndsTheRunWithTheMeshersOwnError)
{
    simulation.reset();
    MPI_Barrier(MPI_COMM_WORLD);
    simulation = Simulation::New(
        "clocked-test", writeSharedMesh(std::format("motion-clocked-near-np{}.mesh", worldSize()),
                                        [] { return makeRotorInStator(magnetCore, 1, 1, 2, 0.998); }));
    simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1.0, 1));
    auto model = std::make_shared<RigidBodyMotionModel>(std::make_shared<MeshMotionClockedSlidingInterface>(
        Marker(Where::Boundary, {rotorSide}), Marker(Where::Boundary, {statorSide}), columns, 3));
    model->addMotion(std::make_shared<RotatingMotion>("rotor", Marker(Where::Volume, {1, magnetCore}),
                                                      FixedVector::Null, FixedVector::Z, 1.0 / 36));
    simulation->getModelManager()->addModel(model);
    EXPECT_THROW_MSG(simulation->initialize(), std::runtime_error,
                     "Failed to generate volume mesh failed with error code 1: the surface of 360 triangles handed to "
                     "the volume mesher is not closed: 72 of its edges are not shared by two triangles that run along "
                     "them in opposite directions.");
}

// Once the interface is built, a step of its rotating region must be a turn about the
// interface's axis by whole clock steps; anything else is refused before a node moves.
TEST_F(ClockedInterfaceTest, StepsOffTheClockAreRefusedBeforeAnyNodeMoves)
{
    auto strategy = std::make_shared<MeshMotionClockedSlidingInterface>(
        Marker(Where::Boundary, {rotorSide}), Marker(Where::Boundary, {statorSide}), columns, 2);
    auto model = std::make_shared<RigidBodyMotionModel>(strategy);
    auto rotor = std::make_shared<RotatingMotion>("rotor", Marker(Where::Volume, {1}), FixedVector::Null,
                                                  FixedVector::Z, 0.0);
    model->addMotion(rotor);
    simulation->getModelManager()->addModel(model);
    simulation->initialize(); // the clocked build

    mfem::Vector const start = *pmesh().GetNodes();
    auto unmoved = [&] {
        mfem::Vector difference = *pmesh().GetNodes();
        difference -= start;
        double gap = difference.Normlinf();
        Parallel::GlobalMax(gap);
        return gap;
    };
    rotor->set_rotation_rate(-30.0 / 360.0); // three clock steps back
    model->updateTimeStep(1.0, 0.0);
    rotor->set_rotation_rate(25.0 / 360.0);
    mfem::Vector const turned = *pmesh().GetNodes();
    EXPECT_THROW_MSG(model->updateTimeStep(2.0, 1.0), std::runtime_error,
                     "MeshMotionClockedSlidingInterface: the motion 'rotor' turns by 25 degrees in the step from t = 1 "
                     "s to t = 2 s, which is not a whole number of clock steps of 10 degrees (n_circle = 36); choose "
                     "the rotation rate and the time step so that every step turns by a multiple of 10 degrees.");
    mfem::Vector difference = *pmesh().GetNodes();
    difference -= turned;
    EXPECT_EQ(difference.Normlinf(), 0.0);
    EXPECT_GT(unmoved(), 0.1);

    // Turning about another axis, or sliding, tears the interface too.
    auto tilted = std::make_shared<RotatingMotion>("tilted", Marker(Where::Volume, {1}), FixedVector::Null,
                                                   FixedVector::X, 1.0 / 36);
    auto shifted = std::make_shared<OscillatingMotion>("shifted", Marker(Where::Volume, {1, 2}), FixedVector::Z, 0.1,
                                                       0.25, 0.0, 0.0, OscillatingMotion::Profile::Sinusoidal);
    for (auto const& motion : std::initializer_list<std::shared_ptr<MotionTrait>>{tilted, shifted})
    {
        RigidBodyMotionModel other(strategy);
        other.addMotion(motion);
        EXPECT_THROW_MSG(other.updateTimeStep(3.0, 2.0), std::runtime_error,
                         std::format("MeshMotionClockedSlidingInterface: the motion '{}' moves the rotating side in "
                                     "the step from t = 2 s to t = 3 s other than by a turn about the interface's "
                                     "axis (through x = 0, y = 0, along z); the clocked interface follows such "
                                     "turns only.",
                                     motion->getName()));
    }
    // A motion of the static side alone is none of the interface's business here.
    RigidBodyMotionModel still(strategy);
    still.addMotion(std::make_shared<RotatingMotion>("stator", Marker(Where::Volume, {2}), FixedVector::Null,
                                                     FixedVector::Z, 0.0));
    still.updateTimeStep(3.0, 2.0);
}

// The rotor is a magnet (remanence Br along its own x) and the stator air, in a field that
// is uniform, B0 along x, as the boundary holds it. With the permeability of free space
// everywhere the field is the applied one plus the magnet's own, whose torque on the
// magnet vanishes in a domain symmetric about the axis: T_z = -(Br V / mu0) B0 sin(theta)
// exactly, and here up to the discretisation. The field crosses the sliding interface
// through the matching condition that ties its two sides.
struct MagnetRun
{
    std::vector<double> torques;      // T_z after each step
    double moment = 0.0;              // m B0 = Br V B0 / mu0
    std::vector<double> figures;      // what must not depend on the number of processes
};

// The torque on the magnet after each of the runner's remaining steps.
std::vector<double> torquesOfTheRun(Simulation& simulation)
{
    auto runner = std::dynamic_pointer_cast<UnsteadyRunner>(simulation.getRunner());
    Electromagnetics::TimeDomainMagnetic::MagneticTorqueReport torque("torque", Marker(Where::Volume, {4}));
    std::vector<double> torques;
    while (runner->getCycleValue() < runner->getTotalTime() - 1e-12)
    {
        testing::internal::CaptureStdout();
        runner->advance(1);
        testing::internal::GetCapturedStdout();
        torques.push_back(std::get<FixedVector>(torque.evaluate().getValue())(2));
    }
    return torques;
}

// `saveTo`, when given, receives the simulation as it stands before the first step.
MagnetRun turnMagnet(std::shared_ptr<Simulation>& simulation, int steps, double degreesPerStep,
                     std::string const& saveTo = {})
{
    // The magnet is the rotor's core: the torque is taken on the cells around it, which a
    // body reaching the interface would not have.
    simulation.reset();
    MPI_Barrier(MPI_COMM_WORLD);
    simulation = Simulation::New("clocked-magnet-test",
                                 writeSharedMesh(std::format("motion-clocked-magnet-np{}.mesh", worldSize()),
                                                 [] { return makeRotorInStator(magnetCore); }));
    using namespace Electromagnetics::TimeDomainMagnetic;
    double const Br = 1.0, B0 = 0.1, dt = 1.0;
    auto rotor = std::make_shared<RotatingMotion>("rotor", Marker(Where::Volume, {1, magnetCore}), FixedVector::Null,
                                                  FixedVector::Z, degreesPerStep / 360.0 / dt);
    auto motion = std::make_shared<RigidBodyMotionModel>(std::make_shared<MeshMotionClockedSlidingInterface>(
        Marker(Where::Boundary, {rotorSide}), Marker(Where::Boundary, {statorSide}), columns, 3));
    motion->addMotion(rotor);
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, true, true,
                                                           Electromagnetics::Common::Formulation::A);
    auto material = [&](char const* name, int attribute, std::shared_ptr<MagnetizationPropertyTrait> remanence) {
        return std::make_shared<TimeDomainMagneticGeneralMaterial>(
            name, Marker(Where::Volume, {attribute}), std::make_shared<MagneticPermeabilityMethodNonMagnetic>(),
            std::make_shared<ElectricConductivityPropertyMethodConstant>(0.0), std::move(remanence), false);
    };
    model->addMaterial(material("magnet", magnetCore,
                                std::make_shared<MagnetizationPropertyMethodVariable>(
                                    std::make_shared<CffBodyFrameVector>(FixedVector(Br, 0.0, 0.0), rotor))));
    model->addMaterial(material("rotor air", 1, std::make_shared<MagnetizationPropertyMethodZero>()));
    model->addMaterial(material("stator air", 2, std::make_shared<MagnetizationPropertyMethodZero>()));
    model->addCondition(TangentialMagneticFieldBoundaryCondition::Constant(
        "applied", Marker(Where::Boundary, {1, 2, 3}), B0 / vacuumPermeability, 0.0, 0.0));
    model->addCondition(std::make_shared<Electromagnetics::TimeDomainMagnetic::MatchingInterfaceCondition>(
            "gap", Marker(Where::Boundary, {statorSide}), Marker(Where::Boundary, {rotorSide}),
            InterfaceSymmetry::PERIODIC, Types::RigidTransform()));
    model->getSolver()->setRelativeTolerance(1e-13);
    simulation->getModelManager()->addModel(motion);
    simulation->getModelManager()->addModel(model);
    auto runner = std::make_shared<UnsteadyRunner>(steps * dt, dt, 1);
    simulation->setRunner(runner);

    if (!saveTo.empty()) simulation->saveProperties(saveTo);
    MagnetRun run;
    run.torques = torquesOfTheRun(*simulation);
    auto& pmesh = *simulation->getMesh()->getParMesh();
    auto const volumes = elementVolumes(pmesh);
    double magnet = 0.0, squares = 0.0;
    int sides[2] = {0, 0};
    for (int e = 0; e < pmesh.GetNE(); ++e)
    {
        if (pmesh.GetAttribute(e) == magnetCore) magnet += volumes[e];
        squares += volumes[e] * volumes[e];
    }
    for (int b = 0; b < pmesh.GetNBE(); ++b)
        if (pmesh.GetBdrAttribute(b) == rotorSide || pmesh.GetBdrAttribute(b) == statorSide)
            ++sides[pmesh.GetBdrAttribute(b) == rotorSide ? 0 : 1];
    run.moment = Br * Parallel::GetSum(magnet) / vacuumPermeability * B0;
    // The rebuilt mesh: its size, the sum of its squared element volumes (which tells two
    // meshes of one volume apart) and both sides of the interface.
    run.figures = {double(pmesh.GetGlobalNE()), Parallel::GetSum(squares), double(Parallel::GetSum(sides[0])),
                   double(Parallel::GetSum(sides[1]))};
    run.figures.insert(run.figures.end(), run.torques.begin(), run.torques.end());
    return run;
}

TEST_F(ClockedInterfaceTest, MagnetTurnedInAUniformFieldFeelsMinusMB0SinTheta)
{
    auto const run = turnMagnet(simulation, 3, 30.0);
    for (int step = 0; step < 3; ++step)
    {
        double const theta = std::numbers::pi / 6 * (step + 1);
        EXPECT_NEAR(run.torques[step] / run.moment, -std::sin(theta), 0.025) << "step " << step;
    }
    // Both sides keep their clocked grids: two triangles per column and strip.
    EXPECT_EQ(run.figures[2], 2 * 3 * columns);
    EXPECT_EQ(run.figures[3], 2 * 3 * columns);
}

// Saved before the run and loaded into a fresh simulation, the run gives the same torques:
// the motion and the strategy come back, and the magnet's remanence turns with the loaded
// model's motion.
TEST_F(ClockedInterfaceTest, ALoadedMagnetRunGivesTheSameTorques)
{
    std::string const file = std::format("motion-clocked-magnet-np{}.json", worldSize());
    auto const original = turnMagnet(simulation, 2, 30.0, file);
    simulation.reset();
    MPI_Barrier(MPI_COMM_WORLD);
    simulation = Simulation::New("clocked-magnet-loaded");
    simulation->loadFromFile(file);
    auto const loaded = torquesOfTheRun(*simulation);
    ASSERT_EQ(loaded.size(), original.torques.size());
    for (std::size_t step = 0; step < loaded.size(); ++step)
        EXPECT_NEAR(loaded[step], original.torques[step], 1e-10 * std::abs(original.torques[step])) << step;
}

// After a reset the rotor stands where the first run started, on the mesh the build made
// then, and the next run gives the same torques.
TEST_F(ClockedInterfaceTest, RunAfterResetRepeatsTheFirstRun)
{
    auto const first = turnMagnet(simulation, 2, 30.0);
    simulation->reset();
    auto const again = torquesOfTheRun(*simulation);
    ASSERT_EQ(again.size(), first.torques.size());
    for (std::size_t step = 0; step < again.size(); ++step)
        EXPECT_NEAR(again[step], first.torques[step], 1e-10 * std::abs(first.torques[step])) << step;
}

// A rotor that reaches the sliding cylinder has no cells around it on that side, unless the
// matching condition carries it across to the stator's. Its ends are flux walls here. The
// strategy keeps the two sides on one process, where the condition ties them.
TEST_F(ClockedInterfaceTest, ARotorReachingTheCylinderNeedsTheMatchingCondition)
{
    using namespace Electromagnetics::TimeDomainMagnetic;
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                           Electromagnetics::Common::Formulation::A);
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "air", Marker(Where::Volume, {1, 2}), std::make_shared<MagneticPermeabilityMethodNonMagnetic>(), nullptr,
        std::make_shared<MagnetizationPropertyMethodZero>(), false));
    model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>("ends", Marker(Where::Boundary, {1, 2})));
    model->addCondition(
        TangentialMagneticFieldBoundaryCondition::Constant("applied", Marker(Where::Boundary, {3}), 1e5, 0.0, 0.0));
    simulation->getModelManager()->addModel(model);
    MagneticTorqueReport torque("rotor", Marker(Where::Volume, {1}));
    // Two layers of 36 quadrilaterals, each two triangles.
    EXPECT_THROW_MSG(torque.evaluate(), std::runtime_error,
                     "MagneticTorqueReport 'rotor': the body [1] @Vol has 144 faces on the mesh boundary or on an "
                     "interface with no cell beyond them, so the stress integral over the layer of cells around the "
                     "body would miss those sides. Surround the body with at least one layer of cells on every side "
                     "(a flux wall, where B is tangential, and a matching interface condition need none).");
    model->addCondition(std::make_shared<Electromagnetics::TimeDomainMagnetic::MatchingInterfaceCondition>(
        "gap", Marker(Where::Boundary, {statorSide}), Marker(Where::Boundary, {rotorSide}), InterfaceSymmetry::PERIODIC,
        Types::RigidTransform()));
    simulation->getModelManager()->addModel(std::make_shared<RigidBodyMotionModel>(
        std::make_shared<MeshMotionClockedSlidingInterface>(Marker(Where::Boundary, {rotorSide}),
                                                            Marker(Where::Boundary, {statorSide}), columns, 2)));
    OutputCapture quiet;
    simulation->run();
    EXPECT_TRUE(std::isfinite(std::get<FixedVector>(torque.evaluate().getValue())(2)));
}

// Run by CTest at one process, which writes its figures to the file named by
// VORNEL_CLOCKED_FIGURES, then at two and three, which compare theirs with them: the
// rebuilt mesh and the torques must not depend on the number of processes.
TEST_F(ClockedInterfaceTest, DISABLED_FiguresAgreeAcrossProcessCounts)
{
    char const* file = std::getenv("VORNEL_CLOCKED_FIGURES");
    ASSERT_NE(file, nullptr) << "VORNEL_CLOCKED_FIGURES must name the file of the one-process figures";
    // A run that fails before writing must not leave an earlier run's figures to compare with.
    if (worldSize() == 1 && worldRank() == 0) std::remove(file);
    auto const run = turnMagnet(simulation, 2, 30.0);
    if (worldSize() == 1)
    {
        std::ofstream out(file);
        out.precision(17);
        for (double value : run.figures) out << value << '\n';
        ASSERT_TRUE(out.good()) << "cannot write " << file;
        return;
    }
    std::ifstream in(file);
    ASSERT_TRUE(in.good()) << "no one-process figures in " << file;
    for (std::size_t k = 0; k < run.figures.size(); ++k)
    {
        double one = 0.0;
        ASSERT_TRUE(in >> one) << "figure " << k << " missing from " << file;
        EXPECT_NEAR(run.figures[k], one, 1e-10 * std::abs(one)) << "figure " << k;
    }
}

} // namespace
} // namespace vornel::test
