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
    // No iterations leave the iterate as it was (the run then ends unconverged); a tolerance
    // below zero is never met; a relaxation factor of zero never moves the iterate, and one
    // above 1 is no under-relaxation.
    static constexpr auto Admits =
        admits(Range::whole("iteration_number", "IterationNumber", 0, 2147483647.0),
               Range::nonNegative("relative_tolerance", "RelativeTolerance"),
               Range::nonNegative("absolute_tolerance", "AbsoluteTolerance"),
               Range::positive("under_relaxation_factor", "UnderrelaxationFactor").atMost(1.0));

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
