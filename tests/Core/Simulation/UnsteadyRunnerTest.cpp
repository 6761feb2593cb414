#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"

#include "Core/Simulation/SimulationFixtures.hpp"

#include <mfem.hpp>

#include <array>
#include <cmath>
#include <format>
#include <limits>
#include <vector>

using namespace vornel;
using namespace vornel::test;

namespace {

std::vector<std::string> progressLines(std::string const& out)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while ((start = out.find("Progress: ", start)) != std::string::npos)
    {
        auto end = out.find('\n', start);
        lines.push_back(out.substr(start, end - start));
        start = end;
    }
    return lines;
}

class UnsteadyTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        journal().clear();
        simulation = Simulation::New("unsteady-test", cubeMeshPath());
        model = std::make_shared<ModelA>("m");
        simulation->getModelManager()->addModel(model);
        for (auto kind : {Event::Kind::Initialization, Event::Kind::RunCompletion, Event::Kind::TimeStep,
                          Event::Kind::Iteration})
            simulation->getEventManager()->subscribe(std::make_shared<Event>(kind),
                                                     [this, kind] { fired.emplace_back(to_string(kind)); });
    }

    std::shared_ptr<UnsteadyRunner> install(double total, double dt, unsigned inner)
    {
        auto runner = std::make_shared<UnsteadyRunner>(total, dt, inner);
        simulation->setRunner(runner);
        return runner;
    }

    std::vector<double> stepEnds() const
    {
        std::vector<double> ends;
        for (auto const& entry : journal())
            if (entry.starts_with("m:updateTimeStep(")) ends.push_back(std::stod(entry.substr(17)));
        return ends;
    }

    std::size_t count(std::string_view kind) const { return std::ranges::count(fired, kind); }

    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<ModelA> model;
    std::vector<std::string> fired;
};

} // namespace

