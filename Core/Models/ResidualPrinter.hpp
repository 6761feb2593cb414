#pragma once
// The residual table of the model iterations: a header with one column per shown model
// and one row per iteration. It only builds the lines; the caller prints them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornel {

class ResidualPrinter
{
  public:
    // The names are held by reference: the caller keeps the list alive while printing.
    explicit ResidualPrinter(std::vector<std::string_view> const& names);

    std::string getHeader() const;
    std::string getRow(unsigned label, std::vector<std::optional<double>> const& values) const;

    // Scientific notation with six decimals, the magnitude clamped to [1e-99, 9.9999999e99]
    // so that a column of width 13 holds every residual.
    static std::string to_engineering_format(double value);

  private:
    std::vector<std::string_view> const& names_;
    std::vector<std::size_t> widths_;
};

} // namespace vornel
