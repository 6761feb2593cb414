/*
 * Drives the model manager with fake models that write their callbacks to a shared journal, so the
 * tests can compare order as well as occurrence. Initialisation validates the models, calls
 * initialize in repeated phases until they are ready, then registers forms and makes the start
 * solutions. After that, iterate solves and prints the residual table, newTimeStep informs the
 * models, and reset drops the residual history. Several tests empty the journal once their models
 * are added, so that just the calls of interest remain. Messages are compared word for word, and
 * printed text is expected from the first process alone.
 */
#include "Core/Models/ModelManager.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Support/ApplicationException.hpp"

#include "Core/Simulation/SimulationFixtures.hpp"

#include <chrono>
#include <regex>
#include <stdexcept>

using namespace vornel;
using namespace vornel::test;

namespace {

// Gives each test a new simulation on the cube mesh, with models as its manager. The journal is
// shared state that outlives a test, so it is emptied before anything is built.
class ModelManagerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        journal().clear();
        simulation = Simulation::New("models", cubeMeshPath());
        models = simulation->getModelManager();
    }

    // Matches the end of an entry, which reads name:callback. Asking for "initialize" therefore
    // passes over "a:initializeSolution", and "registerForms" passes over
    // "a:registerForms(rebuild)".
    std::vector<std::string> entries(std::string_view what) const
    {
        std::vector<std::string> found;
        for (auto const& e : journal())
            if (e.ends_with(what)) found.push_back(e);
        return found;
    }

    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<ModelManager> models;
};

} // namespace

TEST_F(ModelManagerTest, PhasesWaitForLaterModels)
{
    auto first = std::make_shared<ModelA>("first");
    auto second = std::make_shared<ModelB>("second");
    auto third = std::make_shared<ModelC>("third");
    // first depends on the model that comes last in priority order, so it cannot be ready in the
    // phase where it is called first.
    first->ready = [third] { return third->isInitialized(); };
    // Added out of priority order on purpose.
    models->addModel(third);
    models->addModel(first);
    models->addModel(second);
    journal().clear();
    models->initialize();
    // Phase one calls all three by priority and leaves first unready; phase two calls first alone,
    // since the other two are done.
    EXPECT_EQ(entries("initialize"), (std::vector<std::string>{"first:initialize", "second:initialize",
                                                                 "third:initialize", "first:initialize"}));
    // Forms wait until every model is initialised and then follow priority, so first leads here
    // although it was ready last.
    EXPECT_EQ(entries("registerForms"),
              (std::vector<std::string>{"first:registerForms", "second:registerForms", "third:registerForms"}));
    EXPECT_TRUE(models->isInitialized());

    // Initialised models are neither validated nor initialised again.
    journal().clear();
    models->initialize();
    EXPECT_TRUE(journal().empty());
}

TEST_F(ModelManagerTest, StalledModelsAreNamed)
{
    auto stuck = std::make_shared<ModelA>("stuck");
    stuck->ready = [] { return false; };
    models->addModel(stuck);
    // A phase in which no model becomes ready ends the attempt at once, without using up the
    // remaining phases. The message names the stalled model by its registration key, not by the
    // name "stuck".
    EXPECT_THROW_MSG(models->initialize(), std::runtime_error,
                     "ModelManager: cyclic or unmet model-initialization dependency; stalled models: "
                     "flow.PassiveScalarModel");
    EXPECT_TRUE(entries("registerForms").empty());

    auto fine = std::make_shared<ModelB>("fine");
    models->addModel(fine);
    journal().clear();
    EXPECT_THROW_MSG(models->initialize(), std::runtime_error,
                     "ModelManager: cyclic or unmet model-initialization dependency; stalled models: "
                     "flow.PassiveScalarModel");
    // fine becomes ready in phase one, which counts as progress, so stuck gets another try. Phase
    // two brings nothing new and ends the attempt after three calls.
    EXPECT_EQ(entries("initialize"),
              (std::vector<std::string>{"stuck:initialize", "fine:initialize", "stuck:initialize"}));
    // None got its forms: the next initialisation starts every one of them again.
    EXPECT_FALSE(fine->isInitialized());
    journal().clear();
    // With the obstacle gone, one phase is enough, and fine goes through initialize a second time
    // because the failed attempt left it uninitialised.
    stuck->ready = [] { return true; };
    models->initialize();
    EXPECT_EQ(entries("initialize"), (std::vector<std::string>{"stuck:initialize", "fine:initialize"}));
    EXPECT_EQ(entries("registerForms"), (std::vector<std::string>{"stuck:registerForms", "fine:registerForms"}));
}

