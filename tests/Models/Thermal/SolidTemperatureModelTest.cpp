// The solid temperature model against closed-form answers: a heated slab, a convective
// end, a radiating face, and an insulated heated cube stepped in time.
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CffExpressionScalar.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Models/Thermal/ThermalCoefficients.hpp"
#include "Models/Thermal/conditions/ThermalConditions.hpp"
#include "Models/Thermal/materials/SolidTemperatureMaterial.hpp"

#include "Core/Mesh/DomainTestMeshes.hpp"
#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

using namespace vornel;
using namespace vornel::Models::Thermal;
using vornel::test::worldSize;

namespace {

// Boundary attributes of the library's Cartesian boxes: 5 at x = 0, 3 at x = sx, 6 at
// z = sz, the others on the remaining faces.
constexpr int xLow = 5, xHigh = 3, zHigh = 6;

std::string writeBox(std::string const& tag, int nx, int ny, int nz, double sx, double sy, double sz)
{
    return vornel::test::writeSharedMesh(std::format("thermal-{}-np{}.mesh", tag, worldSize()), [&] {
        return mfem::Mesh::MakeCartesian3D(nx, ny, nz, mfem::Element::HEXAHEDRON, sx, sy, sz);
    });
}

// The slab of `writeBox` with attribute 2 on the elements below x = 0.25.
std::string writeHeldSlab()
{
    return vornel::test::writeSharedMesh(std::format("thermal-held-slab-np{}.mesh", worldSize()), [&] {
        auto mesh = mfem::Mesh::MakeCartesian3D(4, 1, 1, mfem::Element::HEXAHEDRON, 1.0, 0.2, 0.2);
        mfem::Vector centre(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, centre);
            mesh.SetAttribute(e, centre(0) < 0.25 ? 2 : 1);
        }
        mesh.SetAttributes();
        return mesh;
    });
}

std::shared_ptr<CffConstantScalar> constant(double value)
{
    return std::make_shared<CffConstantScalar>(value);
}

std::shared_ptr<SolidTemperatureMaterial> solid(double kappa, double cp, double rho)
{
    return std::make_shared<SolidTemperatureMaterial>(
        "solid", Marker(Where::Volume, true), std::make_shared<ThermalConductivityMethodConstant>(kappa),
        std::make_shared<SpecificHeatCapacityPropertyMethodConstant>(cp), std::make_shared<DensityMethodConstant>(rho));
}

Marker boundary(std::initializer_list<int> attributes)
{
    return Marker(Where::Boundary, attributes);
}

// The smallest and largest temperature over all true dofs.
std::pair<double, double> range(SolidTemperatureModel const& model)
{
    mfem::Vector values;
    model.getTemperature().getGridFunction().GetTrueDofs(values);
    double low = values.Size() ? values.Min() : 1e300;
    double high = values.Size() ? values.Max() : -1e300;
    Parallel::GlobalMin(low);
    Parallel::GlobalMax(high);
    return {low, high};
}

class ThermalModelTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
    }

    std::shared_ptr<SolidTemperatureModel> steady(std::string const& mesh, int order, unsigned iterations,
                                                  std::vector<std::shared_ptr<TemperatureConditionTrait>> conditions,
                                                  double initial = 273.15)
    {
        simulation = Simulation::New("thermal-model-test", mesh);
        auto model = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), order);
        model->addMaterial(solid(10.0, 1.0, 1.0));
        model->getInitialCondition().setConstant(initial);
        model->addConditions(conditions);
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<SteadyRunner>(iterations));
        simulation->run();
        return model;
    }

    std::shared_ptr<Simulation> simulation;
};

} // namespace

// κ T'' + Q = 0 on [0, 1] with T = 300 at both ends: T(x) = 300 + Q x (1 − x)/(2κ), a
// quadratic the order-2 space holds exactly; its peak 312.5 lies on the mid-plane.
TEST_F(ThermalModelTest, HeatedSlabPeaksAtTheExactValue)
{
    auto model = steady(writeBox("slab", 4, 1, 1, 1.0, 0.2, 0.2), 2, 2,
                        {std::make_shared<TemperatureCondition>("ends", boundary({xLow, xHigh}), constant(300.0)),
                         std::make_shared<VolumetricHeatSourceCondition>("heat", Marker(Where::Volume, true),
                                                                         constant(1000.0))});
    auto [low, high] = range(*model);
    EXPECT_NEAR(low, 300.0, 1e-9);
    EXPECT_NEAR(high, 312.5, 1e-9);
}

