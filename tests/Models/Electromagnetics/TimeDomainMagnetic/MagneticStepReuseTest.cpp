// The time-domain magnetic model (A formulation) keeps its assembled system and
// preconditioner from one time step to the next while nothing they depend on changes, and
// builds them again when something does: each run below is compared, step by step, with the
// same run on a material that reports no constant numbers, which assembles every step
// afresh.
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
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethodBHCurve.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "AppliedFieldSupport.hpp"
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

namespace {

// Steps one slab problem twice for each pair of change and element order, once with a material
// that reports its constant numbers and once with a subclass that reports none. A run builds its
// own simulation, makes the change between two steps and records after every step the potential
// and two flags telling whether the system and the preconditioner were kept. The parameterised
// test then holds the two records against each other and the flags against the expected pattern. A
// separate test needs no simulation: it asks materials directly whether they report numbers.
constexpr double L = 0.02, slabSide = 0.004, sigma = 5.8e7;
// About a hundredth of the slab's first diffusion time.
constexpr double dt = 3e-5;
// Steps count from 1. With the change before step 3, step 2 shows reuse before it and step 4 shows
// reuse of what step 3 built.
constexpr int steps = 4, changedStep = 3;

using Change = vornel::test::StepChange;
using vornel::test::nameOf;

// The same material, assembled afresh at every step.
class UnkeptMaterial : public TimeDomainMagneticGeneralMaterial
{
  public:
    using TimeDomainMagneticGeneralMaterial::TimeDomainMagneticGeneralMaterial;
    // Everything else is inherited, so the two runs differ only in whether numbers are reported.
    std::optional<std::vector<double>> operatorNumbers() const override { return std::nullopt; }
};

// The flags hold one entry per step, with step s at index s - 1.
struct Outcome
{
    // Holds this process's dofs only. A refinement can make later blocks longer than earlier ones,
    // so a step's offset is not a multiple of a fixed size.
    std::vector<double> potentials; // true dofs of A after each step, concatenated
    // Largest absolute dof over all steps, and over all processes once the run has ended; it
    // scales the comparison's tolerance.
    double largest = 0.0;
    std::vector<bool> keptSystem;
    std::vector<bool> keptPreconditioner;
};

// A copper slab into which the field applied at both faces diffuses, stepped `steps` times;
// `change` happens before step `changedStep`.
Outcome run(Change change, int order, bool kept)
{
    // The process count in the name keeps runs on different numbers of processes from sharing a
    // mesh file.
    auto const meshFile =
        vornel::test::writeAppliedFieldBox(std::format("tdmag-reuse-np{}.mesh", worldSize()), 6, 1, L, slabSide);
    auto simulation = Simulation::New("tdmag-reuse-test", meshFile);
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false, false,
                                                           Electromagnetics::Common::Formulation::A);
    // Kept in a named pointer because the constant-value change later loads a new number into this
    // same object.
    auto conductivity = std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma);
    auto const permeability = std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(2.0);
    auto const magnetization = std::make_shared<MagnetizationPropertyMethodZero>();
    Marker const all(Where::Volume, true);
    // Both branches pass the same arguments; only the material's type differs.
    if (kept)
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("copper", all, permeability,
                                                                               conductivity, magnetization, true));
    else
        model->addMaterial(
            std::make_shared<UnkeptMaterial>("copper", all, permeability, conductivity, magnetization, true));
    model->addCondition(
        TangentialMagneticFieldBoundaryCondition::Constant("faces", Marker(Where::Boundary, {3, 5}), 0.0, 0.0, 1.0));
    model->addCondition(
        std::make_shared<TangentialMagneticFluxBoundaryCondition>("sides", Marker(Where::Boundary, {2, 4})));
    // Three orders below the 1e-9 allowed between the runs, so that solver error does not pass for
    // a reuse error. With a zero absolute tolerance, a small solution cannot end the iteration
    // early.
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
            // From 3e-5 to 7.5e-5. Step 4 runs with the new size too, so it can keep what step 3
            // built.
            case Change::StepSize: runner->setTimeStepSize(2.5 * dt); break;
            case Change::ConstantValue: {
                Properties value;
                // The conductivity object stays the same and only its number drops, from 5.8e7 to
                // 2.9e7, so the change shows in the value and not in the pointer.
                value.save("Value", 0.5 * sigma);
                conductivity->load(value);
                break;
            }
            case Change::Refinement:
            case Change::Motion: test::changeMesh(change, *simulation); break;
            // No material number, step size or mesh is altered here, yet step 3 is still expected
            // to assemble afresh.
            case Change::Reset: model->reset(); break;
            }
        }
        {
            test::OutputCapture quiet;
            runner->advance(1);
        }
        mfem::Vector values;
        model->getMagneticVectorPotential().getGridFunction().GetTrueDofs(values);
        outcome.potentials.insert(outcome.potentials.end(), values.begin(), values.end());
        outcome.largest = std::max(outcome.largest, values.Normlinf());
        // Both flags describe the latest step, so they are read before the next advance.
        outcome.keptSystem.push_back(model->getWeakFormManager().field(0).keptLastAssembly());
        outcome.keptPreconditioner.push_back(model->reusedPreconditioner());
    }
    // Each process has seen only its own dofs; the reduction gives all of them the same tolerance.
    // It is collective, so every process must reach it.
    Parallel::GlobalMax(outcome.largest);
    // The simulation is torn down before the barrier, so no process starts the next run, which
    // uses the same names, while another is still closing this one.
    simulation.reset();
    MPI_Barrier(MPI_COMM_WORLD);
    return outcome;
}

