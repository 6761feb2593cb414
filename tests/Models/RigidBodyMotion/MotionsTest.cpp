// The motion laws against their closed forms, and the bookkeeping of the force-driven
// motion around a frozen start and a failed force report.
#include "Core/Machine/Parallel.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Managers.hpp"
#include "Core/Simulation/ReportTrait.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Types/Value.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/RigidBodyMotion/Motions.hpp"

#include "MeshFileUtils.hpp"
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

// Every motion needs a marker to be built, but the laws tested here do not look at a mesh, so one
// marker serves all tests, including those that have no simulation.
Marker const part(Where::Volume, {1});

// Compares component by component. A tolerance of 0.0 demands equality, used where a motion must
// return the identity itself and not merely something close to it.
void expectPoint(FixedVector const& p, double x, double y, double z, double tol = 1e-14)
{
    EXPECT_NEAR(p(0), x, tol);
    EXPECT_NEAR(p(1), y, tol);
    EXPECT_NEAR(p(2), z, tol);
}

// Checks that compose(a, b) applies b first and a second, that the inverse undoes a transform, and
// how a transform is printed.
TEST(RigidTransform, ComposeInverseApplyAndText)
{
    // The oblique axis misses the origin, so the pose has both a full rotation and a translation.
    // With an axis through the origin, an inverse that forgot to rotate the translation would
    // still pass.
    RotatingMotion const r("r", part, FixedVector(0.3, -1, 2), FixedVector(1, 2, 3), 0.1);
    RigidTransform const a = r.pose(1.3);
    RigidTransform b = RigidTransform::Identity();
    b.translation = FixedVector(1, 2, 3);
    FixedVector const x(0.7, -0.2, 1.1);
    FixedVector const viaSteps = a.apply(b.apply(x));
    FixedVector const composed = compose(a, b).apply(x);
    expectPoint(composed, viaSteps(0), viaSteps(1), viaSteps(2));
    RigidTransform const id = compose(a, inverse(a));
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_NEAR(id.translation(i), 0.0, 1e-14);
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(id.rotation(i, j), i == j ? 1.0 : 0.0, 1e-14);
    }
    EXPECT_EQ(std::format("{}", RigidTransform::Identity()), "[1 0 0 0\n 0 1 0 0\n 0 0 1 0\n 0 0 0 1]");
    // Four rows of a homogeneous matrix with the translation in the last column, and no line break
    // after the last row.
    EXPECT_EQ(std::format("{}", b), "[1 0 0 1\n 0 1 0 2\n 0 0 1 3\n 0 0 0 1]");
}

TEST(RotatingMotion, PoseAndStepTurnAboutTheAxisLine)
{
    // The axis is the line x = 1, y = 0 along z, and its length of 5 must not matter. At 0.25
    // turns per second the point (2, 0, 0), one unit from the line, goes a quarter turn in one
    // second to (1, 1, 0).
    RotatingMotion motion("rotor", part, FixedVector(1, 0, 0), FixedVector(0, 0, 5), 0.25);
    expectPoint(motion.pose(1.0).apply(FixedVector(2, 0, 0)), 1, 1, 0);
    // The same result from a start time of 7: at a constant rate the increment depends on the
    // step's length alone.
    expectPoint(motion.step(7.0, 1.0).apply(FixedVector(2, 0, 0)), 1, 1, 0);
    motion.set_rotation_rate(-0.25);
    expectPoint(motion.pose(1.0).apply(FixedVector(2, 0, 0)), 1, -1, 0);
    // The rate is given in turns per second, the angular speed in radians per second: 2 pi times
    // -0.25 is -pi/2, sign kept.
    EXPECT_NEAR(motion.angular_speed(), -std::numbers::pi / 2, 1e-15);
    motion.set_rotation_rate(0.5);
    // The new rate applies from the next step: half a turn per second.
    expectPoint(motion.step(3.0, 1.0).apply(FixedVector(2, 0, 0)), 0, 0, 0);
    // A step of no length, and below it a rate of zero, must give the exact identity, so that a
    // resting body does not pick up round-off.
    expectPoint(motion.step(3.0, 0.0).apply(FixedVector(2, 5, 1)), 2, 5, 1, 0.0);
    motion.set_rotation_rate(0.0);
    expectPoint(motion.step(3.0, 1.0).apply(FixedVector(2, 5, 1)), 2, 5, 1, 0.0);

    EXPECT_THROW_MSG(RotatingMotion("r", part, FixedVector(0, 0, 5), FixedVector(0, 0, 0), 1.0), ValueRefused,
                     "RotatingMotion 'r': axis is (0, 0, 0); it must be three finite numbers of non-zero length.");
    // This motion offers steps and a scalar displacement but no pose of its own, so the call
    // reaches the base class, which throws instead of returning an identity that could be mistaken
    // for a pose.
    EXPECT_THROW_MSG(OscillatingMotion("o", part, FixedVector::X, 1, 1, 0, 0, OscillatingMotion::Profile::Sinusoidal)
                         .pose(0.0),
                     std::runtime_error,
                     "MotionTrait::pose(t): not implemented for this motion type. Override in the concrete subclass.");
}

