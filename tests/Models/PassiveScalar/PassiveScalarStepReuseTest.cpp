// The passive-scalar model keeps its operators (partial set-up or matrices), its mass
// inverse and its step solver from one time step to the next while nothing they depend on
// changes, and builds them again when something does: each run below is compared, step by
// step, with the same run whose flow is an expression of the same numbers, which assembles
// every step afresh.
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CffExpressionVector.hpp"
#include "Core/Machine/Parallel.hpp"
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
#include "StepReuseChanges.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <string>
#include <tuple>
#include <vector>

using namespace vornel;
using namespace vornel::Models::PassiveScalar;
using vornel::test::worldSize;

// Named, as the tests of this folder are compiled together.
namespace scalar_step_reuse {
namespace {

// Boundary attribute of the library's Cartesian box at x = 0.
constexpr int xLow = 5;
constexpr int steps = 4, changedStep = 3;

using Change = vornel::test::StepChange;
using vornel::test::nameOf;

// How the model steps: explicitly on partially assembled forms (one material), explicitly
// on assembled matrices (a material on each half), implicitly.
enum class Stepping
{
    Explicit,
    ExplicitAssembled,
    Implicit,
};

std::string nameOf(Stepping stepping)
{
    switch (stepping)
    {
    case Stepping::Explicit: return "Explicit";
    case Stepping::ExplicitAssembled: return "ExplicitAssembled";
    case Stepping::Implicit: return "Implicit";
    }
    return "?";
}

std::vector<std::shared_ptr<PassiveScalarMaterialTrait>> materials(Stepping stepping, double diffusivity)
{
    if (stepping != Stepping::ExplicitAssembled)
        return {std::make_shared<PassiveScalarMaterial>(
            PassiveScalarMaterial::Constant("fluid", Marker(Where::Volume, true), diffusivity))};
    return {std::make_shared<PassiveScalarMaterial>(
                PassiveScalarMaterial::Constant("left", Marker(Where::Volume, {1}), diffusivity)),
            std::make_shared<PassiveScalarMaterial>(
                PassiveScalarMaterial::Constant("right", Marker(Where::Volume, {2}), diffusivity))};
}

struct Outcome
{
    std::vector<double> values; // true dofs after each step, concatenated
    std::vector<bool> keptForms;
    std::vector<bool> keptOperators;
    std::vector<bool> keptMassInverse;
    std::vector<bool> partial;
};

// A scalar carried by a flow from an inlet held at 1 and fed by a source, stepped `steps`
// times from a bump; `change` happens before step `changedStep`.
Outcome run(Change change, Stepping stepping, bool expressionFlow)
{
    std::string const path = vornel::test::writeSharedMesh(std::format("scalar-reuse-np{}.mesh", worldSize()), [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(4, 2, 2, mfem::Element::HEXAHEDRON);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mfem::Vector centre(3);
            mesh.GetElementCenter(e, centre);
            mesh.SetAttribute(e, centre(0) < 0.5 ? 1 : 2);
        }
        mesh.SetAttributes();
        return mesh;
    });
    auto simulation = Simulation::New("scalar-reuse-test", path);
    bool const implicit = stepping == Stepping::Implicit;
    double const dt = implicit ? 1e-2 : 1e-3;
    auto model = std::make_shared<PassiveScalarModel>(
        Marker(Where::Volume, true), 1, implicit ? TimeIntegrationType::Implicit : TimeIntegrationType::Explicit);
    model->addMaterials(materials(stepping, 0.05));
    std::shared_ptr<CffVectorVariableTrait> flow;
    if (expressionFlow)
        flow = std::make_shared<CffExpressionVector>("[1.0, 0.5, 0.0]");
    else
        flow = std::make_shared<CffConstantVector>(1.0, 0.5, 0.0);
    model->addConditions(
        {std::make_shared<PassiveScalarAdvectionCondition>("flow", Marker(Where::Volume, true), flow),
         std::make_shared<PassiveScalarSourceCondition>(
             PassiveScalarSourceCondition::Constant("heat", Marker(Where::Volume, true), 5.0)),
         std::make_shared<PassiveScalarValueCondition>(
             PassiveScalarValueCondition::Constant("inlet", Marker(Where::Boundary, {xLow}), 1.0))});
    model->getInitialCondition().setConstant(0.5);
    simulation->getModelManager()->addModel(model);
    auto runner = std::make_shared<UnsteadyRunner>(10.0, dt, 1);
    simulation->setRunner(runner);

