#include "ReportFixtures.hpp"

#include "Analysis/Probe.hpp"
#include "Analysis/ProbeMonitor.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/PointLocator.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"

#include <format>
#include <random>

using namespace vornel;
using namespace vornel::test;

namespace {

class ProbeFixture : public CubeFixture
{
  protected:
    PointLocator const& locator() const { return simulation->getMesh()->getPointLocator(); }

    // What the main process printed while `action` ran; empty elsewhere.
    template <typename Action>
    static std::string printed(Action&& action)
    {
        if (worldRank() == 0) ::testing::internal::CaptureStdout();
        action();
        return worldRank() == 0 ? ::testing::internal::GetCapturedStdout() : std::string();
    }
};

std::vector<double> xs(Probe const& probe)
{
    std::vector<double> result;
    for (auto const& point : probe.getPoints()) result.push_back(point.x);
    return result;
}

} // namespace

TEST(Probe, LinePointsIncludeBothEndsAndNeedTwoOfThem)
{
    EXPECT_EQ(xs(Probe::LineProbe(Point(0, 0, 0), Point(1, 0, 0), 3)), (std::vector<double>{0.0, 0.5, 1.0}));
    EXPECT_EQ(xs(Probe::LineProbe(Point(0, 0, 0), Point(1, 0, 0), 5)),
              (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
    auto const reversed = Probe::LineProbe(Point(1, 2, 3), Point(-1, 0, 3), 2).getPoints();
    EXPECT_EQ(reversed[1].x, -1.0);
    EXPECT_EQ(reversed[1].y, 0.0);
    EXPECT_EQ(reversed[1].z, 3.0);
    for (unsigned n : {0u, 1u})
        EXPECT_THROW_MSG(Probe::LineProbe(Point(0, 0, 0), Point(1, 0, 0), n), std::runtime_error,
                         "Number of points must be at least 2.");
}

TEST(Probe, ReportRecordKeepsPointsNamesAndFunction)
{
    auto const report = ProbeReport::Line("line", "x", {0, 0, 0}, {1, 2, 3}, 2);
    Properties saved;
    report.save(saved);
    EXPECT_EQ(saved.getJson(), nlohmann::json::parse(R"({"ClassName": "ProbeReport", "Name": "line",
        "CffFunctionName": "x", "Probe": {"Points": [{"X": 0.0, "Y": 0.0, "Z": 0.0}, {"X": 1.0, "Y": 2.0, "Z": 3.0}]}})"));
    auto const restored = std::dynamic_pointer_cast<ProbeReport>(Serialization::getInstance().create("ProbeReport", saved));
    ASSERT_TRUE(restored);
    Properties again;
    restored->save(again);
    EXPECT_EQ(again.getJson(), saved.getJson());

    for (auto const& [points, message] :
         std::vector<std::pair<char const*, char const*>>{
             {R"({})", "Unknown key \"Points\" encountered during deserialization."},
             {R"({"Points": 3})",
              "The record key \"Points\" holds a JSON number; it must be a list of records (a JSON array)."}})
    {
        auto record = saved.getJson();
        record["Probe"] = nlohmann::json::parse(points);
        EXPECT_THROW_MSG(ProbeReport{Properties(record)}, std::runtime_error, message);
    }
    // A record of no points is the probe of no points, which answers with no pairs.
    auto record = saved.getJson();
    record["Probe"] = nlohmann::json::parse(R"({"Points": []})");
    EXPECT_TRUE(ProbeReport{Properties(record)}.getProbe().getPoints().empty());
}

// Points on element faces and edges, and at the cube's corners, with the face x = 0.6 of
// the line also the boundary between the two attributes.
TEST_F(ProbeFixture, LineOfXGivesTheExactPositionsOnEveryProcessCount)
{
    auto const line = ProbeReport::Line("line", "x", {0, 0.4, 1}, {1, 0.4, 1}, 5);
    auto const values = line.evaluateAll();
    ASSERT_EQ(values.size(), 5u);
    for (std::size_t i = 0; i < values.size(); ++i)
    {
        EXPECT_EQ(values[i].first.x, 0.25 * static_cast<double>(i));
        expectScalar(values[i].second, 0.25 * static_cast<double>(i), "x at point " + std::to_string(i));
        expectSameEverywhere(values[i].second.Scalar(), "x at point " + std::to_string(i));
    }

    // A function that jumps across x = 0.6: a point on that face gets the mean of both sides.
    simulation->getCoefficientManager()->registerCff(std::make_shared<ScalarFunction>(
        "attribute", FieldSupport::Discontinuous,
        [](mfem::Vector const&, mfem::ElementTransformation const& T) { return double(T.Attribute); }));
    auto const face = ProbeReport::SinglePoint("face", "attribute", 0.6, 0.5, 0.5).evaluate();
    expectScalar(face, 1.5, "mean over the face");
    expectSameEverywhere(face.Scalar(), "mean over the face");

    expectVector(ProbeReport::SinglePoint("v", "vec", 0.2, 0.7, 0.1).evaluate(), {0.4, 0.8, 0.0}, "vector");
    // Not a scalar function of that name: the imaginary half of the complex "wave".
    expectVector(ProbeReport::SinglePoint("w", "wave-Imag", 0.3, 0.3, 0.3).evaluate(), {1, 2, 3}, "imaginary half");
}

TEST_F(ProbeFixture, SinglePointEvaluationAndItsRefusals)
{
    expectScalar(ProbeReport::SinglePoint("p", "x2y", 0.5, 0.5, 0.1).evaluate(), 0.125, "x^2 y");
    auto const line = ProbeReport::Line("line", "x", {0, 0, 0}, {1, 0, 0}, 2);
    EXPECT_THROW_MSG(line.evaluate(), std::runtime_error,
                     "ProbeReport::evaluate(): probe carries multiple points; use evaluateAll() instead.");
    EXPECT_EQ(ProbeReport("none", Probe(), "x").evaluate().getStatus(), ValueStatus::Error);
    EXPECT_TRUE(ProbeReport("none", Probe(), "x").evaluateAll().empty());

    // A function that is not registered: one warning on the main process, then error values
    // for every point, with no collective call.
    auto const missing = ProbeReport::Line("m", "nothing", {0, 0, 0}, {1, 0, 0}, 3);
    for (char const* expected : {"Warning: ProbeReport 'm': coefficient function \"nothing\" not found.\n", ""})
    {
        std::vector<ProbeReport::PointValue> values;
        EXPECT_EQ(printed([&] { values = missing.evaluateAll(); }), worldRank() == 0 ? expected : "");
        ASSERT_EQ(values.size(), 3u);
        for (auto const& [point, value] : values)
        {
            EXPECT_EQ(value.getStatus(), ValueStatus::Error);
            EXPECT_EQ(held(value), 0.0);
        }
    }
    EXPECT_EQ(ProbeReport::SinglePoint("one", "nothing", 0.5, 0.5, 0.5).evaluate().getStatus(), ValueStatus::Error);

    // An engine failing on one process fails the evaluation everywhere, before the sum.
    registerFailingOnLastProcess("bad");
    auto const across = ProbeReport::Line("across", "bad", {0.05, 0.05, 0.05}, {0.95, 0.95, 0.95}, 10);
    EXPECT_THROW_MSG(across.evaluateAll(), std::runtime_error,
                     worldRank() == worldSize() - 1 ? "engine failed here"
                                                    : "ProbeReport 'across': the evaluation failed on another process.");
    expectScalar(ProbeReport::SinglePoint("after", "x", 0.3, 0.3, 0.3).evaluate(), 0.3, "after the failure");
}

// The cube grows to [0, 2]^3 after the first evaluations and shrinks back after that: the
// point at x = 1.5 is outside, inside, then outside again, and warned about each time it
// leaves; the point at x = 3 stays outside and is warned about once.
TEST_F(ProbeFixture, OutsidePointsAreErrorsWarnedOncePerExit)
{
    ProbeReport const report("p", Probe({Point(0.5, 0.5, 0.5), Point(1.5, 0.5, 0.5), Point(3, 0.5, 0.5)}), "x");
    std::string const leaves = "Warning: ProbeReport 'p': point (1.5, 0.5, 0.5) is outside the mesh.\n";
    std::string const far = "Warning: ProbeReport 'p': point (3, 0.5, 0.5) is outside the mesh.\n";
    std::vector<ProbeReport::PointValue> values;
    // The warning is the report's own line: a quiet log level does not hide it.
    Verbosity const level = Logger::getLogLevel();
    Logger::setLogLevel(Verbosity::ERROR);
    auto out = printed([&] {
        values = report.evaluateAll();
        values = report.evaluateAll();
    });
    Logger::setLogLevel(level);
    if (worldRank() == 0)
    {
        EXPECT_EQ(out, leaves + far);
    }
    expectScalar(values[0].second, 0.5, "inside");
    EXPECT_EQ(values[1].second.getStatus(), ValueStatus::Error);
    EXPECT_EQ(held(values[1].second), 0.0);

    simulation->getMesh()->scale(2.0);
    out = printed([&] { values = report.evaluateAll(); });
    if (worldRank() == 0)
    {
        EXPECT_EQ(out, "");
    }
    expectScalar(values[0].second, 0.5, "inside the larger cube");
    expectScalar(values[1].second, 1.5, "now inside");

    simulation->getMesh()->scale(0.5);
    out = printed([&] { values = report.evaluateAll(); });
    if (worldRank() == 0)
    {
        EXPECT_EQ(out, leaves);
    }
    EXPECT_EQ(values[1].second.getStatus(), ValueStatus::Error);
}

TEST_F(ProbeFixture, ManyPointsAreLocatedAgainOnceTheMeshChanges)
{
    std::mt19937 generator(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Point> points;
    for (int i = 0; i < 10000; ++i) points.emplace_back(unit(generator), unit(generator), unit(generator));
    ProbeReport const report("many", Probe(points), "x");
    auto const expectX = [&](ProbeReport const& probe, std::string const& what) {
        auto const values = probe.evaluateAll();
        ASSERT_EQ(values.size(), points.size());
        for (std::size_t i = 0; i < points.size(); i += 997) expectScalar(values[i].second, points[i].x, what);
    };
    for (int cycle = 0; cycle < 3; ++cycle) expectX(report, "x, evaluation " + std::to_string(cycle));

    // A restored copy locates its points for itself.
    Properties saved;
    report.save(saved);
    ProbeReport const restored(saved);
    expectX(restored, "x of the restored copy");

    // The points stay where they are while the mesh grows around them: an element and
    // reference point found before would now give twice their x.
    simulation->getMesh()->scale(2.0);
    for (int cycle = 0; cycle < 2; ++cycle) expectX(report, "x in the scaled mesh, evaluation " + std::to_string(cycle));
    expectX(restored, "x of the restored copy in the scaled mesh");
}

TEST_F(ProbeFixture, ProbeMonitorRecordsRunsSavesAndAppendsAfterAReload)
{
    simulation->getCoefficientManager()->registerUserCff("xt", std::make_shared<CffExpressionScalar>(
                                                                   "{Position}.x * {Time}"));
    auto report = std::make_shared<ProbeReport>(ProbeReport::Line("line", "xt", {0, 0.5, 0.5}, {2, 0.5, 0.5}, 5));
    auto monitor = std::make_shared<ProbeMonitor>("probe", report);
    EXPECT_EQ(monitor->getEvents().size(), 2u); // Initialization and TimeStep
    simulation->getMonitorManager()->addMonitor(monitor);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(2.0, 1.0, 1));
    printed([&] { simulation->run(); });

    auto const check = [](ProbeMonitor::Sample const& sample, double time) {
        EXPECT_EQ(sample.first, time);
        ASSERT_EQ(sample.second.size(), 5u);
        for (std::size_t i = 0; i < 3; ++i)
            expectScalar(sample.second[i].second, 0.5 * static_cast<double>(i) * time, "x t");
        for (std::size_t i = 3; i < 5; ++i) EXPECT_EQ(sample.second[i].second.getStatus(), ValueStatus::Error);
        EXPECT_EQ(sample.second[4].first.x, 2.0);
    };
    ASSERT_EQ(monitor->getSamples().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) check(monitor->getSamples()[i], static_cast<double>(i));

    Properties saved;
    monitor->save(saved);
    auto const& json = saved.getJson();
    EXPECT_EQ(json["Report"]["ClassName"], "ProbeReport");
    EXPECT_EQ(json["Samples"][1]["Points"][1],
              nlohmann::json::parse(R"({"Point": [0.5, 0.5, 0.5], "Value": {"Status": 0, "Type": 1, "Value": 0.5}})"));

    std::string const file = "probe-monitor-reload.json";
    simulation->saveProperties(file);
    MPI_Barrier(MPI_COMM_WORLD);
    simulation->loadFromFile(file);
    simulation->getCoefficientManager()->registerUserCff("xt", std::make_shared<CffExpressionScalar>(
                                                                   "{Position}.x * {Time}"));
    auto const restored =
        std::dynamic_pointer_cast<ProbeMonitor>(simulation->getMonitorManager()->getMonitor("probe"));
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->isSubscribed());
    printed([&] { std::dynamic_pointer_cast<UnsteadyRunner>(simulation->getRunner())->advance(1); });
    ASSERT_EQ(restored->getSamples().size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) check(restored->getSamples()[i], static_cast<double>(i));
    EXPECT_EQ(monitor->getSamples().size(), 3u); // the script's monitor stayed with its simulation

    // Without a report: saved as null, restored as such, and sampling it is refused.
    auto record = json;
    record["Report"] = nullptr;
    ProbeMonitor empty{Properties(record)};
    EXPECT_EQ(empty.getReport(), nullptr);
    EXPECT_EQ(empty.getSamples().size(), 3u);
    Properties resaved;
    empty.save(resaved);
    EXPECT_TRUE(resaved.getJson()["Report"].is_null());
    EXPECT_THROW_MSG(empty.evaluate(4.0), std::runtime_error, "ProbeMonitor 'probe': it has no probe report to evaluate.");

    record["Report"] = nlohmann::json::parse(R"({"ClassName": "ReportMonitor", "Name": "r", "Report": "x",
        "Events": [], "InitializationSampled": false})");
    EXPECT_THROW_MSG(ProbeMonitor{Properties(record)}, std::runtime_error,
                     "Could not restore object of type \"ReportMonitor\".");
    // A sample without one of its keys: the JSON library's access error names it.
    for (char const* key : {"Time", "Points"})
    {
        record = json;
        record["Samples"][0].erase(key);
        EXPECT_THROW_MSG(ProbeMonitor{Properties(record)}, nlohmann::json::out_of_range,
                         std::format("[json.exception.out_of_range.403] key '{}' not found", key));
    }
    for (char const* key : {"Point", "Value"})
    {
        record = json;
        record["Samples"][0]["Points"][0].erase(key);
        EXPECT_THROW_MSG(ProbeMonitor{Properties(record)}, nlohmann::json::out_of_range,
                         std::format("[json.exception.out_of_range.403] key '{}' not found", key));
    }
    // A point of fewer numbers would be read past its end.
    record = json;
    record["Samples"][0]["Points"][0]["Point"] = {0.5, 0.5};
    EXPECT_THROW_MSG(ProbeMonitor{Properties(record)}, RecordError,
                     "Properties::load: key 'Point' must hold 3 numbers, not 2.");
    EXPECT_THROW_MSG(ProbeMonitor("unprobed", nullptr), std::invalid_argument,
                     "ProbeMonitor 'unprobed': a probe report is required.");
}
