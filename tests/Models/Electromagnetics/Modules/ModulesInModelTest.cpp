// The modules inside a running time-domain magnetic model: the implicit-geometry material
// and a virtual air gap on an interface take part in the Newton residual like every other
// stiffness term, so a second iteration from the converged field changes nothing, and a gap
// across the flux changes the field.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Electromagnetics/Modules/AirGap/VirtualAirGapCondition.hpp"
#include "Models/Electromagnetics/Modules/ImplicitGeometry/TimeDomainMagneticImplicitGeometryMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"

#include "Models/Electromagnetics/Modules/ModulesTestSupport.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/AppliedFieldSupport.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <format>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using vornel::Electromagnetics::Common::Formulation;
using vornel::Electromagnetics::Modules::ImplicitGeometry::TimeDomainMagneticImplicitGeometryMaterial;
using vornel::test::worldSize;

namespace {

// The box of the applied-field support, 4 x 2 x 2 cells, with the plane z = side/2, across
// the applied field, as an interface of boundary attribute 7.
std::string writeBoxWithInterface()
{
    return vornel::test::writeSharedMesh(std::format("modules-box-np{}.mesh", worldSize()), [] {
        return vornel::test::boxWithMidPlane(0.02, 0.01, 0.01, 7, false, 2);
    });
}

class PlaneLevelSet : public CffScalarVariableTrait
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            double x[3];
            mfem::Vector point(x, 3);
            T.Transform(ip, point);
            return x[0] - 0.013;
        }
    };
    std::string_view getName() const override { return "phi"; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override { return std::make_shared<CffEngine>(); }
};

// The vector potential after one step of `iterations` Newton iterations.
mfem::Vector solve(unsigned iterations, double gap)
{
    auto simulation = Simulation::New("modules-in-model", writeBoxWithInterface());
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true, Formulation::A);
    model->addMaterial(std::make_shared<TimeDomainMagneticImplicitGeometryMaterial>(
        "core", Marker(Where::Volume, true), std::make_shared<PlaneLevelSet>(), 100.0));
    model->addCondition(std::make_shared<vornel::test::AppliedField>("applied", 1.0));
    if (gap > 0.0)
        model->addCondition(std::make_shared<VirtualAirGapCondition>(
            VirtualAirGapCondition::Constant("gap", Marker(Where::Boundary, {7}), gap)));
    model->getSolver()->setRelativeTolerance(1e-12);
    simulation->getModelManager()->addModel(model);
    auto runner = std::make_shared<UnsteadyRunner>(1.0, 1e-3, iterations);
    simulation->setRunner(runner);
    {
        test::OutputCapture quiet;
        runner->advance(1);
    }
    std::unique_ptr<mfem::HypreParVector> A(model->getMagneticVectorPotential().getGridFunction().ParallelProject());
    mfem::Vector result(*A);
    simulation.reset();
    return result;
}

double globalNorm(mfem::Vector const& v)
{
    double local = v * v;
    MPI_Allreduce(MPI_IN_PLACE, &local, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return std::sqrt(local);
}

} // namespace

TEST(MagneticModulesInModel, SecondIterationFromTheConvergedFieldChangesNothing)
{
    for (double gap : {0.0, 1e-3})
    {
        mfem::Vector const once = solve(1, gap);
        mfem::Vector twice = solve(2, gap);
        double const scale = globalNorm(once);
        ASSERT_GT(scale, 0.0);
        twice -= once;
        // Left out of the residual, a term would be added again: the field would double.
        EXPECT_LT(globalNorm(twice), 1e-5 * scale) << "gap " << gap;
    }
}

TEST(MagneticModulesInModel, GapOnTheInterfaceChangesTheField)
{
    mfem::Vector const without = solve(1, 0.0);
    mfem::Vector with = solve(1, 1e-3);
    with -= without;
    EXPECT_GT(globalNorm(with), 1e-3 * globalNorm(without));
}
