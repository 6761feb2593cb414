// A magnet of remanence Br and relative permeability 1 filling the cube [0.25, 0.75]^3 of the
// box [0, 1]^3, magnetised along x, in a uniform applied field H that turns about z at w. The
// torque on it is m x B0 with m = Br V / mu0 and B0 = mu0 H: Br V H sin(w t) about z, its own
// field exerting none. On hexahedra the mesh is symmetric about the magnet's mid-planes, so
// the discrete field's own share vanishes too, and what is left of the discretisation is one
// factor, the same at every angle: each step's torque over the closed form is that factor as
// long as the field of every step answers that step's applied field alone.
#include "Base/Coefficients/CffExpressionVector.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/Managers.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/MagneticForceReports.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cmath>
#include <format>
#include <memory>
#include <string>
#include <vector>

namespace vornel::test {
namespace {

using namespace Electromagnetics::TimeDomainMagnetic;
using Electromagnetics::Common::Formulation;

constexpr double remanence = 1.0;
constexpr double applied = 1e4;
constexpr double turning = 1.26;
constexpr double magnetVolume = 0.125;
constexpr double stepSize = 0.2;

// n^3 hexahedra; attribute 1 the magnet, 2 the air.
std::string writeMagnetInBox(int n)
{
    return writeSharedMesh(std::format("turning-magnet-{}-np{}.mesh", n, worldSize()), [n] {
        auto mesh = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
        mfem::Vector c(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, c);
            bool inside = true;
            for (int d = 0; d < 3; ++d) inside = inside && c(d) > 0.25 && c(d) < 0.75;
            mesh.SetAttribute(e, inside ? 1 : 2);
        }
        mesh.SetAttributes();
        return mesh;
    });
}

struct TurningMagnet
{
    TurningMagnet(Formulation formulation, unsigned innerIterations, int steps)
        : path(writeMagnetInBox(4)), simulation(Simulation::New("turning-magnet", path))
    {
        auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true, formulation);
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "magnet", Marker(Where::Volume, {1}), std::make_shared<MagneticPermeabilityMethodNonMagnetic>(), nullptr,
            std::make_shared<MagnetizationPropertyMethodConstant>(remanence, 0.0, 0.0), false));
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "air", Marker(Where::Volume, {2}), std::make_shared<MagneticPermeabilityMethodNonMagnetic>(), nullptr,
            nullptr, false));
        model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            "applied", Marker(Where::Boundary, true),
            std::make_shared<CffExpressionVector>("[1e4*cos(1.26*{Time}), 1e4*sin(1.26*{Time}), 0]")));
        model->getSolver()->setRelativeTolerance(1e-10);
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<UnsteadyRunner>(steps * stepSize, stepSize, innerIterations));
        simulation->getReportManager()->addReport(
            std::make_shared<MagneticTorqueReport>("torque", Marker(Where::Volume, {1})));
    }

    ~TurningMagnet()
    {
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
    }

    // The runner and the report of the simulation as it stands, a loaded one's included.
    UnsteadyRunner& runner() const { return dynamic_cast<UnsteadyRunner&>(*simulation->getRunner()); }

    // Each step's torque about z over the closed form at the step's time.
    std::vector<double> advance(int steps) const
    {
        std::vector<double> ratios;
        for (int s = 0; s < steps; ++s)
        {
            {
                OutputCapture quiet;
                runner().advance(1);
            }
            auto const torque = simulation->getReportManager()->getReport("torque")->evaluate();
            double const closedForm = remanence * magnetVolume * applied * std::sin(turning * runner().getTime());
            ratios.push_back(std::get<FixedVector>(torque.getValue())(2) / closedForm);
        }
        return ratios;
    }

    std::string path;
    std::shared_ptr<Simulation> simulation;
};

// Both formulations follow the turning field, with one inner iteration as with two. The
// factor is 1.7 % (A) and 3.4 % (T-Omega) above 1 on these 4^3 cells and halves with the
// cells' size. An Omega whose update relaxation carried over from step to step lagged its
// source: 4 % off the factor at the fifth step with one inner iteration, 11 % at the sixth.
TEST(TurningFieldTorque, EveryStepFollowsTheClosedForm)
{
    for (Formulation formulation : {Formulation::A, Formulation::TOmega})
        for (unsigned inner : {1u, 2u})
        {
            SCOPED_TRACE(std::format("{} with {} inner iterations",
                                     formulation == Formulation::A ? "A" : "T-Omega", inner));
            TurningMagnet magnet(formulation, inner, 6);
            auto const ratios = magnet.advance(6);
            EXPECT_NEAR(ratios[0], 1.0, formulation == Formulation::A ? 0.02 : 0.04);
            for (std::size_t s = 1; s < ratios.size(); ++s)
                EXPECT_NEAR(ratios[s], ratios[0], 1e-7) << "step " << s + 1;
        }
}

// The mesh read again between a step's two inner iterations leaves Omega zero; the second
// iteration solves the step's field from there as the first one did from the step before.
// Weighed against the first iteration's small update on the old mesh, its update used to be
// cut to a quarter, ending the step on a wrong field (a torque of -7 % of the closed form).
// A's Newton step solves from whatever A holds, and ends the step right either way.
TEST(TurningFieldTorque, AMeshReloadedWithinAStepKeepsTheField)
{
    for (Formulation formulation : {Formulation::A, Formulation::TOmega})
    {
        SCOPED_TRACE(formulation == Formulation::A ? "A" : "T-Omega");
        TurningMagnet magnet(formulation, 2, 4);
        auto* simulation = magnet.simulation.get();
        int iterations = 0;
        simulation->getEventManager()->subscribe(std::make_shared<Event>(Event::Kind::Iteration), [&] {
            // The first inner iteration of the third step.
            if (++iterations == 5)
                simulation->getDomain()->loadMesh(magnet.path, {}, {}, Mesh::NonConformingOption::defaultOption(),
                                                  MeshOrdering::NONE, Partitioning::Balanced);
        });
        auto const ratios = magnet.advance(4);
        ASSERT_EQ(iterations, 8);
        for (std::size_t s = 1; s < ratios.size(); ++s)
            EXPECT_NEAR(ratios[s], ratios[0], 1e-7) << "step " << s + 1;
    }
}

// A reset run and a run loaded from a record saved mid-run (which keeps no field, so it starts
// again at time 0) give the original run's torques step by step.
TEST(TurningFieldTorque, AResetOrLoadedTOmegaRunRepeatsTheOriginal)
{
    TurningMagnet magnet(Formulation::TOmega, 1, 4);
    std::string const record = std::format("turning-magnet-np{}.json", worldSize());
    auto original = magnet.advance(2);
    magnet.simulation->saveProperties(record);
    for (double ratio : magnet.advance(2)) original.push_back(ratio);

    {
        OutputCapture quiet;
        magnet.simulation->reset();
    }
    auto const reset = magnet.advance(4);
    magnet.simulation->loadFromFile(record);
    auto const loaded = magnet.advance(4);
    for (std::size_t s = 0; s < original.size(); ++s)
    {
        EXPECT_NEAR(reset[s], original[s], 1e-10) << "step " << s + 1;
        EXPECT_NEAR(loaded[s], original[s], 1e-10) << "step " << s + 1;
    }
}

} // namespace
} // namespace vornel::test
