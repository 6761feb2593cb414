// The time-domain magnetic model across partial remeshing: the air around a conductor is
// meshed again, and the conductor's elements must keep A and its previous step, since the
// eddy currents there are sigma (A - A old) / dt.
#include "Analysis/MarkerReports.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Types/Value.hpp"
#include "Base/Coefficients/CffExpressionVector.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/MagneticForceReports.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Models/RigidBodyMotion/MeshMotionPartialRemeshing.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"

#include "Models/RigidBodyMotion/MotionMeshes.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cmath>
#include <format>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace vornel::test {
namespace {

using namespace Models::RigidBodyMotion;
using namespace Electromagnetics::TimeDomainMagnetic;

constexpr double sigma = 1e6;

// The conducting cube (attribute 1) in the air (2) of the box [0, 1]^3, and the model of
// the vector potential on both at order 2, which holds every linear field exactly.
std::shared_ptr<TimeDomainMagneticModel> addConductorModel(Simulation& simulation,
                                                           std::shared_ptr<CffVectorVariableInputTrait> boundaryField)
{
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 2, true, true,
                                                           Electromagnetics::Common::Formulation::A);
    auto material = [](char const* name, int attribute, double conductivity) {
        return std::make_shared<TimeDomainMagneticGeneralMaterial>(
            name, Marker(Where::Volume, {attribute}), std::make_shared<MagneticPermeabilityMethodNonMagnetic>(),
            std::make_shared<ElectricConductivityPropertyMethodConstant>(conductivity),
            std::make_shared<MagnetizationPropertyMethodZero>(), conductivity > 0.0);
    };
    model->addMaterial(material("conductor", 1, sigma));
    model->addMaterial(material("air", 2, 0.0));
    if (boundaryField)
        model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            "applied", Marker(Where::Boundary, true), std::move(boundaryField)));
    else
        model->addCondition(
            std::make_shared<TangentialMagneticFluxBoundaryCondition>("walls", Marker(Where::Boundary, true)));
    model->getSolver()->setRelativeTolerance(1e-10);
    simulation.getModelManager()->addModel(model);
    return model;
}

using RemeshedEddyCurrentsTest = MotionSimulationTest;

// Two linear fields stand for A and A old; after the air was remeshed, the conductor's
// elements hold them still, at every point.
TEST_F(RemeshedEddyCurrentsTest, KeptElementsKeepThePotentialAndItsPreviousStep)
{
    simulation = Simulation::New("remeshed-eddy-test", writeBodyInBox("eddy-kept", 3, 1.0, 1.0 / 3, 2.0 / 3));
    auto model = addConductorModel(*simulation, nullptr);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1.0, 1));
    simulation->initialize();

    auto potential = [](mfem::Vector const& x, mfem::Vector& A) {
        A(0) = 1.0 + x(1) - 2.0 * x(2);
        A(1) = 3.0 * x(0) + x(2);
        A(2) = -x(0) + 0.5 * x(1) + 2.0;
    };
    auto previous = [](mfem::Vector const& x, mfem::Vector& A) {
        A(0) = x(2);
        A(1) = -1.0 + x(0) - x(1);
        A(2) = 4.0 * x(1);
    };
    mfem::VectorFunctionCoefficient now(3, potential), before(3, previous);
    model->getMagneticVectorPotential().getGridFunction().ProjectCoefficient(now);
    model->getMagneticVectorPotentialOld().getGridFunction().ProjectCoefficient(before);
    int const elementsBefore = pmesh().GetGlobalNE();

    MeshMotionPartialRemeshing(Marker(Where::Volume, {2}), Marker(), 0.7, 1).apply();

    EXPECT_NE(pmesh().GetGlobalNE(), elementsBefore); // the air was meshed anew
    double worst[2] = {0.0, 0.0};
    int conductorElements = 0;
    mfem::Vector value(3), exact(3);
    for (int e = 0; e < pmesh().GetNE(); ++e)
    {
        if (pmesh().GetAttribute(e) != 1) continue;
        ++conductorElements;
        auto* T = pmesh().GetElementTransformation(e);
        auto const& rule = mfem::IntRules.Get(T->GetGeometryType(), 4);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            T->SetIntPoint(&rule.IntPoint(q));
            int k = 0;
            for (auto [field, law] : {std::pair{&model->getMagneticVectorPotential(), &now},
                                      std::pair{&model->getMagneticVectorPotentialOld(), &before}})
            {
                field->getGridFunction().GetVectorValue(*T, rule.IntPoint(q), value);
                law->Eval(exact, *T, rule.IntPoint(q));
                value -= exact;
                worst[k] = std::max(worst[k], value.Normlinf());
                ++k;
            }
        }
    }
    EXPECT_EQ(Parallel::GetSum(conductorElements), 6); // the cube's one cell, in six tetrahedra
    Parallel::GlobalMax(worst[0]);
    Parallel::GlobalMax(worst[1]);
    EXPECT_LT(worst[0], 1e-12);
    EXPECT_LT(worst[1], 1e-12);
}

std::string fiveTetrahedraBox()
{
    return writeSharedMesh(std::format("motion-eddy-five-np{}.mesh", worldSize()),
                           [] { return makeFiveTetrahedraBox(4, 0.25, 0.75); });
}

// A conducting cube in the air of a unit box, in a uniform field of 1e4 A/m turning at
// `frequency`, `steps` steps of `degrees`. `rotorRate` > 0 turns the cube and holds the
// field along x; otherwise the field turns the other way round. `remesh` remeshes the air
// in every step, with the cube moving at `rotorRate` (0 to hold it where it is).
struct SpinRun
{
    std::vector<double> torque; // about z, N m
    std::vector<double> loss;   // ohmic, W
};

