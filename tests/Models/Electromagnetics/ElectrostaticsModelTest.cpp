// The electrostatics model's bookkeeping: validation texts, registered forms, saved
// records and what a restored simulation solves to.
#include "Analysis/MarkerReports.hpp"
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Types/Value.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticMaterial.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsOutputs.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsSolver.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditions.hpp"

#include "Models/Electromagnetics/ElectrostaticsTestSupport.hpp"
#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <limits>
#include <numeric>
#include <utility>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>

using namespace vornel;
using namespace vornel::Electromagnetics::Electrostatics;
using vornel::test::worldSize;

namespace {

// A 1 cm x 1 m x 1 m box of two volume attributes (x below / above 5 mm); boundary
// attribute 1 at x = 0, 2 at x = 1 cm, 3 elsewhere.
std::string writeSplitBox()
{
    // The process count is part of the file name, so runs started with different numbers of
    // processes do not share one mesh file. The lambda builds the mesh and hands it back by value.
    return vornel::test::writeSharedMesh(std::format("electrostatics-model-np{}.mesh", worldSize()), [&] {
        // Four cells over 1 cm are 2.5 mm wide, so the material change at 5 mm falls on a cell
        // face and no element straddles it. The cell centres lie at 1.25, 3.75, 6.25 and 8.75 mm,
        // which sorts them two and two.
        auto mesh = mfem::Mesh::MakeCartesian3D(4, 2, 2, mfem::Element::HEXAHEDRON, 0.01, 1.0, 1.0);
        mfem::Vector centre(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, centre);
            mesh.SetAttribute(e, centre(0) < 0.005 ? 1 : 2);
        }
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            mfem::Array<int> vertices;
            mesh.GetBdrElementVertices(b, vertices);
            double x = 0.0;
            // The mean x of a face's vertices tells the end faces from the others: it is 0 or 0.01
            // on the ends, while a side face gives the middle of its cell, at least 1.25 mm from
            // either end. The 1e-9 tolerance therefore only has to absorb rounding.
            for (int v : vertices) x += mesh.GetVertex(v)[0] / vertices.Size();
            mesh.SetBdrAttribute(b, x < 1e-9 ? 1 : (x > 0.01 - 1e-9 ? 2 : 3));
        }
        // MFEM keeps lists of the attributes present in a mesh; they have to be rebuilt after
        // attributes were set one by one, or markers would be sized from the old lists.
        mesh.SetAttributes();
        return mesh;
    });
}

// The number given is relative to vacuum: 2.5 becomes 2.5 times 8.854e-12. A function
// permittivity, by contrast, is taken as the absolute value, so the two kinds of material are not
// interchangeable in these tests.
std::shared_ptr<ElectrostaticMaterial> materialOn(std::string const& name, std::initializer_list<int> attributes,
                                                double relative)
{
    return std::make_shared<ElectrostaticMaterial>(
        name, Marker(Where::Volume, attributes), std::make_shared<ElectricPermittivityMethodRelativeConstant>(relative));
}

std::shared_ptr<CffConstantScalar> constantScalar(double value)
{
    return std::make_shared<CffConstantScalar>(value);
}

// Keeps the texts of the errors in the order validation reported them and drops issues of other
// severities. The tests compare the whole vector, so an extra error, a missing one or a changed
// order fails them.
std::vector<std::string> messages(Validation const& validation)
{
    std::vector<std::string> texts;
    for (auto const& issue : validation.getIssues())
        if (issue.severity == Validation::Severity::Error) texts.push_back(issue.message);
    return texts;
}

// Two objects are compared through the text of their records, so only what save writes can make a
// difference here. An exception thrown by save passes through to the caller.
std::string dump(SerializationTrait const& object)
{
    Properties record;
    object.save(record);
    return record.getJson().dump();
}

// Gives each test its own simulation on the split box. Tests that check validation or forms drive
// a model directly against this simulation's mesh and manager; those that need a full run add the
// model to the manager and set a runner.
class ElectrostaticsModelTest : public ::testing::Test
{
  protected:
    void SetUp() override { simulation = Simulation::New("electrostatics-model-test", writeSplitBox()); }
    void TearDown() override
    {
        // The simulation is released first and the processes then wait for one another, so none
        // goes on to the next SetUp, which asks for the same mesh file, while another is still
        // tearing down.
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
    }

    // Validates a model without adding it to the simulation and without a run. The topology is
    // built anew from the current parallel mesh at each call, so the result reflects the mesh as
    // it is then.
    Validation validate(ElectrostaticsModel const& model) const
    {
        MeshTopology topology(*simulation->getMesh()->getParMesh());
        return model.validate(ValidationContext(topology, *simulation->getModelManager()));
    }

    std::shared_ptr<Simulation> simulation;
};

} // namespace

TEST_F(ElectrostaticsModelTest, NamesAndDomainValidation)
{
    ElectrostaticsModel model(Marker(Where::Volume, true), 1, Formulation::Continuous);
    EXPECT_EQ(model.getName(), "electromagnetics.electrostatics.ElectrostaticsModel");
    EXPECT_EQ(model.getModelName(), "Electrostatics");
    // Without a prescribed potential the model would also report that nothing fixes its level, and
    // the exact comparisons below would see a second message.
    model.addCondition(std::make_shared<ElectricPotentialCondition>("v", Marker(Where::Boundary, {1}), constantScalar(1.0)));

    // The attributes without material are named.
    EXPECT_EQ(messages(validate(model)),
              std::vector<std::string>{"ModelManager: Model 'Electrostatics' has inconsistent domain and material "
                                       "definitions."});
    // Material 'a' covers attribute 1 only. The domain is the whole volume, so attribute 2 is
    // still bare and the message stays the same until 'b' is added.
    model.addMaterial(materialOn("a", {1}, 1.0));
    EXPECT_EQ(messages(validate(model)),
              std::vector<std::string>{"ModelManager: Model 'Electrostatics' has inconsistent domain and material "
                                       "definitions."});
    model.addMaterial(materialOn("b", {2}, 1.0));
    EXPECT_TRUE(messages(validate(model)).empty());

    // The domain check comes before what the materials find in themselves.
    ElectrostaticsModel uncovered(Marker(Where::Volume, true), 1, Formulation::Continuous);
    // A relative permittivity of 0 passes construction and is found by validation, unlike NaN,
    // which is refused at entry. Together with the uncovered attribute 2 this gives two errors,
    // whose order is checked.
    uncovered.addMaterial(materialOn("a", {1}, 0.0));
    uncovered.addCondition(std::make_shared<ElectricPotentialCondition>("v", Marker(Where::Boundary, {1}), constantScalar(1.0)));
    EXPECT_EQ(messages(validate(uncovered)),
              (std::vector<std::string>{
                  "ModelManager: Model 'Electrostatics' has inconsistent domain and material definitions.",
                  "Material 'a' of the electrostatics model has the relative permittivity 0: it must be positive."}));

    // A restored material without a method is reported instead of dereferenced later.
    Properties record;
    materialOn("c", {1, 2}, 1.0)->save(record);
    // Nulling the entry in a saved record is the way to get a material without a method. The
    // material covers both attributes, so the domain check stays quiet and the missing method is
    // the sole error.
    record.getJson()["ElectricPermittivityProperty"] = nullptr;
    ElectrostaticsModel restored(Marker(Where::Volume, true), 1, Formulation::Continuous);
    restored.addMaterial(std::make_shared<ElectrostaticMaterial>(record));
    restored.addCondition(std::make_shared<ElectricPotentialCondition>("v", Marker(Where::Boundary, {1}), constantScalar(1.0)));
    EXPECT_EQ(messages(validate(restored)),
              std::vector<std::string>{"Material 'c' of the electrostatics model has no permittivity method."});
}

