// The T-Omega formulation of the time-domain magnetic model keeps its assembled systems and
// preconditioners from one time step to the next while nothing they depend on changes, and
// builds them again when something does: with eddy currents the block system of Omega, T and
// a ring's loop current, without them the system of Omega. Each run below is compared, step
// by step, with the same run on a material that reports no constant numbers, which
// assembles every step afresh.
#include "Base/Coefficients/CffExpressionVector.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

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
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using vornel::test::worldSize;

// Named apart from the helpers of the files built beside this one.
namespace tomega_reuse {

constexpr double ringSigma = 5.8e7, dt = 1e-3, appliedField = 1000.0;
constexpr int steps = 4, changedStep = 3;

using Change = vornel::test::StepChange;
using vornel::test::nameOf;

// A box of 8 x 8 x 4 cells of 1 cm: a square ring one cell wide and two high (attribute 1),
// a conductor with a hole, which carries a loop current; a bar two cells by two along y in
// the corner of the top and the x = 8 cm walls (attribute 3), where the values Omega takes
// on the walls act on T; air (attribute 2).
std::string writeReuseRingBox()
{
    return vornel::test::writeSharedMesh(std::format("tdmag-tomega-reuse-np{}.mesh", worldSize()), [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(8, 8, 4, mfem::Element::HEXAHEDRON, 0.08, 0.08, 0.04);
        mfem::Vector c(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, c);
            int const i = static_cast<int>(c(0) / 0.01), j = static_cast<int>(c(1) / 0.01),
                      k = static_cast<int>(c(2) / 0.01);
            bool const band = i >= 1 && i <= 4 && j >= 1 && j <= 4 && !(i >= 2 && i <= 3 && j >= 2 && j <= 3);
            int attribute = 2;
            if (band && k >= 1 && k <= 2) attribute = 1;
            if (i >= 6 && k >= 2) attribute = 3;
            mesh.SetAttribute(e, attribute);
        }
        mesh.SetAttributes();
        return mesh;
    });
}

// The same material, assembled afresh at every step.
class UnkeptMaterial : public TimeDomainMagneticGeneralMaterial
{
  public:
    using TimeDomainMagneticGeneralMaterial::TimeDomainMagneticGeneralMaterial;
    std::optional<std::vector<double>> operatorNumbers() const override { return std::nullopt; }
};

struct Outcome
{
    std::vector<double> values; // true dofs of Omega (and T) after each step, concatenated
    double largest = 0.0;
    std::vector<bool> keptSystem;
    std::vector<bool> keptPreconditioner;
    std::size_t loops = 0;
};

