/*
 * Runs whole simulations to check how a runner drives them: the order of announcements, the
 * iteration count, the log and what a save, restore or reset keeps. The fixture makes one
 * simulation on a cube mesh and subscribes a log of event names before each test, so announcements
 * of a later run land in `fired` in order. The last tests manage their own simulations, because
 * they are about creating and destroying them. As one simulation may live at a time, each must be
 * released before the next is made. Output checks depend on the process rank, since the main
 * process alone writes the log.
 */
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Mesh/CurrentMesh.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Simulation/DefaultRunner.hpp"
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"

#include "Core/Simulation/SimulationFixtures.hpp"

#include <mfem.hpp>

#include <cmath>
#include <limits>
#include <regex>

using namespace vornel;
using namespace vornel::test;

namespace {

// Records every announcement of every kind, in order.
struct EventLog
{
    // The callbacks keep `this`, so the log must stay at its address, and nothing may be announced
    // once it is gone. `kind` is captured by value because the loop variable changes with each
    // pass.
    explicit EventLog(EventManager& events)
    {
        for (auto kind : {Event::Kind::Initialization, Event::Kind::RunCompletion, Event::Kind::TimeStep,
                          Event::Kind::Iteration})
            events.subscribe(std::make_shared<Event>(kind), [this, kind] { fired.emplace_back(to_string(kind)); });
    }
    std::size_t count(std::string_view kind) const { return std::ranges::count(fired, kind); }
    std::vector<std::string> fired;
};

// Holds the log through a pointer because it can only be built once the simulation, and with it
// the event manager, exists.
class RunnerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The journal is shared between tests; entries left by an earlier one would spoil the
        // count of solves.
        journal().clear();
        simulation = Simulation::New("runner-test", cubeMeshPath());
        events = std::make_unique<EventLog>(*simulation->getEventManager());
    }
    void TearDown() override
    {
        // The log goes first and the simulation right after, with no run in between that could
        // call into the destroyed log. Releasing the simulation lets the next SetUp create its
        // own.
        events.reset();
        simulation.reset();
    }

    std::shared_ptr<Simulation> simulation;
    std::unique_ptr<EventLog> events;
};

} // namespace

TEST_F(RunnerTest, SteadyRunLogsAndFiresInOrder)
{
    auto model = std::make_shared<ModelA>("m");
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<SteadyRunner>(3));

    test::OutputCapture capture;
    simulation->run();
    std::string out = capture.text();

    EXPECT_EQ(events->fired, (std::vector<std::string>{"Initialization", "Iteration", "Iteration", "Iteration",
                                                       "RunCompletion"}));
    // One solve of the model for each of the three iterations; neither the initialization nor the
    // completion adds one.
    EXPECT_EQ(std::ranges::count(journal(), std::string("m:solve")), 3);
    if (worldRank() == 0)
    {
        // Position 0, not merely found: nothing may be printed before this line. The pattern below
        // is likewise tied to the end of the output, and its fixed zeros expect a run of under a
        // minute.
        EXPECT_EQ(out.find("Starting.\n"), 0u) << out;
        EXPECT_TRUE(std::regex_search(out, std::regex("\nSimulation done\\. Total runtime: 0d:00h:00m:\\d\\ds\n$")))
            << out;
    }
    else
    {
        EXPECT_EQ(out, "");
    }
    // The fixture's simulation is still alive, so even direct construction of another is refused.
    EXPECT_THROW_MSG(Simulation("second"), std::runtime_error,
                     "Simulation already initialized. One can only use one instance during a python runtime.");
}

TEST_F(RunnerTest, SecondRunInitializesOnceAndResetStartsAgain)
{
    auto runner = std::make_shared<SteadyRunner>(2);
    simulation->setRunner(runner);
    simulation->run();
    simulation->run(); // nothing left to iterate
    // The second run finds the count at 2 of 2: it neither initializes nor iterates, but still
    // announces its completion.
    EXPECT_EQ(events->fired, (std::vector<std::string>{"Initialization", "Iteration", "Iteration", "RunCompletion",
                                                       "RunCompletion"}));
    simulation->reset();
    EXPECT_EQ(runner->getCycleValue(), 0.0);
    simulation->run();
    // The reset cleared the initialized state as well as the count, so the third run adds one
    // Initialization and two more iterations, 2 + 2 = 4.
    EXPECT_EQ(events->count("Initialization"), 2u);
    EXPECT_EQ(events->count("Iteration"), 4u);
}

