/*
 * Builds the text lines of a residual table. The constructor fixes one width per column, and
 * getHeader and getRow both pad to those widths, so the lines align as long as the values come in
 * the order of the names.
 */
#include "Core/Models/ResidualPrinter.hpp"

#include <algorithm>
#include <cmath>
#include <format>

namespace vornel {

namespace {

// The width of a negative residual such as -1.234568e-05.
constexpr std::size_t minimumWidth = 13;

} // namespace

ResidualPrinter::ResidualPrinter(std::vector<std::string_view> const& names) : names_(names)
{
    widths_.reserve(names.size());
    // A name of 20 characters gives a column of 20, a name of 5 one of 13.
    for (auto name : names) widths_.push_back(std::max(minimumWidth, name.size()));
}

std::string ResidualPrinter::getHeader() const
{
    std::string line = std::format("{:>9} |", "Iteration");
    for (std::size_t i = 0; i < names_.size(); ++i) line += std::format(" {:>{}} |", names_[i], widths_[i]);
    return line;
}

std::string ResidualPrinter::getRow(unsigned label, std::vector<std::optional<double>> const& values) const
{
    if (values.empty()) return "  - No residuals available -  ";
    std::string line = std::format("{:>9} |", label);
    for (std::size_t i = 0; i < values.size(); ++i)
    {
        // Values beyond the named columns still print, at the minimum width.
        std::size_t width = i < widths_.size() ? widths_[i] : minimumWidth;
        std::string text = values[i] ? to_engineering_format(*values[i]) : std::string("Frozen");
        line += std::format(" {:>{}} |", text, width);
    }
    return line;
}

std::string ResidualPrinter::to_engineering_format(double value)
{
    // Zero skips the clamp, which would otherwise print it as 1e-99.
    if (value != 0.0)
    {
        double magnitude = std::fabs(value);
        if (!std::isnan(magnitude)) magnitude = std::clamp(magnitude, 1e-99, 9.9999999e99);
        value = std::copysign(magnitude, value);
    }
    return std::format("{:.6e}", value);
}

} // namespace vornel
