// The clocked sliding interface on a rotor (r < 1) turning inside a stator ring (1 < r <
// 1.5), with 36 clock positions: a turn by whole clock steps needs no snap, half a step
// needs the chord of half a clock step, and the volume stays what it was.
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/RigidBodyMotion/MeshMotionClockedSlidingInterface.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"

#include "Models/RigidBodyMotion/MotionMeshes.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cmath>
#include <format>
#include <memory>
#include <numbers>
#include <stdexcept>

namespace vornel::test {
namespace {

using namespace Models::RigidBodyMotion;

constexpr int columns = 36;
constexpr int rotorSide = 11;
constexpr int statorSide = 12;

// Rings of `columns` vertices at r = 0.5 and 1 (rotor, with a centre) and at r = 1 and 1.5
// (stator, its own vertices at r = 1), extruded over z in [0, 0.4] in two layers of
// wedges, each split into tetrahedra.
mfem::Mesh makeRotorInStator()
{
    int const layers = 2;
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
    int const inner = ring(0.5), rotorEdge = ring(1.0), statorEdge = ring(1.0), outer = ring(1.5);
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
            wedge(0, inner + j, next(inner, j), 1);
            wedge(inner + j, rotorEdge + j, next(rotorEdge, j), 1);
            wedge(inner + j, next(rotorEdge, j), next(inner, j), 1);
            wedge(statorEdge + j, outer + j, next(outer, j), 2);
            wedge(statorEdge + j, next(outer, j), next(statorEdge, j), 2);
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

    // Moves the rotor's nodes by one step of `degrees`, then snaps its interface side.
    double turnAndSnap(RigidBodyMotionModel& model, RotatingMotion& rotor, double degrees)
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

    // Half a clock step: every interface vertex moves by the chord of half a step. Which
    // way a vertex exactly between two positions goes is decided by round-off, so
    // neighbours may part: the shape is not promised afterwards.
    EXPECT_NEAR(turnAndSnap(*model, *rotor, 5.0), 2 * std::sin(std::numbers::pi / 72), 1e-12);
    EXPECT_NEAR(2 * std::sin(std::numbers::pi / 72), 0.0872, 5e-5);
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
    simulation->run();
    EXPECT_NEAR(volume(), before, 1e-12 * before);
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
}

} // namespace
} // namespace vornel::test