TEST(OscillatingMotion, WaveformsGuardsAndDamping)
{
    using P = OscillatingMotion::Profile;
    // Amplitude 1 and period 1: the wave rises from 0 to its peak at a quarter period and crosses
    // zero at the half.
    OscillatingMotion const triangle("t", part, FixedVector::X, 1.0, 1.0, 0.0, 0.0, P::Triangular);
    struct
    {
        // The slope is 4, so t = 0.1 gives 0.4. The point at -0.1 gives -0.4 and checks that the
        // wave is folded into its period correctly for negative times too.
        double t, s;
    } const points[] = {{0.25, 1.0}, {0.5, 0.0}, {0.75, -1.0}, {1.0, 0.0}, {-0.1, -0.4}, {0.1, 0.4}};
    for (auto [t, s] : points) EXPECT_NEAR(triangle.displacement_scalar(t), s, 1e-14) << "t = " << t;

    // The phase is in degrees: 90 starts the sine at its peak. A quarter second at 2 Hz is half a
    // period, so the scalar goes from 1 to -1, and the direction's length of 2 makes that -4.
    OscillatingMotion const sine("s", part, FixedVector(0, 0, 2), 1.0, 2.0, 90.0, 0.0, P::Sinusoidal);
    EXPECT_NEAR(sine.displacement_scalar(0.0), 1.0, 1e-15);
    // The direction's length scales the motion: a full swing from +1 to -1 moves 4 along z.
    expectPoint(sine.step(0.0, 0.25).translation, 0, 0, -4);

    OscillatingMotion const damped("d", part, FixedVector::X, 2.0, 1.0, 90.0, 0.5, P::Sinusoidal);
    // One full period after the start the undamped sine is back at its peak, which leaves the
    // decay alone: 2 exp(-0.5), about 1.213.
    EXPECT_NEAR(damped.displacement_scalar(1.0), 2.0 * std::exp(-0.5), 1e-14);
    // A negative decay rate would grow the swing without bound, a negative frequency run it
    // backwards: both are refused.
    EXPECT_THROW_MSG(OscillatingMotion("n", part, FixedVector::X, 2.0, 1.0, 90.0, -0.5, P::Sinusoidal), ValueRefused,
                     "OscillatingMotion 'n': damping_factor is -0.5; it must be a finite number of zero or more.");
    EXPECT_THROW_MSG(OscillatingMotion("n", part, FixedVector::X, 1.0, -2.0, 90.0, 0.0, P::Sinusoidal), ValueRefused,
                     "OscillatingMotion 'n': frequency is -2; it must be a finite number of zero or more.");

    // No amplitude or no frequency means no motion. The second pair matters: with a phase of 30
    // degrees the bare formula would give a constant 0.5, but the motion is held at exactly 0.
    for (auto [A, f] : {std::pair{0.0, 1.0}, {1.0, 0.0}})
    {
        OscillatingMotion const still("z", part, FixedVector::X, A, f, 30.0, 0.0, P::Sinusoidal);
        for (double t : {0.0, 0.1, 0.37}) EXPECT_EQ(still.displacement_scalar(t), 0.0);
        expectPoint(still.step(0.1, 0.2).translation, 0, 0, 0, 0.0);
    }
}

// A force report whose value a test sets, and which can be made to fail.
class SetForce : public ReportTrait
{
  public:
    // The dynamic motions below find the report by this name, so it must match the string given to
    // their constructors.
    std::string_view getName() const override { return "force"; }
    Value evaluate() const override
    {
        // Thrown before any value is returned, so the caller gets no force for the step.
        if (failing) throw std::runtime_error("SetForce: planted failure");
        return Value(force);
    }
    void load(Properties const&) override {}
    void save(Properties&) const override {}

    // Public, so that a test changes the force between steps. The free-fall test leaves it as
    // constructed and relies on that being zero.
    FixedVector force;
    bool failing = false;
};

// Gives the force-driven motion the simulation through whose report manager it finds its force.
// The mesh is a single cube cut into tetrahedra, there because a simulation is created from one.
class DynamicMotionTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        auto const path = writeSharedMesh(std::format("motion-dynamic-np{}.mesh", worldSize()), [] {
            return mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::TETRAHEDRON);
        });
        simulation = Simulation::New("dynamic-motion-test", path);
        // The manager and the fixture share the report, so what a test sets through the member is
        // what the motion reads.
        simulation->getReportManager()->addReport(report);
    }
    void TearDown() override
    {
        // The simulation goes first and the barrier follows, so that no process starts the next
        // test while another still holds this one.
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
    }

    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<SetForce> report = std::make_shared<SetForce>();
};