TEST_F(RunnerTest, DefaultRunnerAndMissingRunnerFail)
{
    EXPECT_THROW_MSG(simulation->run(), std::runtime_error, "No runner specified.");
    EXPECT_THROW_MSG(simulation->reset(), std::runtime_error, "No runner specified.");
    EXPECT_THROW_MSG(simulation->setRunner(nullptr), std::invalid_argument,
                     "Simulation::setRunner: the runner must not be empty.");
    Properties record;
    DefaultRunner().save(record);
    EXPECT_EQ(record.getJson().dump(), R"({"ClassName":"DefaultRunner"})");
    // The fraction is cut, not rounded: 65.7 s gives 1 min 5 s. Below, 90061 = 86400 + 3600 + 60 +
    // 1, one of each unit.
    EXPECT_EQ(Simulation::formatRuntime(65.7), "0d:00h:01m:05s");
    EXPECT_EQ(Simulation::formatRuntime(90061.0), "1d:01h:01m:01s");
}

TEST_F(RunnerTest, SteadyAdvanceAndRestoredCounters)
{
    auto model = std::make_shared<ModelA>("m");
    simulation->getModelManager()->addModel(model);
    auto runner = std::make_shared<SteadyRunner>(0);
    simulation->setRunner(runner);

    test::OutputCapture capture;
    // The runner was made with 0 iterations, so advance raises the total itself, to 0 + 2, instead
    // of stopping at it. Unlike run, it does not announce RunCompletion.
    runner->advance(2);
    std::string out = capture.text();
    EXPECT_EQ(runner->getTotalIterations(), 2u);
    EXPECT_EQ(runner->getCycleValue(), 2.0);
    EXPECT_EQ(events->count("RunCompletion"), 0u);
    if (worldRank() == 0)
    {
        EXPECT_NE(out.find("Stopping criterion reached!"), std::string::npos);
    }
    // Iterations 1 and 2 were run; a row carries the iteration number plus one.
    if (worldRank() == 0)
    {
        EXPECT_EQ(out.find("        1 |"), std::string::npos) << out;
        EXPECT_NE(out.find("        2 |"), std::string::npos) << out;
        EXPECT_NE(out.find("        3 |"), std::string::npos) << out;
    }

    capture.restart();
    runner->advance(0); // no iteration, but the log line all the same
    out = capture.text();
    EXPECT_EQ(runner->getCycleValue(), 2.0);
    if (worldRank() == 0)
    {
        EXPECT_NE(out.find("Stopping criterion reached!"), std::string::npos);
    }

    auto restored = std::make_shared<SteadyRunner>(
        Properties(nlohmann::json{{"TotalIterations", 5}, {"CurrentIteration", 3}}));
    Properties saved;
    restored->save(saved);
    // The keys appear in alphabetical order because nlohmann::json sorts them, not in the order
    // they were given or saved.
    EXPECT_EQ(saved.getJson().dump(), R"({"ClassName":"SteadyRunner","CurrentIteration":3,"TotalIterations":5})");
    // A restored runner continues with the iterations it had not run yet.
    simulation->setRunner(restored);
    std::vector<double> numbers;
    simulation->getEventManager()->subscribe(std::make_shared<Event>(Event::Kind::Iteration),
                                             [&] { numbers.push_back(restored->getCycleValue()); });
    capture.restart();
    restored->run();
    capture.text();
    // With 3 of 5 iterations done, the numbers 3 and 4 remain; run announces an iteration under
    // its number before counting it as done.
    EXPECT_EQ(numbers, (std::vector<double>{3, 4}));
    // Both counters are required: a record without the current iteration is refused and not
    // started from 0.
    EXPECT_THROW_MSG(SteadyRunner(Properties(nlohmann::json{{"TotalIterations", 5}})), std::runtime_error,
                     "Unknown key \"CurrentIteration\" encountered during deserialization.");
}

