// The motion model on a live unsteady run: a full turn in eight steps brings every node
// back, rigid parts keep their element volumes, the strategy runs where it should, and
// nodes on process boundaries move on every process that holds them.
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Electromagnetics/Common/OmegaRowRule.hpp"
#include "Models/RigidBodyMotion/MeshMotionMorphing.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"

#include "Models/RigidBodyMotion/MotionMeshes.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>

namespace vornel::test {
namespace {

using namespace Models::RigidBodyMotion;

// Calls back on every apply, so a test can look at the mesh the model leaves.
class WatchingStrategy : public MeshMotionStrategy
{
  public:
    void apply() override
    {
        ++calls;
        if (watch) watch();
    }
    int calls = 0;
    std::function<void()> watch;
};

using MotionModelTest = MotionSimulationTest;

// 0.25 Hz for 8 steps of 0.5 s is one turn about the box's vertical centre line.
TEST_F(MotionModelTest, OneTurnReturnsEveryNodeAndKeepsVolumes)
{
    simulation = Simulation::New("motion-model-test", writeBodyInBox("turn", 3, 1.0, 1.0 / 3, 2.0 / 3));
    auto strategy = std::make_shared<WatchingStrategy>();
    auto model = std::make_shared<RigidBodyMotionModel>(strategy);
    model->addMotion(std::make_shared<RotatingMotion>("turn", Marker(Where::Volume, true), FixedVector(0.5, 0.5, 0),
                                                      FixedVector(0, 0, 1), 0.25));
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(4.0, 0.5, 1));
    mfem::Vector const start = *pmesh().GetNodes();
    auto const volumes = elementVolumes(pmesh());
    double worst = 0.0;
    strategy->watch = [&] {
        auto const now = elementVolumes(pmesh());
        for (std::size_t e = 0; e < now.size(); ++e) worst = std::max(worst, std::abs(now[e] - volumes[e]) / volumes[e]);
    };
    simulation->run();
    EXPECT_EQ(strategy->calls, 1 + 8);
    EXPECT_LT(worst, 1e-12);
    double const R = std::sqrt(0.5);
    mfem::Vector difference = *pmesh().GetNodes();
    difference -= start;
    EXPECT_LT(difference.Normlinf(), 1e-12 * R);
}

// Only the body turns: the air cells touching it deform, the body's own do not, and every
// shared node ends with the same position on every process that holds it.
TEST_F(MotionModelTest, PartOfTheMeshMovesConsistentlyOverProcesses)
{
    simulation = Simulation::New("motion-model-test", writeBodyInBox("part", 3, 1.0, 1.0 / 3, 2.0 / 3));
    auto model = std::make_shared<RigidBodyMotionModel>();
    auto body = std::make_shared<RotatingMotion>("body", Marker(Where::Volume, {1}), FixedVector(0.5, 0.5, 0),
                                                 FixedVector(0, 0, 1), 0.02);
    model->addMotion(body);
    model->addMotion(body); // the second entry finds every node moved already
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1.0, 1));
    auto const volumes = elementVolumes(pmesh());
    mfem::Vector const start = *pmesh().GetNodes();
    simulation->run();

    auto const after = elementVolumes(pmesh());
    bool airChanged = false;
    for (int e = 0; e < pmesh().GetNE(); ++e)
    {
        if (pmesh().GetAttribute(e) == 1)
        {
            EXPECT_NEAR(after[e], volumes[e], 1e-14);
        }
        else
            airChanged = airChanged || std::abs(after[e] - volumes[e]) > 1e-6;
    }
    int changed = airChanged ? 1 : 0;
    Parallel::GlobalMax(changed);
    EXPECT_EQ(changed, 1);
    // Once, not twice: the corner (2/3, 1/3) of the body turned by 0.02 turns.
    auto& nodes = static_cast<mfem::ParGridFunction&>(*pmesh().GetNodes());
    double const angle = 2 * M_PI * 0.02;
    auto& space = *nodes.FESpace();
    for (int n = 0; n < space.GetNDofs(); ++n)
    {
        double const x0 = start(space.DofToVDof(n, 0)) - 0.5, y0 = start(space.DofToVDof(n, 1)) - 0.5;
        if (std::abs(std::abs(x0) - 1.0 / 6) > 1e-12 || std::abs(std::abs(y0) - 1.0 / 6) > 1e-12) continue;
        double const z0 = start(space.DofToVDof(n, 2));
        if (z0 < 1.0 / 3 - 1e-12 || z0 > 2.0 / 3 + 1e-12) continue;
        EXPECT_NEAR(nodes(space.DofToVDof(n, 0)) - 0.5, std::cos(angle) * x0 - std::sin(angle) * y0, 1e-14);
        EXPECT_NEAR(nodes(space.DofToVDof(n, 1)) - 0.5, std::sin(angle) * x0 + std::cos(angle) * y0, 1e-14);
    }
    // Shared copies agree: the true-dof restriction and its prolongation give back the nodes.
    EXPECT_EQ(nodeCopyGap(nodes), 0.0);
}

TEST_F(MotionModelTest, RefusalsOfTheModel)
{
    simulation = Simulation::New("motion-model-test", writeBodyInBox("refusals", 2, 1.0, 0.0, 0.5));
    auto model = std::make_shared<RigidBodyMotionModel>();
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    MeshTopology topology(pmesh());
    auto const validation = model->validate(ValidationContext(topology, *simulation->getModelManager()));
    ASSERT_EQ(validation.getIssues().size(), 1u);
    EXPECT_EQ(validation.getIssues().front().message, "Rigid Body Motion Model: Requires an unsteady simulation runner.");

    model->addMotion(std::make_shared<RotatingMotion>("wrong", Marker(Where::Boundary, {1}), FixedVector::Null,
                                                      FixedVector::Z, 1.0));
    EXPECT_THROW_MSG(model->updateTimeStep(1.0, 0.0), std::runtime_error,
                     "MeshIteratorCell: Marker must be defined on volume elements.");
}

