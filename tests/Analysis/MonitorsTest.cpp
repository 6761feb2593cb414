/*
 * Checks how monitors sample a report over time: one keeps the whole history, one averages and one
 * integrates over a time window. Most tests put a scripted report into the simulation's report
 * manager, build a monitor that finds it by name, and call evaluate() with chosen times, so the
 * expected numbers can be worked out by hand. The first test and the NaN test let an unsteady run
 * drive the sampling instead. Saving and restoring in mid-sequence shows which state a monitor
 * needs to go on. Output is captured and compared on rank 0 only, and each capture must be closed
 * before the next one opens.
 */
#include "ReportFixtures.hpp"

#include "Analysis/MarkerReports.hpp"
#include "Analysis/ReportMonitor.hpp"
#include "Analysis/TimeWindowMonitors.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"

#include <format>
#include <complex>
#include <deque>
#include <fstream>
#include <limits>

using namespace vornel;
using namespace vornel::test;

namespace {

// Hands out the values it was given, one per evaluation, and counts the evaluations.
class ScriptedReport : public ReportTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("test.ScriptedReport")

    explicit ScriptedReport(std::deque<Value> values)
        : values_(std::move(values))
    {
    }
    // Restoring brings back no values, so evaluating a restored instance throws until a new script
    // is made.
    explicit ScriptedReport(Properties const& properties) : SerializableObject(properties) {}
    std::string_view getName() const override { return "scripted"; }
    Value evaluate() const override
    {
        // Counted before the check for an empty script, so a refused call shows up in the count
        // too.
        ++calls;
        if (values_.empty()) throw std::runtime_error("ScriptedReport: no value left");
        Value value = values_.front();
        values_.pop_front();
        return value;
    }
    void load(Properties const&) override {}
    void save(Properties& properties) const override { saveClassName(properties); }

    // Mutable, like the values, because evaluate() is const yet has to use up the script.
    mutable int calls = 0;

  private:
    mutable std::deque<Value> values_;
};

// A sample that failed: monitors must go by the status, since the number 0.0 would otherwise pass
// for a real result.
Value invalid()
{
    return Value(0.0, ValueStatus::Error);
}

// The registration a script makes: the file keeps the reports but not user functions.
void registerTimeFunctions(Simulation& simulation)
{
    auto& functions = *simulation.getCoefficientManager();
    functions.registerUserCff("twice time", std::make_shared<CffExpressionScalar>("2 * {Time}"));
    functions.registerUserCff("affine", std::make_shared<CffExpressionScalar>("10 + 10 * {Time}"));
}

class MonitorFixture : public CubeFixture
{
  protected:
    // Returns the report so that a test can read its call count later. Monitors look the report up
    // by the name "scripted", so call this before building or resuming the monitor that is to read
    // the new values.
    std::shared_ptr<ScriptedReport> script(std::deque<Value> values)
    {
        auto report = std::make_shared<ScriptedReport>(std::move(values));
        // Each script takes the place of the one before: a manager holds one report of a name.
        simulation->getReportManager()->clearReports();
        simulation->getReportManager()->addReport(report);
        return report;
    }
};

} // namespace

VORNEL_REGISTER_CLASS(ScriptedReport)