TEST_F(ModelManagerTest, SteadyProgressStillEndsAfterFivePhases)
{
    // Every phase initialises one more model, but the first in order needs a sixth phase.
    std::string_view const keys[] = {"vornel.Models.RigidBodyMotionModel", "vornel.Models.RefinementModel",
                                     "walldistance.WallDistanceModel", "thermal.SolidTemperatureModel"};
    std::vector<std::shared_ptr<ModelB>> chain;
    for (int i = 0; i < 5; ++i)
    {
        auto model = std::make_shared<ModelB>(std::format("m{}", i));
        // Each model needs a key of its own: under ModelB's default key, a later one would take
        // the slot of the one before. The fifth keeps the default.
        if (i < 4) model->key = keys[i];
        // Held by shared pointer so that copies of the callable advance one common count.
        auto calls = std::make_shared<int>(0);
        // m0 would be ready on its sixth call and m1 to m4 on calls one to four. With m5 ready on
        // its fifth, each of the five phases has one success, so the stall check stays quiet and
        // the phase limit is what stops the run.
        int const phase = i == 0 ? 6 : i;
        model->ready = [calls, phase] { return ++*calls >= phase; };
        chain.push_back(model);
    }
    auto last = std::make_shared<ModelA>("m5");
    auto lastCalls = std::make_shared<int>(0);
    last->ready = [lastCalls] { return ++*lastCalls >= 5; };
    for (auto const& m : chain) models->addModel(m);
    models->addModel(last);
    EXPECT_THROW_MSG(models->initialize(), std::runtime_error,
                     "ModelManager: model 'vornel.Models.RigidBodyMotionModel' did not initialize within 5 phases");
    EXPECT_TRUE(entries("registerForms").empty());
    // m5 meets its condition on the fifth call, yet the failed initialisation does not leave it
    // marked as initialised.
    EXPECT_FALSE(last->isInitialized());
}

TEST_F(ModelManagerTest, ValidationErrorsAreCombinedAndWarningsLogged)
{
    auto a = std::make_shared<ModelA>("a");
    auto b = std::make_shared<ModelB>("b");
    a->issues.addError("a is wrong");
    a->issues.addWarning("a is odd");
    b->issues.addError("b is wrong");
    models->addModel(a);
    models->addModel(b);
    test::OutputCapture capture;
    // The errors of both models arrive in one message, in priority order, so a user sees them
    // together. The warning is not part of it and goes to the log instead.
    EXPECT_THROW_MSG(models->initialize(), std::runtime_error,
                     "ModelManager: validation errors\n[error] a is wrong\n[error] b is wrong");
    std::string out = capture.text();
    // Log text comes from the first process; the others have nothing to compare.
    if (worldRank() == 0)
    {
        EXPECT_EQ(out, "[WARNING] a is odd\n");
    }
    // Validation comes before the first phase, so an error there means that no model has started.
    EXPECT_FALSE(a->isInitialized());
}

TEST_F(ModelManagerTest, SolutionInitializationRebuildsForms)
{
    auto a = std::make_shared<ModelA>("a");
    auto b = std::make_shared<ModelB>("b");
    // One model asking for it is enough: a's forms are cleared and registered again as well.
    b->rebuildForms = true;
    models->addModel(a);
    models->addModel(b);
    journal().clear();
    models->initialize();
    // Each stage finishes for both models before the next begins. In particular both clears come
    // before the first rebuild.
    std::vector<std::string> expected{"a:initialize",         "b:initialize",         "a:registerForms",
                                      "b:registerForms",      "a:initializeSolution", "b:initializeSolution",
                                      "a:clearForms",         "b:clearForms",         "a:registerForms(rebuild)",
                                      "b:registerForms(rebuild)"};
    EXPECT_EQ(journal(), expected);
}