// With no force the body falls freely; the explicit scheme (velocity first, then position)
// gives s_n = -g dt² n(n+1)/2 exactly.
TEST_F(DynamicMotionTest, FreeFallFollowsTheSchemeExactly)
{
    double const g = 9.81, dt = 0.1;
    // The direction has length 3, yet the expected values below are plain lengths along z: here it
    // is normalised, while in the oscillating motion it scales the swing.
    DynamicMotion motion("fall", part, FixedVector(0, 0, 3), 1.0, "force", g, 0.0, 0.0, 0);
    for (int n = 1; n <= 10; ++n)
    {
        RigidTransform const T = motion.step((n - 1) * dt, dt);
        // The sum of the steps so far: -0.0981 after the first, -0.2943 after the second. Gravity
        // acts against the direction, hence the sign.
        double const expected = -g * dt * dt * n * (n + 1) / 2.0;
        EXPECT_NEAR(motion.getDisplacement(), expected, 1e-13) << "step " << n;
        EXPECT_NEAR(motion.getVelocity(), -g * dt * n, 1e-13);
        // A step returns its own increment, which is the new velocity times dt, not the
        // displacement summed up to here.
        EXPECT_NEAR(T.translation(2), -g * dt * dt * n, 1e-13);
        // The pose comes from the integrated state, so the time handed to it makes no difference;
        // any number would do.
        expectPoint(motion.pose(123.0).translation, 0, 0, expected, 1e-13);
    }
    // A repeated start time moves nothing and integrates nothing.
    EXPECT_EQ(motion.step(9 * dt, dt).translation(2), 0.0);
    // 55 is 10 x 11 / 2, the value after the tenth step, so the repeated call added nothing.
    EXPECT_NEAR(motion.getDisplacement(), -g * dt * dt * 55, 1e-13);
}

TEST_F(DynamicMotionTest, FreezingForceAndRetryAfterAFailedReport)
{
    // The last argument freezes the first step. With mass 2 and gravity 10, the force of 30 would
    // otherwise move the body at once.
    DynamicMotion motion("lift", part, FixedVector(0, 0, 1), 2.0, "force", 10.0, 0.0, 0.0, 1);
    report->force = FixedVector(0, 0, 30.0);
    EXPECT_EQ(motion.step(0.0, 0.1).translation(2), 0.0); // frozen
    EXPECT_EQ(motion.getVelocity(), 0.0);

    report->failing = true;
    EXPECT_THROW_MSG(motion.step(0.1, 0.1), std::runtime_error, "SetForce: planted failure");
    // The failed step must leave no trace, its start time included: had that been noted before the
    // report was read, the retry would count as a repeat and move nothing.
    EXPECT_EQ(motion.getDisplacement(), 0.0);
    // The retry at the same start time integrates the step the failure interrupted:
    // a = 30/2 - 10 = 5, v = 0.5, ds = 0.05.
    report->failing = false;
    EXPECT_NEAR(motion.step(0.1, 0.1).translation(2), 0.05, 1e-15);
    EXPECT_NEAR(motion.getVelocity(), 0.5, 1e-15);

    EXPECT_THROW_MSG(DynamicMotion("m", part, FixedVector::Z, 0.0, "force", 9.81, 0, 0, 1), ValueRefused,
                     "DynamicMotion 'm': mass is 0; it must be a finite number above zero.");
    EXPECT_THROW_MSG(DynamicMotion("m", part, FixedVector::Null, 1.0, "force", 9.81, 0, 0, 1), ValueRefused,
                     "DynamicMotion 'm': direction is (0, 0, 0); it must be three finite numbers of non-zero length.");
    // The constructor accepts the unknown name, as the lookup happens when a step needs the force.
    // With no frozen step that is the first one.
    DynamicMotion missing("m", part, FixedVector::Z, 1.0, "nothing", 9.81, 0, 0, 0);
    EXPECT_THROW_MSG(missing.step(0.0, 0.1), std::runtime_error, "Report named: \"nothing\" not found");
}

// A reset run starts every motion again: a restarted motion, and one restored from a record
// saved half-way, integrate from the initial velocity again, frozen first step included.
TEST_F(DynamicMotionTest, RestartGoesBackToTheInitialState)
{
    report->force = FixedVector(0, 0, 30.0);
    // The initial velocity of 0.5 differs from zero, so a restart that merely cleared the velocity
    // would be caught.
    DynamicMotion motion("lift", part, FixedVector(0, 0, 1), 2.0, "force", 10.0, 0.5, 0.0, 1);
    // Steps through a const reference, because step() is const although it advances the motion's
    // state. Each call therefore goes on from where the last one left the motion.
    auto run = [](DynamicMotion const& m) {
        std::vector<double> steps;
        for (int n = 0; n < 3; ++n) steps.push_back(m.step(0.1 * n, 0.1).translation(2));
        return steps;
    };
    auto const first = run(motion);
    // Saved after the three steps, so the record has to carry the initial velocity besides the one
    // reached by then; otherwise the restored copy could not go back to it.
    Properties record;
    motion.save(record);
    DynamicMotion restored(record);
    for (DynamicMotion* m : {&motion, &restored})
    {
        // Needed before the times start at 0 again: it brings back the frozen step as well as the
        // velocity and the displacement.
        m->restart();
        EXPECT_EQ(m->getVelocity(), 0.5);
        EXPECT_EQ(m->getDisplacement(), 0.0);
        // Compared without a tolerance, since the same operations from the same state give the
        // same rounding.
        EXPECT_EQ(run(*m), first);
    }
}

} // namespace
} // namespace vornel::test