// On the unit cube the volume integral of a function of time is that function, so a run
// with unit steps samples 2t and 10 + 10t at t = 0 .. 4.
TEST_F(MonitorFixture, MonitorsSampleARunAndGoOnAfterTheSimulationIsReloaded)
{
    registerTimeFunctions(*simulation);
    Marker const all(Where::Volume, true);
    auto& reports = *simulation->getReportManager();
    reports.addReport(std::make_shared<VolumeIntegralReport>("twice", all, "twice time"));
    reports.addReport(std::make_shared<VolumeIntegralReport>("affine", all, "affine"));
    auto& monitors = *simulation->getMonitorManager();
    auto history = std::make_shared<ReportMonitor>("history", "twice");
    // The window cuts through two steps: the integral of 2t from 0.5 to 1.5 is 2.25 - 0.25 = 2.
    auto integral = std::make_shared<TimeIntegrationMonitor>("integral", "twice", 0.5, 1.5);
    // Both ends of the window count: the samples 20, 30 and 40 at t = 1, 2 and 3 have the mean 30.
    auto mean = std::make_shared<AverageMonitor>("mean", "affine", 1.0, 3.0);
    monitors.addMonitor(history);
    monitors.addMonitor(integral);
    monitors.addMonitor(mean);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(4.0, 1.0, 1));

    if (worldRank() == 0) ::testing::internal::CaptureStdout();
    simulation->run();
    if (worldRank() == 0)
    {
        auto const out = ::testing::internal::GetCapturedStdout();
        // Looks for single lines instead of comparing the whole output, so other things printed
        // during the run do not matter.
        for (auto const* line : {"ReportMonitor: history : 0\n", "ReportMonitor: history : 2\n",
                                 "ReportMonitor: history : 8\n"})
            EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
    }
    std::vector<std::pair<double, double>> expected = {{0, 0}, {1, 2}, {2, 4}, {3, 6}, {4, 8}};
    ASSERT_EQ(history->getValues().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(history->getValues()[i].first, expected[i].first);
        expectScalar(history->getValues()[i].second, expected[i].second, "sample");
    }
    expectScalar(integral->getValue(), 2.0, "integral of 2t over [0.5, 1.5]");
    expectScalar(mean->getValue(), 30.0, "mean over [1, 3]");

    std::string const file = "monitors-reload.json";
    simulation->saveProperties(file);
    // No process may read the file before all of them have finished saving.
    MPI_Barrier(MPI_COMM_WORLD);
    simulation->loadFromFile(file);
    registerTimeFunctions(*simulation);
    auto const& restored = *simulation->getMonitorManager();
    auto const restoredHistory = std::dynamic_pointer_cast<ReportMonitor>(restored.getMonitor("history"));
    auto const restoredIntegral = std::dynamic_pointer_cast<TimeIntegrationMonitor>(restored.getMonitor("integral"));
    auto const restoredMean = std::dynamic_pointer_cast<AverageMonitor>(restored.getMonitor("mean"));
    ASSERT_TRUE(restoredHistory && restoredIntegral && restoredMean);
    EXPECT_TRUE(restoredHistory->isSubscribed());
    EXPECT_EQ(restoredHistory->getReport(), simulation->getReportManager()->getReport("twice"));

    // One more step goes from t = 4 to t = 5. Six samples, with 4 followed directly by 5, show
    // that resuming does not sample the initialization a second time.
    std::dynamic_pointer_cast<UnsteadyRunner>(simulation->getRunner())->advance(1);
    ASSERT_EQ(restoredHistory->getValues().size(), 6u);
    EXPECT_EQ(restoredHistory->getValues()[4].first, 4.0);
    EXPECT_EQ(restoredHistory->getValues()[5].first, 5.0);
    expectScalar(restoredHistory->getValues()[5].second, 10.0, "sample after the reload");
    // Both windows closed before t = 5, so the extra step must leave the integral, the mean and
    // the count of 3 as they were saved.
    expectScalar(restoredIntegral->getValue(), 2.0, "integral after the reload");
    expectScalar(restoredMean->getValue(), 30.0, "mean after the reload");
    EXPECT_EQ(restoredMean->getAccumulatedCount(), 3);
    // The monitors of the script stayed with the simulation they were made in.
    EXPECT_EQ(history->getValues().size(), 5u);
}

TEST_F(MonitorFixture, ReportMonitorRecordsErrorsAndSavesItsWholeHistory)
{
    // A scalar, a failure and a vector: the history takes each as it comes, without requiring one
    // type or a valid status.
    script({Value(1.5), invalid(), Value(FixedVector(1, 2, 3))});
    std::vector<std::shared_ptr<Event>> const events = {std::make_shared<StrideEvent>(Event::Kind::Iteration, 2)};
    ReportMonitor monitor("m", "scripted", events);
    // Compares pointers, so the monitor must hold the very event objects it was given.
    EXPECT_EQ(monitor.getEvents(), events);
    EXPECT_EQ(ReportMonitor("n", "scripted").getEvents().size(), 2u); // Initialization and TimeStep

    if (worldRank() == 0) ::testing::internal::CaptureStdout();
    for (double t : {0.0, 0.5, 1.0}) monitor.evaluate(t);
    if (worldRank() == 0)
    {
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "ReportMonitor: m : 1.5\nReportMonitor: m : Value error\nReportMonitor: m : [1, 2, 3]\n");
    }
    ASSERT_EQ(monitor.getValues().size(), 3u);
    EXPECT_EQ(monitor.getValues()[1].second.getStatus(), ValueStatus::Error);

    Properties saved;
    monitor.save(saved);
    auto const& json = saved.getJson();
    EXPECT_EQ(json["ClassName"], "ReportMonitor");
    EXPECT_EQ(json["Report"], "scripted");
    EXPECT_EQ(json["Events"][0]["Type"], "Stride");
    EXPECT_EQ(json["Values"][0],
              nlohmann::json::parse(R"({"Time": 0.0, "Value": {"Status": 0, "Type": 1, "Value": 1.5}})"));
    ReportMonitor restored(saved);
    ASSERT_EQ(restored.getValues().size(), 3u);
    EXPECT_EQ(restored.getValues()[2].first, 1.0);
    // Compared in JSON form, which covers status, type and components together.
    EXPECT_EQ(valueToJson(restored.getValues()[2].second), valueToJson(monitor.getValues()[2].second));
    EXPECT_EQ(restored.getReport(), nullptr); // bound only once the restored reports exist

    auto record = json;
    // A record with no "Values" at all is accepted as an empty history; only a sample that is
    // present but incomplete is refused below.
    record.erase("Values");
    EXPECT_TRUE(ReportMonitor(Properties(record)).getValues().empty());
    // A sample without one of its keys: the JSON library's access error names it.
    for (char const* key : {"Time", "Value"})
    {
        // Built afresh on each pass, because the erase below removes a key from it.
        record["Values"] = nlohmann::json::parse(R"([{"Time": 0.5, "Value": {"Status": 0, "Type": 1, "Value": 1}}])");
        record["Values"][0].erase(key);
        EXPECT_THROW_MSG(ReportMonitor{Properties(record)}, nlohmann::json::out_of_range,
                         std::format("[json.exception.out_of_range.403] key '{}' not found", key));
    }
    // An unknown report name is refused at construction, unlike a restore from a record, which
    // leaves the report unbound for the time being.
    EXPECT_THROW_MSG(ReportMonitor("m", "nope"), std::runtime_error, "Report named: \"nope\" not found");
    EXPECT_THROW_MSG(AverageMonitor("m", "nope", 0, 1), std::runtime_error,
                     "Report named: \"nope\" not found");
}

