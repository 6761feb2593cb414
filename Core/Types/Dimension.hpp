#pragma once
// The physical dimension of a quantity as exponents of the SI base units.
#include <compare>
#include <cstdint>
#include <string>

namespace vornel {

struct Dimension
{
    std::int8_t m = 0;
    std::int8_t kg = 0;
    std::int8_t s = 0;
    std::int8_t A = 0;
    std::int8_t K = 0;
    std::int8_t cd = 0;

    constexpr bool isDimensionless() const { return m == 0 && kg == 0 && s == 0 && A == 0 && K == 0 && cd == 0; }
    friend constexpr bool operator==(Dimension const&, Dimension const&) = default;
};

// Unit text such as "kg·m·s⁻²"; "1" for a dimensionless quantity.
std::string to_string(Dimension const& dimension);

} // namespace vornel