    Outcome outcome;
    for (int step = 1; step <= steps; ++step)
    {
        if (step == changedStep)
        {
            switch (change)
            {
            case Change::Nothing: break;
            case Change::StepSize: runner->setTimeStepSize(1.5 * dt); break;
            case Change::ConstantValue:
                model->clearForms();
                model->clearMaterials();
                model->addMaterials(materials(stepping, 0.08));
                model->registerForms(*simulation->getModelManager(), false);
                break;
            case Change::Refinement:
            case Change::Motion: test::changeMesh(change, *simulation); break;
            case Change::Reset: model->reset(); break;
            }
        }
        runner->advance(1);
        mfem::Vector values;
        model->getPassiveScalar()->getGridFunction().GetTrueDofs(values);
        outcome.values.insert(outcome.values.end(), values.begin(), values.end());
        outcome.partial.push_back(model->getWeakFormManager().field(0).getBilinearForm().GetAssemblyLevel() ==
                                  mfem::AssemblyLevel::PARTIAL);
        outcome.keptForms.push_back(model->getWeakFormManager().field(0).keptLastAssembly());
        outcome.keptOperators.push_back(model->getSolver().reusedLastStep());
        outcome.keptMassInverse.push_back(model->getSolver().reusedMassInverse());
    }
    simulation.reset();
    MPI_Barrier(MPI_COMM_WORLD);
    return outcome;
}

class PassiveScalarStepReuse : public ::testing::TestWithParam<std::tuple<Change, Stepping>>
{
};

} // namespace

TEST_P(PassiveScalarStepReuse, StepsAsIfEachWereAssembledAfresh)
{
    auto const [change, stepping] = GetParam();
    Outcome const kept = run(change, stepping, false);
    Outcome const fresh = run(change, stepping, true);
    EXPECT_EQ(kept.partial.front(), stepping == Stepping::Explicit);

    ASSERT_EQ(kept.values.size(), fresh.values.size());
    double const largest = test::largestMagnitude(fresh.values);
    EXPECT_GT(largest, 0.5);
    EXPECT_LT(test::largestDifference(kept.values, fresh.values), 1e-9 * largest);

    bool const implicit = stepping == Stepping::Implicit;
    // The explicit step reads the step size at each step; only the implicit system holds it.
    bool const changeKeepsForms = change == Change::Nothing || (change == Change::StepSize && !implicit);
    // The mass inverse depends on the space and its mesh alone.
    bool const changeKeepsInverse =
        change != Change::Refinement && change != Change::Motion && change != Change::Reset;
    for (int step = 1; step <= steps; ++step)
    {
        bool const expected = step != 1 && (step != changedStep || changeKeepsForms);
        bool const inverse = !implicit && step != 1 && (step != changedStep || changeKeepsInverse);
        EXPECT_EQ(kept.keptForms[step - 1], expected) << "step " << step;
        EXPECT_EQ(kept.keptOperators[step - 1], expected) << "step " << step;
        EXPECT_EQ(kept.keptMassInverse[step - 1], inverse) << "step " << step;
        EXPECT_FALSE(fresh.keptForms[step - 1]) << "step " << step;
        EXPECT_FALSE(fresh.keptOperators[step - 1]) << "step " << step;
        // A flow that may change with time leaves the mass inverse kept all the same.
        EXPECT_EQ(fresh.keptMassInverse[step - 1], inverse) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, PassiveScalarStepReuse,
                         ::testing::Combine(::testing::Values(Change::Nothing, Change::StepSize, Change::ConstantValue,
                                                              Change::Refinement, Change::Motion, Change::Reset),
                                            ::testing::Values(Stepping::Explicit, Stepping::ExplicitAssembled,
                                                              Stepping::Implicit)),
                         [](auto const& info) {
                             return std::format("{}_{}", nameOf(std::get<0>(info.param)),
                                                nameOf(std::get<1>(info.param)));
                         });

} // namespace scalar_step_reuse
