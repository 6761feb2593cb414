#pragma once
// The outer iteration's settings, saved under the same keys by every solver that iterates.

namespace vornel {
class Properties;
}

namespace vornel::Models {

struct IterationSettings
{
    // The defaults are the solver's own; relaxation starts at 1 and no solver starts frozen.
    IterationSettings(int iterations, double relative, double absolute)
        : iterationNumber(iterations), relativeTolerance(relative), absoluteTolerance(absolute)
    {
    }

    void load(Properties const& properties);
    void save(Properties& properties) const;

    int iterationNumber;
    double relativeTolerance;
    double absoluteTolerance;
    double underrelaxationFactor = 1.0;
    bool frozen = false;
};

} // namespace vornel::Models
