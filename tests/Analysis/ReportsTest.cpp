/*
 * Runs integral, average and extremum reports on the cube simulation of the fixture and compares
 * them with values worked out by hand. The helpers below build a report from a marker and a
 * function name. Both are checked only in evaluate(), so reports with a wrong marker or a missing
 * function can be built and put in a table. Evaluation is a joint operation: all processes go
 * through the same tables in the same order and have to agree on the result, or on the failure.
 * Later tests cover saved records, curved elements and the splitting of element loops into chunks.
 */
#include "ReportFixtures.hpp"

#include "Analysis/ElementChunks.hpp"
#include "Analysis/MarkerReports.hpp"
#include "Analysis/MinMaxReport.hpp"

#include <cmath>
#include <vector>

using namespace vornel;
using namespace vornel::test;

namespace {

using Mode = MinMaxReport::Mode;

// The fixed name "r" only labels failures in the table tests. The error messages of integrals and
// averages quote the function name instead.
std::shared_ptr<ReportTrait> volumeIntegral(Marker marker, std::string function)
{
    return std::make_shared<VolumeIntegralReport>("r", std::move(marker), std::move(function));
}
std::shared_ptr<ReportTrait> volumeAverage(Marker marker, std::string function)
{
    return std::make_shared<VolumeAverageReport>("r", std::move(marker), std::move(function));
}
std::shared_ptr<ReportTrait> surfaceIntegral(Marker marker, std::string function)
{
    return std::make_shared<SurfaceIntegralReport>("r", std::move(marker), std::move(function));
}
std::shared_ptr<ReportTrait> surfaceAverage(Marker marker, std::string function)
{
    return std::make_shared<SurfaceAverageReport>("r", std::move(marker), std::move(function));
}
// The name "m" matters here: the warning and the failure messages of an extremum quote it as 'm',
// and the tests below compare that text.
std::shared_ptr<ReportTrait> extremum(Marker marker, std::string function, Mode mode)
{
    return std::make_shared<MinMaxReport>("m", std::move(marker), std::move(function), mode);
}

// One row of a table: the report is built with the table but evaluated only in the loop, so the
// fixture's functions must be registered by then.
struct ScalarCase
{
    std::string what;
    std::shared_ptr<ReportTrait> report;
    double expected;
};

// The same for reports whose value has three components.
struct VectorCase
{
    std::string what;
    std::shared_ptr<ReportTrait> report;
    FixedVector expected;
};

} // namespace

