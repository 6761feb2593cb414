#pragma once
// The outer iteration's settings, saved under the same keys by every solver that iterates.

#include "Core/Serialization/Admitted.hpp"

#include <string_view>

namespace vornel {
class Properties;
}

namespace vornel::Models {

struct IterationSettings
{
    // Every setting is stored as given; only a number the record could not hold (one that is
    // not finite, written as null) is refused.
    static constexpr auto Admits =
        admits(Range::whole("iteration_number", "IterationNumber", -2147483648.0, 2147483647.0),
               Range::finite("relative_tolerance", "RelativeTolerance"),
               Range::finite("absolute_tolerance", "AbsoluteTolerance"),
               Range::finite("under_relaxation_factor", "UnderrelaxationFactor"));

    // The defaults are the solver's own; relaxation starts at 1 and no solver starts frozen.
    IterationSettings(int iterations, double relative, double absolute)
        : iterationNumber(iterations), relativeTolerance(relative), absoluteTolerance(absolute)
    {
    }

    // Each setting admitted under its argument, `owner` naming the solver.
    void setIterationNumber(std::string_view owner, int iterations);
    void setRelativeTolerance(std::string_view owner, double tolerance);
    void setAbsoluteTolerance(std::string_view owner, double tolerance);
    void setUnderrelaxationFactor(std::string_view owner, double factor);

    void load(Properties const& properties);
    void save(Properties& properties) const;

    int iterationNumber;
    double relativeTolerance;
    double absoluteTolerance;
    double underrelaxationFactor = 1.0;
    bool frozen = false;
};

} // namespace vornel::Models
