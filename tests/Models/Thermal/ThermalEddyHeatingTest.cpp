// The solid temperature model heated by the eddy currents of the time-harmonic skin-effect
// slab: the thermal model's source is the magnetic model's loss, and the insulated slab
// stores all of it, step by step.
#include "Analysis/MarkerReports.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Types/Value.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Models/Thermal/conditions/ThermalConditions.hpp"
#include "Models/Thermal/materials/SolidTemperatureMaterial.hpp"

#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/NonlinearPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicTestSupport.hpp"

#include <mfem.hpp>

using namespace vornel;
using namespace vornel::Models::Thermal;

namespace {

double integral(mfem::ParFiniteElementSpace& space, mfem::Coefficient& f, mfem::ParGridFunction const* weight)
{
    mfem::ParLinearForm form(&space);
    form.AddDomainIntegrator(new mfem::DomainLFIntegrator(f));
    form.Assemble();
    mfem::ParGridFunction one(&space);
    one = 1.0;
    return mfem::InnerProduct(MPI_COMM_WORLD, form, weight ? *weight : one);
}

// Backward Euler on an insulated body stores the whole source: the mean temperature rises by
// P dt/(rho c_p V) each step, whatever the profile of the loss density.
TEST(ThermalEddyHeating, InsulatedSlabStoresTheEddyCurrentLoss)
{
    test::th::Slab slab(1.0, 2);
    double const rho = 2.0e-3, cp = 5.0e-4, T0 = 300.0, dt = 0.5;
    auto thermal = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), 2);
    thermal->addMaterial(std::make_shared<SolidTemperatureMaterial>(
        "copper", Marker(Where::Volume, true), std::make_shared<ThermalConductivityMethodConstant>(1e-6),
        std::make_shared<SpecificHeatCapacityPropertyMethodConstant>(cp), std::make_shared<DensityMethodConstant>(rho)));
    thermal->getInitialCondition().setConstant(T0);
    // The increment solve conserves heat to its own tolerance; a weak conductor keeps the
    // system far from the singular all-Neumann one, where the Krylov solve would stall.
    thermal->getSolver()->setRelativeTolerance(1e-12);
    thermal->addCondition(std::make_shared<AdiabaticBoundaryCondition>("walls", Marker(Where::Boundary, true)));
    slab.simulation->getModelManager()->addModel(thermal);

    // Two inner iterations: whichever model goes first, the second pass heats with the
    // converged field, and the magnetic re-solve from it changes nothing.
    auto runner = std::make_shared<UnsteadyRunner>(dt, dt, 2);
    slab.simulation->setRunner(runner);
    testing::internal::CaptureStdout();
    slab.simulation->run();
    testing::internal::GetCapturedStdout();

    VolumeIntegralReport report("loss", Marker(Where::Volume, true), "Ohmic Heating");
    double const loss = std::get<double>(report.evaluate().getValue());
    EXPECT_NEAR(loss / (3.0 * slab.h * slab.h), slab.lossPerArea(), 1e-6 * slab.lossPerArea());

    // The thermal model's source is exactly the magnetic loss density.
    auto& space = thermal->getFeSpace();
    auto sources =
        slab.simulation->getModelManager()->getCouplingRegistry().getAll<Coupling::VolumetricHeatSource>();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_NEAR(integral(space, const_cast<mfem::Coefficient&>(*sources[0]), nullptr), loss, 1e-9 * loss);

    double const volume = 2.0 * slab.halfWidth * 3.0 * slab.h * slab.h;
    double const rise = loss * dt / (rho * cp * volume);
    mfem::ConstantCoefficient unit(1.0);
    for (int step = 1; step <= 3; ++step)
    {
        if (step > 1)
        {
            testing::internal::CaptureStdout();
            runner->advance(1);
            testing::internal::GetCapturedStdout();
        }
        double const mean = integral(space, unit, &thermal->getTemperature().getGridFunction()) / volume;
        EXPECT_NEAR(mean - T0, step * rise, 1e-6 * step * rise) << "step " << step << ", rise per step " << rise;
    }
}

// A reloaded mesh gives the thermal model a new space, but its temperature keeps its
// identity: the magnetic model's temperature-dependent permeability, registered before the
// reload, reads the temperature on the new mesh (it read freed memory before), and the run
// after the reload repeats the run before it.
TEST(ThermalEddyHeating, AReloadedMeshKeepsTheTemperatureTheMagneticModelReads)
{
    using namespace vornel::Electromagnetics::TimeHarmonicMagnetic;
    test::th::Slab slab(1.0, 1, 1, false);
    slab.model->clearMaterials();
    // Between 300 K (the curve) and 400 K (vacuum) the permeability is read at the solved
    // 350 K; the fields stay on the straight start of the curve.
    std::vector<double> const B{0.0, 1.0, 2.0};
    std::vector<double> const H{0.0, 1.0e3, 2.0e3};
    slab.model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
        "iron", Marker(Where::Volume, true),
        std::make_shared<MagneticPermeabilityMethodTemperatureTableSusceptibility>(H, B, std::vector<double>{300.0, 400.0},
                                                                                   std::vector<double>{1.0, 0.0}),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(test::th::Slab::conductivity), true));
    auto thermal = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), 1);
    thermal->addMaterial(std::make_shared<SolidTemperatureMaterial>(
        "iron", Marker(Where::Volume, true), std::make_shared<ThermalConductivityMethodConstant>(50.0),
        std::make_shared<SpecificHeatCapacityPropertyMethodConstant>(450.0), std::make_shared<DensityMethodConstant>(7800.0)));
    thermal->getInitialCondition().setConstant(300.0);
    thermal->addCondition(std::make_shared<TemperatureCondition>("faces", Marker(Where::Boundary, {1, 2}),
                                                                 std::make_shared<CffConstantScalar>(350.0)));
    slab.simulation->getModelManager()->addModel(thermal);
    slab.run(3);
    double const before = slab.lossPerArea();
    auto const temperature = Coupling::temperature("test");

    int const nx = static_cast<int>(std::lround(2.0 * slab.halfWidth / slab.h));
    slab.simulation->getDomain()->loadMesh(test::th::Slab::writeMesh(slab.halfWidth, nx, slab.h), {}, {},
                                           Mesh::NonConformingOption::defaultOption(), MeshOrdering::NONE,
                                           Partitioning::Balanced);
    slab.run(3);
    EXPECT_NEAR(slab.lossPerArea(), before, 1e-9 * before);
    auto& mesh = *thermal->getFeSpace().GetParMesh();
    if (mesh.GetNE() > 0)
    {
        mfem::IntegrationPoint ip;
        ip.Set3(0.5, 0.5, 0.5);
        auto* T = mesh.GetElementTransformation(0);
        T->SetIntPoint(&ip);
        EXPECT_NEAR(const_cast<mfem::Coefficient&>(*temperature).Eval(*T, ip), 350.0, 1e-9);
    }
}

} // namespace