// A prescribed volume fixes its elements' interior dofs too, which a condensed system
// would recompute from the heated element equations: the system keeps them, every dof of
// the held slab stays at 300 K, and the heated rest of the slab, [0.25, 1] with 300 K at
// both ends, peaks at 300 + Q (0.75)²/(8κ).
TEST_F(ThermalModelTest, PrescribedVolumeAtOrderTwo)
{
    Marker const held(Where::Volume, {2});
    auto model = steady(writeHeldSlab(), 2, 2,
                        {std::make_shared<TemperatureCondition>("held", held, constant(300.0)),
                         std::make_shared<TemperatureCondition>("end", boundary({xHigh}), constant(300.0)),
                         std::make_shared<VolumetricHeatSourceCondition>("heat", Marker(Where::Volume, true),
                                                                         constant(1000.0))});
    EXPECT_FALSE(model->getWeakFormManager().field(0).usesStaticCondensation());
    mfem::Vector values;
    model->getTemperature().getGridFunction().GetTrueDofs(values);
    mfem::Array<int> slab;
    DofExtraction::getEssentialTrueDofsVolume(model->getTemperature().getSpace(), held, slab);
    double furthest = 0.0;
    for (int t : slab) furthest = std::max(furthest, std::abs(values(t) - 300.0));
    Parallel::GlobalMax(furthest);
    EXPECT_LT(furthest, 1e-9);
    auto [low, high] = range(*model);
    EXPECT_NEAR(low, 300.0, 1e-9);
    EXPECT_NEAR(high, 300.0 + 1000.0 * 0.75 * 0.75 / 80.0, 1e-9);
}

// T(0) = 300 and −κ T'(1) = h (T(1) − T_conv): the line T = 300 + 25 x, held exactly by
// linear elements.
TEST_F(ThermalModelTest, ConvectiveEndIsExactAtOrderOne)
{
    auto model = steady(writeBox("robin", 3, 1, 1, 1.0, 0.2, 0.2), 1, 2,
                        {std::make_shared<TemperatureCondition>("cold", boundary({xLow}), constant(300.0)),
                         std::make_shared<ConvectionBoundaryCondition>("air", boundary({xHigh}), constant(10.0),
                                                                       constant(350.0))});
    auto [low, high] = range(*model);
    EXPECT_NEAR(low, 300.0, 1e-9);
    EXPECT_NEAR(high, 325.0, 1e-9);
}

// 1000 W/m² in through one face that also radiates to 300 K surroundings, the rest
// insulated: the body settles at σ(T⁴ − 300⁴) = 1000, reached by Newton from 300 K.
TEST_F(ThermalModelTest, RadiationBalanceWithinEightNewtonSteps)
{
    double const exact = std::pow(1000.0 / stefanBoltzmann + std::pow(300.0, 4), 0.25);
    ASSERT_NEAR(exact, 400.528, 5e-4);
    auto model = steady(
        writeBox("radiation", 2, 2, 2, 1.0, 1.0, 1.0), 1, 8,
        {std::make_shared<HeatFluxBoundaryCondition>("sun", boundary({zHigh}), constant(1000.0), nullptr),
         std::make_shared<RadiationBoundaryCondition>("sky", boundary({zHigh}), constant(1.0), constant(300.0))},
        300.0);
    auto [low, high] = range(*model);
    EXPECT_NEAR(low, exact, 1e-8);
    EXPECT_NEAR(high, exact, 1e-8);
}