TEST_F(UnsteadyTest, LastStepEndsExactlyAtTheTotalTime)
{
    // The cut or lengthened last step becomes the step size: the record keeps it and a
    // continued run steps with it.
    struct Case
    {
        double total, dt;
        std::vector<double> ends;
        double lastStep;
    } const cases[] = {{1.0, 0.25, {0.25, 0.5, 0.75, 1.0}, 0.25},
                       {1.0, 0.375, {0.375, 0.75, 1.0}, 0.25},
                       {1.000001, 0.5, {0.5, 1.000001}, 0.500001}};
    // Subscriptions outlive a loop pass, so what they write lives outside the loop.
    std::vector<double> stepSizes;
    std::shared_ptr<UnsteadyRunner> current;
    simulation->getEventManager()->subscribe(std::make_shared<Event>(Event::Kind::TimeStep),
                                             [&] { stepSizes.push_back(current->getTimeStepSize()); });
    for (auto const& c : cases)
    {
        journal().clear();
        auto runner = current = install(c.total, c.dt, 1);
        test::OutputCapture capture;
        simulation->run();
        std::string out = capture.text();
        auto ends = stepEnds();
        ASSERT_EQ(ends.size(), c.ends.size()) << c.total << " " << c.dt;
        for (std::size_t i = 0; i < ends.size(); ++i) EXPECT_NEAR(ends[i], c.ends[i], 1e-12);
        EXPECT_NEAR(runner->getCycleValue(), c.total, 1e-12);
        EXPECT_NEAR(stepSizes.back(), c.lastStep, 1e-12);
        EXPECT_NEAR(runner->getConfiguredTimeStepSize(), c.lastStep, 1e-12);
        Properties saved;
        runner->save(saved);
        EXPECT_NEAR(saved.getJson()["TimeStepSize"].get<double>(), c.lastStep, 1e-12);
        if (worldRank() == 0)
        {
            auto lines = progressLines(out);
            ASSERT_EQ(lines.size(), c.ends.size());
            EXPECT_NE(lines.back().find("100.0%"), std::string::npos) << lines.back();
            EXPECT_TRUE(lines.back().ends_with("ETA 0s")) << lines.back();
        }
        simulation->reset();
    }

    // A run continued past a cut step, and the same run repeated after a reset, step with
    // the cut size.
    journal().clear();
    auto runner = current = install(1.0, 0.3, 1);
    test::OutputCapture capture;
    simulation->run();
    runner->setTotalTime(1.3);
    simulation->run();
    auto continued = stepEnds();
    std::vector<double> const expected{0.3, 0.6, 0.9, 1.0, 1.1, 1.2, 1.3};
    ASSERT_EQ(continued.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(continued[i], expected[i], 1e-12);
    simulation->reset();
    runner->setTotalTime(1.0);
    EXPECT_NEAR(runner->getTimeStepSize(), 0.1, 1e-12);
    journal().clear();
    simulation->run();
    EXPECT_EQ(stepEnds().size(), 10u);
    capture.text();
}

TEST_F(UnsteadyTest, ProgressLineFormat)
{
    auto runner = install(1.0, 0.25, 0);
    runner->setTotalTime(1.0);
    test::OutputCapture capture;
    runner->logStepProgress(2.0); // at time 0 of 1.0: nothing done, four steps of 2 s left
    std::string out = capture.text();
    if (worldRank() == 0)
    {
        // The decimals of the step's order of magnitude: one for a step of 0.25.
        EXPECT_EQ(out, "Progress: [░░░░░░░░░░░░░░░░░░░░]   0.0%  t=0.0/1 s  Δt=0.25  ETA 8s\n");
    }
    runner->setTimeStepSize(0.001);
    capture.restart();
    runner->logStepProgress(0.0);
    std::string const fine = capture.text();
    if (worldRank() == 0)
    {
        EXPECT_NE(fine.find("t=0.000/1 s  Δt=0.001"), std::string::npos) << fine;
    }
}

TEST_F(UnsteadyTest, StepOrderOfModelCallsAndEvents)
{
    auto runner = install(0.3, 0.1, 2);
    auto timeStep = simulation->getCoefficientManager()->getCffScalar("Time Step")->getEngine();
    auto iteration = simulation->getCoefficientManager()->getCffScalar("Iteration")->getEngine();
    EXPECT_EQ(evaluate(timeStep), 0.0);
    std::vector<std::pair<double, double>> duringStep3;
    simulation->getEventManager()->subscribe(std::make_shared<Event>(Event::Kind::Iteration), [&] {
        if (runner->getCurrentTimeStep() == 3) duringStep3.emplace_back(evaluate(timeStep), evaluate(iteration));
    });
    test::OutputCapture capture;
    simulation->run();
    capture.text();

    EXPECT_EQ(duringStep3, (std::vector<std::pair<double, double>>{{3, 4}, {3, 5}}));
    EXPECT_EQ(count("TimeStep"), 3u);
    EXPECT_EQ(count("Iteration"), 6u);
    std::vector<std::string> expected{"m:functions", "m:initialize", "m:registerForms", "m:initializeSolution",
                                      "m:finalizeTimeStep(0)", "m:updateTimeStep(0.1,0)", "m:solve", "m:solve",
                                      "m:finalizeTimeStep(0.1)"};
    ASSERT_GE(journal().size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(journal().begin(), journal().begin() + expected.size()), expected);
    EXPECT_EQ(fired.front(), "Initialization");
    EXPECT_EQ(fired.back(), "RunCompletion");
}

TEST_F(UnsteadyTest, ZeroTotalTimeAndZeroInnerIterations)
{
    install(0.0, 0.5, 3);
    test::OutputCapture capture;
    simulation->run();
    EXPECT_EQ(capture.text().find("[WARNING]"), std::string::npos);
    EXPECT_TRUE(stepEnds().empty());
    EXPECT_EQ(std::ranges::count(journal(), std::string("m:finalizeTimeStep(0)")), 1);
    EXPECT_EQ(fired, (std::vector<std::string>{"Initialization", "RunCompletion"}));

    // Steps without inner iterations only move the clock.
    fired.clear();
    journal().clear();
    auto runner = std::make_shared<UnsteadyRunner>(1.0, 0.5, 0);
    simulation->setRunner(runner);
    capture.restart();
    simulation->run();
    std::string const out = capture.text();
    EXPECT_EQ(count("TimeStep"), 2u);
    EXPECT_EQ(count("Iteration"), 0u);
    EXPECT_EQ(std::ranges::count(journal(), std::string("m:solve")), 0);
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;

    // A steady runner of no iteration solves nothing either, without a word of its own (the
    // change of runner kind is said).
    simulation->setRunner(std::make_shared<SteadyRunner>(0));
    capture.restart();
    simulation->run();
    EXPECT_EQ(capture.text().find("SteadyRunner:"), std::string::npos) << capture.text();
    EXPECT_EQ(std::ranges::count(journal(), std::string("m:solve")), 0);

    // An end at or before the start is taken as given: the run takes no step and completes.
    for (double end : {-1.0, 0.0})
    {
        fired.clear();
        journal().clear();
        auto before = std::make_shared<UnsteadyRunner>(end, 0.5, 1);
        simulation->reset();
        simulation->setRunner(before);
        capture.restart();
        simulation->run();
        capture.text();
        EXPECT_TRUE(stepEnds().empty()) << end;
        EXPECT_EQ(before->getCycleValue(), 0.0);
        EXPECT_EQ(count("TimeStep"), 0u) << end;
        EXPECT_EQ(fired.back(), "RunCompletion") << end;
    }
    // An end no count of steps reaches is refused when the run starts, before any step.
    runner->setTotalTime(1e300);
    simulation->setRunner(runner);
    simulation->reset();
    fired.clear();
    capture.restart();
    EXPECT_THROW(simulation->run(), std::invalid_argument);
    capture.text();
    EXPECT_EQ(count("TimeStep"), 0u);
}

TEST_F(UnsteadyTest, AdvancePassesTheTotalTimeWithoutCompletion)
{
    auto runner = std::make_shared<UnsteadyRunner>(
        Properties(nlohmann::json{{"TotalTime", 1.0}, {"TimeStepSize", 0.25}, {"TotalInnerIterations", 1},
                                  {"CurrentTime", 0.5}, {"CurrentTimeStep", 2}, {"IterationCount", 2}}));
    simulation->setRunner(runner);
    test::OutputCapture capture;
    runner->advance(3);
    capture.text();
    EXPECT_DOUBLE_EQ(runner->getCycleValue(), 1.25);
    EXPECT_EQ(runner->getCurrentTimeStep(), 5u);
    EXPECT_EQ(count("RunCompletion"), 0u);
    EXPECT_EQ(count("TimeStep"), 3u);

    // A clock saved before 0, and one that moved without a step, are taken as saved.
    auto early = std::make_shared<UnsteadyRunner>(
        Properties(nlohmann::json{{"TotalTime", 1.0}, {"TimeStepSize", 0.25}, {"TotalInnerIterations", 1},
                                  {"CurrentTime", -0.5}, {"CurrentTimeStep", 0}, {"IterationCount", 0}}));
    simulation->setRunner(early);
    early->advance(2);
    capture.text();
    EXPECT_DOUBLE_EQ(early->getCycleValue(), 0.0);
    EXPECT_EQ(early->getCurrentTimeStep(), 2u);
}

TEST_F(UnsteadyTest, InvalidStepSizesAreRefused)
{
    double const bad[] = {0.0, -0.1, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()};
    auto runner = install(1.0, 0.25, 1);
    for (double dt : bad)
    {
        EXPECT_THROW(UnsteadyRunner(1.0, dt, 1), std::invalid_argument) << dt;
        EXPECT_THROW(runner->setTimeStepSize(dt), std::invalid_argument) << dt;
        nlohmann::json record{{"TotalTime", 1.0},  {"TimeStepSize", dt},    {"TotalInnerIterations", 1},
                              {"CurrentTime", 0.0}, {"CurrentTimeStep", 0}, {"IterationCount", 0}};
        if (!std::isfinite(dt)) record["TimeStepSize"] = nullptr; // JSON has no NaN or infinity
        EXPECT_ANY_THROW(UnsteadyRunner(Properties(record))) << dt;
    }
    EXPECT_THROW_MSG(runner->setTimeStepSize(0.0), std::invalid_argument,
                     "UnsteadyRunner: time_step_size is 0; it must be a finite number above zero.");
    EXPECT_THROW_MSG(UnsteadyRunner(Properties(nlohmann::json{{"TotalTime", 1.0}, {"TimeStepSize", -1.0},
                                                              {"TotalInnerIterations", 1}, {"CurrentTime", 0.0},
                                                              {"CurrentTimeStep", 0}, {"IterationCount", 0}})),
                     std::invalid_argument, "UnsteadyRunner: time_step_size is -1; it must be a finite number above zero.");
    EXPECT_EQ(runner->getTimeStepSize(), 0.25);
}

// A record writes a number that is not finite as null, which no load reads back: an end of
// that kind is refused where it enters.
TEST_F(UnsteadyTest, AnEndThatIsNotFiniteIsRefused)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    auto runner = install(1.0, 0.25, 1);
    for (double end : {nan, inf, -inf})
    {
        auto const text = std::format("UnsteadyRunner: total_time is {}; it must be a finite number.", end);
        EXPECT_THROW_MSG(UnsteadyRunner(end, 0.25, 1), std::invalid_argument, text);
        EXPECT_THROW_MSG(runner->setTotalTime(end), std::invalid_argument, text);
        nlohmann::json const record{{"TotalTime", end},  {"TimeStepSize", 0.25},  {"TotalInnerIterations", 1},
                                    {"CurrentTime", 0.0}, {"CurrentTimeStep", 0}, {"IterationCount", 0}};
        EXPECT_THROW(Serialization::getInstance().create("UnsteadyRunner", Properties(record)), std::invalid_argument)
            << end;
    }
    EXPECT_EQ(runner->getTotalTime(), 1.0);
    Properties saved;
    runner->save(saved);
    EXPECT_EQ(saved.getJson()["TotalTime"], 1.0);
}

