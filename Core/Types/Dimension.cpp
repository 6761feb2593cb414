/*
 * Builds the unit text in one string that grows by a symbol for each non-zero exponent. The order
 * of the calls fixes the order of the text, and a string still empty at the end becomes "1".
 */
#include "Core/Types/Dimension.hpp"

#include <array>
#include <string>
#include <string_view>

namespace vornel {

namespace {

constexpr std::array<std::string_view, 10> superscriptDigits{"⁰", "¹", "²", "³", "⁴", "⁵", "⁶", "⁷", "⁸", "⁹"};

void appendUnit(std::string& text, std::string_view symbol, int exponent)
{
    if (exponent == 0) return;
    if (!text.empty()) text += "·";
    text += symbol;
    if (exponent == 1) return;
    if (exponent == -1)
    {
        text += "⁻¹";
        return;
    }
    if (exponent < 0)
    {
        // The sign goes first, leaving a positive number whose digits map one by one: -12 gives
        // ⁻¹².
        text += "⁻";
        exponent = -exponent;
    }
    for (char digit : std::to_string(exponent)) text += superscriptDigits[digit - '0'];
}

} // namespace

std::string to_string(Dimension const& d)
{
    std::string text;
    appendUnit(text, "kg", d.kg);
    appendUnit(text, "m", d.m);
    appendUnit(text, "s", d.s);
    appendUnit(text, "A", d.A);
    appendUnit(text, "K", d.K);
    appendUnit(text, "cd", d.cd);
    return text.empty() ? "1" : text;
}

} // namespace vornel
