#include "Core/Support/Formatting.hpp"
#include "Core/Types/Dimension.hpp"

#include <mfem.hpp>

#include <array>
#include <sstream>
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

std::string to_string_sci(double value, int precision)
{
    std::ostringstream os;
    os.setf(std::ios::scientific, std::ios::floatfield);
    os.precision(precision);
    os << value;
    return os.str();
}

void printComplexEntries(std::ostream& os, mfem::Vector const& real, mfem::Vector const& imag)
{
    os << "[";
    for (int k = 0; k < real.Size(); ++k)
    {
        if (k > 0) os << ", ";
        os << real(k) << (imag(k) >= 0.0 ? "+" : "") << imag(k) << "j";
    }
    os << "]";
}

} // namespace vornel
