/*
 * Checks how a dimension's exponents become text: kg comes before m, exponents of one are not
 * written, zero exponents are dropped, and no exponents give "1".
 */
#include "Core/Types/Dimension.hpp"

#include <gtest/gtest.h>

using namespace vornel;

TEST(Dimension, Text)
{
    struct Case
    {
        Dimension d;
        char const* text;
    };
    for (auto const& c : {Case{{.m = 2, .kg = 1, .s = -3, .A = -1}, "kg·m²·s⁻³·A⁻¹"}, Case{{.m = -12}, "m⁻¹²"},
                          Case{{}, "1"}, Case{{.m = 1, .kg = 1, .s = -2}, "kg·m·s⁻²"}, Case{{.m = -2, .A = 1}, "m⁻²·A"},
                          Case{{.K = 10, .cd = 3}, "K¹⁰·cd³"}})
        EXPECT_EQ(to_string(c.d), c.text);
}
