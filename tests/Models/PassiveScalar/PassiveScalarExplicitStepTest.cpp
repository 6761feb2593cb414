// The explicit passive-scalar step on any element shape and within its stable step: the
// decaying cosine mode converges at its order on curved hexahedra and on tetrahedra and
// matches the implicit step; a step past the stable one is refused, the estimate following
// the step size, the mesh and the flow as they change; a rough field stepped at the
// estimate stays bounded, and grows past it.
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CffExpressionScalar.hpp"
#include "Base/Coefficients/CffExpressionVector.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/PassiveScalar/PassiveScalarMaterial.hpp"
#include "Models/PassiveScalar/PassiveScalarModel.hpp"
#include "Models/PassiveScalar/PassiveScalarSolver.hpp"
#include "Models/PassiveScalar/conditions/PassiveScalarConditions.hpp"

#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <limits>
#include <format>
#include <numbers>
#include <string>
#include <vector>

using namespace vornel;
using namespace vornel::Models::PassiveScalar;
using vornel::test::worldSize;

// Named, as the tests of this folder are compiled together.
namespace scalar_explicit {
namespace {

constexpr double pi = std::numbers::pi;

enum class Cells
{
    Hexahedra,
    CurvedHexahedra,
    Tetrahedra,
};

std::string nameOf(Cells cells)
{
    switch (cells)
    {
    case Cells::Hexahedra: return "hexahedra";
    case Cells::CurvedHexahedra: return "curved hexahedra";
    case Cells::Tetrahedra: return "tetrahedra";
    }
    return "?";
}

// The unit cube in n³ cells; curved ones bend inside it and keep its faces flat.
mfem::Mesh unitCube(Cells cells, int n)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(
        n, n, n, cells == Cells::Tetrahedra ? mfem::Element::TETRAHEDRON : mfem::Element::HEXAHEDRON);
    if (cells == Cells::CurvedHexahedra)
    {
        mesh.SetCurvature(2);
        mesh.Transform([](mfem::Vector const& x, mfem::Vector& y) {
            y = x;
            y(0) += 0.06 * std::sin(pi * x(0)) * std::sin(2 * pi * x(1)) * std::sin(pi * x(2));
            y(1) += 0.06 * std::sin(pi * x(1)) * std::sin(2 * pi * x(2)) * std::sin(pi * x(0));
        });
    }
    return mesh;
}

std::shared_ptr<PassiveScalarMaterial> fluid(double diffusivity)
{
    return std::make_shared<PassiveScalarMaterial>(
        PassiveScalarMaterial::Constant("fluid", Marker(Where::Volume, true), diffusivity));
}

std::shared_ptr<PassiveScalarAdvectionCondition> flow(std::shared_ptr<CffVectorVariableTrait> velocity)
{
    return std::make_shared<PassiveScalarAdvectionCondition>("flow", Marker(Where::Volume, true), std::move(velocity));
}

// A vortex that no wall of the unit cube takes flux through: transport that keeps the
// field's energy, where a flow into a wall piles the scalar up there.
std::shared_ptr<CffVectorVariableTrait> vortex(double speed)
{
    return std::make_shared<CffExpressionVector>(
        std::format("[{0} * sin(3.141592653589793 * {{Position}}.x) * cos(3.141592653589793 * {{Position}}.y), "
                    "-{0} * cos(3.141592653589793 * {{Position}}.x) * sin(3.141592653589793 * {{Position}}.y), 0]",
                    speed));
}

std::string errorOf(auto&& call)
{
    try
    {
        call();
    }
    catch (std::exception const& error)
    {
        return error.what();
    }
    return "no error";
}

std::string refusal(double dt, double stable)
{
    return std::format("PassiveScalarModel: a time step of {:.6e} s is past the stable step of the explicit integration "
                       "on the mesh, flow and diffusivity as they are now, estimated at {:.6e} s; choose a time step "
                       "(the runner's) of at most that, or the implicit type.",
                       dt, stable);
}

class PassiveScalarExplicitStep : public ::testing::Test
{
  protected:
    void use(std::string const& name, mfem::Mesh mesh, double dt)
    {
        simulation = Simulation::New(
            name, vornel::test::writeSharedMesh(std::format("{}-np{}.mesh", name, worldSize()), mesh));
        runner = std::make_shared<UnsteadyRunner>(1e3, dt, 1);
        simulation->setRunner(runner);
    }
    void TearDown() override
    {
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
    }
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<UnsteadyRunner> runner;
};

// cos(πx) cos(πy) cos(πz) under zero flux decays as exp(−3π² D t); D = 1.
struct Decay
{
    double error;  // L2 error against the closed form
    mfem::Vector values;
};

Decay decay(std::shared_ptr<Simulation> const& simulation, UnsteadyRunner& runner, TimeIntegrationType type,
            double endTime, int steps)
{
    auto model = std::make_shared<PassiveScalarModel>(Marker(Where::Volume, true), 1, type);
    model->addMaterial(fluid(1.0));
    model->initialize(*simulation->getDomain());
    model->registerForms(*simulation->getModelManager(), false);
    auto& c = model->getPassiveScalar()->getGridFunction();
    mfem::FunctionCoefficient start(
        [](mfem::Vector const& x) { return std::cos(pi * x(0)) * std::cos(pi * x(1)) * std::cos(pi * x(2)); });
    c.ProjectCoefficient(start);
    double const dt = endTime / steps;
    runner.setTimeStepSize(dt);
    for (int step = 0; step < steps; ++step)
    {
        model->updateTimeStep((step + 1) * dt, step * dt);
        model->solve();
    }
    mfem::FunctionCoefficient exact([endTime](mfem::Vector const& x) {
        return std::exp(-3 * pi * pi * endTime) * std::cos(pi * x(0)) * std::cos(pi * x(1)) * std::cos(pi * x(2));
    });
    return {c.ComputeL2Error(exact), mfem::Vector(c)};
}

} // namespace