TEST_F(ElectrostaticsModelTest, RefusedSetUpsNameTheObject)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    // Holds the two end faces of the box, one at the given value and the other at 0. The level of
    // the potential is then fixed, and a failure can come only from the value or from what the
    // caller adds.
    auto plates = [](ElectrostaticsModel& model, double high) {
        model.addCondition(std::make_shared<ElectricPotentialCondition>("high", Marker(Where::Boundary, {1}),
                                                                        constantScalar(high)));
        model.addCondition(std::make_shared<ElectricPotentialCondition>("low", Marker(Where::Boundary, {2}),
                                                                        constantScalar(0.0)));
    };
    struct Case
    {
        std::string what;
        std::function<void(ElectrostaticsModel&)> setUp;
        std::string message;
    };
    // Numbers that no model can solve with are refused where they enter, before validation.
    std::vector<std::pair<std::string, std::function<void(ElectrostaticsModel&)>>> const refusedAtEntry{
        {"NaN potential", [&](auto& m) { plates(m, nan); }},
        {"infinite potential", [&](auto& m) { plates(m, -inf); }},
        {"NaN relative permittivity", [&](auto& m) { m.addMaterial(materialOn("glass", {1, 2}, nan)); }},
    };
    // The exception has to come out of the set-up itself: validate is not called in this loop. A
    // fresh model for each entry keeps a half-finished set-up from reaching the next.
    for (auto const& [what, setUp] : refusedAtEntry)
    {
        ElectrostaticsModel model(Marker(Where::Volume, true), 1, Formulation::Continuous);
        EXPECT_THROW(setUp(model), ValueRefused) << what;
    }
    // The floating conductor ties the potential of attribute 2 to one unknown value without saying
    // which, so it does not count as fixing the level. Both attributes have a material, which
    // leaves this as the single complaint.
    std::vector<Case> const cases{
        {"charges with nothing that fixes the potential",
         [&](auto& m) {
             m.addMaterial(materialOn("glass", {1, 2}, 2.0));
             m.addCondition(
                 std::make_shared<ChargeDensityCondition>("rho", Marker(Where::Volume, {1}), constantScalar(1e-9)));
             m.addCondition(std::make_shared<FloatingPotentialCondition>("core", Marker(Where::Volume, {2})));
         },
         "Nothing fixes the potential of the electrostatics model, so it is known only up to a constant; give part "
         "of it an ElectricPotentialCondition, or ground it with a SinglePointGroundedCondition."},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto model = std::make_shared<ElectrostaticsModel>(Marker(Where::Volume, true), 1, Formulation::Continuous);
        c.setUp(*model);
        EXPECT_EQ(messages(validate(*model)), std::vector<std::string>{c.message});
    }

    // A volume potential meeting a plate, of the plate's value or another, two materials on one
    // attribute, and charges held by a grounding are no errors of the model.
    for (double core : {1.0, 0.5})
    {
        ElectrostaticsModel model(Marker(Where::Volume, true), 1, Formulation::Continuous);
        model.addMaterial(materialOn("glass", {1, 2}, 2.0));
        plates(model, 1.0);
        model.addCondition(std::make_shared<ElectricPotentialCondition>("core", Marker(Where::Volume, {1}),
                                                                        constantScalar(core)));
        EXPECT_TRUE(messages(validate(model)).empty()) << core;
    }
    {
        ElectrostaticsModel model(Marker(Where::Volume, true), 1, Formulation::Continuous);
        // Attribute 2 belongs to both materials here. The coverage check asks that no attribute is
        // left without a material and accepts one that has two.
        model.addMaterials({materialOn("glass", {1, 2}, 2.0), materialOn("air", {2}, 1.0)});
        model.addCondition(
            std::make_shared<ChargeDensityCondition>("rho", Marker(Where::Volume, {1}), constantScalar(1e-9)));
        model.addCondition(std::make_shared<SinglePointGroundedCondition>("ground"));
        EXPECT_TRUE(messages(validate(model)).empty());
    }

    // Through a run the refusal reaches every process before anything is solved.
    auto model = std::make_shared<ElectrostaticsModel>(Marker(Where::Volume, true), 1, Formulation::Continuous);
    // The same set-up that failed the direct validation is now run through the manager, which puts
    // its own heading and the severity in front of the text. The refusal arrives as an exception
    // from run.
    cases.back().setUp(*model);
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    vornel::test::OutputCapture quiet;
    EXPECT_THROW_MSG(simulation->run(), std::runtime_error, "ModelManager: validation errors\n[error] " + cases.back().message);
}

TEST_F(ElectrostaticsModelTest, TheOrderIsTakenAsGiven)
{
    // The model sets no range on its order: the spaces of the library judge it when they are built.
    for (int order : {0, -1, 12})
        EXPECT_EQ(ElectrostaticsModel(Marker(Where::Volume, true), order, Formulation::Discontinuous).getOrder(), order);
    ElectrostaticsModel model(Marker(Where::Volume, true), 1, Formulation::Continuous);
    Properties record;
    model.save(record);
    // Writing the order into the record takes the loading path, which has to accept it just as the
    // constructor does. Validation afterwards finds nothing to say about it either.
    record.getJson()["Order"] = 0;
    ElectrostaticsModel restored(record);
    EXPECT_EQ(restored.getOrder(), 0);
    restored.addMaterial(materialOn("all", {1, 2}, 1.0));
    restored.addCondition(std::make_shared<ElectricPotentialCondition>("v", Marker(Where::Boundary, {1}), constantScalar(1.0)));
    EXPECT_TRUE(messages(validate(restored)).empty());
}