// A field switched on at t = 0 on every wall and rising, stepped `steps` times; `change` happens
// before step `changedStep`. `eddy`: the ring conducts; else it is permeable and insulating.
Outcome run(Change change, bool eddy, bool kept)
{
    auto simulation = Simulation::New("tdmag-tomega-reuse-test", writeReuseRingBox());
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                           Electromagnetics::Common::Formulation::TOmega);
    auto const conductivity = std::make_shared<ElectricConductivityPropertyMethodConstant>(ringSigma);
    auto const permeability = std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(eddy ? 2.0 : 100.0);
    Marker const ring(Where::Volume, {1, 3});
    auto const ringConductivity = eddy ? conductivity : nullptr;
    if (kept)
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("ring", ring, permeability,
                                                                               ringConductivity, nullptr, eddy));
    else
        model->addMaterial(
            std::make_shared<UnkeptMaterial>("ring", ring, permeability, ringConductivity, nullptr, eddy));
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, {2}), nullptr,
                                                                           nullptr, nullptr, false));
    // Rising from step to step: the values held on the walls change while the system stays.
    model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
        "applied", Marker(Where::Boundary, true),
        std::make_shared<CffExpressionVector>(std::format("[0, 0, {}*(1 + 200*{{Time}})]", appliedField))));
    model->getSolver()->setRelativeTolerance(1e-12);
    model->getSolver()->setAbsoluteTolerance(0.0);
    simulation->getModelManager()->addModel(model);
    auto runner = std::make_shared<UnsteadyRunner>(1.0, dt, 1);
    simulation->setRunner(runner);

    Outcome outcome;
    for (int step = 1; step <= steps; ++step)
    {
        if (step == changedStep)
        {
            switch (change)
            {
            case Change::Nothing: break;
            case Change::StepSize: runner->setTimeStepSize(2.5 * dt); break;
            case Change::ConstantValue: {
                Properties value;
                value.save("Value", 0.5 * ringSigma);
                conductivity->load(value);
                break;
            }
            case Change::Refinement:
            case Change::Motion: test::changeMesh(change, *simulation); break;
            case Change::Reset: model->reset(); break;
            }
        }
        {
            test::OutputCapture quiet;
            runner->advance(1);
        }
        EXPECT_EQ(model->solvesEddyCurrentsTOmega(), eddy);
        mfem::Vector values;
        model->getMagneticScalarPotential().getGridFunction().GetTrueDofs(values);
        outcome.values.insert(outcome.values.end(), values.begin(), values.end());
        outcome.largest = std::max(outcome.largest, values.Normlinf());
        if (eddy)
        {
            model->getCurrentVectorPotential()->getGridFunction().GetTrueDofs(values);
            outcome.values.insert(outcome.values.end(), values.begin(), values.end());
            outcome.values.push_back(model->getLoopCurrent(0));
            outcome.keptSystem.push_back(model->reusedPreconditioner());
        }
        else
        {
            outcome.keptSystem.push_back(model->getWeakFormManager().field(0).keptLastAssembly());
        }
        outcome.keptPreconditioner.push_back(model->reusedPreconditioner());
    }
    outcome.loops = model->getLoopDofs().size();
    Parallel::GlobalMax(outcome.largest);
    simulation.reset();
    MPI_Barrier(MPI_COMM_WORLD);
    return outcome;
}

} // namespace tomega_reuse

namespace {

using tomega_reuse::Change;

class TOmegaStepReuse : public ::testing::TestWithParam<std::tuple<Change, bool>>
{
};

} // namespace

TEST_P(TOmegaStepReuse, StepsAsIfEachWereAssembledAfresh)
{
    using namespace tomega_reuse;
    auto const [change, eddy] = GetParam();
    Outcome const kept = run(change, eddy, true);
    Outcome const fresh = run(change, eddy, false);

    EXPECT_EQ(kept.loops, eddy ? 1u : 0u);
    ASSERT_EQ(kept.values.size(), fresh.values.size());
    ASSERT_GT(fresh.largest, 0.0);
    // Omega, T and the loop current each on the scale of their own largest value.
    EXPECT_LT(test::largestDifference(kept.values, fresh.values), 1e-9 * test::largestMagnitude(fresh.values));

    // The first step and the changed one assemble; the others keep what the step before built.
    for (int step = 1; step <= steps; ++step)
    {
        bool const expected = step != 1 && (step != changedStep || change == Change::Nothing);
        EXPECT_EQ(kept.keptSystem[step - 1], expected) << "step " << step;
        EXPECT_EQ(kept.keptPreconditioner[step - 1], expected) << "step " << step;
        EXPECT_FALSE(fresh.keptSystem[step - 1]) << "step " << step;
        EXPECT_FALSE(fresh.keptPreconditioner[step - 1]) << "step " << step;
    }
}

// With eddy currents a mesh change is refused, so refinement is met without them; without
// them no conductor has a conductivity or a step size to change.
INSTANTIATE_TEST_SUITE_P(Changes, TOmegaStepReuse,
                         ::testing::Values(std::tuple{Change::Nothing, true}, std::tuple{Change::StepSize, true},
                                           std::tuple{Change::ConstantValue, true}, std::tuple{Change::Motion, true},
                                           std::tuple{Change::Reset, true}, std::tuple{Change::Nothing, false},
                                           std::tuple{Change::Refinement, false}, std::tuple{Change::Motion, false},
                                           std::tuple{Change::Reset, false}),
                         [](auto const& info) {
                             return std::format("{}_{}", tomega_reuse::nameOf(std::get<0>(info.param)),
                                                std::get<1>(info.param) ? "eddy" : "static");
                         });