// A run cuts its last step to end on its total time, and a cut step is the step size from
// then on; a last step that differs from a whole one by the clock's round-off alone is a whole
// step. Taken as the step size, that round-off grew about tenfold with every run continued to
// a later end, until a run took tens of thousands of steps.
TEST_F(UnsteadyTest, RunsContinuedToLaterEndsKeepTheStepSize)
{
    auto runner = install(1e-4, 1e-5, 1);
    for (int run = 1; run <= 20; ++run)
    {
        runner->setTotalTime(run * 1e-4);
        journal().clear();
        test::OutputCapture capture;
        simulation->run();
        capture.text();
        EXPECT_EQ(stepEnds().size(), 10u) << run;
        EXPECT_EQ(runner->getConfiguredTimeStepSize(), 1e-5) << run;
        EXPECT_EQ(runner->getCycleValue(), run * 1e-4) << run;
    }
}

TEST_F(UnsteadyTest, AStepThatCannotAdvanceStopsTheRun)
{
    auto restore = [&](double time, double total, double dt, unsigned step) {
        auto runner = std::make_shared<UnsteadyRunner>(
            Properties(nlohmann::json{{"TotalTime", total}, {"TimeStepSize", dt}, {"TotalInnerIterations", 1},
                                      {"CurrentTime", time}, {"CurrentTimeStep", step}, {"IterationCount", 0}}));
        simulation->setRunner(runner);
        return runner;
    };
    // Around 1e17 neighbouring doubles lie 16 apart: adding 1 leaves the time as it was.
    auto stuck = restore(1e17, 2e17, 1.0, 3);
    auto failure = [](auto&& call) {
        testing::internal::CaptureStdout();
        std::string message = "no error";
        try
        {
            call();
        }
        catch (std::runtime_error const& e)
        {
            message = e.what();
        }
        auto const output = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(progressLines(output).empty()) << output;
        return message;
    };
    std::string const notAdvancing =
        "UnsteadyRunner: a time step of 1 does not advance the time 1e+17; the step is below the time's resolution.";
    EXPECT_EQ(failure([&] { stuck->run(); }), notAdvancing);
    EXPECT_EQ(failure([&] { stuck->advance(1); }), notAdvancing);
    EXPECT_EQ(stuck->getCycleValue(), 1e17);
    EXPECT_EQ(stuck->getCurrentTimeStep(), 3u);
    EXPECT_EQ(count("TimeStep"), 0u);

    auto last = restore(0.5, 1.0, 0.25, 4294967295u);
    EXPECT_EQ(failure([&] { last->advance(1); }), "UnsteadyRunner: the time step counter cannot go beyond 4294967295.");
    EXPECT_EQ(last->getCurrentTimeStep(), 4294967295u);
}