TEST_F(ElectrostaticsModelTest, ConditionValidationTexts)
{
    for (auto formulation : {Formulation::Continuous, Formulation::Discontinuous})
    {
        ElectrostaticsModel model(Marker(Where::Volume, true), 1, formulation);
        model.addMaterial(materialOn("all", {1, 2}, 1.0));
        // A boundary condition placed on a volume attribute that the mesh does not have earns two
        // errors: the kind of marker is wrong, and the marker matches nothing.
        model.addCondition(std::make_shared<ElectricDisplacementFieldBoundaryCondition>(
            "D", Marker(Where::Volume, {7}), std::make_shared<CffConstantVector>(0.0, 0.0, 0.0)));
        // Boundary attribute 1 exists, so this condition is reported once, for the kind of its
        // marker alone.
        model.addCondition(std::make_shared<FloatingPotentialCondition>("float", Marker(Where::Boundary, {1})));
        // Attribute 99 does not exist, yet no error for it is expected. What validation does
        // report about a jump is the formulation, and only when that is discontinuous.
        model.addCondition(std::make_shared<PotentialJumpCondition>("jump", Marker(Where::Boundary, {1}),
                                                                    Marker(Where::Boundary, {99}), 1.0));
        model.addCondition(std::make_shared<SinglePointGroundedCondition>("ground"));
        // The jump's second side is left to the pairing; the grounding looks for its vertex
        // whatever the formulation.
        std::vector<std::string> expected{"The marker is not supported by the condition D",
                                          "Condition 'D' marker () matches no mesh entities.",
                                          "The marker is not supported by the condition float"};
        if (formulation == Formulation::Discontinuous)
            expected.push_back("Condition 'jump' needs the continuous formulation of the electrostatics model.");
        EXPECT_EQ(messages(validate(model)), expected);
    }
    // A grounding is bound to the point at the origin and not to a set of attributes, so asking it
    // for a marker is an error. Code that walks over conditions of mixed kinds has to allow for
    // this.
    EXPECT_THROW_MSG(SinglePointGroundedCondition("g").getMarker(), ApplicationException,
                     "SinglePointGroundedCondition does not have a marker.");

    // A condition restored without its function is reported, not dereferenced.
    Properties record;
    ElectricPotentialCondition("v", Marker(Where::Boundary, {1}), constantScalar(1.0)).save(record);
    // The record still names the condition and its marker, so loading succeeds and the missing
    // function is left for validation to find, with the condition's name in the text.
    record.getJson()["CffScalar"] = nullptr;
    ElectricPotentialCondition restored(record);
    ElectrostaticsModel model(Marker(Where::Volume, true), 1, Formulation::Continuous);
    model.addMaterial(materialOn("all", {1, 2}, 1.0));
    model.addCondition(std::make_shared<ElectricPotentialCondition>(record));
    EXPECT_EQ(messages(validate(model)), std::vector<std::string>{"Condition 'v' has no coefficient function."});
}

TEST_F(ElectrostaticsModelTest, FormsPerFormulation)
{
    // Continuous: one region form per material. Discontinuous: the same plus one interior-face
    // form for the whole model, whatever the number of materials; a potential condition
    // adds its two boundary-face forms there and none in the continuous formulation.
    struct Case
    {
        Formulation formulation;
        std::size_t bilinear;
        std::size_t linear;
    };
    // Two materials give two region forms. The discontinuous count adds one interior-face form and
    // the bilinear half of the boundary pair, 2 + 1 + 1 = 4; the other half of the pair is the
    // single linear form.
    for (auto [formulation, bilinear, linear] :
         {Case{Formulation::Continuous, 2, 0}, Case{Formulation::Discontinuous, 4, 1}})
    {
        ElectrostaticsModel model(Marker(Where::Volume, true), 1, formulation);
        model.addMaterials({materialOn("a", {1}, 1.0), materialOn("b", {2}, 3.0)});
        model.addCondition(std::make_shared<ElectricPotentialCondition>("v", Marker(Where::Boundary, {1}), constantScalar(1.0)));
        model.initialize(*simulation->getDomain());
        // The counts must be the same on both passes and for both values of the flag, so forms
        // from an earlier registration must not pile up when the model is initialised and
        // registered again.
        for (bool flag : {false, true})
        {
            model.initialize(*simulation->getDomain());
            model.registerForms(*simulation->getModelManager(), flag);
            auto const& field = model.getWeakFormManager().field(0);
            EXPECT_EQ(field.getBilinearForms().size(), bilinear);
            EXPECT_EQ(field.getLinearForms().size(), linear);
            // The region form has to come first in the list; the name is searched for a part of
            // its text because the full name may hold more.
            EXPECT_TRUE(field.getBilinearForms().front()->getName().find("HOneRegionGrad (γ∇ψ,∇𝐮)") !=
                        std::string_view::npos);
        }
    }
}