// Turned a twelfth of a turn per step with nothing to repair the air around it, the body
// inverts the air cells next to it in the second step: the run stops there, on every
// process, naming the motion and the step.
TEST_F(MotionModelTest, InvertedElementsStopTheRunNamingTheMotionAndTheStep)
{
    simulation = Simulation::New("motion-model-test", writeBodyInBox("invert", 3, 1.0, 1.0 / 3, 2.0 / 3));
    auto model = std::make_shared<RigidBodyMotionModel>();
    model->addMotion(std::make_shared<RotatingMotion>("body", Marker(Where::Volume, {1}), FixedVector(0.5, 0.5, 0),
                                                      FixedVector(0, 0, 1), 1.0 / 12));
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(3.0, 1.0, 1));
    // The air cells are counted over all processes, whichever of them hold the inverted ones.
    EXPECT_THROW_MSG(simulation->run(), std::runtime_error,
                     "RigidBodyMotionModel: after the step from t = 1 s to t = 2 s of the motion 'body', 10 elements "
                     "of the mesh are inverted; the run stops here. Take smaller steps, or a mesh-motion strategy "
                     "that keeps the mesh valid for this motion.");
}

// Morphing: the body moves by a fifth of its gap to the wall in four steps; the air
// follows without an inverted tetrahedron, and the body keeps its shape.
TEST_F(MotionModelTest, MorphingFollowsATranslationWithoutInversion)
{
    simulation = Simulation::New("motion-model-test", writeBodyInBox("morph", 4, 2.0, 0.25, 0.75, 0.5));
    if (worldSize() > 1)
    {
        MeshMotionMorphing strategy(Marker(Where::Volume, {2}), 50);
        EXPECT_THROW_MSG(strategy.apply(), std::runtime_error,
                         "MeshMotionMorphing::apply: only serial (single-rank) execution is currently supported.");
        return;
    }
    auto strategy = std::make_shared<MeshMotionMorphing>(Marker(Where::Volume, {2}), 50);
    auto model = std::make_shared<RigidBodyMotionModel>(strategy);
    double const gap = 0.75;
    model->addMotion(std::make_shared<OscillatingMotion>("push", Marker(Where::Volume, {1}), FixedVector::X,
                                                         0.2 * gap, 0.25, 0.0, 0.0,
                                                         OscillatingMotion::Profile::Triangular));
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 0.25, 1));
    auto const volumes = elementVolumes(pmesh());
    double total = 0.0;
    for (double v : volumes) total += v;
    simulation->run();
    EXPECT_GT(minJacobian(pmesh()), 0.0);
    auto const after = elementVolumes(pmesh());
    double totalAfter = 0.0;
    for (int e = 0; e < pmesh().GetNE(); ++e)
    {
        totalAfter += after[e];
        if (pmesh().GetAttribute(e) == 1)
        {
            EXPECT_NEAR(after[e], volumes[e], 1e-14);
        }
    }
    EXPECT_NEAR(totalAfter, total, 1e-12 * total);
    // The body's centre moved by the full amplitude.
    mfem::Vector c(3);
    double x = 0.0;
    int count = 0;
    for (int e = 0; e < pmesh().GetNE(); ++e)
        if (pmesh().GetAttribute(e) == 1)
        {
            pmesh().GetElementCenter(e, c);
            x += c(0);
            ++count;
        }
    EXPECT_NEAR(x / count, 1.0 + 0.2 * gap, 1e-12);
}

// A step moves the nodes in place: the mesh keeps its sequence number and its node storage.
// The body turns and the air elements beside it bend (their edge midpoints stay behind);
// what was cached of the elements' shape before the step must not outlive it.
TEST_F(MotionModelTest, ShapeCachesFollowTheMovedNodes)
{
    simulation = Simulation::New("motion-model-test", writeBodyInBox("shapes", 3, 1.0, 1.0 / 3, 2.0 / 3));
    pmesh().SetCurvature(2, false, 3, mfem::Ordering::byVDIM);
    auto model = std::make_shared<RigidBodyMotionModel>();
    model->addMotion(std::make_shared<RotatingMotion>("body", Marker(Where::Volume, {1}), FixedVector(0.5, 0.5, 0),
                                                      FixedVector(0, 0, 1), 0.02));
    Electromagnetics::Common::AffineElements affine;
    for (int e = 0; e < pmesh().GetNE(); ++e)
    {
        ASSERT_EQ(cachedEffectiveOrderW(pmesh(), e), 0);
        ASSERT_TRUE(affine.contains(pmesh(), e));
    }
    model->updateTimeStep(1.0, 0.0);

    EffectiveOrderWCache fresh;
    Electromagnetics::Common::AffineElements freshAffine;
    int bent = 0;
    for (int e = 0; e < pmesh().GetNE(); ++e)
    {
        int const order = fresh.lookup(pmesh(), e);
        if (order > 0) bent = 1;
        EXPECT_EQ(cachedEffectiveOrderW(pmesh(), e), order) << "element " << e;
        EXPECT_EQ(affine.contains(pmesh(), e), freshAffine.contains(pmesh(), e)) << "element " << e;
    }
    Parallel::GlobalMax(bent);
    EXPECT_EQ(bent, 1);
}

} // namespace
} // namespace vornel::test