TEST_F(UnsteadyTest, LocalTimeContext)
{
    struct SubStepper : LocalTimeAware
    {
        void setTimeContext(ModelLocalTimeContext* c) override { context = c; }
        ModelLocalTimeContext* context = nullptr;
    } first, second;

    auto runner = install(1.0, 0.25, 0);
    test::OutputCapture capture;
    runner->advance(2);
    capture.text();
    {
        ModelLocalTimeContext context(*runner, first);
        EXPECT_EQ(first.context, &context);
        EXPECT_DOUBLE_EQ(runner->getTime(), 0.25); // the start of the step
        context.setLocalTime(0.3);
        EXPECT_DOUBLE_EQ(runner->getTime(), 0.3);
        EXPECT_DOUBLE_EQ(runner->getCycleValue(), 0.5);
        // What a sub-stepping model reads of {Time} is its local time.
        EXPECT_DOUBLE_EQ(evaluate(simulation->getCoefficientManager()->getCffScalar("Time")->getEngine()), 0.3);
        EXPECT_THROW_MSG(ModelLocalTimeContext(*runner, second), std::runtime_error,
                         "UnsteadyRunner: a local-time context is already active; only one model may sub-step at "
                         "a time.");
        EXPECT_EQ(second.context, nullptr);
        EXPECT_DOUBLE_EQ(runner->getTime(), 0.3);
    }
    EXPECT_EQ(first.context, nullptr);
    EXPECT_DOUBLE_EQ(runner->getTime(), 0.5);
    EXPECT_DOUBLE_EQ(evaluate(simulation->getCoefficientManager()->getCffScalar("Time")->getEngine()), 0.5);

    // A model that refuses the context leaves none active behind.
    struct Refusing : LocalTimeAware
    {
        void setTimeContext(ModelLocalTimeContext* c) override
        {
            if (c != nullptr) throw std::runtime_error("refused");
        }
    } refusing;
    EXPECT_THROW_MSG(ModelLocalTimeContext(*runner, refusing), std::runtime_error, "refused");
    ModelLocalTimeContext next(*runner, second);
    EXPECT_EQ(second.context, &next);
}

