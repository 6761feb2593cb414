/*
 * Checks that an exception formats its message and records where it was raised, and that numbers
 * and complex vectors become the exact text expected.
 */
#include "Core/Support/ApplicationException.hpp"
#include "Core/Support/Formatting.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <sstream>

using namespace vornel;

namespace {

[[noreturn]] void raisePortError(double power)
{
    throw ApplicationException("LumpedPortCondition '{}': non-positive port power {}.", "P1", power);
}

} // namespace

TEST(ApplicationException, MessageAndLocation)
{
    try
    {
        raisePortError(-1.5);
        FAIL();
    }
    catch (ApplicationException const& e)
    {
        EXPECT_STREQ(e.what(), "LumpedPortCondition 'P1': non-positive port power -1.5.");
        EXPECT_NE(std::string(e.where().function_name()).find("raisePortError"), std::string::npos);
        EXPECT_GT(e.where().line(), 0u);
    }
    // With no arguments to format, the text is kept as it is, and the location is still that of
    // this call.
    ApplicationException plain("plain text");
    EXPECT_STREQ(plain.what(), "plain text");
    EXPECT_NE(std::string(plain.where().file_name()).find("FormattingTest"), std::string::npos);
}

TEST(Formatting, ScientificAndComplexEntries)
{
    EXPECT_EQ(to_string_sci(1234.56, 2), "1.23e+03");
    EXPECT_EQ(to_string_sci(0.000123, 1), "1.2e-04");
    // Negative zero does not compare below zero, so the last entry gets a plus and then its own
    // sign: 1+-0j.
    mfem::Vector re({1.0, 3.0, 1.0}), im({2.0, -4.0, -0.0});
    std::ostringstream os;
    printComplexEntries(os, re, im);
    EXPECT_EQ(os.str(), "[1+2j, 3-4j, 1+-0j]");
}