TEST_F(CubeFixture, ReportsGiveTheAnalyticValuesOnEveryProcessCount)
{
    Marker const all(Where::Volume, true);
    Marker const skin(Where::Boundary, true);
    // Two rows worked out: x^2 y integrated over x < 0.6 is 0.216 / 3 * 1 / 2 = 0.036, and divided
    // by the volume 0.6 this gives 0.06. The surface integral of x is 1 from the face x = 1, 0
    // from x = 0 and 0.5 from each of the other four faces, 3 in total.
    std::vector<ScalarCase> const cases = {
        {"volume of the cube", volumeIntegral(all, "one"), 1.0},
        {"volume of x >= 0.6", volumeIntegral(volume({2}), "one"), 0.4},
        {"integral of x", volumeIntegral(all, "x"), 0.5},
        {"integral of x^2 y", volumeIntegral(all, "x2y"), 1.0 / 6.0},
        {"average of x over x >= 0.6", volumeAverage(volume({2}), "x"), 0.8},
        {"average of x^2 y over x < 0.6", volumeAverage(volume({1}), "x2y"), 0.06},
        {"surface of the cube", surfaceIntegral(skin, "one"), 6.0},
        {"surface integral of x", surfaceIntegral(skin, "x"), 3.0},
        {"x^2 y on y = 1", surfaceIntegral(boundary({faceY1}), "x2y"), 1.0 / 3.0},
        {"average of x on x = 1", surfaceAverage(boundary({faceX1}), "x"), 1.0},
        {"average of x on x = 0 and x = 1", surfaceAverage(boundary({faceX0, faceX1}), "x"), 0.5},
        {"largest x", extremum(all, "x", Mode::Maximum), 1.0},
        {"smallest x", extremum(all, "x", Mode::Minimum), 0.0},
        {"largest x below 0.6", extremum(volume({1}), "x", Mode::Maximum), 0.6},
        {"smallest x beyond 0.6", extremum(volume({2}), "x", Mode::Minimum), 0.6},
        {"largest x on x = 0", extremum(boundary({faceX0}), "x", Mode::Maximum), 0.0},
        {"largest x^2 y on y = 1", extremum(boundary({faceY1}), "x2y", Mode::Maximum), 1.0},
    };
    // The check for equal numbers does two reductions per row, so each process must walk through
    // the rows in the same order and skip none.
    for (auto const& [what, report, expected] : cases)
    {
        auto const value = report->evaluate();
        expectScalar(value, expected, what);
        expectSameEverywhere(value.Scalar(), what);
    }

    // Vectors are integrated componentwise; extrema compare lengths and return the whole
    // vector found: [2x, 1 - x, 0] is longest at x = 1 and shortest at x = 0.2, where the
    // componentwise extrema would be (2, 1, 0) and (0, 0, 0).
    std::vector<VectorCase> const vectors = {
        {"integral of the position", volumeIntegral(all, "Position"), {0.5, 0.5, 0.5}},
        {"mean position beyond 0.6", volumeAverage(volume({2}), "Position"), {0.8, 0.5, 0.5}},
        {"mean position on z = 1", surfaceAverage(boundary({faceZ1}), "Position"), {0.5, 0.5, 1.0}},
        {"vec on x = 1", surfaceIntegral(boundary({faceX1}), "vec"), {2.0, 0.0, 0.0}},
        {"longest vec", extremum(all, "vec", Mode::Maximum), {2.0, 0.0, 0.0}},
        {"shortest vec", extremum(all, "vec", Mode::Minimum), {0.4, 0.8, 0.0}},
        {"shortest vec on the skin", extremum(skin, "vec", Mode::Minimum), {0.4, 0.8, 0.0}},
        {"longest imaginary half", extremum(all, "wave-Imag", Mode::Maximum), {1.0, 2.0, 3.0}},
        {"longest real half", extremum(all, "wave-Real", Mode::Maximum), {1.0, 1.0, 1.0}},
        {"shortest real half on z = 1", extremum(boundary({faceZ1}), "wave-Real", Mode::Minimum), {0.0, 0.0, 1.0}},
    };
    // The squared length of vec is 4x^2 + (1 - x)^2, with its minimum where 8x = 2(1 - x), at x =
    // 0.2. That plane is a layer of element faces in the mesh of five, and the vector there is
    // (0.4, 0.8, 0). Another mesh size could move the nearest sample away from it.
    for (auto const& [what, report, expected] : vectors)
    {
        auto const value = report->evaluate();
        expectVector(value, expected, what);
        // Tolerance applies to the analytic value only; between processes each component has to be
        // identical.
        for (int i = 0; i < 3; ++i) expectSameEverywhere(value.Vector()(i), what);
    }
}

// Volume, surface and extremum reports are exact on unit cubes of one and of three elements
// per direction.
TEST_F(CubeFixture, UnitCubeIntegralsAndExtremaAreExact)
{
    for (int n : {1, 3})
    {
        // Replaces the simulation made by SetUp and registers the functions again, so the reports
        // below are built after it for each n. With n = 1 the only element center is at 0.5 and
        // attribute 2 does not occur, which is why the markers here select everything.
        start(makeUnitCube(n));
        Marker const all(Where::Volume, true);
        expectScalar(volumeIntegral(all, "one")->evaluate(), 1.0, "volume");
        expectScalar(surfaceIntegral(Marker(Where::Boundary, true), "one")->evaluate(), 6.0, "surface");
        expectScalar(extremum(all, "x", Mode::Maximum)->evaluate(), 1.0, "maximum");
        expectScalar(extremum(all, "x", Mode::Minimum)->evaluate(), 0.0, "minimum");
    }
}