// Forms registered under one runner take their engines from it: a runner installed in its
// place is the one they read, counters and step alike.
TEST_F(UnsteadyTest, ARunnerInstalledInPlaceOfAnotherIsTheOneRead)
{
    auto first = install(1.0, 0.25, 1);
    auto const& functions = *simulation->getCoefficientManager();
    auto time = functions.getCffScalar("Time")->getEngine();
    auto step = functions.getCffScalar("Time Step")->getEngine();
    auto iteration = functions.getCffScalar("Iteration")->getEngine();
    test::OutputCapture quiet;
    simulation->run();
    EXPECT_DOUBLE_EQ(evaluate(time), 1.0);
    EXPECT_EQ(evaluate(step), 4.0);
    EXPECT_EQ(currentTimeStepSize("probe"), 0.25);

    auto second = install(0.5, 0.125, 2);
    EXPECT_EQ(evaluate(time), 0.0);
    EXPECT_EQ(evaluate(step), 0.0);
    EXPECT_EQ(evaluate(iteration), 0.0);
    EXPECT_EQ(currentTimeStepSize("probe"), 0.125);
    std::vector<std::array<double, 3>> seen;
    simulation->getEventManager()->subscribe(std::make_shared<Event>(Event::Kind::TimeStep), [&] {
        seen.push_back({evaluate(time), evaluate(step), currentTimeStepSize("probe")});
    });
    simulation->run();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_DOUBLE_EQ(seen.back()[0], 0.5);
    EXPECT_EQ(seen.back()[1], 4.0);
    EXPECT_EQ(seen.back()[2], 0.125);
    EXPECT_EQ(evaluate(iteration), 7.0);
    // The replaced runner keeps its own clock.
    EXPECT_DOUBLE_EQ(first->getCycleValue(), 1.0);
    EXPECT_EQ(second->getCurrentTimeStep(), 4u);
}

namespace {

std::vector<std::string> linesWith(std::string const& out, std::string_view part)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size())
    {
        auto end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        auto line = out.substr(start, end - start);
        if (line.find(part) != std::string::npos) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

} // namespace

// A run that stops while a nonlinear model, or its coupling with a later model, still moves
// ends as any other: the residual table shows the last change, and nothing else is said,
// steady or stepping in time.
TEST_F(UnsteadyTest, ARunStoppedBeforeItsNonlinearIterationsSettleSaysNothingOfItsOwn)
{
    auto later = std::make_shared<ModelB>("b");
    later->displayName = "Later";
    simulation->getModelManager()->addModel(later);
    model->displayName = "Early";
    model->nonlinear = true;
    model->residual = 1e-2;
    later->residual = 0.5;
    model->lagged = {std::string(later->getName())};
    auto said = [&](auto&& run) {
        OutputCapture capture;
        run();
        return linesWith(capture.text(), "converged");
    };
    EXPECT_TRUE(said([&] {
                    simulation->setRunner(std::make_shared<SteadyRunner>(2));
                    simulation->run();
                }).empty());
    install(0.3, 0.1, 1);
    EXPECT_TRUE(said([&] { simulation->run(); }).empty());
    auto stepper = install(0.3, 0.1, 1);
    simulation->reset();
    EXPECT_TRUE(said([&] { stepper->advance(2); }).empty());
    EXPECT_EQ(stepper->getCurrentTimeStep(), 2u);
}