// With the fast-assembly switch of its field on, the discontinuous model adds interior-penalty
// records instead of face forms and assembles and solves to the library's system.
TEST_F(ElectrostaticsModelTest, FastAssemblyRecordsGiveTheLibrarysSystem)
{
    // Index 0 of each vector is the result without the fast-assembly switch and index 1 the one
    // with it; the comparisons at the end rely on this order of the loop.
    std::vector<mfem::Vector> solutions, products, loads;
    for (bool fast : {false, true})
    {
        ElectrostaticsModel model(Marker(Where::Volume, true), 1, Formulation::Discontinuous);
        model.addMaterials({materialOn("a", {1}, 1.0), materialOn("b", {2}, 3.0)});
        model.addCondition(std::make_shared<ElectricPotentialCondition>("v", Marker(Where::Boundary, {1}), constantScalar(1.0)));
        model.addCondition(std::make_shared<ElectricPotentialCondition>("g", Marker(Where::Boundary, {2}), constantScalar(0.0)));
        // The switch is set between initialize and registerForms. It has to come before
        // registration, because that is where the model chooses between face forms and
        // interior-penalty records.
        auto setUp = [&] {
            model.initialize(*simulation->getDomain());
            model.getWeakFormManager().enableCeedAssembly(fast);
            model.registerForms(*simulation->getModelManager(), false);
            return &model.getWeakFormManager().field(0);
        };
        auto* system = setUp();
        // The two materials appear as two region records, and the two potential conditions as two
        // Dirichlet records. What would have been face forms and linear forms must be absent, or
        // those terms would be counted twice in the system.
        if (fast)
        {
            EXPECT_EQ(system->getCeedBilinearForms().size(), 2u);
            EXPECT_EQ(system->getBilinearForms().size(), 2u) << "no library face forms";
            EXPECT_EQ(system->getLinearForms().size(), 0u);
            EXPECT_EQ(system->getCeedDGDiffusion().size(), 3u);
            EXPECT_EQ(system->getCeedDGDirichlet().size(), 2u);
        }
        system->assembleAndFinalize();
        // ParallelAssemble returns a new matrix that the caller owns, hence the unique_ptr.
        std::unique_ptr<mfem::HypreParMatrix> A(system->getBilinearForm().ParallelAssemble());
        mfem::Vector x(A->Width()), y(A->Height());
        // The fixed seed gives the same vector on both passes, so comparing the products compares
        // the two matrices without going through their entries.
        x.Randomize(9);
        A->Mult(x, y);
        products.push_back(y);
        loads.push_back(system->getLinearForm());
        // The forms above were assembled by hand to look at the matrix and load. The model is set
        // up again so that solve starts from newly registered forms and from its own initial
        // potential.
        setUp();
        model.solve();
        solutions.push_back(model.getElectricPotential().getGridFunction());
    }
    // The largest difference over the largest reference value, both taken over all processes
    // before dividing. A ratio formed per process could divide by zero where the local part of the
    // reference vanishes.
    auto relative = [](mfem::Vector const& a, mfem::Vector const& b) {
        mfem::Vector diff(a);
        diff -= b;
        double local[2] = {diff.Normlinf(), b.Normlinf()}, global[2];
        MPI_Allreduce(local, global, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        return global[0] / global[1];
    };
    // Matrix and load come from direct arithmetic and may differ by rounding only, hence the far
    // tighter bound than for the solutions.
    EXPECT_LT(relative(products[1], products[0]), 1e-12);
    EXPECT_LT(relative(loads[1], loads[0]), 1e-12);
    // The iterative solves agree to their tolerance.
    EXPECT_LT(relative(solutions[1], solutions[0]), 1e-6);
}

// The manager asks every model for its forms again after a rebuild: the system assembled
// after that second pass is the system of one, in both formulations.
TEST_F(ElectrostaticsModelTest, ASecondFormPassAssemblesWhatOnePassDoes)
{
    for (auto formulation : {Formulation::Continuous, Formulation::Discontinuous})
    {
        ElectrostaticsModel model(Marker(Where::Volume, true), 1, formulation);
        model.addMaterials({materialOn("a", {1}, 1.0), materialOn("b", {2}, 3.0)});
        model.addCondition(std::make_shared<ElectricPotentialCondition>("v", Marker(Where::Boundary, {1}), constantScalar(1.0)));
        model.initialize(*simulation->getDomain());
        // The source is registered after initialize and before the forms. It gives the load vector
        // something to hold: the continuous model has no linear form from its potential condition,
        // so its load would otherwise be zero.
        model.registerSource(Marker(Where::Volume, {1}), std::make_shared<mfem::ConstantCoefficient>(2.0));
        std::vector<mfem::Vector> products, loads;
        for (bool again : {false, true})
        {
            if (again)
            {
                // Clearing the forms drops the registered source as well, so it has to be given
                // again before registration. If it were kept, the second load would count it twice
                // and the comparison below would fail.
                model.clearForms();
                model.registerSource(Marker(Where::Volume, {1}), std::make_shared<mfem::ConstantCoefficient>(2.0));
            }
            model.registerForms(*simulation->getModelManager(), again);
            auto& system = model.getWeakFormManager().field(0);
            system.assembleAndFinalize();
            std::unique_ptr<mfem::HypreParMatrix> A(system.getBilinearForm().ParallelAssemble());
            mfem::Vector x(A->Width()), y(A->Height());
            x.Randomize(9);
            A->Mult(x, y);
            products.push_back(y);
            loads.push_back(system.getLinearForm());
        }
        for (auto* pair : {&products, &loads})
        {
            (*pair)[1] -= (*pair)[0];
            // After the subtraction, entry 1 holds the difference of the two passes and entry 0
            // still holds the first pass. The two norms are reduced together in place.
            double norms[2] = {(*pair)[1].Normlinf(), (*pair)[0].Normlinf()};
            MPI_Allreduce(MPI_IN_PLACE, norms, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
            // Guards against a comparison of zero with zero, which would pass whatever the forms
            // did.
            EXPECT_GT(norms[1], 0.0);
            // Exact equality is meant: the same forms added in the same order repeat the same
            // arithmetic, so even a rounding difference would show that the second pass was built
            // in another way.
            EXPECT_EQ(norms[0], 0.0) << (pair == &products ? "matrix" : "load");
        }
    }
}

TEST_F(ElectrostaticsModelTest, OutputsAndPermittivityMethods)
{
    ElectrostaticsModel model(Marker(Where::Volume, true), 1, Formulation::Discontinuous);
    auto function = std::make_shared<ElectricPermittivityMethodFunction>(constantScalar(3.0));
    model.addMaterial(std::make_shared<ElectrostaticMaterial>("f", Marker(Where::Volume, {1}), function));
    model.addMaterial(materialOn("r", {2}, 2.5));
    // The transformation and the point stay unset because the coefficients tested first do not
    // look at a position; where the material matters, the attribute alone is filled in.
    mfem::IsoparametricTransformation T;
    mfem::IntegrationPoint ip;
    // Eval is not a const method in MFEM while the engines are handed out as const, hence the
    // cast.
    auto value = [&](auto const& engine) { return const_cast<mfem::Coefficient&>(*engine).Eval(T, ip); };
    EXPECT_EQ(value(function->getMethod()), 3.0); // the function's value is ε itself
    // 2.5 times the vacuum permittivity 8.8541878128e-12 F/m.
    EXPECT_DOUBLE_EQ(value(model.getMaterials()[1]->getElectricPermittivity()), 2.2135469532e-11);

    CffElectricPermittivity permittivity(model);
    auto engine = permittivity.getEngine();
    // Attributes 1 and 2 give their own materials' values. 9 and -1 belong to no material and
    // yield 3.0, the value of the first one, instead of an error.
    for (auto [attribute, expected] : {std::pair{1, 3.0}, {2, 2.2135469532e-11}, {9, 3.0}, {-1, 3.0}})
    {
        T.Attribute = attribute;
        EXPECT_DOUBLE_EQ(value(engine), expected) << attribute;
    }

    EXPECT_EQ(CffElectricPotential(model).getFieldSupport(), FieldSupport::Discontinuous);
    // The support follows from the formulation given to the constructor; this model has neither
    // materials nor a domain and is not initialised.
    EXPECT_EQ(CffElectricPotential(ElectrostaticsModel(Marker(), 1, Formulation::Continuous)).getFieldSupport(),
              FieldSupport::Continuous);
    EXPECT_EQ(CffElementOrder(model).getFieldSupport(), FieldSupport::PerCell);

    // λ |x|^(λ−2) x: 2x for λ = 2, the unit vector for λ = 1.
    mfem::IsoparametricTransformation point;
    // A transformation built on the point element maps any integration point to the one column of
    // its point matrix. It lets a position-dependent coefficient be evaluated at (3, 0, 4) without
    // a mesh.
    point.SetFE(&mfem::PointFE);
    point.GetPointMat().SetSize(3, 1);
    point.GetPointMat()(0, 0) = 3.0;
    point.GetPointMat()(1, 0) = 0.0;
    point.GetPointMat()(2, 0) = 4.0;
    mfem::Vector v(3);
    // The point has length 5. For λ = 2 the factor is 2 · 5^0 = 2, giving (6, 0, 8); for λ = 1 it
    // is 1 · 5^(-1) = 0.2, giving (0.6, 0, 0.8).
    const_cast<mfem::VectorCoefficient&>(*CffFicheraBoundary(2.0).getEngine()).Eval(v, point, ip);
    EXPECT_NEAR(v(0), 6.0, 1e-12);
    EXPECT_NEAR(v(2), 8.0, 1e-12);
    const_cast<mfem::VectorCoefficient&>(*CffFicheraBoundary(1.0).getEngine()).Eval(v, point, ip);
    EXPECT_NEAR(v(0), 0.6, 1e-12);
    EXPECT_NEAR(v(2), 0.8, 1e-12);
    // Any exponent is taken; one that is not a number gives NaN values.
    const_cast<mfem::VectorCoefficient&>(*CffFicheraBoundary(std::numeric_limits<double>::quiet_NaN()).getEngine())
        .Eval(v, point, ip);
    EXPECT_TRUE(std::isnan(v(0)));

    EXPECT_THROW_MSG(model.orderRefinement(), std::runtime_error,
                     "Electrostatics Model: Elements order refinement is not supported in this space. Current support "
                     "is only for L2 or H1 spaces on purely quadrilateral or hexahedral meshes.");
}

TEST_F(ElectrostaticsModelTest, RecordsRoundTrip)
{
    // Uses both kinds of permittivity method and six kinds of condition, so that each passes
    // through a record. The set-up is not meant to validate: a jump, for instance, needs the
    // continuous formulation.
    auto model = std::make_shared<ElectrostaticsModel>(Marker(Where::Volume, true), 2, Formulation::Discontinuous);
    model->addMaterial(materialOn("a", {1}, 4.0));
    model->addMaterial(std::make_shared<ElectrostaticMaterial>(
        "b", Marker(Where::Volume, {2}), std::make_shared<ElectricPermittivityMethodFunction>(constantScalar(2e-11))));
    model->addCondition(std::make_shared<ChargeDensityCondition>("rho", Marker(Where::Volume, {1}), constantScalar(1e-9)));
    model->addCondition(std::make_shared<ElectricDisplacementFieldBoundaryCondition>(
        "D", Marker(Where::Boundary, {3}), std::make_shared<CffConstantVector>(0.0, 1.0, 0.0)));
    model->addCondition(std::make_shared<ElectricPotentialCondition>("v", Marker(Where::Boundary, {1}), constantScalar(1.0)));
    model->addCondition(std::make_shared<FloatingPotentialCondition>("f", Marker(Where::Volume, {2})));
    model->addCondition(std::make_shared<PotentialJumpCondition>("j", Marker(Where::Boundary, {1}),
                                                                 Marker(Where::Boundary, {2}), 0.5));
    model->addCondition(std::make_shared<SinglePointGroundedCondition>("g"));

    std::string const first = dump(*model);
    // The record is parsed from the text instead of being reused in memory, so values pass through
    // their written form, as they would from a file. Saving the restored model must then reproduce
    // the text exactly.
    Properties record(nlohmann::json::parse(first));
    auto restored = std::make_shared<ElectrostaticsModel>(record);
    EXPECT_EQ(dump(*restored), first);
    EXPECT_EQ(restored->getOrder(), 2);
    EXPECT_EQ(restored->getFormulation(), Formulation::Discontinuous);
    EXPECT_EQ(restored->getConditions().size(), 6u);

    // From here on one record is edited step by step, and earlier edits stay in force unless
    // undone: the formulation is set back to a valid name below, while the null solver is still
    // there when the refiner is nulled.
    record.getJson()["Formulation"] = "Mixed";
    EXPECT_THROW_MSG(ElectrostaticsModel{record}, std::runtime_error,
                     "Properties::load: unknown Formulation value 'Mixed' for key 'Formulation'.");

    // A record without a solver restores, and is refused before a solve would reach for it.
    record.getJson()["Formulation"] = "Continuous";
    record.getJson()["Solver"] = nullptr;
    ElectrostaticsModel unsolved(record);
    auto const found = messages(validate(unsolved));
    // The message is looked up among the others and not compared as the whole list, since this
    // collection of conditions may draw further errors of its own.
    EXPECT_NE(std::ranges::find(found, "ElectrostaticsModel: the model has no solver."), found.end());

    // A record without a refiner restores, and the model marks nothing to refine.
    record.getJson()["MeshRefiner"] = nullptr;
    // Neither a solver nor a refiner is present here, and initialize still has to succeed. The
    // empty list of marks then means that no element is to be refined.
    ElectrostaticsModel unrefined(record);
    unrefined.initialize(*simulation->getDomain());
    mfem::Array<mfem::Refinement> marks;
    unrefined.meshRefinement(marks);
    EXPECT_EQ(marks.Size(), 0);
}

TEST_F(ElectrostaticsModelTest, AFunctionPermittivityTheRecordCannotHoldIsRefused)
{
    // Saved as null it would come back as a material without permittivity.
    ElectricPermittivityMethodFunction method(std::make_shared<vornel::test::SquareRootPermittivity>());
    // The exception comes from save, so the loss is noticed when the record is written and not
    // when a simulation is later restored from it.
    EXPECT_THROW_MSG(dump(method), std::runtime_error,
                     "Electromagnetics.Electrostatics.ElectricPermittivityMethodFunction: the coefficient function \"square "
                     "root\" cannot be saved.");
}

TEST_F(ElectrostaticsModelTest, SavedSimulationSolvesToTheSameEnergy)
{
    auto model = std::make_shared<ElectrostaticsModel>(Marker(Where::Volume, true), 1, Formulation::Continuous);
    model->addMaterials({materialOn("a", {1}, 1.0), materialOn("b", {2}, 3.0)});
    model->addCondition(std::make_shared<ElectricPotentialCondition>("v", Marker(Where::Boundary, {1}), constantScalar(1.0)));
    model->addCondition(std::make_shared<ElectricPotentialCondition>("g", Marker(Where::Boundary, {2}), constantScalar(0.0)));
    simulation->getModelManager()->addModel(model);
    // Runs one steady step and returns the energy density integrated over the whole volume. A new
    // runner is set for each call, so the run after loading does not depend on the one used before
    // it.
    auto solve = [&] {
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        testing::internal::CaptureStdout();
        simulation->run();
        testing::internal::GetCapturedStdout();
        return evaluate_volume_report(Marker(Where::Volume, true), "Electric Energy Density", false).Scalar();
    };
    double const energy = solve();
    // Two layers of 5 mm in series over 1 m²: C = 8.8541878e-12 / (0.005 / 1 + 0.005 / 3) =
    // 1.3281282e-9 F, and the energy at 1 V is half of that.
    EXPECT_NEAR(energy, 0.5 * 1.3281282e-9, 1e-6 * energy);

    std::string const file = std::format("electrostatics-model-np{}.json", worldSize());
    // Object IDs are replaced by 0 before the texts are compared, because restored objects need
    // not carry the same numbers. Everything else in the file must match character for character.
    auto read = [&] {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return std::regex_replace(text.str(), std::regex("\"ID\": [0-9]+"), "\"ID\": 0");
    };
    simulation->saveProperties(file);
    std::string const saved = read();
    // Loading goes into the same simulation, which is then saved to the same file again. The first
    // text was read into memory beforehand, since the second save overwrites it.
    simulation->loadFromFile(file);
    simulation->saveProperties(file);
    EXPECT_EQ(read(), saved);
    EXPECT_NEAR(solve(), energy, 1e-9 * energy);
}

TEST_F(ElectrostaticsModelTest, FrozenSolverSkipsTheSolve)
{
    ElectrostaticsModel model(Marker(Where::Volume, true), 1, Formulation::Continuous);
    model.addMaterial(materialOn("all", {1, 2}, 1.0));
    model.addCondition(std::make_shared<ElectricPotentialCondition>("v", Marker(Where::Boundary, {1}), constantScalar(1.0)));
    model.initialize(*simulation->getDomain());
    model.registerForms(*simulation->getModelManager(), false);
    // The solver writes its class name and nothing more in this state, so a setting added to the
    // record would show up here.
    EXPECT_EQ(dump(*model.getSolver()), R"({"ClassName":"electromagnetic.ElectrostaticsSolver"})");

    model.getSolver()->setFrozen(true);
    // A frozen solver yields an empty optional, which callers must tell apart from a solve that
    // returns a small value.
    EXPECT_FALSE(model.solve().has_value());
    // The potential is left at zero throughout, so the 1 V of the boundary condition is not
    // written into it either when the solve is skipped.
    EXPECT_EQ(model.getElectricPotential().getGridFunction().Normlinf(), 0.0);
    model.getSolver()->setFrozen(false);
    // The returned number tells how much the solve had to change: large when starting from zero,
    // and next to nothing when the potential already solves the system.
    EXPECT_GT(model.solve().value(), 0.1);
    EXPECT_LT(model.solve().value(), 1e-8);
}

TEST_F(ElectrostaticsModelTest, MeshChangesCarryOrResetThePotential)
{
    ElectrostaticsModel model(Marker(Where::Volume, true), 1, Formulation::Continuous);
    model.addMaterials({materialOn("a", {1}, 1.0), materialOn("b", {2}, 3.0)});
    model.addCondition(std::make_shared<ElectricPotentialCondition>("v", Marker(Where::Boundary, {1}), constantScalar(1.0)));
    model.addCondition(std::make_shared<ElectricPotentialCondition>("g", Marker(Where::Boundary, {2}), constantScalar(0.0)));
    model.initialize(*simulation->getDomain());
    model.registerForms(*simulation->getModelManager(), false);
    model.solve();
    // The volume average of the potential, by quadrature over the local elements. Coefficient,
    // engine and mesh are fetched inside the lambda, so each call sees the space and mesh as they
    // are after a change.
    auto mean = [&] {
        CffElectricPotential potential(model);
        auto engine = potential.getEngine();
        auto& mesh = *simulation->getMesh()->getParMesh();
        double sums[2] = {0.0, 0.0};
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            auto* T = mesh.GetElementTransformation(e);
            auto const& rule = mfem::IntRules.Get(mesh.GetElementGeometry(e), 3);
            for (int q = 0; q < rule.GetNPoints(); ++q)
            {
                // The point must be set before Weight and Eval, which both read it from the
                // transformation.
                T->SetIntPoint(&rule.IntPoint(q));
                double const w = rule.IntPoint(q).weight * T->Weight();
                sums[0] += w * const_cast<mfem::Coefficient&>(*engine).Eval(*T, rule.IntPoint(q));
                sums[1] += w;
            }
        }
        // Integral and volume are summed over the processes before dividing; averaging the
        // processes' own means would weight unequal parts wrongly.
        MPI_Allreduce(MPI_IN_PLACE, sums, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        return sums[0] / sums[1];
    };
    double const before = mean();
    // The same displacement crosses both layers, so the voltage drops in the ratio 3 : 1. It falls
    // from 1 to 0.25 in the first (mean 0.625) and from 0.25 to 0 in the second (mean 0.125), and
    // the halves have equal volume.
    EXPECT_NEAR(before, (0.625 + 0.125) / 2, 1e-7);

    // Refined in place: the piecewise-linear potential is carried over exactly, and the forms
    // follow the space, so the next solve finds nothing to correct.
    simulation->getMesh()->getParMesh()->UniformRefinement();
    // The mesh has already changed when the model is told. The model's space still describes the
    // old elements until meshChange brings it up to date, so nothing should use the potential in
    // between.
    MeshChangeContext context(simulation->getMesh().get());
    model.meshChange(MeshChangeEvent::Refinement, context);
    EXPECT_NEAR(mean(), before, 1e-12);
    EXPECT_LT(model.solve().value(), 1e-8);

    // Reloaded: a new space on the mesh and a zero potential; the forms are registered again.
    model.meshChange(MeshChangeEvent::Reload, context);
    EXPECT_EQ(model.getElectricPotential().getGridFunction().Normlinf(), 0.0);
    // The test does not call registerForms after the reload. Reaching the old mean again shows
    // that the event itself left the model ready to solve.
    model.solve();
    EXPECT_NEAR(mean(), before, 1e-7);
}

TEST_F(ElectrostaticsModelTest, AFailedSolveEndsTheRunWithAnError)
{
    // A permittivity of √(7.5 mm − x) is not a number beyond 7.5 mm: the Krylov method stops
    // at once, on a residual that compares as small.
    auto model = std::make_shared<ElectrostaticsModel>(Marker(Where::Volume, true), 1, Formulation::Continuous);
    model->addMaterial(materialOn("a", {1}, 1.0));
    model->addMaterial(std::make_shared<ElectrostaticMaterial>(
        "b", Marker(Where::Volume, {2}),
        std::make_shared<ElectricPermittivityMethodFunction>(std::make_shared<vornel::test::SquareRootPermittivity>())));
    // Both ends are held, so validation has nothing to object to and the run gets as far as the
    // solver, which is the part under test.
    model->addCondition(std::make_shared<ElectricPotentialCondition>("high", Marker(Where::Boundary, {1}), constantScalar(1.0)));
    model->addCondition(std::make_shared<ElectricPotentialCondition>("low", Marker(Where::Boundary, {2}), constantScalar(0.0)));
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    vornel::test::OutputCapture printed;
    try
    {
        simulation->run();
        // Without this a run that returned normally would skip the handler and the test would
        // pass.
        ADD_FAILURE() << "the run returned";
    }
    catch (ApplicationException const& error)
    {
        EXPECT_STREQ(error.what(), "The last solve of 'Electrostatics Model' did not converge, so the run's results "
                                   "are not a solution; the solver's own message, shown at Verbosity.WARNING and "
                                   "above, names the solve that stopped short.");
    }
    // The solver's own line stays.
    std::string const output = printed.text();
    // The text is looked for on rank 0 alone; the exception, by contrast, is expected on each
    // process.
    if (vornel::test::worldRank() == 0)
    {
        EXPECT_NE(output.find("'Electrostatics Model' solver failed to converge.\n"), std::string::npos) << output;
    }
}

TEST_F(ElectrostaticsModelTest, SetUpsTheModelCannotImposeAreValidationErrors)
{
    // A weakly imposed potential on a volume, in the discontinuous formulation only.
    for (auto formulation : {Formulation::Continuous, Formulation::Discontinuous})
    {
        ElectrostaticsModel model(Marker(Where::Volume, true), 1, formulation);
        model.addMaterial(materialOn("all", {1, 2}, 1.0));
        model.addCondition(std::make_shared<ElectricPotentialCondition>("v", Marker(Where::Volume, {1}), constantScalar(1.0)));
        std::vector<std::string> expected;
        // The same condition on the same volume is accepted in the continuous formulation, where
        // the expected list stays empty.
        if (formulation == Formulation::Discontinuous)
            expected.push_back("Condition 'v' prescribes the potential on a volume, which the discontinuous formulation "
                               "of the electrostatics model cannot impose; put it on a boundary.");
        EXPECT_EQ(messages(validate(model)), expected);
    }

    // A floating conductor fixes no level of the potential: with nothing else that does, the
    // charge has no solution; a grounding gives it one.
    {
        ElectrostaticsModel model(Marker(Where::Volume, true), 1, Formulation::Continuous);
        model.addMaterial(materialOn("all", {1, 2}, 1.0));
        model.addCondition(std::make_shared<ChargeDensityCondition>("rho", Marker(Where::Volume, {1}), constantScalar(1.0)));
        model.addCondition(std::make_shared<FloatingPotentialCondition>("f", Marker(Where::Volume, {2})));
        EXPECT_EQ(messages(validate(model)),
                  std::vector<std::string>{"Nothing fixes the potential of the electrostatics model, so it is known "
                                           "only up to a constant; give part of it an ElectricPotentialCondition, or "
                                           "ground it with a SinglePointGroundedCondition."});
        // Added to the very model that was just refused: the grounding supplies the missing level,
        // and the floating conductor and the charge need no change.
        model.addCondition(std::make_shared<SinglePointGroundedCondition>("ground"));
        EXPECT_TRUE(messages(validate(model)).empty());
    }

    // Ties, and a potential held on a volume (whose element interiors condensation would
    // recompute), added after initialize chose a condensed system: refused by validation
    // and, since nothing validates a model twice, by the solve.
    std::pair<std::shared_ptr<ElectrostaticConditionTrait>, std::string> const late[] = {
        {std::make_shared<FloatingPotentialCondition>("f", Marker(Where::Volume, {2})),
         "Condition 'f' ties degrees of freedom that the condensed system of the electrostatics model, chosen when "
         "it was initialised, no longer holds; add it before the model is initialised."},
        {std::make_shared<ElectricPotentialCondition>("w", Marker(Where::Volume, {2}), constantScalar(1.0)),
         "Condition 'w' holds the potential on a volume, whose element interiors the condensed system of the "
         "electrostatics model, chosen when it was initialised, no longer holds; add it before the model is "
         "initialised."},
    };
    for (auto const& [condition, condensed] : late)
    {
        // Order 2 is needed for this case: a first-order hexahedron has dofs at its corners only,
        // while a second-order one has a dof inside the cell that static condensation can
        // eliminate.
        ElectrostaticsModel model(Marker(Where::Volume, true), 2, Formulation::Continuous);
        model.addMaterial(materialOn("all", {1, 2}, 1.0));
        model.addCondition(
            std::make_shared<ElectricPotentialCondition>("v", Marker(Where::Boundary, {1}), constantScalar(1.0)));
        model.initialize(*simulation->getDomain());
        model.registerForms(*simulation->getModelManager(), false);
        // An assertion and not an expectation, because the checks after it mean nothing unless the
        // model did choose a condensed system.
        ASSERT_TRUE(model.getWeakFormManager().field(0).usesStaticCondensation());
        model.addCondition(condition);
        EXPECT_EQ(messages(validate(model)), std::vector<std::string>{condensed});
        // The solve makes the check on its own, without a validation before it, and reports the
        // same text. A change to one of the two places has to be carried over to the other.
        EXPECT_THROW_MSG(model.solve(), ApplicationException, condensed);
        // Initialised again with the condition in place, the system keeps every dof.
        model.initialize(*simulation->getDomain());
        // The choice of condensation is made in initialize from the conditions present at that
        // moment, so calling it again is what makes a late condition acceptable.
        EXPECT_FALSE(model.getWeakFormManager().field(0).usesStaticCondensation());
        EXPECT_TRUE(messages(validate(model)).empty());
    }
}

TEST_F(ElectrostaticsModelTest, InitialisationCountsTheUnknownsAndWritesNothing)
{
    struct Case
    {
        int order;
        Formulation formulation;
        int unknowns;
    };
    // The 4 x 2 x 2 box: 5 x 3 x 3 vertices, 9 x 5 x 5 nodes at order 2, 8 dofs in each of 16 cells.
    for (auto [order, formulation, unknowns] : {Case{1, Formulation::Continuous, 45}, Case{2, Formulation::Continuous, 225},
                                                Case{1, Formulation::Discontinuous, 128}})
    {
        ElectrostaticsModel model(Marker(Where::Volume, true), order, formulation);
        model.addMaterial(materialOn("all", {1, 2}, 1.0));
        // The log level is shared by the whole program. It is raised to INFO, so that a message at
        // that level would be printed and caught, and put back afterwards for the tests that
        // follow.
        auto const level = Logger::getLogLevel();
        Logger::setLogLevel(Verbosity::INFO);
        vornel::test::OutputCapture printed;
        model.initialize(*simulation->getDomain());
        std::string const output = printed.text();
        Logger::setLogLevel(level);
        // The expected numbers do not depend on how many processes run the test, so the count is
        // that of the whole problem and not of the local part.
        EXPECT_EQ(model.numberOfDofs(), unknowns);
        EXPECT_EQ(output, "");
    }
}

// One unit cube per process, each with a corner of its own at the origin and no vertex
// shared with another: the origin is a vertex once per process.
TEST(SinglePointGroundedCondition, GroundsOneVertexAndRefusesCoincidentOnesByName)
{
    int const size = worldSize();
    // Eight unit cubes can meet at a corner without overlapping, one in each octant; the
    // construction below has no place for a ninth.
    ASSERT_LE(size, 8);
    // Room for eight vertices and one element per process. No boundary elements are declared; they
    // are generated when the mesh is finalised.
    mfem::Mesh serial(3, 8 * size, size, 0, 3);
    for (int c = 0; c < size; ++c)
    {
        // The three lowest bits of c choose the octant. For c = 5, binary 101, the corner is (-1,
        // 0, -1) and the cube spans [-1, 0] × [0, 1] × [-1, 0], so the origin is one of its
        // corners.
        double const x0 = -(c & 1), y0 = -((c >> 1) & 1), z0 = -((c >> 2) & 1);
        // The number of vertices so far is the index of this cube's first one. Vertices are added
        // anew for each cube and not merged, which is why the cubes coincide at the origin without
        // being connected.
        int const v = serial.GetNV();
        // Bottom face counter-clockwise, then the top face in the same order: this is MFEM's
        // numbering of a hexahedron, and it lets the element be given as v to v + 7.
        for (double z : {z0, z0 + 1})
            for (auto [dx, dy] : {std::pair{0, 0}, {1, 0}, {1, 1}, {0, 1}}) serial.AddVertex(x0 + dx, y0 + dy, z);
        int const hex[8] = {v, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6, v + 7};
        serial.AddHex(hex);
    }
    serial.FinalizeHexMesh(1, 1, true);
    // Element c goes to process c. With one element per process, each process owns exactly one
    // vertex at the origin.
    std::vector<int> partitioning(static_cast<std::size_t>(size));
    std::iota(partitioning.begin(), partitioning.end(), 0);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial, partitioning.data());

    ElectrostaticsModel model(Marker(Where::Volume, true), 1, Formulation::Continuous);
    SinglePointGroundedCondition ground("ground");
    mfem::H1_FECollection continuous(1, 3);
    mfem::ParFiniteElementSpace h1(&mesh, &continuous);
    GfElectricPotential potential(h1);
    // Starting from 1 everywhere makes the zero written by the grounding visible; on a potential
    // that is already zero the checks below could not tell.
    potential.getGridFunction() = 1.0;
    // One process has one vertex at the origin, which can be grounded. With more, the vertices
    // found are counted over all processes and the condition refuses on each of them, naming the
    // total.
    if (size == 1)
    {
        auto dofs = ground.setConstraint(potential, model);
        ASSERT_TRUE(dofs && dofs->Size() == 1);
        // On one process true and local dofs coincide; only the grounded value changed.
        EXPECT_EQ(potential.getGridFunction()((*dofs)[0]), 0.0);
        // The cube has eight vertex dofs at order 1, and seven of them keep the value 1.
        EXPECT_EQ(potential.getGridFunction().Sum(), 7.0);
    }
    else
        EXPECT_THROW_MSG(ground.setConstraint(potential, model), ApplicationException,
                         std::format("SinglePointGroundedCondition::setConstraint: Expected exactly one vertex "
                                     "constraint, but found {}.",
                                     size));

    // A space without vertex dofs has nothing to ground, on every process alike.
    mfem::L2_FECollection discontinuous(1, 3);
    // The dofs of an L2 space belong to the element interiors, so the vertex at the origin is
    // found in the mesh but has no dof that could be set to zero.
    mfem::ParFiniteElementSpace l2(&mesh, &discontinuous);
    GfElectricPotential cellwise(l2);
    EXPECT_THROW_MSG(ground.setConstraint(cellwise, model), ApplicationException,
                     "SinglePointGroundedCondition::setConstraint: No dofs found for vertex at (0, 0, 0).");
}