// Insulated, uniformly heated: every backward-Euler step raises T by Q Δt/(ρ c_p)
// everywhere, and the stored heat ∫ ρ c_p T grows by exactly Q V Δt.
TEST_F(ThermalModelTest, InsulatedCubeStoresTheSourceEachStep)
{
    simulation = Simulation::New("thermal-model-test", writeBox("cube", 2, 2, 2, 0.5, 0.5, 0.5));
    auto model = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), 2);
    double const rho = 2.0, cp = 3.0, Q = 1000.0, dt = 0.1, T0 = 300.0, volume = 0.125;
    model->addMaterial(solid(5.0, cp, rho));
    model->getInitialCondition().setConstant(T0);
    model->addCondition(std::make_shared<AdiabaticBoundaryCondition>("walls", Marker(Where::Boundary, true)));
    model->addCondition(
        std::make_shared<VolumetricHeatSourceCondition>("heat", Marker(Where::Volume, true), constant(Q)));
    simulation->getModelManager()->addModel(model);
    auto runner = std::make_shared<UnsteadyRunner>(dt, dt, 2);
    simulation->setRunner(runner);
    simulation->run();
    for (int step = 1; step <= 3; ++step)
    {
        if (step > 1) runner->advance(1);
        double const expected = T0 + Q * step * dt / (rho * cp);
        auto [low, high] = range(*model);
        EXPECT_NEAR(low, expected, 1e-10) << "step " << step;
        EXPECT_NEAR(high, expected, 1e-10) << "step " << step;

        mfem::ParLinearForm storage(&model->getFeSpace());
        mfem::ConstantCoefficient rhoCp(rho * cp);
        storage.AddDomainIntegrator(new mfem::DomainLFIntegrator(rhoCp));
        storage.Assemble();
        double const stored = mfem::InnerProduct(MPI_COMM_WORLD, storage, model->getTemperature().getGridFunction());
        EXPECT_NEAR(stored, rho * cp * T0 * volume + Q * volume * step * dt, 1e-10 * stored) << "step " << step;

        // The published rate of the step just taken is the heating rate Q/(ρ c_p).
        auto rate = CffTemperatureTimeDerivative(*model).getEngine();
        auto& mesh = *model->getFeSpace().GetParMesh();
        double worst = 0.0;
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            auto* T = mesh.GetElementTransformation(e);
            auto const& ip = mfem::IntRules.Get(mesh.GetElementGeometry(e), 2).IntPoint(0);
            T->SetIntPoint(&ip);
            worst = std::max(worst, std::abs(const_cast<mfem::Coefficient&>(*rate).Eval(*T, ip) - Q / (rho * cp)));
        }
        Parallel::GlobalMax(worst);
        EXPECT_LT(worst, 1e-8) << "step " << step;
    }
}

// A heat capacity growing with temperature: each backward-Euler step of the insulated,
// uniformly heated cube solves ρ c_p(T) (T − T_old) = Q Δt at the new temperature, which
// the Newton term of the heat capacity reaches in a few iterations.
TEST_F(ThermalModelTest, TemperatureDependentHeatCapacityStep)
{
    simulation = Simulation::New("thermal-model-test", writeBox("cp-cube", 1, 1, 1, 1.0, 1.0, 1.0));
    auto model = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), 1);
    double const rho = 2.0, Q = 4.0e5, dt = 1.0, T0 = 300.0, c0 = 400.0, alpha = 0.5;
    model->addMaterial(std::make_shared<SolidTemperatureMaterial>(
        "solid", Marker(Where::Volume, true), std::make_shared<ThermalConductivityMethodConstant>(1.0),
        std::make_shared<SpecificHeatCapacityMethodLinearTemperatureCoefficient>(
            vornel::Common::LinearTemperatureCoefficient{c0, alpha, T0}),
        std::make_shared<DensityMethodConstant>(rho)));
    model->getInitialCondition().setConstant(T0);
    model->addCondition(
        std::make_shared<VolumetricHeatSourceCondition>("heat", Marker(Where::Volume, true), constant(Q)));
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(dt, dt, 8));
    simulation->run();
    // ρ (c0 + α u) u = Q Δt with u = T − T0.
    double const u = (-c0 + std::sqrt(c0 * c0 + 4.0 * alpha * Q * dt / rho)) / (2.0 * alpha);
    auto [low, high] = range(*model);
    EXPECT_NEAR(low, T0 + u, 1e-9);
    EXPECT_NEAR(high, T0 + u, 1e-9);
}

