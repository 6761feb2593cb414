#pragma once
// The explicit Runge-Kutta scheme of the time-domain Maxwell model; the value is its order.
#include <cstdint>

namespace vornel {

enum class TimeSteppingScheme : std::uint8_t
{
    RK2 = 2,
    RK4 = 4,
};

} // namespace vornel
