/*
 * Checks three kinds of curve: a linear table, a shape-preserving cubic through given points, and
 * an exponential form. Each is tested on data with a known answer, such as straight lines, single
 * peaks or a numerical integral. The tests also fix what happens outside the points: the linear
 * table holds its end values, while the cubic continues along a straight line but refuses to
 * integrate there. Bad points must throw; the linear table then keeps its old points, but the
 * cubic becomes unusable until it is given valid ones.
 */
#include "Core/Types/Interpolation.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace vornel;

TEST(LinearInterpolation, EvaluatesHoldsEndsAndTakesRightSegmentSlope)
{
    // The two segments have slopes 10 and 30, so the value at 1.5 is 10 + 0.5 * 30 = 25.
    LinearInterpolation f({0, 1, 2}, {0, 10, 40});
    EXPECT_EQ(f.evaluate(-1), 0);
    EXPECT_EQ(f.evaluate(0.5), 5);
    EXPECT_EQ(f.evaluate(1.5), 25);
    EXPECT_EQ(f.evaluate(2), 40);
    EXPECT_EQ(f.evaluate(3), 40);
    // At an inner point the slope is that of the segment to the right. The last point has none, so
    // it takes the slope of the segment to its left, and beyond it the held value has slope 0.
    EXPECT_EQ(f.evaluateDiff(1), 30);
    EXPECT_EQ(f.evaluateDiff(2), 30);
    EXPECT_EQ(f.evaluateDiff(2.5), 0);
    EXPECT_EQ(f.evaluateDiff(-0.5), 0);
    EXPECT_EQ(f.evaluateDiff(0), 10);
    // A NaN abscissa (a diverged temperature) has no segment: its value is NaN, not a read past
    // the table; its slope is that of the last segment, as for any abscissa no point exceeds.
    EXPECT_TRUE(std::isnan(f.evaluate(NAN)));
    EXPECT_EQ(f.evaluateDiff(NAN), 30);
}

TEST(LinearInterpolation, RejectsBadPointsAndKeepsTheOldOnes)
{
    EXPECT_THROW_MSG(LinearInterpolation({0, 0, 1}, {1, 2, 3}), std::invalid_argument,
                     "X values must be strictly increasing.");
    EXPECT_THROW_MSG(LinearInterpolation({0, 1, 2}, {1, 2}), std::invalid_argument, "X and Y must be the same size.");
    // Comparisons with NaN are false, so a check that looked for "next <= previous" would let this
    // table through.
    EXPECT_THROW(LinearInterpolation({0, NAN}, {1, 2}), std::invalid_argument);

    LinearInterpolation f({0, 1}, {1, 2});
    EXPECT_THROW(f.setPoints({1, 0}, {0, 0}), std::invalid_argument);
    // The old line from 1 to 2 gives 1.5 here, while the refused points would have given 0.
    EXPECT_EQ(f.evaluate(0.5), 1.5);
}

TEST(LinearInterpolation, EmptyAndSinglePointTables)
{
    LinearInterpolation empty;
    EXPECT_THROW_MSG(empty.evaluate(0.0), std::runtime_error, "LinearInterpolation::evaluate: the table has no points.");
    EXPECT_THROW(empty.evaluateDiff(0.0), std::runtime_error);

    // One point has no segment, so its value holds everywhere and the slope is 0, even at the
    // point itself.
    LinearInterpolation single({2}, {7});
    EXPECT_EQ(single.evaluate(-5), 7);
    EXPECT_EQ(single.evaluate(2), 7);
    EXPECT_EQ(single.evaluateDiff(2), 0);
    EXPECT_EQ(single.evaluateDiff(3), 0);
}

TEST(PiecewiseCubicHermite, ReproducesLinesInsideAndOutside)
{
    // The second set has uneven spacing, where a slope formula that ignores the interval widths
    // would no longer reproduce the line.
    for (std::vector<double> x : {std::vector<double>{0, 1, 2, 3}, std::vector<double>{0, 1, 3, 4, 4.5}})
    {
        std::vector<double> y;
        for (double v : x) y.push_back(2 * v + 1);
        PiecewiseCubicHermiteInterpolatingPolynomial p(x, y);
        // The first and last abscissas lie outside the points, where the curve must continue with
        // the slope it has at its end.
        for (double t : {-1.0, 0.0, 0.3, 1.0, 2.2, x.back(), x.back() + 2})
        {
            EXPECT_NEAR(p.evaluate(t), 2 * t + 1, 1e-13) << t;
            EXPECT_NEAR(p.evaluateDiff(t), 2, 1e-13) << t;
        }
        EXPECT_EQ(p.integrate(x.front()), 0.0);
        double const b = x.back();
        // The integral runs from the first point, here 0, and the integral of 2t + 1 up to b is b
        // * b + b, which is 12 for b = 3.
        EXPECT_NEAR(p.integrate(b), b * b + b, 1e-12);
        EXPECT_NEAR(p.integrate(0.7), 0.49 + 0.7, 1e-13);
    }

    PiecewiseCubicHermiteInterpolatingPolynomial two({1, 3}, {0, 4});
    // With two points the curve is their line, of slope 2: at 5 it has continued from 4 to 4 + 2 *
    // 2 = 8.
    EXPECT_DOUBLE_EQ(two.evaluate(2), 2);
    EXPECT_DOUBLE_EQ(two.evaluate(5), 8);
}

