/*
 * Pins down two helpers of the model loop: the fixed table that turns a registration key into a
 * priority, and the printer that lays out the residual table. Priorities decide the order in which
 * models are run, so a changed number changes that order. The printer takes its column widths from
 * the names given at construction, and header and rows must agree on them, which is why whole
 * lines are compared, blanks included.
 */
#include "Core/Models/ModelPriority.hpp"
#include "Core/Models/ResidualPrinter.hpp"
#include "Core/Support/ApplicationException.hpp"

#include "TestUtils.hpp"

#include <cmath>
#include <limits>

using namespace vornel;

TEST(ModelPriority, FixedOrderOfKnownKeys)
{
    struct Case
    {
        char const* key;
        int priority;
    } const cases[] = {{"vornel.Models.RigidBodyMotionModel", 0},
                       {"thermal.SolidTemperatureModel", 3},
                       {"electromagnetics.electrostatics.ElectrostaticsModel", 5},
                       {"electromagnetic.TimeHarmonicMagneticModel", 7},
                       {"electromagnetic.TimeDomainMagneticModel", 8},
                       {"electromagnetic.CoreLossModel", 11},
                       {"vornel.Models.PartitionModel", 16}};
    // The key is added to the failure text, as the loop would otherwise not tell which case
    // differs.
    for (auto const& c : cases) EXPECT_EQ(ModelPriority::getPriority(c.key), c.priority) << c.key;
}

TEST(ModelPriority, UnknownKeysAreRefused)
{
    // A display name is not a key, and keys are case-sensitive.
    EXPECT_THROW_MSG(ModelPriority::getPriority("Electrostatics"), ApplicationException,
                     "Model not found in priority table: \"Electrostatics\"");
    // The quotes in the message keep an empty key visible.
    EXPECT_THROW_MSG(ModelPriority::getPriority(""), ApplicationException, "Model not found in priority table: \"\"");
    EXPECT_THROW(ModelPriority::getPriority("Thermal.SolidTemperatureModel"), ApplicationException);
}

TEST(ResidualPrinter, HeaderAndRowsAlignToColumnWidths)
{
    std::vector<std::string_view> names{"Electrostatics", "Coil"};
    ResidualPrinter printer(names);
    // A column is as wide as its name but at least 13 characters: "Electrostatics" gets 14, "Coil"
    // is padded to 13.
    EXPECT_EQ(printer.getHeader(), "Iteration | Electrostatics |          Coil |");
    EXPECT_EQ(printer.getRow(1, {1.23456789e-5, std::nullopt}), "        1 |   1.234568e-05 |        Frozen |");
    // Values beyond the columns get the minimum width.
    EXPECT_EQ(printer.getRow(12, {0.0, -1.0, 2.0}),
              "       12 |   0.000000e+00 | -1.000000e+00 |  2.000000e+00 |");
    // Without values the whole row is a fixed text, and the iteration number is dropped.
    EXPECT_EQ(printer.getRow(3, {}), "  - No residuals available -  ");
}

TEST(ResidualPrinter, LongNamesWidenTheirColumn)
{
    std::vector<std::string_view> names{"A twenty-char name!!"};
    ResidualPrinter printer(names);
    EXPECT_EQ(printer.getHeader(), "Iteration | A twenty-char name!! |");
    // "Frozen" is padded to the 20 characters of the name above it.
    EXPECT_EQ(printer.getRow(7, {std::nullopt}), "        7 |               Frozen |");
}

TEST(ResidualPrinter, EngineeringFormatClampsTheExponent)
{
    struct Case
    {
        double value;
        char const* text;
    } const cases[] = {{1.23456789e-5, "1.234568e-05"}, {0.0, "0.000000e+00"},   {-0.0, "-0.000000e+00"},
                       {-1e-120, "-1.000000e-99"},      {1e200, "1.000000e+100"}, {3e-7, "3.000000e-07"},
                       {-2.5, "-2.500000e+00"}};
    for (auto const& c : cases) EXPECT_EQ(ResidualPrinter::to_engineering_format(c.value), c.text) << c.value;
    // Has no mantissa or exponent to format, so the plain word is expected.
    EXPECT_EQ(ResidualPrinter::to_engineering_format(std::numeric_limits<double>::quiet_NaN()), "nan");
}
