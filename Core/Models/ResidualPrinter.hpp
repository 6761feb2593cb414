#pragma once
// The residual table of the model iterations: a header with one column per shown model
// and one row per iteration; in an unsteady run each row starts with the time step and the
// time it ends at. It only builds the lines; the caller prints them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornel {

// Where an unsteady run is: the number of the time step and the time it ends at, in s.
struct TimeStepPosition
{
    std::uint64_t step = 0;
    double time = 0.0;
};

class ResidualPrinter
{
  public:
    // The names are held by reference: the caller keeps the list alive while printing.
    // `timeSteps` adds the step and time columns before the iteration.
    explicit ResidualPrinter(std::vector<std::string_view> const& names, bool timeSteps = false);

    std::string getHeader() const;
    // `position` fills the step and time columns of a printer that has them.
    std::string getRow(unsigned label, std::vector<std::optional<double>> const& values,
                       std::optional<TimeStepPosition> position = std::nullopt) const;

    // Scientific notation with six decimals, the magnitude clamped to [1e-99, 9.9999999e99]
    // so that a column of width 13 holds every residual.
    static std::string to_engineering_format(double value);

  private:
    std::vector<std::string_view> const& names_;
    std::vector<std::size_t> widths_;
    bool time_steps_ = false;
};

} // namespace vornel
