// The B-spline basis of the design surfaces: clamped knots, a partition of unity on the
// closed unit interval, clamping of the parameters, and the Sobolev smoothing of a
// control-net field.
#include "Numerics/Optimization/BSplineSurface.hpp"

#include "TestUtils.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <tuple>

using vornel::Numerics::Optimization::BSplineSurface;

// A clamped knot vector has n + p + 1 entries, with 0 and 1 each repeated p + 1 times. Six
// functions of degree 3 give 10 knots, of which 10 - 8 = 2 lie inside, at 1/3 and 2/3. Four
// functions leave no inner knot.
TEST(BSplineSurface, ClampedUniformKnots)
{
    EXPECT_EQ(BSplineSurface::openUniformKnots(4, 3), (std::vector<double>{0, 0, 0, 0, 1, 1, 1, 1}));
    auto const knots = BSplineSurface::openUniformKnots(6, 3);
    std::vector<double> const expected{0, 0, 0, 0, 1.0 / 3.0, 2.0 / 3.0, 1, 1, 1, 1};
    ASSERT_EQ(knots.size(), expected.size());
    for (std::size_t i = 0; i < knots.size(); ++i) EXPECT_DOUBLE_EQ(knots[i], expected[i]);
}

TEST(BSplineSurface, BasisIsANonNegativePartitionOfUnityOnTheClosedInterval)
{
    // The pairs include the smallest allowed size n = p + 1, down to one constant function of
    // degree 0.
    for (auto [n, p] : {std::pair{6, 3}, std::pair{4, 3}, std::pair{5, 2}, std::pair{3, 1}, std::pair{1, 0}})
    {
        BSplineSurface const surface(n, n, p, p);
        // Both ends are sampled. At u = 1 half-open knot spans would leave every function at zero
        // unless the last span is closed. For n = 3, p = 1 the sample s = 100 also falls on the
        // inner knot 0.5.
        for (int s = 0; s <= 200; ++s)
        {
            double const u = s / 200.0;
            double sum = 0.0;
            for (int i = 0; i < n; ++i)
            {
                double const N = surface.basisU(i, u);
                EXPECT_GE(N, 0.0);
                sum += N;
            }
            EXPECT_NEAR(sum, 1.0, 1e-14) << "n " << n << " p " << p << " u " << u;
        }
        // Only the end functions live at the ends; parameters outside are clamped.
        EXPECT_EQ(surface.basisU(0, 0.0), 1.0);
        // With clamped knots the last function takes the full weight at 1, so the surface passes
        // through its end control points.
        EXPECT_EQ(surface.basisU(n - 1, 1.0), 1.0);
        for (int i = 0; i < n; ++i)
        {
            EXPECT_EQ(surface.basisU(i, -0.5), surface.basisU(i, 0.0));
            EXPECT_EQ(surface.basisU(i, 1.7), surface.basisU(i, 1.0));
        }
    }
}

TEST(BSplineSurface, JacobianRowsAtTheCornersAndConstantSurface)
{
    BSplineSurface const surface(5, 4, 3, 2);
    // The row starts with the wrong size and a stale value, so the call has to resize it and
    // overwrite what it held. The later calls reuse it for the same reason.
    std::vector<double> row{42.0};
    surface.sampleJacobianRow(1.0, 1.0, row);
    ASSERT_EQ(row.size(), 20u);
    // At corner (1, 1) only the last control point counts, at index 4 * 4 + 3 = 19.
    for (std::size_t k = 0; k < row.size(); ++k) EXPECT_EQ(row[k], k == 19 ? 1.0 : 0.0) << k;
    // The parameter -3 is clamped to 0, which selects the first control point.
    surface.sampleJacobianRow(-3.0, 0.0, row);
    for (std::size_t k = 0; k < row.size(); ++k) EXPECT_EQ(row[k], k == 0 ? 1.0 : 0.0) << k;
    // Row i * n_v + j: the u index is the slow one.
    surface.sampleJacobianRow(0.3, 0.8, row);
    // Control point (2, 1) of the 5 by 4 net is entry 9. Swapping the two indices would pick
    // another entry.
    EXPECT_DOUBLE_EQ(row[2 * 4 + 1], surface.basis(2, 1, 0.3, 0.8));
    EXPECT_NEAR(std::accumulate(row.begin(), row.end(), 0.0), 1.0, 1e-14);

    std::vector<double> const threes(20, 3.0);
    // The weights sum to one, so equal control values must come back unchanged at corners, edges
    // and inside.
    for (double u : {0.0, 0.25, 0.9, 1.0})
        for (double v : {0.0, 0.5, 1.0}) EXPECT_NEAR(surface.evaluate(u, v, threes), 3.0, 1e-14);
}