// The material adds its named forms in their order, steady or transient, whatever its
// properties; with constant ones its loads are the products of its two matrices with the
// temperatures (the manager takes them from the matrices), with a law of the temperature
// they are integrated as written.
TEST_F(ThermalModelTest, MaterialFormsAreTheNamedOnesInTheirOrder)
{
    for (bool const unsteady : {false, true})
        for (bool const law : {false, true})
        {
            SCOPED_TRACE(std::format("{}, {}", unsteady ? "transient" : "steady", law ? "law" : "constants"));
            simulation = Simulation::New("thermal-model-test", writeBox("forms", 2, 1, 1, 1.0, 0.2, 0.2));
            auto model = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), 1);
            std::shared_ptr<ThermalConductivityMethodTrait> conductivity;
            if (law)
                conductivity = std::make_shared<ThermalConductivityMethodLinearTemperatureCoefficient>(
                    vornel::Common::LinearTemperatureCoefficient{10.0, 0.0, 300.0});
            else
                conductivity = std::make_shared<ThermalConductivityMethodConstant>(10.0);
            model->addMaterial(std::make_shared<SolidTemperatureMaterial>(
                "solid", Marker(Where::Volume, true), conductivity,
                std::make_shared<SpecificHeatCapacityPropertyMethodConstant>(1.0),
                std::make_shared<DensityMethodConstant>(1.0)));
            model->addCondition(std::make_shared<TemperatureCondition>("held", boundary({xLow}), constant(300.0)));
            model->getInitialCondition().setConstant(300.0);
            simulation->getModelManager()->addModel(model);
            if (unsteady)
                simulation->setRunner(std::make_shared<UnsteadyRunner>(0.1, 0.1, 1));
            else
                simulation->setRunner(std::make_shared<SteadyRunner>(1));
            simulation->run();

            auto const& field = model->getWeakFormManager().field(0);
            std::string const prefix = "::SolidTemperatureMaterial::";
            auto own = [&](auto const& forms) {
                std::vector<std::string> names;
                for (auto const& form : forms)
                {
                    std::string_view const name = form->getName();
                    if (auto at = name.find(prefix); at != std::string_view::npos)
                        names.emplace_back(name.substr(at + prefix.size()));
                }
                return names;
            };
            std::vector<std::string> matrices{"GradKappaGrad(Scalar)"}, loads{"HeatFluxDelta(Vector)"};
            if (unsteady)
            {
                matrices.emplace_back("RhoCpDt(Scalar)");
                loads.insert(loads.end(), {"CpTOld(Scalar)", "CpTNew(Scalar)"});
            }
            EXPECT_EQ(own(field.getBilinearForms()), matrices);
            EXPECT_EQ(own(field.getLinearForms()), loads);
            for (auto const& form : field.getLinearForms())
                if (form->getName().find(prefix) != std::string_view::npos)
                {
                    EXPECT_EQ(dynamic_cast<OperatorProductLinearForm const*>(form.get()) == nullptr, law)
                        << form->getName();
                }
            simulation.reset();
            MPI_Barrier(MPI_COMM_WORLD);
        }
}

// κ(T) = 10 + 0.1 (T − 300) across the slab, 300 K and 400 K at the ends: with the
// consistent tangent six updates converge it, and a further solve changes nothing.
TEST_F(ThermalModelTest, ConductivityNewtonConverges)
{
    simulation = Simulation::New("thermal-model-test", writeBox("kappa-slab", 8, 1, 1, 1.0, 0.2, 0.2));
    auto model = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), 2);
    model->addMaterial(std::make_shared<SolidTemperatureMaterial>(
        "solid", Marker(Where::Volume, true),
        std::make_shared<ThermalConductivityMethodLinearTemperatureCoefficient>(
            vornel::Common::LinearTemperatureCoefficient{10.0, 0.1, 300.0}),
        std::make_shared<SpecificHeatCapacityPropertyMethodConstant>(1.0), std::make_shared<DensityMethodConstant>(1.0)));
    model->addCondition(std::make_shared<TemperatureCondition>("cold", boundary({xLow}), constant(300.0)));
    model->addCondition(std::make_shared<TemperatureCondition>("hot", boundary({xHigh}), constant(400.0)));
    model->getInitialCondition().setConstant(350.0);
    model->getSolver()->setLinearizationType(LinearizationType::Unsymmetric);
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<SteadyRunner>(6));
    simulation->run();
    mfem::Vector before;
    model->getTemperature().getGridFunction().GetTrueDofs(before);
    auto const update = model->solve();
    ASSERT_TRUE(update.has_value());
    EXPECT_LT(*update, 1e-13);
    mfem::Vector after;
    model->getTemperature().getGridFunction().GetTrueDofs(after);
    after -= before;
    double change = after.Size() ? after.Normlinf() : 0.0;
    Parallel::GlobalMax(change);
    EXPECT_LT(change, 1e-10);
}