// The volume helper over the marker's elements or, complemented, over the others; x < 0.6
// is attribute 1.
TEST_F(CubeFixture, VolumeIntegralOverAMarkerOrItsComplement)
{
    // Calls the integration helper directly with the mesh of the simulation and a coefficient of
    // its own, so no registered function and no report object takes part.
    auto& mesh = *simulation->getMesh()->getParMesh();
    mfem::FunctionCoefficient x([](mfem::Vector const& p) { return p(0); });
    struct Case
    {
        // The first flag swaps the marker's elements for the others, the second divides the
        // integral by the volume of the elements used.
        bool complement, average;
        double expected;
    };
    // The integral of x is 0.6^2 / 2 = 0.18 below 0.6 and 0.5 - 0.18 = 0.32 beyond. Divided by the
    // volumes 0.6 and 0.4 these become the averages 0.3 and 0.8, so the average of the complement
    // must use the complement's volume.
    for (auto const& c : {Case{false, false, 0.18}, Case{true, false, 0.32}, Case{false, true, 0.3},
                          Case{true, true, 0.8}})
    {
        Value const result = volume_integral(mesh, volume({1}), x, 1, c.complement, c.average);
        ASSERT_EQ(result.getType(), ValueType::Scalar);
        EXPECT_NEAR(result.Scalar(), c.expected, 1e-13) << c.complement << c.average;
    }
}

// A marker that selects nothing, on any process, gives an integral of 0 and, for an average or
// an extremum, no value: the error value, alike on every process and without an exception.
TEST_F(CubeFixture, MarkersThatSelectNothingGiveZeroOrTheErrorValue)
{
    // The flag in each pair tells an integral, where an empty sum is a valid 0, from an average or
    // extremum, which has no meaning without elements. Attribute 99 does not exist in the mesh,
    // and the empty list selects nothing by itself.
    for (auto const& [report, integral] : std::vector<std::pair<std::shared_ptr<ReportTrait>, bool>>{
             {volumeIntegral(volume({99}), "x"), true},
             {surfaceIntegral(boundary({99}), "one"), true},
             {volumeAverage(volume({99}), "Position"), false},
             {surfaceAverage(boundary(std::vector<int>{}), "x"), false},
             {extremum(volume({99}), "x", Mode::Maximum), false},
             {extremum(boundary({99}), "vec", Mode::Minimum), false}})
    {
        Value const value = report->evaluate();
        std::string const what(report->getName());
        EXPECT_EQ(value.getStatus(), integral ? ValueStatus::Valid : ValueStatus::Error) << what;
        // Read through the record because an error value refuses its accessors. It holds zeros,
        // either one number or three, depending on the report.
        auto const number = held(value);
        EXPECT_TRUE(number == 0.0 || number == nlohmann::json({0.0, 0.0, 0.0})) << what << number;
    }
    // A vector function keeps its shape even when no element is visited: the result is three
    // zeros, not a scalar 0.
    expectVector(volumeIntegral(volume({99}), "vec")->evaluate(), {0.0, 0.0, 0.0}, "vector integral");
}

// An infinite sample that wins turns the whole result into the error value, holding 0 instead of
// infinity. One that loses does no harm: the minimum of the same function is still a valid 1.
TEST_F(CubeFixture, NonFiniteExtremaAreErrors)
{
    // 1/x is infinite on the face x = 0 and 1 at x = 1.
    simulation->getCoefficientManager()->registerUserCff("inverse",
                                                         std::make_shared<CffExpressionScalar>("1 / {Position}.x"));
    Marker const all(Where::Volume, true);
    auto const largest = extremum(all, "inverse", Mode::Maximum)->evaluate();
    EXPECT_EQ(largest.getStatus(), ValueStatus::Error);
    EXPECT_EQ(held(largest), 0.0);
    expectScalar(extremum(all, "inverse", Mode::Minimum)->evaluate(), 1.0, "smallest");
}