TEST(BSplineSurface, SobolevSmoothing)
{
    BSplineSurface const surface(4, 5, 3, 3);
    std::vector<double> g(20);
    for (std::size_t k = 0; k < g.size(); ++k) g[k] = std::sin(3.0 * double(k));
    // Length 0 must return the input exactly, hence the comparison without a tolerance.
    EXPECT_EQ(surface.sobolevSmooth(g, 0.0), g);
    for (double length : {0.5, 2.0})
    {
        // A constant field has no differences between neighbours, so it must pass unchanged up to
        // the border. Treating values outside the net as zero would pull the edges down.
        auto const constant = surface.sobolevSmooth(std::vector<double>(20, 1.5), length);
        for (double value : constant) EXPECT_NEAR(value, 1.5, 1e-13);
        // The smoothed field solves (I + l^2 L) s = g: check one interior row, (1, 2).
        auto const s = surface.sobolevSmooth(g, length);
        // Index 7 has the neighbours 2 and 12 in u and 6 and 8 in v. Length 2 gives the row 17
        // s[7] - 4 (s[2] + s[12] + s[6] + s[8]), with a grid spacing of one.
        int const k = 1 * 5 + 2;
        double const l2 = length * length;
        double const row = (1 + 4 * l2) * s[k] - l2 * (s[k - 5] + s[k + 5] + s[k - 1] + s[k + 1]);
        EXPECT_NEAR(row, g[k], 1e-12);
        // Short waves are damped.
        double before = 0.0;
        double after = 0.0;
        for (std::size_t i = 0; i < g.size(); ++i) before += g[i] * g[i], after += s[i] * s[i];
        EXPECT_LT(after, before);
    }
    // A single control point has no neighbours to be smoothed with, so any length leaves it alone.
    BSplineSurface const single(1, 1, 0, 0);
    EXPECT_EQ(single.sobolevSmooth({2.5}, 3.0), std::vector<double>{2.5});
}

TEST(BSplineSurface, SizeErrors)
{
    // In turn: too few points in u (3 where degree 3 needs 4), too few in v (2 where degree 2
    // needs 3), none, and a negative count.
    for (auto [n_u, n_v, degree_u, degree_v] : {std::tuple{3, 4, 3, 3}, {4, 2, 3, 2}, {0, 1, 0, 0}, {-2, 1, 0, 0}})
        EXPECT_THROW_MSG(BSplineSurface(n_u, n_v, degree_u, degree_v), std::invalid_argument,
                         "BSplineSurface: need n >= degree + 1 control points per direction");
    // This net has 16 control points, so 15 and 17 miss the required size by one on either side.
    BSplineSurface const surface(4, 4, 3, 3);
    EXPECT_THROW_MSG(surface.evaluate(0.5, 0.5, std::vector<double>(15)), std::invalid_argument,
                     "BSplineSurface::evaluate: control_points size mismatch");
    EXPECT_THROW_MSG(surface.sobolevSmooth(std::vector<double>(17), 1.0), std::invalid_argument,
                     "BSplineSurface::sobolevSmooth: g size mismatch");
}