SpinRun spin(std::shared_ptr<Simulation>& simulation, std::string const& mesh, double frequency, double degrees,
             int steps, bool remesh, double rotorRate, bool fieldTurns)
{
    double const omega = 2 * std::numbers::pi * frequency;
    double const dt = degrees / 360 / frequency;
    simulation = Simulation::New("remeshed-eddy-test", mesh);
    if (remesh || rotorRate != 0.0)
    {
        std::shared_ptr<MeshMotionStrategy> strategy;
        if (remesh) strategy = std::make_shared<MeshMotionPartialRemeshing>(Marker(Where::Volume, {2}), Marker(), 0.7, 1);
        auto motion = std::make_shared<RigidBodyMotionModel>(strategy);
        motion->addMotion(std::make_shared<RotatingMotion>("rotor", Marker(Where::Volume, {1}),
                                                           FixedVector(0.5, 0.5, 0.5), FixedVector::Z, rotorRate));
        simulation->getModelManager()->addModel(motion);
    }
    std::shared_ptr<CffVectorVariableInputTrait> field =
        fieldTurns ? std::make_shared<CffExpressionVector>(
                         std::format("[1e4*cos({0}*{{Time}}), -1e4*sin({0}*{{Time}}), 0]", omega))
                   : std::make_shared<CffExpressionVector>("[1e4, 0, 0]");
    addConductorModel(*simulation, field);
    auto runner = std::make_shared<UnsteadyRunner>(steps * dt, dt, 1);
    simulation->setRunner(runner);
    MagneticTorqueReport torque("torque", Marker(Where::Volume, {1}));
    VolumeIntegralReport loss("loss", Marker(Where::Volume, {1}), "Ohmic Heating");
    SpinRun result;
    for (int step = 0; step < steps; ++step)
    {
        testing::internal::CaptureStdout();
        runner->advance(1);
        testing::internal::GetCapturedStdout();
        result.torque.push_back(std::get<FixedVector>(torque.evaluate().getValue())(2));
        result.loss.push_back(std::get<double>(loss.evaluate().getValue()));
    }
    simulation.reset();
    MPI_Barrier(MPI_COMM_WORLD);
    return result;
}

// A conducting cube in a field that turns at a steady rate is braked by its eddy currents.
// With nothing moving, remeshing the air in every step changes only how the air is
// meshed: the braking torque stays what it is on the fixed mesh.
TEST_F(RemeshedEddyCurrentsTest, SpinningFieldBrakesAlikeWhenTheAirIsRemeshed)
{
    int const steps = 4;
    auto const mesh = writeBodyInBox("eddy-spin", 4, 1.0, 0.25, 0.75);
    auto const fixed = spin(simulation, mesh, 0.2, 7.5, steps, false, 0.0, true);
    auto const remeshed = spin(simulation, mesh, 0.2, 7.5, steps, true, 0.0, true);
    for (int step = 0; step < steps; ++step)
    {
        // The field turns the other way round, so the cube is dragged in the -z sense.
        EXPECT_LT(fixed.torque[step], 0.0) << "step " << step;
        EXPECT_NEAR(remeshed.torque[step] / fixed.torque[step], 1.0, 2e-3) << "step " << step;
    }
}

// A cube held still by a motion too slow to move it by more than rounding: its kept
// elements come back from each remesh at positions a hair away from the old ones, which
// may list their vertices in another order. Loss and torque stay those of the fixed mesh,
// at small steps too, where an error carried over in A - A old weighs most.
TEST_F(RemeshedEddyCurrentsTest, ConductorHeldStillLosesAndBrakesAsOnTheFixedMesh)
{
    int const steps = 6;
    auto const mesh = fiveTetrahedraBox();
    auto const fixed = spin(simulation, mesh, 0.2, 5.0, steps, false, 0.0, true);
    auto const remeshed = spin(simulation, mesh, 0.2, 5.0, steps, true, 1e-9, true);
    for (int step = 0; step < steps; ++step)
    {
        EXPECT_GT(fixed.loss[step], 0.0) << "step " << step;
        EXPECT_NEAR(remeshed.loss[step] / fixed.loss[step], 1.0, 1e-2) << "step " << step;
        EXPECT_NEAR(remeshed.torque[step] / fixed.torque[step], 1.0, 1e-2) << "step " << step;
    }
}

// A turning cube in a fixed field sees what a fixed cube sees in the field turning the
// other way round: over a third of a turn, remeshing the air around it gives the fixed
// mesh's torque and loss, and the braking power -Tz omega is what the eddy currents heat.
TEST_F(RemeshedEddyCurrentsTest, TurningConductorMatchesTheCounterRotatingField)
{
    int const steps = 12;
    double const frequency = 0.2;
    auto const mesh = fiveTetrahedraBox();
    auto const fixed = spin(simulation, mesh, frequency, 10.0, steps, false, 0.0, true);
    auto const turning = spin(simulation, mesh, frequency, 10.0, steps, true, frequency, false);
    for (int step = 0; step < steps; ++step)
    {
        EXPECT_NEAR(turning.torque[step] / fixed.torque[step], 1.0, 2e-2) << "step " << step;
        EXPECT_NEAR(turning.loss[step] / fixed.loss[step], 1.0, 2e-2) << "step " << step;
        // The first step leaves the magnetostatic start: the currents are not yet steady.
        if (step > 0)
        {
            EXPECT_NEAR(-turning.torque[step] * 2 * std::numbers::pi * frequency / turning.loss[step], 1.0, 2e-2)
                << "step " << step;
        }
    }
}

} // namespace
} // namespace vornel::test