// A value that is not a number means the solution or the mesh broke down: the run stops
// there, naming the monitor, the report and when.
TEST_F(MonitorFixture, AReportThatEvaluatesToNaNStopsTheRun)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    // The NaN sits in one component of a vector, and that alone must stop the run. The 3.0 after
    // it is there to be left over: the count of 2 covers t = 0 and t = 1 only.
    auto report = script({Value(1.0), Value(FixedVector(0.0, nan, 1.0)), Value(3.0)});
    simulation->getMonitorManager()->addMonitor(std::make_shared<ReportMonitor>("history", "scripted"));
    simulation->setRunner(std::make_shared<UnsteadyRunner>(4.0, 1.0, 1));
    if (worldRank() == 0) ::testing::internal::CaptureStdout();
    EXPECT_THROW_MSG(simulation->run(), std::runtime_error,
                     "ReportMonitor 'history': the report 'scripted' evaluated to NaN at 1; the run stops here.");
    if (worldRank() == 0) ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(report->calls, 2);

    // For a complex value, a NaN in the imaginary part is enough.
    script({Value(std::complex<double>(1.0, nan))});
    AverageMonitor mean("mean", "scripted", 0.0, 1.0);
    EXPECT_THROW_MSG(mean.evaluate(0.5), std::runtime_error,
                     "AverageMonitor 'mean': the report 'scripted' evaluated to NaN at 0.5; the run stops here.");
}

TEST_F(MonitorFixture, AverageMonitorMeansTheValidSamplesInsideItsWindow)
{
    // Four values for six times: only 1, 2, 2.5 and 3 fall inside the window, and a fifth request
    // would throw. The valid ones give (20 + 40) / 2 = 30, and the second failure, at 3, adds to
    // the skipped count without another warning.
    auto report = script({Value(20.0), invalid(), Value(40.0), invalid()});
    AverageMonitor mean("mean", "scripted", 1.0, 3.0);
    EXPECT_EQ(mean.getValue().getStatus(), ValueStatus::Unassigned);

    if (worldRank() == 0) ::testing::internal::CaptureStdout();
    for (double t : {0.0, 1.0, 2.0, 2.5, 3.0, 3.5}) mean.evaluate(t);
    if (worldRank() == 0)
    {
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "Warning: AverageMonitor 'mean': report 'scripted' returned no valid value at 2; such samples are "
                  "skipped.\n");
    }
    EXPECT_EQ(report->calls, 4); // nothing outside [1, 3]
    expectScalar(mean.getValue(), 30.0, "mean");
    EXPECT_EQ(mean.getAccumulatedCount(), 2);
    EXPECT_EQ(mean.getSkippedCount(), 2);

    // Restored mid-way, it goes on from its saved sums.
    Properties saved;
    mean.save(saved);
    EXPECT_EQ(saved.getJson()["AccumulatedValue"]["Value"], 60.0);
    // The restored monitor reads this new script: its saved sum of 60 over 2 samples becomes 150
    // over 3, which is 50.
    script({Value(90.0)});
    AverageMonitor restored(saved);
    restored.evaluate(1.5);
    expectScalar(restored.getValue(), 50.0, "mean after the restore");
    EXPECT_EQ(restored.getSkippedCount(), 2);

    script({Value(FixedVector(1, 2, 3)), Value(FixedVector(3, 2, 1)), Value(5.0)});
    auto vectors = std::make_shared<AverageMonitor>("v", "scripted", 0.0, 10.0);
    vectors->evaluate(0);
    vectors->evaluate(1);
    expectVector(vectors->getValue(), {2, 2, 2}, "componentwise mean");
    // The refused scalar must not raise the sample count either: the sum (4, 4, 4) divided by 3
    // would no longer give 2.
    EXPECT_THROW_MSG(vectors->evaluate(2), std::runtime_error, "Value::operator+=: operand types do not match.");
    expectVector(vectors->getValue(), {2, 2, 2}, "mean kept after the refused sample");

    // A window that ends before it starts takes no sample and never asks the report.
    auto reversed = script({Value(1.0)});
    AverageMonitor none("r", "scripted", 3.0, 1.0);
    TimeIntegrationMonitor nothing("i", "scripted", 3.0, 1.0);
    for (double t : {0.0, 2.0, 4.0}) none.evaluate(t);
    EXPECT_EQ(reversed->calls, 0);
    EXPECT_EQ(none.getValue().getStatus(), ValueStatus::Unassigned);
    EXPECT_EQ(nothing.getStartTime(), 3.0);
}