TEST_F(PassiveScalarExplicitStep, ConvergesOnCurvedHexahedraAndTetrahedraAndMatchesTheImplicitStep)
{
    double const endTime = 0.02;
    for (Cells cells : {Cells::CurvedHexahedra, Cells::Tetrahedra})
    {
        std::vector<double> errors;
        std::vector<int> const sizes{4, 6, 8};
        for (int n : sizes)
        {
            use("scalar-explicit-decay", unitCube(cells, n), 1.0);
            // Half the stable step on the finest mesh keeps the time error far below the space error.
            PassiveScalarModel probe(Marker(Where::Volume, true), 1, TimeIntegrationType::Explicit);
            probe.addMaterial(fluid(1.0));
            probe.initialize(*simulation->getDomain());
            int const steps = static_cast<int>(std::ceil(endTime / (0.5 * probe.getStableTimeStep())));
            auto const explicitRun = decay(simulation, *runner, TimeIntegrationType::Explicit, endTime, steps);
            errors.push_back(explicitRun.error);
            if (n == sizes.front())
            {
                // Backward Euler differs from the explicit step by O(dt): halving its step halves the gap.
                std::vector<double> gaps;
                for (int factor : {1, 2})
                {
                    auto implicitRun = decay(simulation, *runner, TimeIntegrationType::Implicit, endTime, factor * steps);
                    implicitRun.values -= explicitRun.values;
                    double gap[2] = {implicitRun.values.Normlinf(), explicitRun.values.Normlinf()};
                    MPI_Allreduce(MPI_IN_PLACE, gap, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
                    gaps.push_back(gap[0] / gap[1]);
                }
                EXPECT_LT(gaps[0], 2e-2) << nameOf(cells);
                EXPECT_NEAR(gaps[1] / gaps[0], 0.5, 0.1) << nameOf(cells);
            }
            TearDown();
        }
        for (std::size_t k = 1; k < errors.size(); ++k)
            EXPECT_NEAR(std::log(errors[k - 1] / errors[k]) / std::log(double(sizes[k]) / sizes[k - 1]), 2.0, 0.3)
                << nameOf(cells) << ", errors " << errors[k - 1] << " and " << errors[k];
    }
}

// The estimate is taken anew whenever the step's operator may have changed: a longer step,
// a finer mesh, a faster flow each meet it at the step they happen.
TEST_F(PassiveScalarExplicitStep, AStepPastTheStableStepIsRefusedWhateverBroughtItThere)
{
    use("scalar-explicit-refusal", unitCube(Cells::Hexahedra, 4), 1.0);
    auto model = std::make_shared<PassiveScalarModel>(Marker(Where::Volume, true), 1, TimeIntegrationType::Explicit);
    model->addMaterial(fluid(1e-3));
    // The flow doubles from t = 1 on.
    model->addCondition(flow(std::make_shared<CffExpressionVector>("[1 + ({Time} > 1), 0.5, 0]")));
    model->getInitialCondition().setConstant(1.0);
    simulation->getModelManager()->addModel(model);
    model->initialize(*simulation->getDomain());
    model->registerForms(*simulation->getModelManager(), false);
    double const stable = model->getStableTimeStep();
    ASSERT_GT(stable, 0.0);
    ASSERT_LT(stable, 1.0);

    runner->setTimeStepSize(0.9 * stable);
    EXPECT_EQ(errorOf([&] { runner->advance(2); }), "no error");
    runner->setTimeStepSize(1.1 * stable);
    EXPECT_EQ(errorOf([&] { runner->advance(1); }), refusal(1.1 * stable, stable));

    // A refined mesh at least halves the stable step.
    runner->setTimeStepSize(0.9 * stable);
    auto mesh = simulation->getMesh();
    mesh->getParMesh()->UniformRefinement();
    signalMeshChange(MeshChangeEvent::Refinement, *simulation->getModelManager(), MeshChangeContext(mesh.get()));
    double const finer = model->getStableTimeStep();
    EXPECT_LT(finer, 0.5 * stable);
    EXPECT_EQ(errorOf([&] { runner->advance(1); }), refusal(0.9 * stable, finer));

    // A step that suits the finer mesh until the flow speeds up: refused at the first step
    // that assembles the faster flow, with the estimate for it.
    runner->setTimeStepSize(0.9 * finer);
    auto const steps = static_cast<unsigned>(std::floor((1.0 - runner->getTime()) / (0.9 * finer)));
    EXPECT_EQ(errorOf([&] { runner->advance(steps); }), "no error");
    auto const refused = errorOf([&] { runner->advance(2); });
    auto const at = refused.find("estimated at ");
    ASSERT_NE(at, std::string::npos) << refused;
    double const faster = std::stod(refused.substr(at + 13));
    EXPECT_LT(faster, 0.7 * finer);
    EXPECT_EQ(refused, refusal(0.9 * finer, faster));
}

// A wall value that is not a number and comes from no formula, which would name itself.
class NotANumber : public CffScalarVariableTrait
{
  public:
    class Engine : public ScalarEngine<Engine>
    {
      public:
        double evaluate(mfem::ElementTransformation&, mfem::IntegrationPoint const&) const
        {
            return std::numeric_limits<double>::quiet_NaN();
        }
    };
    std::string_view getName() const override { return "not a number"; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override { return std::make_shared<Engine>(); }
};

// Values that stop being numbers in an explicit step within the estimate stop the run where they
// first appear, and the run's error names the step.
TEST_F(PassiveScalarExplicitStep, ValuesThatAreNotNumbersWithinTheEstimateStopTheRun)
{
    use("scalar-explicit-nan", unitCube(Cells::Hexahedra, 2), 1.0);
    auto model = std::make_shared<PassiveScalarModel>(Marker(Where::Volume, true), 1, TimeIntegrationType::Explicit);
    model->addMaterial(fluid(1e-2));
    model->addCondition(std::make_shared<PassiveScalarValueCondition>("wall", Marker(Where::Boundary, {1}),
                                                                      std::make_shared<NotANumber>()));
    simulation->getModelManager()->addModel(model);
    model->initialize(*simulation->getDomain());
    model->registerForms(*simulation->getModelManager(), false);
    double const stable = model->getStableTimeStep();
    runner->setTimeStepSize(0.5 * stable);
    std::string const error = errorOf([&] { runner->advance(1); });
    EXPECT_NE(error.find("model at iteration 1 gave values that are not numbers from values that were finite"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find(std::format("a time step of {:.6e} s", 0.5 * stable)), std::string::npos) << error;
}

// Every mode of a rough field stays as bounded at the estimate as at half of it; diffusion
// past it, by a margin no cell shape closes, grows without bound. The step is taken by the
// solver directly, past the model's refusal.
TEST_F(PassiveScalarExplicitStep, ARoughFieldStaysBoundedAtTheEstimateAndGrowsPastIt)
{
    struct Case
    {
        Cells cells;
        int order;
        double speed;
        double diffusivity;
    };
    for (Case const c : {Case{Cells::Hexahedra, 2, 1.0, 0.0}, Case{Cells::Hexahedra, 1, 0.0, 1.0},
                         Case{Cells::CurvedHexahedra, 2, 1.0, 0.01}, Case{Cells::Tetrahedra, 1, 1.0, 0.0},
                         Case{Cells::Tetrahedra, 2, 0.0, 1.0}, Case{Cells::Tetrahedra, 1, 1.0, 0.02},
                         Case{Cells::Hexahedra, 4, 0.0, 1.0}, Case{Cells::Tetrahedra, 3, 0.0, 1.0}})
    {
        // The largest value after 200 steps at half the estimate, at it and past it.
        std::vector<double> largest;
        for (double multiple : {0.5, 1.0, 2.5})
        {
            use("scalar-explicit-rough", unitCube(c.cells, 3), 1.0);
            PassiveScalarModel model(Marker(Where::Volume, true), c.order, TimeIntegrationType::Explicit);
            if (c.diffusivity > 0.0) model.addMaterial(fluid(c.diffusivity));
            if (c.speed > 0.0) model.addCondition(flow(vortex(c.speed)));
            if (c.diffusivity > 0.0)
                model.addCondition(std::make_shared<PassiveScalarValueCondition>(
                    PassiveScalarValueCondition::Constant("wall", Marker(Where::Boundary, true), 0.0)));
            model.initialize(*simulation->getDomain());
            model.registerForms(*simulation->getModelManager(), false);
            double const dt = multiple * model.getStableTimeStep();
            runner->setTimeStepSize(dt);
            auto& x = model.getPassiveScalar()->getGridFunction();
            for (int i = 0; i < x.Size(); ++i) x(i) = std::sin(12.9898 * (i + 1000 * vornel::test::worldRank()));
            auto& field = model.getWeakFormManager().field(0);
            // The flow and the diffusivity stay as they are through the steps: the forms are
            // kept from one step to the next, as the model's own step keeps constant ones (the
            // vortex, a formula, would have them assembled afresh at every step).
            field.setKeepKey(std::vector<double>{});
            double value = 0.0;
            for (int step = 0; step < 200 && value < 1e6; ++step)
            {
                field.assembleAndFinalize();
                model.getSolver().solve(model.getWeakFormManager(), x);
                value = x.Normlinf();
                MPI_Allreduce(MPI_IN_PLACE, &value, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
            }
            largest.push_back(value);
            TearDown();
        }
        std::string const label =
            std::format("{} order {}, speed {}, diffusivity {}", nameOf(c.cells), c.order, c.speed, c.diffusivity);
        EXPECT_LT(largest[1], 1.5 * largest[0] + 1.0) << label;
        // Upwind transport is far from normal: its eigenvalues on a small mesh allow longer
        // steps than the estimate, which holds for transport across many cells, so only
        // diffusion is made to fail.
        if (c.speed == 0.0)
        {
            EXPECT_GT(largest[2], 1e6) << label;
        }
    }
}

// The explicit step on a mesh with hanging faces, on each of its paths (one material or two,
// orders 1 and 2), refined before the first step or between steps, keeps what the step
// keeps on any conforming mesh: a linear profile held at its ends stays (the interior-penalty
// terms are consistent on every face), and in a closed box with a vortex, diffusion and a
// unit source the scalar's total grows by exactly the source (each face's flux leaves one
// cell and enters the other).
TEST_F(PassiveScalarExplicitStep, HangingFacesKeepWhatConformingMeshesKeep)
{
    enum class Refined
    {
        BeforeTheFirstStep,
        BetweenSteps,
    };
    for (bool const twoMaterials : {false, true})
        for (int const order : {1, 2})
            for (Refined const refined : {Refined::BeforeTheFirstStep, Refined::BetweenSteps})
                for (bool const closed : {false, true})
                {
                    SCOPED_TRACE(std::format("{}, order {}, refined {}, {}", twoMaterials ? "two materials" : "one material",
                                             order, refined == Refined::BetweenSteps ? "between steps" : "first",
                                             closed ? "closed box" : "held profile"));
                    auto cube = unitCube(Cells::Hexahedra, 4);
                    for (int e = 0; e < cube.GetNE(); ++e)
                    {
                        mfem::Vector centre(3);
                        cube.GetElementCenter(e, centre);
                        cube.SetAttribute(e, centre(1) < 0.5 ? 1 : 2);
                    }
                    cube.SetAttributes();
                    simulation = Simulation::New("scalar-explicit-hanging");
                    simulation->getDomain()->loadMesh(
                        vornel::test::writeSharedMesh(std::format("scalar-explicit-hanging-np{}.mesh", worldSize()), cube),
                        {}, {}, Mesh::NonConformingOption{false, true}, MeshOrdering::NONE, Partitioning::Balanced);
                    runner = std::make_shared<UnsteadyRunner>(1e3, 1.0, 1);
                    simulation->setRunner(runner);
                    auto& pmesh = *simulation->getMesh()->getParMesh();
                    // The cells of one corner of the cube, so that hanging faces run across it.
                    auto refine = [&] {
                        mfem::Array<mfem::Refinement> marks;
                        mfem::Vector centre(3);
                        for (int e = 0; e < pmesh.GetNE(); ++e)
                        {
                            pmesh.GetElementCenter(e, centre);
                            if (centre(0) < 0.5 && centre(2) < 0.6) marks.Append(mfem::Refinement(e));
                        }
                        pmesh.GeneralRefinement(marks, 1, 0);
                    };
                    if (refined == Refined::BeforeTheFirstStep) refine();

                    auto model = std::make_shared<PassiveScalarModel>(Marker(Where::Volume, true), order,
                                                                      TimeIntegrationType::Explicit);
                    if (twoMaterials)
                        for (int attribute : {1, 2})
                            model->addMaterial(std::make_shared<PassiveScalarMaterial>(PassiveScalarMaterial::Constant(
                                std::format("fluid{}", attribute), Marker(Where::Volume, {attribute}), 0.05)));
                    else
                        model->addMaterial(fluid(0.05));
                    mfem::FunctionCoefficient profile([](mfem::Vector const& x) { return x(0); });
                    if (closed)
                        model->addConditions({flow(vortex(1.0)), std::make_shared<PassiveScalarSourceCondition>(
                                                                     PassiveScalarSourceCondition::Constant(
                                                                         "source", Marker(Where::Volume, true), 1.0))});
                    else
                        model->addCondition(std::make_shared<PassiveScalarValueCondition>(
                            "ends", Marker(Where::Boundary, {5, 3}), std::make_shared<CffExpressionScalar>("{Position}.x")));
                    model->initialize(*simulation->getDomain());
                    model->registerForms(*simulation->getModelManager(), false);
                    auto total = [&] {
                        mfem::ConstantCoefficient one(1.0);
                        mfem::ParLinearForm load(&model->getFeSpace());
                        load.AddDomainIntegrator(new mfem::DomainLFIntegrator(one));
                        load.Assemble();
                        double sum = load * model->getPassiveScalar()->getGridFunction();
                        MPI_Allreduce(MPI_IN_PLACE, &sum, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
                        return sum;
                    };
                    mfem::FunctionCoefficient rough([](mfem::Vector const& x) {
                        return x(0) + std::sin(5 * x(0)) * std::cos(3 * x(1)) * std::cos(2 * x(2));
                    });
                    model->getPassiveScalar()->getGridFunction().ProjectCoefficient(closed ? rough : profile);
                    double const start = total();
                    double time = 0.0;
                    auto step = [&](int steps) {
                        double const dt = 0.5 * model->getStableTimeStep();
                        runner->setTimeStepSize(dt);
                        for (int s = 0; s < steps; ++s)
                        {
                            model->updateTimeStep(time + dt, time);
                            model->solve();
                            time += dt;
                        }
                    };
                    step(3);
                    if (refined == Refined::BetweenSteps)
                    {
                        refine();
                        model->meshChange(MeshChangeEvent::Refinement, MeshChangeContext(simulation->getMesh().get()));
                    }
                    step(3);
                    ASSERT_TRUE(pmesh.Nonconforming());
                    if (closed)
                        EXPECT_NEAR(total(), start + time, 1e-12 * (std::abs(start) + time));
                    else
                    {
                        double const error = model->getPassiveScalar()->getGridFunction().ComputeMaxError(profile);
                        EXPECT_LT(error, 1e-10);
                    }
                    simulation.reset();
                    MPI_Barrier(MPI_COMM_WORLD);
                }
}

} // namespace scalar_explicit
