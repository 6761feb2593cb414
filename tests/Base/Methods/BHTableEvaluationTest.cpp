#include "Base/Methods/BHTableEvaluation.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vornel;

namespace {
constexpr double nu0 = BHTableEvaluation::vacuumReluctivity;
constexpr double mu0 = 1.25663706212e-6;

// A soft magnetic material that saturates at about 1.5 T.
double saturatingB(double H) { return mu0 * H + 1.5 * std::tanh(H / 300.0); }

BHTableEvaluation saturatingTable()
{
    std::vector<double> H, B;
    for (int i = 0; i < 30; ++i)
    {
        double const h = 5000.0 * i / 29.0;
        H.push_back(h);
        B.push_back(saturatingB(h));
    }
    return BHTableEvaluation(H, B);
}
} // namespace

TEST(BHTableEvaluation, LinearMaterial)
{
    BHTableEvaluation bh({0, 100, 200}, {0, 1, 2});
    EXPECT_EQ(bh.getTail().a(), nu0);
    EXPECT_NEAR(bh.getTail().b(), 100 - nu0, 1e-9);
    EXPECT_EQ(bh.getTail().c(), 0.0);
    EXPECT_NEAR(bh.getMagneticField(3), 300, 1e-9);
    for (double B : {1e-6, 0.5, 2.0, 2.5, 10.0})
    {
        // At 1e-6 T the cubic's terms cancel down to a few digits fewer.
        EXPECT_NEAR(bh.getSecantReluctivity(B), 100, B < 1e-3 ? 1e-7 : 1e-9) << B;
        EXPECT_NEAR(bh.getDifferentialReluctivity(B), 100, 1e-9) << B;
    }
    EXPECT_NEAR(bh.getEnergy(1), 50, 1e-12);
    EXPECT_NEAR(bh.getEnergy(3), 450, 1e-8);
    EXPECT_NEAR(bh.getBFromH(150), 1.5, 1e-13);
    EXPECT_NEAR(bh.getBFromH(300), 3, 1e-12);
    EXPECT_EQ(bh.getBFromH(0), 0);
    EXPECT_EQ(bh.getBFromH(-4), 0);
    EXPECT_NEAR(bh.getSecantPermeabilityFromH(0), 1e-6 / bh.getMagneticField(1e-6), 1e-18);
    EXPECT_EQ(bh.getDifferentialPermeabilityFromH(-1), bh.getSecantPermeabilityFromH(-1));
    EXPECT_NEAR(bh.getDifferentialPermeabilityFromH(250), 0.01, 1e-12);
    EXPECT_THROW(bh.getEnergy(-0.5), std::out_of_range);
}

TEST(BHTableEvaluation, RefusesBadTables)
{
    EXPECT_THROW_MSG(BHTableEvaluation({0, 1}, {0, 1, 2}), std::runtime_error,
                     "All containers must have the same length.");
    EXPECT_THROW_MSG(BHTableEvaluation({1}, {1}), std::runtime_error, "All containers must have a minimum size of 2.");
    EXPECT_THROW_MSG(BHTableEvaluation({0, 1, 1}, {0, 1, 2}), std::runtime_error,
                     "Container is not strictly monotonically increasing.");
    EXPECT_THROW_MSG(BHTableEvaluation({0, 1, 2}, {0, 1.5, 1}), std::runtime_error,
                     "Container is not strictly monotonically increasing.");
    EXPECT_THROW_MSG(BHTableEvaluation({0, 1}, {0, 5e-7}), std::runtime_error,
                     "The maximum magnetic flux density must be greater than zero");
    try
    {
        BHTableEvaluation({0, 1e7}, {0, 1}); // steeper than vacuum at the end
        ADD_FAILURE();
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_TRUE(std::string(e.what()).starts_with(
            "Warning: interpolation/ extrapolation mismatch for magnetic field. getMagneticField: "))
            << e.what();
    }
}

TEST(BHTableEvaluation, RefusesANegativeTailRateAndKeepsTheCurrentTable)
{
    // dH/dB falls from 100 to 50: the end slope is below H/B, so the tail would turn down and
    // B(H) would search forever for large H.
    BHTableEvaluation bh({0, 100, 200}, {0, 1, 2});
    EXPECT_THROW(BHTableEvaluation({0, 100, 150}, {0, 1, 2}), std::runtime_error);
    EXPECT_THROW(bh.setPoints({0, 100, 150}, {0, 1, 2}), std::runtime_error);
    EXPECT_NEAR(bh.getMagneticField(3), 300, 1e-9);
    EXPECT_NEAR(bh.getBFromH(1e6), 1e4, 1e-6);
}