TEST_F(RunnerTest, IterationFunctionFollowsTheIteration)
{
    auto runner = std::make_shared<SteadyRunner>(3);
    simulation->setRunner(runner);
    // Taken once, before the run, and kept: the same engine has to follow the count through the
    // run, the reset and the change of runner below.
    auto engine = simulation->getCoefficientManager()->getCffScalar("Iteration")->getEngine();
    std::vector<std::pair<double, double>> seen;
    simulation->getEventManager()->subscribe(std::make_shared<Event>(Event::Kind::Iteration),
                                             [&] { seen.emplace_back(evaluate(engine), runner->getCycleValue()); });
    simulation->run();
    // During run the count seen is that of the iteration in progress, 0 to 2, and it moves to 3
    // only after the last one.
    EXPECT_EQ(seen, (std::vector<std::pair<double, double>>{{0, 0}, {1, 1}, {2, 2}}));
    EXPECT_EQ(runner->getCycleValue(), 3.0);
    // A reset returns the count to 0 and leaves the function, which follows at the next
    // advance; advancing numbers each iteration after the one reached.
    seen.clear();
    simulation->reset();
    EXPECT_EQ(runner->getCycleValue(), 0.0);
    EXPECT_EQ(evaluate(engine), 2.0);
    {
        test::OutputCapture quiet;
        runner->advance(1);
        runner->advance(2);
    }
    // Here the count is raised before the iteration: from 0, advance(1) announces 1 and advance(2)
    // announces 2 and 3. In run the first number was 0.
    EXPECT_EQ(seen, (std::vector<std::pair<double, double>>{{1, 1}, {2, 2}, {3, 3}}));

    // An engine taken under a runner that was replaced reads the installed runner's counter,
    // and outlives the runner it was taken from; the replaced runner keeps its own count.
    auto second = std::make_shared<SteadyRunner>(
        Properties(nlohmann::json{{"TotalIterations", 5}, {"CurrentIteration", 1}}));
    simulation->setRunner(second);
    auto installed = [&] {
        return evaluate(simulation->getCoefficientManager()->getCffScalar("Iteration")->getEngine());
    };
    // Installing the runner is enough for the function to show its restored count of 1; no
    // iteration is needed first. The older engine agrees, although it was taken under the other
    // runner.
    EXPECT_EQ(installed(), 1.0);
    EXPECT_EQ(evaluate(engine), 1.0);
    {
        test::OutputCapture quiet;
        second->advance(2);
    }
    // From 1, two more iterations give 3. The replaced runner is also at 3, reached by its own
    // advances of 1 and 2 after the reset.
    EXPECT_EQ(second->getCycleValue(), 3.0);
    EXPECT_EQ(runner->getCycleValue(), 3.0);
    EXPECT_EQ(evaluate(engine), installed());
    // A lower bound only: it shows that the function has moved on from the 1 read before the
    // advance, without fixing which count it holds between iterations.
    EXPECT_GE(evaluate(engine), 2.0);
    runner.reset();
    EXPECT_EQ(evaluate(engine), installed());
}

TEST(SimulationLifetime, RecreationWarnsOnTheMainProcessOnly)
{
    // Made and dropped so that the next one is a recreation even when this test runs alone. The
    // warning is about an earlier simulation in the process, not about one still alive.
    auto first = Simulation::New("first");
    EXPECT_EQ(first->getMesh(), nullptr);
    EXPECT_TRUE(Simulation::hasInstance());
    EXPECT_NE(first->getMachine(), nullptr);
    first.reset();

    test::OutputCapture capture;
    auto second = Simulation::New("second");
    second->finalize();
    std::string out = capture.text();
    bool const warned = out.find("It is not recommended to have multiple instances of vornel.\n") != std::string::npos;
    EXPECT_EQ(warned, worldRank() == 0);
    if (worldRank() == 0)
    {
        EXPECT_NE(out.find("Simulation finalize ...\n"), std::string::npos);
    }
    second.reset();

    // The line is written past the logger, so a quiet log keeps it.
    capture.restart();
    // Creating a simulation sets the log level for the whole process, so the old level is kept
    // here and put back afterwards; otherwise later tests would run with a quiet log.
    auto const level = Logger::getLogLevel();
    auto quiet = Simulation::New("quiet", std::nullopt, false, Verbosity::ERROR);
    out = capture.text();
    EXPECT_EQ(out.find("It is not recommended to have multiple instances of vornel.\n") != std::string::npos,
              worldRank() == 0);
    quiet.reset();
    Logger::setLogLevel(level);

    // A failed start-up leaves no live simulation behind.
    capture.restart();
    EXPECT_THROW(Simulation::New("third", std::string("no/such/mesh.mesh")), std::exception);
    capture.text();
    // This also allows the direct construction below, which would throw if the failed one still
    // counted as the instance.
    EXPECT_FALSE(Simulation::hasInstance());

    Simulation direct("direct");
    // The constructor alone sets up no machine; Simulation::New does, as the check on `first`
    // shows.
    EXPECT_EQ(direct.getMachine(), nullptr);
}

TEST(SimulationLifetime, MarkersResolveAgainstTheDomainMesh)
{
    std::string const noMesh = "No mesh is loaded: markers built from attribute-set names, patterns or everywhere "
                               "need the simulation's mesh.";
    setCurrentMeshProvider({}); // a simulation puts its own in place
    auto simulation = Simulation::New("markers", cubeMeshPath());
    Marker const everywhere(Where::Boundary, true);
    EXPECT_EQ(everywhere.getAssociatedAttributes().Size(), 6); // the faces of the cube
    // Compares addresses: markers must resolve against the simulation's own mesh object, not a
    // copy of it.
    EXPECT_EQ(&getCurrentMesh(), simulation->getMesh().get());
    simulation.reset();
    // The provider stays in place after the simulation is gone and reports that none exists, a
    // different error from the one for a live simulation that has no mesh.
    EXPECT_THROW_MSG(getCurrentMesh(), std::runtime_error, noSimulationMessage);

    // A simulation without a mesh has nothing to resolve against.
    auto bare = Simulation::New("markers");
    EXPECT_THROW_MSG(getCurrentMesh(), std::runtime_error, noMesh);
}
