// The L-BFGS-B wrapper: bounded minimisation to known minimisers, its iteration limit and
// callback, and input the routine refuses.
#include "Numerics/Optimization/LBFGSB.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace LBFGSB = vornel::Numerics::Optimization::LBFGSB;

namespace {

// Returns the value and writes the gradient into g, which must already have two entries. At the
// start (-1.2, 1) a is 2.2 and b is -0.44, giving the value 24.2 and the gradient (-215.6, -88).
// Value and gradient are both zero at (1, 1).
double rosenbrock(std::vector<double> const& x, std::vector<double>& g)
{
    double const a = 1.0 - x[0];
    double const b = x[1] - x[0] * x[0];
    g[0] = -2.0 * a - 400.0 * x[0] * b;
    g[1] = 200.0 * b;
    return a * a + 100.0 * b * b;
}

} // namespace

TEST(LBFGSB, BoundedRosenbrockReachesItsMinimum)
{
    LBFGSB::Options options;
    // Zero means no iteration limit, so the run can end by converging.
    options.max_iterations = 0;
    // The stopping test on the decrease of f is factr times machine precision, about 2e-15 here.
    // Such tight limits are needed because the valley is flat and a looser test could stop short
    // of the minimum.
    options.factr = 10.0;
    options.pgtol = 1e-12;
    int callbacks = 0;
    auto const result = LBFGSB::minimize(rosenbrock, {-1.2, 1.0}, {-2.0, -2.0}, {2.0, 2.0}, options,
                                         [&](std::vector<double> const&, LBFGSB::IterateInfo const& info) {
                                             ++callbacks;
                                             // The callback runs once per iteration and numbers
                                             // them from 1.
                                             EXPECT_EQ(info.iteration, callbacks);
                                         });
    EXPECT_EQ(result.message, "converged");
    EXPECT_NEAR(result.x[0], 1.0, 1e-5);
    EXPECT_NEAR(result.x[1], 1.0, 1e-5);
    EXPECT_EQ(result.iterations, callbacks);
    // An iteration needs at least one evaluation and may take more in its line search.
    EXPECT_GE(result.evaluations, result.iterations);
}

TEST(LBFGSB, ActiveBoundAndStartOutsideTheBox)
{
    int evaluations = 0;
    // The counter is shared by both runs below, so the check on the starting point applies to the
    // first run only. The second starts at 0 and would fail it.
    auto quadratic = [&](std::vector<double> const& x, std::vector<double>& g) {
        // The start 5 is projected onto the box before the first evaluation.
        if (evaluations++ == 0)
        {
            EXPECT_EQ(x[0], 1.0);
        }
        g[0] = 2.0 * (x[0] - 3.0);
        return (x[0] - 3.0) * (x[0] - 3.0);
    };
    auto const result = LBFGSB::minimize(quadratic, {5.0}, {-1.0}, {1.0});
    // The free minimum 3 lies outside the box, so the run ends on the upper bound with value (1 -
    // 3)^2 = 4. The gradient there is -4, not zero, and the result still counts as converged
    // because the bound blocks further descent.
    EXPECT_EQ(result.x[0], 1.0);
    EXPECT_DOUBLE_EQ(result.f, 4.0);
    EXPECT_EQ(result.message, "converged");

    // An infinite bound leaves that side open.
    double const inf = std::numeric_limits<double>::infinity();
    auto const open = LBFGSB::minimize(quadratic, {0.0}, {-inf}, {inf});
    EXPECT_NEAR(open.x[0], 3.0, 1e-6);
}

TEST(LBFGSB, IterationAndEvaluationLimits)
{
    LBFGSB::Options options;
    options.max_iterations = 1;
    int callbacks = 0;
    auto const one = LBFGSB::minimize(rosenbrock, {-1.2, 1.0}, {-2.0, -2.0}, {2.0, 2.0}, options,
                                      [&](std::vector<double> const&, LBFGSB::IterateInfo const&) { ++callbacks; });
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(one.iterations, 1);
    EXPECT_EQ(one.message, "maximum iterations reached");

    // The iteration limit is lifted again so that only the evaluation limit can end this run.
    options.max_iterations = 0;
    options.max_evaluations = 3;
    auto const capped = LBFGSB::minimize(rosenbrock, {-1.2, 1.0}, {-2.0, -2.0}, {2.0, 2.0}, options, {});
    EXPECT_EQ(capped.message, "maximum evaluations reached");
    // The count may go past the limit, so only a lower bound is checked.
    EXPECT_GE(capped.evaluations, 3);
}

TEST(LBFGSB, RefusedInputEndsBeforeAnyEvaluation)
{
    int evaluations = 0;
    auto counted = [&](std::vector<double> const& x, std::vector<double>& g) {
        ++evaluations;
        return rosenbrock(x, g);
    };
    LBFGSB::Options noMemory;
    noMemory.m = 0;
    LBFGSB::Options negativeFactr;
    negativeFactr.factr = -1.0;
    struct Case
    {
        std::vector<double> x0, lower, upper;
        LBFGSB::Options options;
    };
    // In turn: no variables, a memory of zero corrections, a negative tolerance, and a second
    // variable whose lower bound 2 exceeds its upper bound 1.
    for (auto const& c : {Case{{}, {}, {}, {}}, Case{{0.0, 0.0}, {-1, -1}, {1, 1}, noMemory},
                          Case{{0.0, 0.0}, {-1, -1}, {1, 1}, negativeFactr},
                          Case{{0.0, 0.0}, {-1, 2}, {1, 1}, {}}})
    {
        auto const result = LBFGSB::minimize(counted, c.x0, c.lower, c.upper, c.options, {});
        EXPECT_EQ(result.message, "error: invalid input to L-BFGS-B");
        // The result keeps the size of the start vector even when the input is refused.
        EXPECT_EQ(result.x.size(), c.x0.size());
    }
    EXPECT_EQ(evaluations, 0);
}