TEST_F(MonitorFixture, TimeIntegrationFollowsThePiecewiseLinearCurveInsideItsWindow)
{
    // 2t sampled at 0, 1, 2 over [0.5, 1.5]: 0.75 + 1.25; the sample at 2 ends the window.
    auto report = script({Value(0.0), Value(2.0), Value(4.0)});
    // The curve is interpolated at the window's ends: (1 + 2) / 2 * 0.5 = 0.75 up to t = 1, then
    // (2 + 3) / 2 * 0.5 = 1.25. The samples at 0 and 2 lie outside the window but are needed for
    // this, while the one at 3 is never requested.
    TimeIntegrationMonitor window("w", "scripted", 0.5, 1.5);
    for (double t : {0.0, 1.0, 2.0, 3.0}) window.evaluate(t);
    expectScalar(window.getValue(), 2.0, "integral of 2t");
    EXPECT_EQ(report->calls, 3);

    // An invalid sample removes the intervals on both sides of it; one warning only.
    script({Value(0.0), Value(2.0), invalid(), Value(6.0), Value(8.0), invalid()});
    TimeIntegrationMonitor gap("gap", "scripted", 0.0, 10.0);
    // The warning is the monitor's own line: a quiet log level does not hide it.
    Verbosity const level = Logger::getLogLevel();
    Logger::setLogLevel(Verbosity::ERROR);
    if (worldRank() == 0) ::testing::internal::CaptureStdout();
    for (double t : {0.0, 1.0, 2.0, 3.0}) gap.evaluate(t);
    Logger::setLogLevel(level);
    Properties saved;
    gap.save(saved);
    // Resumes between the samples at 3 and 4, so the step joining them depends on the saved
    // previous value, 6. The capture is still open, which proves that the failure at 5 brings no
    // second warning after the restore.
    TimeIntegrationMonitor resumed(saved);
    for (double t : {4.0, 5.0}) resumed.evaluate(t);
    if (worldRank() == 0)
    {
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "Warning: TimeIntegrationMonitor 'gap': report 'scripted' returned no valid value at 2; such "
                  "samples are skipped.\n");
    }
    expectScalar(resumed.getValue(), 1.0 + 7.0, "integral around the gap");
    EXPECT_EQ(resumed.getSkippedCount(), 2);
    EXPECT_EQ(saved.getJson()["PreviousValue"], valueToJson(Value(6.0)));

    script({Value(FixedVector(0, 0, 1)), Value(FixedVector(2, 4, 1))});
    TimeIntegrationMonitor vector("v", "scripted", 0.0, 2.0);
    vector.evaluate(0.0);
    // One sample spans no time, yet the integral is already a zero vector, taking its type from
    // that sample.
    EXPECT_EQ(valueToJson(vector.getValue()), valueToJson(Value(FixedVector(0, 0, 0))));
    vector.evaluate(2.0);
    // The mean of both ends, (1, 2, 1), times the step of 2.
    expectVector(vector.getValue(), {2, 4, 2}, "componentwise integral");

    script({Value(FixedVector(0, 0, 1)), Value(3.0)});
    TimeIntegrationMonitor mixed("m", "scripted", 0.0, 2.0);
    mixed.evaluate(0.0);
    EXPECT_THROW_MSG(mixed.evaluate(1.0), std::runtime_error, "Value::operator+=: operand types do not match.");
}
