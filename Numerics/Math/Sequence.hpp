#pragma once
// Evenly spaced values, for frequency and angle sweeps. The count is the nearest whole
// number of steps, so the last value may lie up to half a step beyond `stop` or short of it.
#include "Core/Support/ApplicationException.hpp"
#include "Core/Support/MemoryRefusal.hpp"

#include <cmath>
#include <format>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornel::Numerics {

class Sequence
{
  public:
    static std::vector<double> arange(double start, double stop, double step)
    {
        // An infinite bound would ask for endless values; a NaN fails the order checks below.
        if (std::isinf(start) || std::isinf(stop) || std::isinf(step))
            throw std::invalid_argument("Start, stop and step must be finite numbers.");
        if (!(start <= stop)) throw std::invalid_argument("Stop must be >= start.");
        if (!(step <= stop - start)) throw std::invalid_argument("Step must be <= stop - start.");
        if (start == stop) return {start};
        // Without this the count would be unbounded.
        if (!(step > 0.0)) throw std::invalid_argument("Step must be > 0 when stop > start.");
        auto const n = static_cast<std::size_t>(std::round((stop - start) / step)) + 1;
        std::vector<double> values(n);
        for (std::size_t i = 0; i < n; ++i) values[i] = std::fma(static_cast<double>(i), step, start);
        return values;
    }

    // For user input: each refusal names the input by `label`.
    static std::vector<double> arange_positive_with_message(double start, double stop, double step,
                                                            std::string const& label)
    {
        if (std::isinf(start) || std::isinf(stop) || std::isinf(step))
            throw ApplicationException(label + " 'start', 'stop' and 'step' must be finite numbers.");
        if (start < 0) throw ApplicationException(label + " 'start' must be >= 0.");
        if (stop < 0) throw ApplicationException(label + " 'stop' must be >= 0.");
        if (step < 0) throw ApplicationException(label + " 'step' must be >= 0.");
        if (start > stop) throw ApplicationException(label + " 'stop' must be >= 'start'.");
        if (step > stop - start) throw ApplicationException(label + " 'step' must be <= 'stop' - 'start'.");
        if (step == 0.0 && stop > start)
            throw ApplicationException(label + " 'step' must be > 0 when 'stop' > 'start'.");
        // A step far below the span asks for more values than memory holds; named, rather
        // than the allocator's bare failure.
        if (stop > start)
        {
            double const count = std::round((stop - start) / step) + 1.0;
            refuseBeyondMemory(count * static_cast<double>(sizeof(double)),
                               std::format("{} a sweep of {:.0f} values", label, count));
        }
        return arange(start, stop, step);
    }
};

} // namespace vornel::Numerics
