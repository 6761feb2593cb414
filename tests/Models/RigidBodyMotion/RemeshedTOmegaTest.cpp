// The time-domain magnetic model in the T-Omega formulation without eddy currents refuses a
// partial remeshing: Omega is carried onto none of the replaced cells, so until the next solve
// they would hold no field, and whatever read it in between would read nothing. The run stops
// instead of going on from a field with holes in it.
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Base/Coefficients/CffExpressionVector.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Models/RigidBodyMotion/MeshMotionPartialRemeshing.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"

#include "Models/RigidBodyMotion/MotionMeshes.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace vornel::test {
namespace {

using namespace Models::RigidBodyMotion;
using namespace Electromagnetics::TimeDomainMagnetic;

using RemeshedTOmegaTest = MotionSimulationTest;

// A magnet cube (attribute 1) in the air (2) of the box [0, 1]^3, in an applied field that
// turns about z; the air is remeshed at every step, with nothing moving. Without the
// remeshing the same run steps on.
TEST_F(RemeshedTOmegaTest, APartialRemeshingIsRefused)
{
    for (bool remesh : {false, true})
    {
        SCOPED_TRACE(remesh ? "remeshed" : "fixed");
        simulation = Simulation::New("remeshed-tomega-test", writeBodyInBox("tomega-turn", 4, 1.0, 0.25, 0.75));
        if (remesh)
        {
            auto motion = std::make_shared<RigidBodyMotionModel>(
                std::make_shared<MeshMotionPartialRemeshing>(Marker(Where::Volume, {2}), Marker(), 0.7, 1));
            motion->addMotion(std::make_shared<RotatingMotion>("still", Marker(Where::Volume, {1}),
                                                               FixedVector(0.5, 0.5, 0.5), FixedVector::Z, 0.0));
            simulation->getModelManager()->addModel(motion);
        }
        auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                               Electromagnetics::Common::Formulation::TOmega);
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "magnet", Marker(Where::Volume, {1}), std::make_shared<MagneticPermeabilityMethodNonMagnetic>(), nullptr,
            std::make_shared<MagnetizationPropertyMethodConstant>(1.0, 0.0, 0.0), false));
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "air", Marker(Where::Volume, {2}), std::make_shared<MagneticPermeabilityMethodNonMagnetic>(), nullptr,
            nullptr, false));
        model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            "applied", Marker(Where::Boundary, true),
            std::make_shared<CffExpressionVector>("[1e4*cos(1.26*{Time}), 1e4*sin(1.26*{Time}), 0]")));
        simulation->getModelManager()->addModel(model);
        auto runner = std::make_shared<UnsteadyRunner>(1.0, 0.2, 1);
        simulation->setRunner(runner);
        OutputCapture quiet;
        std::string message;
        try
        {
            for (int step = 0; step < 2; ++step) runner->advance(1);
        }
        catch (std::runtime_error const& e)
        {
            message = e.what();
        }
        EXPECT_FALSE(model->solvesEddyCurrentsTOmega());
        EXPECT_EQ(message, remesh ? "TimeDomainMagneticModel: PARTIAL_REPLACE mesh change not yet supported in "
                                    "Magnetic (T-Ω) formulation."
                                  : "");
        model.reset();
        runner.reset();
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
    }
}

} // namespace
} // namespace vornel::test