// Equal keys keep the sample met first and a NaN never replaces a candidate.
TEST_F(CubeFixture, ExtremaKeepTheFirstOfEqualSamplesAndSkipNaN)
{
    auto& functions = *simulation->getCoefficientManager();
    functions.registerUserCff("root", std::make_shared<CffExpressionScalar>("sqrt({Position}.x - 0.5)"));
    functions.registerUserCff("mirror", std::make_shared<CffExpressionVector>("[1 - 2 * {Position}.x, 0, 0]"));
    Marker const all(Where::Volume, true);
    // The root is NaN for x < 0.5, so the elements between 0.4 and 0.6 have NaN and finite samples
    // side by side, and the first two layers have only NaN. The maximum must still come from x =
    // 1, where it is sqrt(0.5).
    expectScalar(extremum(all, "root", Mode::Maximum)->evaluate(), std::sqrt(0.5), "largest root");

    // (1, 0, 0) at x = 0 and (-1, 0, 0) at x = 1 are equally long; on one process the
    // element at the origin comes first. Across processes the lowest rank wins instead.
    VORNEL_SERIAL_ONLY();
    expectVector(extremum(all, "mirror", Mode::Maximum)->evaluate(), {1.0, 0.0, 0.0}, "first of equals");
}

// Each row fails in the same way on all processes, before any of them enters a reduction, so none
// is left waiting. The row with the function "nothing" shows the order of the checks: the function
// does not exist, yet the message is about the marker.
TEST_F(CubeFixture, BadMarkersAndFunctionsFailBeforeAnyReduction)
{
    // The location is checked before the function is looked up.
    std::vector<std::pair<std::shared_ptr<ReportTrait>, std::string>> const cases = {
        {volumeIntegral(boundary({1}), "one"), "Volume report on coefficient \"one\" requires a volume marker."},
        {volumeAverage(boundary({1}), "nothing"), "Volume report on coefficient \"nothing\" requires a volume marker."},
        {surfaceAverage(volume({1}), "one"), "Surface report on coefficient \"one\" requires a surface marker."},
        {surfaceIntegral(volume({1}), "one"), "Surface report on coefficient \"one\" requires a surface marker."},
        {extremum(Marker(Where::Face, std::vector<int>{1}), "x", Mode::Maximum),
         "MeshAccess::getAccess: marker location 'Face' is not supported (only Volume and Boundary are)."},
        // Neither a complex field nor a tensor one is read, nor a half of a complex field.
        {volumeIntegral(volume({1}), "Heat"), "Coefficient function \"Heat\" not found."},
        {volumeAverage(volume({1}), "wave"), "Coefficient function \"wave\" not found."},
        {volumeAverage(volume({1}), "wave-Real"), "Coefficient function \"wave-Real\" not found."},
        {surfaceIntegral(boundary({1}), "tensor"), "Coefficient function \"tensor\" not found."},
    };
    for (auto const& [report, message] : cases) EXPECT_THROW_MSG(report->evaluate(), std::runtime_error, message);
}

// An extremum of a function that is not registered warns once, on the main process, and
// gives the error value on every call; it reads a half of a complex field itself.
TEST_F(CubeFixture, AnExtremumOfAMissingFunctionWarnsOnceAndGivesTheErrorValue)
{
    // The same report object is evaluated three times, since a new one for each call could not
    // show that the warning is given once.
    auto const report = extremum(volume({1}), "Heat", Mode::Maximum);
    test::OutputCapture capture;
    for (int call = 0; call < 3; ++call)
    {
        Value const value = report->evaluate();
        EXPECT_EQ(value.getStatus(), ValueStatus::Error);
        EXPECT_EQ(held(value), 0.0);
    }
    // The whole output is compared, so a second warning or one from another process would fail
    // here.
    EXPECT_EQ(capture.text(),
              worldRank() == 0 ? "Warning: MinMaxReport 'm': coefficient function \"Heat\" not found.\n" : "");
    // The full complex field is no more readable for an extremum than for an integral, but its
    // half "wave-Real" is, while the averages above refuse that same name.
    EXPECT_EQ(extremum(volume({1}), "wave", Mode::Minimum)->evaluate().getStatus(), ValueStatus::Error);
    EXPECT_EQ(extremum(volume({1}), "wave-Real", Mode::Maximum)->evaluate().getStatus(), ValueStatus::Valid);
}