TEST(BHTableEvaluation, StraightTablesAreNotRefusedForRounding)
{
    // The cubic's end slope of a straight table may come out a rounding error below H/B;
    // that must give the straight tail, not a refused table.
    int refused = 0;
    for (int t = 0; t < 400; ++t)
    {
        double const reluctivity = 10.0 + 12.345 * t;
        std::vector<double> B{0.0}, H{0.0};
        for (int i = 1; i < 2 + t % 6; ++i)
        {
            B.push_back(B.back() + 0.01 + std::fmod(0.618034 * (t + 7 * i), 2.9));
            H.push_back(reluctivity * B.back());
        }
        try
        {
            BHTableEvaluation bh(H, B);
            EXPECT_NEAR(bh.getMagneticField(2 * B.back()), 2 * H.back(), 1e-9 * H.back()) << t;
            EXPECT_NEAR(bh.getBFromH(3 * H.back()), 3 * B.back(), 1e-9 * B.back()) << t;
        }
        catch (std::runtime_error const& e)
        {
            ++refused;
            ADD_FAILURE() << t << ": " << e.what();
        }
    }
    EXPECT_EQ(refused, 0);
}

TEST(BHTableEvaluation, InverseOfASaturatingCurve)
{
    BHTableEvaluation bh = saturatingTable();
    double const Bmax = saturatingB(5000.0);
    for (double B : {1e-4, 0.01, 0.3, 0.9, 1.2, 1.49, Bmax - 1e-7, Bmax, Bmax + 1e-7, 1.6, 2.0, 3.5, 10.0, 100.0})
    {
        double const H = bh.getMagneticField(B);
        EXPECT_NEAR(bh.getBFromH(H), B, 1e-10) << B;
    }
    // The table points themselves are reproduced.
    EXPECT_NEAR(bh.getMagneticField(saturatingB(5000.0 * 7 / 29.0)), 5000.0 * 7 / 29.0, 1e-9);
    for (double B = 1e-6; B < 5.0; B += 0.01)
    {
        EXPECT_LE(bh.getSecantReluctivity(B), nu0);
        EXPECT_LE(bh.getDifferentialReluctivity(B), nu0);
    }
    // Energy is continuous across the last point.
    EXPECT_NEAR(bh.getEnergy(Bmax + 1e-9), bh.getEnergy(Bmax - 1e-9), 1e-3);
}

// Below a first point away from the origin the inverse runs straight to (0, 0): no jump at
// the first point, no flat stretch that would hand every weak field the same flux density.
TEST(BHTableEvaluation, InverseBelowAFirstPointAwayFromTheOrigin)
{
    BHTableEvaluation bh({100, 200, 400}, {0.5, 1.0, 1.5});
    EXPECT_DOUBLE_EQ(bh.getBFromH(50.0), 0.25);
    EXPECT_DOUBLE_EQ(bh.getBFromH(25.0), 0.125);
    EXPECT_NEAR(bh.getBFromH(100.0), 0.5, 1e-12);
    EXPECT_NEAR(bh.getBFromH(100.0 - 1e-9), 0.5, 1e-9);
    double previous = 0.0;
    for (double H = 1.0; H < 400.0; H += 1.0)
    {
        double const B = bh.getBFromH(H);
        EXPECT_GT(B, previous) << H;
        previous = B;
    }
}

// Beyond the table B(H) comes from a grid of cells over the tail: every field strength,
// on cell borders and between them, near the last point and far beyond the grid, meets the
// inversion tolerance and keeps B increasing, for tails that saturate fast and slowly.
TEST(BHTableEvaluation, InverseBeyondTheTableAcrossTheTail)
{
    for (double const knee : {30.0, 300.0, 3000.0})
    {
        std::vector<double> H, B;
        for (int i = 0; i < 30; ++i)
        {
            double const h = 5000.0 * i / 29.0;
            H.push_back(h);
            B.push_back(mu0 * h + 1.5 * std::tanh(h / knee));
        }
        BHTableEvaluation const bh(H, B);
        double previous = B.back();
        double worst = 0.0;
        for (double h = 5000.0 * (1.0 + 1e-12); h < 1e12; h *= 1.0 + 1.0 / 97.0)
        {
            double const b = bh.getBFromH(h);
            worst = std::max(worst, std::abs(bh.getMagneticField(b) - h) / h);
            EXPECT_GT(b, previous) << knee << ' ' << h;
            previous = b;
        }
        EXPECT_LT(worst, 1e-12) << knee;
        EXPECT_EQ(bh.getBFromH(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
    }
}