class MagneticStepReuse : public ::testing::TestWithParam<std::tuple<Change, int>>
{
};

} // namespace

TEST_P(MagneticStepReuse, StepsAsIfEachWereAssembledAfresh)
{
    auto const [change, order] = GetParam();
    Outcome const kept = run(change, order, true);
    Outcome const fresh = run(change, order, false);

    // An entry-by-entry difference needs equal lengths, so a mismatch stops the test here.
    ASSERT_EQ(kept.potentials.size(), fresh.potentials.size());
    // Two runs that both stayed at zero would agree without showing anything.
    ASSERT_GT(fresh.largest, 0.0);
    EXPECT_LT(test::largestDifference(kept.potentials, fresh.potentials), 1e-9 * fresh.largest);

    // The first step and the changed one assemble; the others keep what the step before built.
    for (int step = 1; step <= steps; ++step)
    {
        // Without a change the pattern is false, true, true, true; with one it is false, true,
        // false, true.
        bool const expected = step != 1 && (step != changedStep || change == Change::Nothing);
        EXPECT_EQ(kept.keptSystem[step - 1], expected) << "step " << step;
        EXPECT_EQ(kept.keptPreconditioner[step - 1], expected) << "step " << step;
        // Shows that the reference really assembles each time; otherwise reuse would be compared
        // with reuse.
        EXPECT_FALSE(fresh.keptSystem[step - 1]) << "step " << step;
        EXPECT_FALSE(fresh.keptPreconditioner[step - 1]) << "step " << step;
    }
}

// Six changes at two orders give twelve cases.
INSTANTIATE_TEST_SUITE_P(Changes, MagneticStepReuse,
                         ::testing::Combine(::testing::Values(Change::Nothing, Change::StepSize, Change::ConstantValue,
                                                              Change::Refinement, Change::Motion, Change::Reset),
                                            ::testing::Values(1, 2)),
                         [](auto const& info) {
                             // GoogleTest needs these suffixes to be unique and made of letters,
                             // digits and underscores.
                             return std::format("{}_order{}", nameOf(std::get<0>(info.param)),
                                                std::get<1>(info.param));
                         });

// A material keeps the system only while its forms depend on constants alone: a B-H curve
// follows the field and a conductivity law the temperature, unless no eddy current flows.
TEST(MagneticStepReuse, OnlyConstantMaterialsReportTheirNumbers)
{
    using Permeability = std::shared_ptr<MagneticPermeabilityMethodTrait>;
    using Conductivity = std::shared_ptr<ElectricConductivityMethodTrait>;
    Permeability const linear = std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(2.0);
    // The ratio of the increments falls from 0.5/100 = 0.005 in the first segment to 0.4/9000,
    // about 4.4e-5, in the last, so no single permeability describes the curve.
    Permeability const curve =
        std::make_shared<MagneticPermeabilityMethodBHCurve>(std::vector<double>{0.0, 100.0, 1000.0, 10000.0},
                                                            std::vector<double>{0.0, 0.5, 1.2, 1.6});
    Conductivity const constant = std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma);
    // The zero coefficient makes this law give sigma at every temperature, yet with eddy currents
    // no numbers are expected: the kind of law decides, not its values.
    Conductivity const law = std::make_shared<ElectricConductivityMethodLinearTemperatureCoefficient>(
        vornel::Common::LinearTemperatureCoefficient{sigma, 0.0, 293.0});
    struct Case
    {
        char const* what;
        Permeability permeability;
        Conductivity conductivity;
        bool eddyCurrents;
        bool numbers;
    };
    // The last two rows have no temperature-dependent term left: without eddy currents the law is
    // not used, and an insulator has no conductivity even with the flag set.
    for (auto const& c : {Case{"constants", linear, constant, true, true},
                          Case{"a B-H curve", curve, constant, true, false},
                          Case{"a conductivity law with eddy currents", linear, law, true, false},
                          Case{"a conductivity law without them", linear, law, false, true},
                          Case{"an insulator", linear, nullptr, true, true}})
    {
        SCOPED_TRACE(c.what);
        TimeDomainMagneticGeneralMaterial const material("m", Marker(Where::Volume, true), c.permeability,
                                                        c.conductivity, nullptr, c.eddyCurrents);
        EXPECT_EQ(material.operatorNumbers().has_value(), c.numbers);
    }
    // Another constant is another key.
    TimeDomainMagneticGeneralMaterial const copper("m", Marker(Where::Volume, true), linear, constant, nullptr, true);
    // Differs from copper in the conductivity alone, 1.5e7 against 5.8e7, so unequal keys must
    // come from that number.
    TimeDomainMagneticGeneralMaterial const brass("m", Marker(Where::Volume, true), linear,
                                                  std::make_shared<ElectricConductivityPropertyMethodConstant>(1.5e7),
                                                  nullptr, true);
    EXPECT_NE(copper.operatorNumbers(), brass.operatorNumbers());
}