// The function throws on the last process only, so the others have to learn of the failure from it
// and throw as well, instead of waiting in a reduction that the last one never joins.
TEST_F(CubeFixture, AnEvaluationFailureOnOneProcessFailsTheReportEverywhere)
{
    registerFailingOnLastProcess("bad");
    // Must be the same condition as in the fixture's function. On a single process it is true, and
    // only the engine's own message is expected.
    bool const failingHere = worldRank() == worldSize() - 1;
    Marker const all(Where::Volume, true);
    std::vector<std::pair<std::shared_ptr<ReportTrait>, std::string>> const cases = {
        {volumeIntegral(all, "bad"), "Volume report on coefficient \"bad\""},
        {volumeAverage(all, "bad"), "Volume report on coefficient \"bad\""},
        {surfaceIntegral(Marker(Where::Boundary, true), "bad"), "Surface report"},
        {extremum(all, "bad", Mode::Maximum), "MinMaxReport 'm'"},
        {extremum(Marker(Where::Boundary, true), "bad", Mode::Minimum), "MinMaxReport 'm'"},
    };
    // The failing process passes on its own exception, and the others build a message from the
    // report's prefix. That prefix names the function for volume reports, the report for extrema
    // and neither for surface reports.
    for (auto const& [report, owner] : cases)
        EXPECT_THROW_MSG(report->evaluate(), std::runtime_error,
                         failingHere ? "engine failed here" : owner + ": the evaluation failed on another process.");
    // Nobody is left inside a reduction: the next evaluation works on every process.
    expectScalar(volumeIntegral(all, "one")->evaluate(), 1.0, "after the failures");
}

// Saves five reports, restores them into a second manager and compares the values of both, then
// damages one record to see which keys may be missing.
TEST_F(CubeFixture, ReportsRestoreFromTheirRecords)
{
    ReportManager reports;
    reports.addReports({
        std::make_shared<VolumeIntegralReport>("vi", volume({2}), "x"),
        std::make_shared<VolumeAverageReport>("va", volume({1, 2}), "Position"),
        std::make_shared<SurfaceIntegralReport>("si", boundary({faceX1, faceY1}), "x2y"),
        std::make_shared<SurfaceAverageReport>("sa", Marker(Where::Boundary, true), "x"),
        std::make_shared<MinMaxReport>("mm", volume({1}), "x", Mode::Minimum),
    });
    Properties saved;
    reports.save(saved);
    // The records are stored in order of name, not of adding: mm, sa, si, va, vi. So "vi", added
    // first, is at index 4 and "mm", added last, at index 0.
    EXPECT_EQ(saved.getJson()["Reports"][4], nlohmann::json::parse(R"({"ClassName": "VolumeIntegralReport",
        "CffFunctionName": "x", "Name": "vi",
        "Marker": {"Attributes": [2], "Everywhere": false, "Where": "Volume"}})"));
    EXPECT_EQ(saved.getJson()["Reports"][0]["Mode"], "Minimum");

    ReportManager restored(saved);
    for (auto const& [name, report] : reports.getReports())
    {
        auto const again = restored.getReport(name);
        EXPECT_EQ(again->getName(), name);
        // Comparing the records of the values covers type, status and numbers at once, without a
        // tolerance.
        EXPECT_EQ(valueToJson(again->evaluate()), valueToJson(report->evaluate())) << name;
    }

    // A copy, so the edits below leave the saved records as they are. A missing mode means the
    // maximum, an unknown one is an error.
    auto record = saved.getJson()["Reports"][0];
    record.erase("Mode");
    EXPECT_EQ(MinMaxReport(Properties(record)).getMode(), Mode::Maximum);
    record["Mode"] = "Middle";
    EXPECT_THROW_MSG(MinMaxReport{Properties(record)}, std::runtime_error,
                     "Properties::load: unknown Mode value 'Middle' for key 'Mode'.");
    // The function name has no default: a record without it cannot be loaded.
    record.erase("CffFunctionName");
    EXPECT_THROW(VolumeIntegralReport{Properties(record)}, std::exception);
}