TEST(PiecewiseCubicHermite, PreservesShape)
{
    // The steep step between two flat stretches would make an ordinary cubic spline overshoot. The
    // samples, 0.01 apart, must not fall by more than rounding or rise above the last value.
    PiecewiseCubicHermiteInterpolatingPolynomial monotone({0, 1, 2, 3, 4}, {0, 0.1, 5, 5.1, 5.2});
    double previous = monotone.evaluate(0);
    for (int i = 1; i <= 400; ++i)
    {
        double const v = monotone.evaluate(i * 0.01);
        EXPECT_GE(v, previous - 1e-14) << i;
        EXPECT_LE(v, 5.2 + 1e-14);
        previous = v;
    }

    // The slopes on either side of the middle point are 1 and -1. Where the sign changes the
    // derivative must be 0, or the curve would rise above the peak.
    PiecewiseCubicHermiteInterpolatingPolynomial peak({0, 1, 2}, {0, 1, 0});
    EXPECT_EQ(peak.evaluateDiff(1), 0.0);
    EXPECT_LE(peak.evaluate(0.9), 1.0);
    // The index is that of the segment: an inner point belongs to the one on its right, the last
    // point to the last segment, and anything below the first point to segment 0.
    EXPECT_EQ(peak.findIndex(1), 1);
    EXPECT_EQ(peak.findIndex(2), 1);
    EXPECT_EQ(peak.findIndex(-3), 0);
}

TEST(PiecewiseCubicHermite, Failures)
{
    EXPECT_THROW_MSG(PiecewiseCubicHermiteInterpolatingPolynomial({1}, {1}), std::runtime_error,
                     "PiecewiseCubicHermiteInterpolatingPolynomial::initialize(): N_ < 2");
    EXPECT_THROW_MSG(PiecewiseCubicHermiteInterpolatingPolynomial({0, 1, 2}, {1, 2}), std::runtime_error,
                     "PiecewiseCubicHermiteInterpolatingPolynomial::initialize(): x and y must have the same size "
                     "(got x=3, y=2)");
    EXPECT_THROW_MSG(PiecewiseCubicHermiteInterpolatingPolynomial({0, 1.5, 1.5}, {1, 2, 3}), std::runtime_error,
                     "PiecewiseCubicHermiteInterpolatingPolynomial::initialize(): x must be strictly increasing "
                     "(x[2]=1.5 <= x[1]=1.5)");
    PiecewiseCubicHermiteInterpolatingPolynomial p({0, 4}, {0, 4});
    // Evaluation extends past the points, but integration is limited to their range and names that
    // range in the error.
    EXPECT_THROW_MSG(p.integrate(4.5), std::out_of_range, "Integration point 4.5 is out of bounds [0, 4].");
    EXPECT_THROW(p.integrate(-0.1), std::out_of_range);

    // A replacement that fails its checks has already replaced the points: the curve must
    // refuse to evaluate rather than read slopes and values the new points do not have.
    EXPECT_THROW(p.setPoints({0, 1, 2}, {1, 2}), std::runtime_error);
    for (double x : {0.5, 1.5, 2.0})
    {
        EXPECT_THROW_MSG((void)p.evaluate(x), std::runtime_error,
                         "PiecewiseCubicHermiteInterpolatingPolynomial: evaluated before it was initialized.");
        EXPECT_THROW((void)p.evaluateDiff(x), std::runtime_error);
        EXPECT_THROW((void)p.integrate(x), std::runtime_error);
    }
}

TEST(ExponentialExtrapolation, DerivativeAndIntegralOfXTimesF)
{
    // The expected values are those of a constant f = 2 + 3 = 5: the integral of 5x up to 2 is 10,
    // and the derivative of 5x is 5.
    ExponentialExtrapolation flat(2.0, 3.0, 0.0);
    EXPECT_DOUBLE_EQ(flat.integrate(2.0), 10.0);
    EXPECT_DOUBLE_EQ(flat.evaluateDiff(4.0), 5.0);

    ExponentialExtrapolation e(1.5, -0.7, 0.9);
    double const x1 = 0.4, x2 = 2.9;
    // Composite Simpson of x f(x), converged far below the tolerance.
    int const n = 2000;
    double const h = (x2 - x1) / n;
    double sum = 0.0;
    for (int i = 0; i <= n; ++i)
    {
        double const x = x1 + i * h;
        double const w = (i == 0 || i == n) ? 1 : (i % 2 ? 4 : 2);
        sum += w * x * e.evaluate(x);
    }
    // Taking the difference of two integrals cancels whatever lower limit or constant the closed
    // form uses.
    EXPECT_NEAR(e.integrate(x2) - e.integrate(x1), sum * h / 3, 1e-10);

    double const x = 1.3, d = 1e-6;
    // The central difference is taken of x * f(x) and not of f(x), because that product is what
    // evaluateDiff differentiates.
    EXPECT_NEAR(e.evaluateDiff(x), ((x + d) * e.evaluate(x + d) - (x - d) * e.evaluate(x - d)) / (2 * d), 1e-8);
}
