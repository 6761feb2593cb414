/*
 * Drives LineSearch::execute with scripted probes and checks the step it returns, the steps it
 * applies and the line it logs. A search that runs sets step 0.5 and probes, sets step 1 and
 * probes, fits a model to the values, then sets and returns the fitted or default step. A skipped
 * call sets the default step and does not probe. The remaining tests cover what persists between
 * calls on one LineSearch: the call count, the history of g and the list of steps.
 */
#include "Core/Machine/Logger.hpp"
#include "Numerics/Nonlinear/LineSearch.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using vornel::Nonlinear::LineSearch;
using Strategy = LineSearch::Strategy;

namespace {

// A caller whose probes return fixed values at 0.5 and 1 and that records every step set.
struct Caller
{
    // A probe holds g first and the residual norm second, the order in which the tests fill it.
    LineSearch::Probe half;
    LineSearch::Probe one;
    // The last entry is the step in force, which the probe callback reads. A step must therefore
    // be set before the first probe, or back() would be called on an empty vector.
    std::vector<double> applied;
    int probes = 0;

    double run(LineSearch& search, double residualNorm0 = 1.0, double defaultAlpha = 0.8,
               std::optional<double> g0 = std::nullopt)
    {
        // Both callbacks capture this, so the Caller has to stay alive while execute runs.
        return search.execute([this](double a) { applied.push_back(a); },
                              [this] {
                                  ++probes;
                                  // Exact comparison works because 0.5 has an exact binary form. A
                                  // step other than 0.5 gets the values meant for 1.
                                  return applied.back() == 0.5 ? half : one;
                              },
                              residualNorm0, defaultAlpha, g0);
    }
};

// One fit with its expected step and log line. The message has no line end, and g0 is the optional
// value of g at step 0.
struct FitCase
{
    char const* label;
    Strategy strategy;
    double gHalf, gOne;
    double normHalf, normOne;
    std::optional<double> g0;
    double expected;
    char const* message;
};

class LineSearchFit : public ::testing::TestWithParam<FitCase>
{
};

TEST_P(LineSearchFit, StepAndMessage)
{
    FitCase const c = GetParam();
    // Only rank 0 is set up to log, which is why the captured text is compared there alone.
    vornel::Logger::createInstance(vornel::test::worldRank() == 0, vornel::Verbosity::DEFAULT);
    LineSearch search;
    search.setActive(true);
    search.setStrategy(c.strategy);
    Caller caller{{c.gHalf, c.normHalf}, {c.gOne, c.normOne}, {}, 0};
    ::testing::internal::CaptureStdout();
    double const alpha = caller.run(search, 1.0, 0.8, c.g0);
    std::string const out = ::testing::internal::GetCapturedStdout();
    EXPECT_NEAR(alpha, c.expected, 1e-12);
    EXPECT_EQ(caller.probes, 2);
    // The returned step must also be the last one applied, including when the fit is rejected and
    // the default 0.8 is used.
    EXPECT_EQ(caller.applied, (std::vector<double>{0.5, 1.0, alpha}));
    if (vornel::test::worldRank() == 0)
    {
        EXPECT_EQ(out, std::string(c.message) + "\n");
    }
}

// Serves as a failed probe in the fit table and as a failed residual norm in the threshold test.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// For "root" the line through (0.5, -1) and (1, 1) has slope 4 and crosses zero at 0.75. For
// "clampedAbove" the slope is 0.4 and the root 1 + 0.8 / 0.4 = 3 is cut to 2; for "clampedBelow"
// the root 1 - 1.25 / 0.5 = -1.5 is raised to 0.05. The norm cases use the residual norm 1 passed
// to run as their value at 0: 1, 0.5, 1 has its minimum at 0.5, while 1, 2, 1 has only a maximum,
// so the default is taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineSearchFit,
    ::testing::Values(
        FitCase{"root", Strategy::TwoPointLinear, -1.0, 1.0, 1, 1, {}, 0.75,
                "line-search: g(0.50)=-1.000e+00 g(1.00)=+1.000e+00 -> alpha=0.7500 (extrapolated)"},
        FitCase{"clampedAbove", Strategy::TwoPointLinear, -1.0, -0.8, 1, 1, {}, 2.0,
                "line-search: g(0.50)=-1.000e+00 g(1.00)=-8.000e-01 -> alpha=2.0000 (extrapolated)"},
        FitCase{"clampedBelow", Strategy::TwoPointLinear, 1.0, 1.25, 1, 1, {}, 0.05,
                "line-search: g(0.50)=+1.000e+00 g(1.00)=+1.250e+00 -> alpha=0.0500 (extrapolated)"},
        FitCase{"flat", Strategy::TwoPointLinear, 0.5, 0.5, 1, 1, {}, 0.8,
                "line-search: g(0.50)=+5.000e-01 g(1.00)=+5.000e-01 -> alpha=0.8000 (degenerate fit; default used)"},
        FitCase{"nanProbe", Strategy::TwoPointLinear, nan, 1.0, 1, 1, {}, 0.8,
                "line-search: g(0.50)=+nan g(1.00)=+1.000e+00 -> alpha=0.8000 (degenerate fit; default used)"},
        FitCase{"quadraticWithoutAnchor", Strategy::ThreePointQuadratic, -1.0, 1.0, 1, 1, {}, 0.75,
                "line-search: g(0.50)=-1.000e+00 g(1.00)=+1.000e+00 -> alpha=0.7500 (extrapolated)"},
        // g(α) = α² - 0.25 through g(0) = -0.25, g(0.5) = 0, g(1) = 0.75: root 0.5.
        FitCase{"quadraticRoot", Strategy::ThreePointQuadratic, 0.0, 0.75, 1, 1, -0.25, 0.5,
                "line-search: g(0.00)=-2.500e-01 g(0.50)=+0.000e+00 g(1.00)=+7.500e-01 -> alpha=0.5000 (extrapolated)"},
        FitCase{"minimiser", Strategy::ResidualMinimization, 0, 0, 0.5, 1.0, {}, 0.5,
                "line-search: ||b||(0.00)=1.000e+00 ||b||(0.50)=5.000e-01 ||b||(1.00)=1.000e+00 -> alpha=0.5000 "
                "(extrapolated)"},
        FitCase{"concaveResidual", Strategy::ResidualMinimization, 0, 0, 2.0, 1.0, {}, 0.8,
                "line-search: ||b||(0.00)=1.000e+00 ||b||(0.50)=2.000e+00 ||b||(1.00)=1.000e+00 -> alpha=0.8000 "
                "(degenerate fit; default used)"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(LineSearch, SkippedCallsApplyTheDefaultStepWithoutProbingAndStillCount)
{
    LineSearch inactive;
    Caller caller{{-1.0, 1.0}, {1.0, 1.0}, {}, 0};
    EXPECT_EQ(caller.run(inactive), 0.8);
    EXPECT_EQ(caller.probes, 0);
    EXPECT_EQ(caller.applied, std::vector<double>{0.8});

    LineSearch windowed;
    windowed.setActive(true);
    // The window counts calls from 1 and includes both ends. Calls 1 and 4 give 0.8, calls 2 and 3
    // give the root 0.75, which works only if the skipped first call is counted too.
    windowed.setIterationWindow(2, 3);
    std::vector<double> steps;
    for (int i = 0; i < 4; ++i) steps.push_back(caller.run(windowed));
    EXPECT_EQ(steps, (std::vector<double>{0.8, 0.75, 0.75, 0.8}));

    LineSearch thresholded;
    thresholded.setActive(true);
    thresholded.setResidualSkipThreshold(1e-6);
    EXPECT_EQ(caller.run(thresholded, 1e-7), 0.8);
    // A NaN norm skips the search just as a norm below the threshold does.
    EXPECT_EQ(caller.run(thresholded, nan), 0.8);
    EXPECT_EQ(caller.run(thresholded, 1e-5), 0.75);
    // With a threshold of zero or less, the norm 1e-7 that was skipped before no longer falls
    // below it.
    thresholded.setResidualSkipThreshold(0.0);
    EXPECT_EQ(caller.run(thresholded, 1e-7), 0.75);
    thresholded.setResidualSkipThreshold(-1.0);
    EXPECT_EQ(caller.run(thresholded, 1e-7), 0.75);

    // A window that ends before it starts is taken as given and never runs the search.
    LineSearch inverted;
    inverted.setActive(true);
    inverted.setIterationWindow(3, 2);
    // The same Caller served the earlier searches, so its probe count is already above zero and
    // only the change matters.
    int const probed = caller.probes;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(caller.run(inverted), 0.8);
    EXPECT_EQ(caller.probes, probed);
}

// The bound is stored as given: zero clamps every fitted step to it, infinity clamps none.
TEST(LineSearch, TheStepBoundIsStoredAsGiven)
{
    Caller caller{{-1.0, 1.0}, {1.0, 1.0}, {}, 0};
    LineSearch search;
    search.setActive(true);
    search.setMaxAlpha(0.0);
    EXPECT_EQ(search.getMaxAlpha(), 0.0);
    // The fit gives 0.75 and the bound turns it into 0. The lower limit of 0.05 seen in the fit
    // table must not win over a smaller upper bound.
    EXPECT_EQ(caller.run(search), 0.0);
    // g(0.5) = -1, g(1) = -0.8: the line's root lies at 3, past the default bound of 2.
    Caller far{{-1.0, 1.0}, {-0.8, 1.0}, {}, 0};
    LineSearch unbounded;
    unbounded.setActive(true);
    unbounded.setMaxAlpha(std::numeric_limits<double>::infinity());
    EXPECT_DOUBLE_EQ(far.run(unbounded), 3.0);
}

TEST(LineSearch, GThatCollapsedBelowItsHistoryCountsAsNoiseExceptForResidualMinimisation)
{
    vornel::Logger::createInstance(vornel::test::worldRank() == 0, vornel::Verbosity::DEFAULT);
    LineSearch search;
    search.setActive(true);
    search.setVerbose(true);
    Caller large{{-1.0, 1.0}, {1.0, 1.0}, {}, 0};
    // This run puts |g| = 1 into the history, against which the next values of 1e-12 are judged.
    large.run(search);
    // Taken alone, these g values would give the root 0.75, since they change sign just as the
    // large ones do. Only the comparison with the history makes them noise.
    Caller tiny{{-1e-12, 1e-12}, {1e-12, 0.5}, {}, 0};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(tiny.run(search), 0.8);
    std::string const out = ::testing::internal::GetCapturedStdout();
    if (vornel::test::worldRank() == 0)
    {
        EXPECT_EQ(out, "line-search: g collapsed to noise (|g|_max=1.000e-12, history=1.000e+00) -> alpha=0.8000 "
                       "(skipped)\n");
    }
    search.setStrategy(Strategy::ResidualMinimization);
    ::testing::internal::CaptureStdout();
    // This strategy fits the norms 1, 1e-12 and 0.5, which dip in the middle and so yield a step
    // of their own although g is still tiny.
    EXPECT_NE(tiny.run(search), 0.8);
    ::testing::internal::GetCapturedStdout();
    // The call skipped as noise is recorded as well, so three runs leave three steps.
    EXPECT_EQ(search.getAlphas().size(), 3u);
    search.clearHistory();
    EXPECT_TRUE(search.getAlphas().empty());
}

TEST(LineSearch, EmptyCallbacksRaise)
{
    LineSearch search;
    // A new LineSearch is inactive, yet it still has to set the default step, so the empty first
    // callback is invoked and throws.
    EXPECT_THROW(search.execute({}, [] { return LineSearch::Probe{}; }, 1.0, 1.0, std::nullopt),
                 std::bad_function_call);
}

} // namespace