// Order-2 nodes bend the top face to z = 1 + y^2 / 2: the volume is 7/6 and the
// integral of x is 7/12, exact only if the quadrature follows the curved Jacobian.
TEST_F(CubeFixture, CurvedElementsAreIntegratedWithTheirOwnWeightOrder)
{
    auto mesh = makeUnitCube(2);
    mesh.SetCurvature(2, false, 3, mfem::Ordering::byVDIM);
    auto& nodes = *mesh.GetNodes();
    int const count = nodes.FESpace()->GetNDofs();
    // Scales z by 1 + y^2 / 2 at each node: at y = 1 the top goes from 1 to 1.5, at y = 0.5 to
    // 1.125, and the bottom stays at 0. DofToVDof finds the components whatever their ordering,
    // and y itself is never changed, so the order of the nodes does not matter.
    for (int i = 0; i < count; ++i)
    {
        double const y = nodes(nodes.FESpace()->DofToVDof(i, 1));
        nodes(nodes.FESpace()->DofToVDof(i, 2)) *= 1.0 + 0.5 * y * y;
    }
    // The simulation reads its mesh from the file written here, so the nodes have to be bent
    // before this call.
    start(std::move(mesh));
    Marker const all(Where::Volume, true);
    expectScalar(volumeIntegral(all, "one")->evaluate(), 7.0 / 6.0, "volume");
    expectScalar(volumeIntegral(all, "x")->evaluate(), 7.0 / 12.0, "integral of x");
}

// The callback gets the chunk number and a half-open range of elements. Two elements in each of
// 1024 chunks would cover only 2048 of 3000, so some chunks must be longer than the first.
TEST(ElementChunks, AtMost1024ContiguousChunksInOrderAndTheFirstFailureStopsThem)
{
    std::vector<std::pair<int, int>> ranges;
    ElementChunks::run(3000, [&](int chunk, int first, int last) {
        // The number of ranges collected so far is the number expected next, which fails if a
        // chunk is skipped, repeated or run out of order.
        EXPECT_EQ(chunk, static_cast<int>(ranges.size()));
        ranges.emplace_back(first, last);
    });
    ASSERT_EQ(ranges.size(), 1024u);
    EXPECT_EQ(ranges.front(), std::make_pair(0, 2));
    // Each range begins where the previous one ended; with the first at 0 and the last ending at
    // 3000, no element is missed or visited twice.
    for (std::size_t c = 1; c < ranges.size(); ++c) EXPECT_EQ(ranges[c].first, ranges[c - 1].second);
    EXPECT_EQ(ranges.back().second, 3000);

    int calls = 0;
    // Without elements the callback is not called at all, not even with an empty range.
    ElementChunks::run(0, [&](int, int, int) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_THROW_MSG(ElementChunks::run(10,
                                        [&](int chunk, int, int) {
                                            // Counted before the throw, so chunks 0 to 3 make four
                                            // calls; a fifth would mean that the loop went on
                                            // after the failure.
                                            ++calls;
                                            if (chunk == 3) throw std::runtime_error("chunk 3");
                                        }),
                     std::runtime_error, "chunk 3");
    EXPECT_EQ(calls, 4);
}