// A linear solve cut off before its tolerance leaves a temperature that is no solution:
// the run must not end as done, whichever model it is. A solve allowed no iterations at all
// leaves the first guess, with a residual the method never computed.
TEST_F(ThermalModelTest, ARunWhoseLastSolveFailedEndsWithAnError)
{
    for (int iterations : {1, 0})
    {
        SCOPED_TRACE(iterations);
        simulation.reset();
        simulation = Simulation::New("thermal-model-test", writeBox("cut-off", 4, 4, 4, 1.0, 1.0, 1.0));
        auto model = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), 2);
        model->addMaterial(solid(10.0, 1.0, 1.0));
        model->addCondition(std::make_shared<TemperatureCondition>("cold", boundary({xLow}), constant(300.0)));
        model->addCondition(
            std::make_shared<VolumetricHeatSourceCondition>("heat", Marker(Where::Volume, true), constant(1e6)));
        model->getSolver()->setIterationNumber(iterations);
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        try
        {
            simulation->run();
            ADD_FAILURE() << "the run ended as done";
        }
        catch (ApplicationException const& e)
        {
            // A limit of 0 is the whole cause, and named as such.
            std::string const limit = iterations == 0 ? " The solver of 'Temperature Model' may take 0 iterations (its "
                                                        "iteration number is 0), so it stops before its first: raise "
                                                        "its iteration number (set_iteration_number)."
                                                      : "";
            EXPECT_EQ(e.what(), "The last solve of 'Temperature Model' did not converge, so the run's results are "
                                "not a solution; the solver's own message, shown at Verbosity.WARNING and above, "
                                "names the solve that stopped short." +
                                    limit);
        }
    }
}

// Aitken relaxation starts a steady run from the full update and every time step from the
// under-relaxation factor; constant relaxation always takes the factor.
TEST_F(ThermalModelTest, RelaxationOfTheFirstUpdate)
{
    struct Case
    {
        RelaxationType type;
        bool transient;
        double fraction; // of the unrelaxed update
    };
    for (Case c : {Case{RelaxationType::Aitken, false, 1.0}, Case{RelaxationType::Aitken, true, 0.5},
                   Case{RelaxationType::Constant, false, 0.5}})
    {
        simulation = Simulation::New("thermal-model-test", writeBox("relax", 2, 2, 2, 1.0, 1.0, 1.0));
        auto model = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), 1);
        model->addMaterial(solid(10.0, 1.0, 1.0));
        model->getInitialCondition().setConstant(300.0);
        model->getSolver()->setRelaxationType(c.type);
        model->getSolver()->setUnderrelaxationFactor(0.5);
        double full = 0.0;
        if (c.transient)
        {
            // Insulated and heated: the unrelaxed step adds Q Δt/(ρ c_p) = 100 K.
            model->addCondition(
                std::make_shared<VolumetricHeatSourceCondition>("heat", Marker(Where::Volume, true), constant(100.0)));
            simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1.0, 1));
            full = 100.0;
        }
        else
        {
            // The whole boundary raised to 400 K: the unrelaxed update brings the interior there.
            model->addCondition(
                std::make_shared<TemperatureCondition>("walls", Marker(Where::Boundary, true), constant(400.0)));
            simulation->setRunner(std::make_shared<SteadyRunner>(1));
            full = 100.0;
        }
        simulation->getModelManager()->addModel(model);
        simulation->run();
        // The centre dof is interior in the steady case; the transient cube is uniform.
        auto [low, high] = range(*model);
        EXPECT_NEAR(low, 300.0 + c.fraction * full, 1e-8) << static_cast<int>(c.type) << c.transient;
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
    }
}