// A model that initialises again (as one does after a reset) hands new sources to the others:
// those initialised before register their forms again, and only it makes its start solution.
TEST_F(ModelManagerTest, AModelInitialisedAgainHasTheOthersRegisterTheirFormsAgain)
{
    auto a = std::make_shared<ModelA>("a");
    auto b = std::make_shared<ModelB>("b");
    models->addModel(a);
    models->addModel(b);
    models->initialize();
    // Marks b alone as uninitialised; a keeps its state and its solution.
    b->setInitialized(false);
    journal().clear();
    models->initialize();
    // a's forms are cleared only after b's initialize, when b's new sources are there to be read.
    // b itself has no clearForms entry, and a has neither initialize nor initializeSolution.
    std::vector<std::string> expected{"b:initialize", "a:clearForms", "a:registerForms", "b:registerForms",
                                      "b:initializeSolution"};
    EXPECT_EQ(journal(), expected);
}

TEST_F(ModelManagerTest, ResidualTableHeaderEveryTwentyFiveRows)
{
    auto a = std::make_shared<ModelA>("a");
    // The display name heads the column when it is set; b has none and shows its registration key.
    a->displayName = "Alpha";
    auto b = std::make_shared<ModelB>("b");
    // A residual without a value is printed as Frozen and still takes a place in the history.
    b->residual = std::nullopt;
    auto hidden = std::make_shared<ModelC>("c");
    // A model that is not shown gets no column, but its residuals are recorded all the same.
    hidden->shown = false;
    hidden->residual = 0.5;
    models->addModel(a);
    models->addModel(b);
    models->addModel(hidden);

    // Each call has a capture of its own, so the string returned is what that single iterate
    // printed.
    auto capture = [&](unsigned n) {
        test::OutputCapture capture;
        models->iterate(n);
        return capture.text();
    };
    std::string const header = "Iteration |         Alpha | flow.NavierStokesModel |\n";
    std::string const row1 = "        1 |  1.000000e-03 |                 Frozen |\n";
    // iterate counts from zero and the row prints one more. The header comes at multiples of 25:
    // calls 0 and 25 print it above rows 1 and 26, while calls 24 and 26 print rows 25 and 27
    // bare.
    auto out0 = capture(0);
    auto out24 = capture(24);
    auto out25 = capture(25);
    auto out26 = capture(26);
    if (worldRank() == 0)
    {
        EXPECT_EQ(out0, header + row1);
        EXPECT_EQ(out24, "       25 |  1.000000e-03 |                 Frozen |\n");
        EXPECT_EQ(out25, header + "       26 |  1.000000e-03 |                 Frozen |\n");
        EXPECT_EQ(out26, "       27 |  1.000000e-03 |                 Frozen |\n");
    }
    else
    {
        // The four strings are joined so that one check covers any output from a process that
        // should be silent.
        EXPECT_EQ(out0 + out24 + out25 + out26, "");
    }
    // Four iterations give four entries. Missing values stay in the list as empty ones, so an
    // index still tells the iteration.
    EXPECT_EQ(models->getModelResiduals("flow.NavierStokesModel"),
              (std::vector<std::optional<double>>{std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    // Lookup goes by registration key, and the hidden model has its full history of four.
    EXPECT_EQ(models->getModelResiduals("AddOns.ParticleInCellModel").size(), 4u);
    // This list covers the shown models alone and is labelled with the names used in the table:
    // two entries for three models. listModels below includes the hidden one too.
    auto residuals = models->getResiduals();
    ASSERT_EQ(residuals.size(), 2u);
    EXPECT_EQ(residuals[0].first, "Alpha");
    EXPECT_EQ(models->listModels(), (std::vector<std::string>{"Alpha", "flow.NavierStokesModel",
                                                              "AddOns.ParticleInCellModel"}));

    // After a reset there is no history to hand out, and asking for it throws rather than giving
    // an empty list. getResiduals fails on the first model for the same reason.
    models->reset();
    EXPECT_THROW_MSG(models->getModelResiduals("flow.PassiveScalarModel"), std::runtime_error,
                     "ModelManager: No residuals found for model flow.PassiveScalarModel");
    EXPECT_THROW_MSG(models->getResiduals(), std::runtime_error,
                     "ModelManager: No residuals found for model flow.PassiveScalarModel");
    // The run after a reset starts its table with a header; rows in between have none.
    auto again = capture(0);
    if (worldRank() == 0)
    {
        EXPECT_EQ(again, header + row1);
    }
}

// A second model of one registration key takes the first one's slot: the first is no longer
// solved or told of time steps, both stay listed and saved, and a restore places them in
// list order, so the later one holds the slot again.
TEST_F(ModelManagerTest, SecondModelOfOneKeyDisplacesTheFirst)
{
    auto a1 = std::make_shared<ModelA>("a1");
    auto a2 = std::make_shared<ModelA>("a2");
    models->addModel(a1);
    models->addModel(a1); // the very same object: ignored
    models->addModel(a2);
    EXPECT_EQ(models->listModels().size(), 2u);
    // A lookup by key finds the model that holds the slot, which is the later one.
    EXPECT_EQ(models->getModel("flow.PassiveScalarModel"), a2);
    // The flag decides what a miss does: false gives null, true throws with the type's name.
    EXPECT_EQ(models->has<ModelB>(false), nullptr);
    EXPECT_THROW_MSG(models->has<ModelB>(true), std::runtime_error,
                     "ModelManager: No model of type FakeModel<1> found.");
    EXPECT_THROW_MSG(models->getModel("Alpha"), std::runtime_error, "ModelManager: No model with name Alpha found.");

    journal().clear();
    models->newTimeStep(1.0, 0.5);
    // a1 is still listed but has no entry here, because time steps go to the holder of the slot.
    EXPECT_EQ(journal(), (std::vector<std::string>{"a2:updateTimeStep(1,0.5)"}));

    Properties saved;
    models->save(saved);
    ASSERT_EQ(saved.getJson()["Models"].size(), 2u);
    ModelManager restored(saved);
    // The coefficient manager and the domain are not taken from the saved properties; the caller
    // passes them in before the restored manager is used.
    restored.postRestore(models->getCoefficientManager(), models->getDomain());
    EXPECT_EQ(restored.listModels().size(), 2u);
    journal().clear();
    restored.newTimeStep(1.0, 0.5);
    ASSERT_EQ(journal().size(), 1u);
    // One entry, from the restored model named a2: the displacement survives the round trip
    // although both models were saved.
    EXPECT_EQ(journal()[0], "a2:updateTimeStep(1,0.5)");
}

TEST_F(ModelManagerTest, RefusedProviderIsNotPlaced)
{
    auto provider = std::make_shared<ModelA>("t");
    provider->couplings = [](Coupling::CouplingRegistry& r, ModelTrait const& self) {
        // The refusal turns on who provides the quantity, not on what the factory yields, so a
        // null coefficient will do here.
        r.provide<Coupling::Temperature>(self, [] { return std::shared_ptr<mfem::Coefficient const>(); });
    };
    auto rival = std::make_shared<ModelB>("rival");
    rival->couplings = provider->couplings;
    models->addModel(provider);
    EXPECT_THROW(models->addModel(rival), std::runtime_error);
    // The refused model must be in neither place: not in the list, which still has one entry, and
    // not in a slot, where has would find it.
    EXPECT_EQ(models->listModels().size(), 1u);
    EXPECT_EQ(models->has<ModelB>(false), nullptr);
}

TEST_F(ModelManagerTest, MeshReloadReachesInitialisedModelsOnly)
{
    auto ready = std::make_shared<ModelA>("ready");
    models->addModel(ready);
    models->initialize();
    // Added after initialize, so it holds a slot but has not been initialised when the mesh is
    // loaded again.
    auto late = std::make_shared<ModelB>("late");
    models->addModel(late);
    journal().clear();
    simulation->getDomain()->loadMesh(cubeMeshPath(), {}, {}, Mesh::NonConformingOption::defaultOption(),
                                      MeshOrdering::NONE, Partitioning::Balanced);
    // late needs no notice, since it has yet to be initialised and will meet the new mesh then.
    EXPECT_EQ(journal(), (std::vector<std::string>{"ready:meshChange(1)"}));
}

TEST_F(ModelManagerTest, InitializeNeedsAMesh)
{
    // Lets go of the fixture's simulation, which has a mesh, before building one without a mesh
    // path.
    simulation.reset();
    auto bare = Simulation::New("no-mesh");
    bare->getModelManager()->addModel(std::make_shared<ModelA>("a"));
    EXPECT_THROW_MSG(bare->getModelManager()->initialize(), std::runtime_error,
                     "ModelManager: cannot initialize the models: the domain has no mesh loaded.");
}

// Values that are not numbers after a solve that started from finite ones: the message names
// the cause the manager can tell, not one it cannot.
TEST_F(ModelManagerTest, ValuesThatAreNotNumbersNameTheCauseTheSolveShows)
{
    auto model = std::make_shared<ModelA>("broken");
    model->displayName = "Broken";
    models->addModel(model);
    models->initialize();
    // Set after initialize, so that the start counts as finite. Set before it, the run would
    // simply go on, as the next test shows.
    model->finite = false;
    std::string const what = "The solve of the Broken model at iteration 1 gave values that are not numbers from "
                             "values that were finite, so the run stops. ";
    std::string const inputs = "an input it reads (a material property, a condition, a coupled field) that is not a "
                               "finite number where it evaluates it.";
    // Returns the message of one failing solve, or "no failure" so that a missing throw shows up
    // as a text mismatch. An exception of another type is not caught and fails the test. The
    // capture keeps the printed table out of the test's own output.
    auto failure = [&] {
        test::OutputCapture capture;
        try
        {
            // Iteration 0 here is "iteration 1" in the message, the same shift by one as in the
            // table.
            models->iterate(0);
        }
        catch (ApplicationException const& error)
        {
            return std::string(error.what());
        }
        return std::string("no failure");
    };
    // No time step has been taken yet, so the message does not suggest a shorter one.
    EXPECT_EQ(failure(), what + "Its solver reported no failure and no formula gave such a value: look for a set-up "
                                "that leaves the solution undetermined, or for " + inputs);
    // The step quoted below is the difference of the two arguments: 0.3 - 0.1 = 0.2 s.
    models->newTimeStep(0.3, 0.1);
    EXPECT_EQ(failure(), what + "Its solver reported no failure and no formula gave such a value: a time step of "
                                "2.000000e-01 s past the stable step of an explicit integration grows the values "
                                "until they overflow (take a shorter step), or else look for " + inputs);
    // A failure reported by the solver outranks the other causes: the step of 0.2 s is still in
    // effect, but the message no longer mentions it.
    model->solveFails = true;
    EXPECT_EQ(failure(), what + "Its solver did not converge, the likely cause: a set-up that leaves the solution "
                                "undetermined or the system singular, or a tolerance or iteration count its solver "
                                "cannot meet.");
    // A new runner has taken no step.
    model->solveFails = false;
    // Starting a runner forgets the earlier step, so the wording returns to that of the first
    // failure.
    models->startRunner();
    EXPECT_EQ(failure(), what + "Its solver reported no failure and no formula gave such a value: look for a set-up "
                                "that leaves the solution undetermined, or for " + inputs);
}

// A start that is not a number is taken as given and the solves carry it on: the check of
// what a solve turned into values that are not numbers is for solves that started finite.
TEST_F(ModelManagerTest, AStartThatIsNotANumberRunsOn)
{
    auto model = std::make_shared<ModelA>("nan-start");
    // Set before initialize, so the start solution itself already counts as not finite.
    model->finite = false;
    models->addModel(model);
    test::OutputCapture capture;
    EXPECT_NO_THROW(models->initialize());
    EXPECT_NO_THROW(models->iterate(0));
    EXPECT_NO_THROW(models->iterate(1));
}

// A formula text that compiles on some processes only (a script that reads its input per
// process) stops every process before the collective set-up, which the others would enter.
TEST_F(ModelManagerTest, AFormulaThatCompilesOnSomeProcessesOnlyStopsThemAll)
{
    // With one process there is no other whose text could differ.
    if (test::worldSize() < 2) GTEST_SKIP() << "compares processes";
    auto model = std::make_shared<ModelA>("text");
    bool const last = test::worldRank() == test::worldSize() - 1;
    // The last process gets an incomplete formula and fails to compile it; the rest get a valid
    // one and can learn of the failure only from the others.
    model->text = last ? "1 +" : "1";
    models->addModel(model);
    // Stays as it is when nothing is thrown, so either check below then fails with a readable
    // text.
    std::string seen = "no failure";
    try
    {
        models->initialize();
    }
    catch (std::exception const& error)
    {
        seen = error.what();
    }
    // The process with the bad text reports its own error, which quotes the formula. The others
    // get a general message, since the fault is not in their input.
    if (last)
        EXPECT_NE(seen.find("1 +"), std::string::npos) << seen;
    else
        EXPECT_EQ(seen, "ModelManager: an expression does not compile on another process, which reads another text "
                        "for it; give every process the same input.");
    // No process may get as far as initialize, including those whose formula compiled.
    EXPECT_TRUE(entries("text:initialize").empty());
}