// The published properties: each material's own on its elements, the later material where
// two cover one attribute, and the dimensions the listing shows.
TEST_F(ThermalModelTest, PropertyFunctionsFollowTheMaterials)
{
    simulation = Simulation::New("thermal-model-test", writeHeldSlab());
    SolidTemperatureModel model(Marker(Where::Volume, true), 1);
    auto one = std::make_shared<SolidTemperatureMaterial>(
        "one", Marker(Where::Volume, {1}), std::make_shared<ThermalConductivityMethodConstant>(1.0),
        std::make_shared<SpecificHeatCapacityPropertyMethodConstant>(1.0), std::make_shared<DensityMethodConstant>(10.0));
    auto two = std::make_shared<SolidTemperatureMaterial>(
        "two", Marker(Where::Volume, {2}), std::make_shared<ThermalConductivityMethodConstant>(1.0),
        std::make_shared<SpecificHeatCapacityPropertyMethodConstant>(1.0), std::make_shared<DensityMethodConstant>(20.0));
    auto both = std::make_shared<SolidTemperatureMaterial>(
        "both", Marker(Where::Volume, {1, 2}), std::make_shared<ThermalConductivityMethodConstant>(1.0),
        std::make_shared<SpecificHeatCapacityPropertyMethodConstant>(1.0), std::make_shared<DensityMethodConstant>(30.0));
    model.addMaterials({one, two});
    model.initialize(*simulation->getDomain());
    auto& mesh = *model.getFeSpace().GetParMesh();
    auto densityOn = [&](CffDensity::CffEngine& engine, int attribute) {
        double value = -1.0;
        for (int e = 0; e < mesh.GetNE(); ++e)
            if (mesh.GetAttribute(e) == attribute)
            {
                auto* T = mesh.GetElementTransformation(e);
                auto const& ip = mfem::IntRules.Get(mesh.GetElementGeometry(e), 1).IntPoint(0);
                T->SetIntPoint(&ip);
                value = engine.Eval(*T, ip);
            }
        Parallel::GlobalMax(value);
        return value;
    };
    CffDensity::CffEngine separate(model);
    EXPECT_EQ(densityOn(separate, 1), 10.0);
    EXPECT_EQ(densityOn(separate, 2), 20.0);
    model.addMaterial(both);
    CffDensity::CffEngine later(model);
    EXPECT_EQ(densityOn(later, 1), 30.0);
    EXPECT_EQ(densityOn(separate, 1), 10.0); // an engine keeps the materials it was made with

    EXPECT_EQ(CffDensity(model).getDimension(), (Dimension{-3, 1, 0, 0, 0, 0}));
    EXPECT_EQ(CffThermalConductivity(model).getDimension(), (Dimension{1, 1, -3, 0, -1, 0}));
    EXPECT_EQ(CffSpecificHeatCapacity(model).getDimension(), (Dimension{2, 0, -2, 0, -1, 0}));
    // The temperature is listed dimensionless.
    EXPECT_EQ(CffTemperature(model).getDimension(), (Dimension{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(CffThermalConductivity(model).getName(), "Thermal Conductivity");
}

// A flux that follows the temperature, q = −5 (T − 350), with its derivative given: the
// boundary mass +5 makes one Newton update land on 350 K from anywhere.
TEST_F(ThermalModelTest, HeatFluxWithItsLinearization)
{
    auto model = steady(writeBox("flux", 2, 2, 2, 1.0, 1.0, 1.0), 1, 1,
                        {std::make_shared<HeatFluxBoundaryCondition>(
                            "exchange", boundary({zHigh}),
                            std::make_shared<CffExpressionScalar>("-5 * ({Temperature} - 350)"), constant(-5.0))},
                        300.0);
    auto [low, high] = range(*model);
    EXPECT_NEAR(low, 350.0, 1e-8);
    EXPECT_NEAR(high, 350.0, 1e-8);
}

// A region remeshed in place: the temperature stays on the elements that survive and is
// interpolated on the new ones; the previous one is zeroed.
TEST_F(ThermalModelTest, PartialReplacementKeepsTheSurvivingTemperatures)
{
    test::PartialReplacement setup;
    std::string const path = vornel::test::writeSharedMesh(std::format("thermal-partial-np{}.mesh", worldSize()),
                                                           [&] { return mfem::Mesh(setup.oldSerial); });
    simulation = Simulation::New("thermal-partial", path);
    auto model = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), 1);
    model->addMaterial(solid(10.0, 1.0, 1.0));
    model->getInitialCondition().setConstant(350.0);
    simulation->getModelManager()->addModel(model);
    ASSERT_TRUE(model->initialize(*simulation->getDomain()));
    model->setInitialized(true);

    auto& domain = *simulation->getDomain();
    auto numbering = test::numberSuccessor(*domain.getMesh()->getParMesh(), setup.newSerial, 1);
    domain.loadMeshAfterPartialRemesh(std::make_unique<mfem::Mesh>(setup.newSerial), Marker(Where::Volume, {2}),
                                      numbering.elementMap, numbering.parts, {}, {},
                                      Mesh::NonConformingOption::defaultOption());

    auto& mesh = *domain.getMesh()->getParMesh();
    auto const& T = model->getTemperature().getGridFunction();
    auto const& old = model->getTemperatureOld().getGridFunction();
    double worst = 0.0, worstOld = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mfem::ElementTransformation* Tr = mesh.GetElementTransformation(e);
        mfem::IntegrationPoint ip;
        ip.Set3(0.5, 0.5, 0.5);
        worst = std::max(worst, std::abs(T.GetValue(*Tr, ip) - 350.0));
        worstOld = std::max(worstOld, std::abs(old.GetValue(*Tr, ip) - 350.0));
    }
    Parallel::GlobalMax(worst);
    Parallel::GlobalMax(worstOld);
    EXPECT_LT(worst, 1e-12);
    // The previous temperature starts again: the next step sets it from the temperature.
    EXPECT_LT(std::abs(worstOld - 350.0), 1e-12);
}
