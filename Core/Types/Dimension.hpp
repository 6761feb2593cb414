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

// The dimensions the models' outputs and properties carry, named once so that a listing's
// unit can be read at the declaration instead of decoded from six exponents.
namespace units {
inline constexpr Dimension dimensionless{};
inline constexpr Dimension metre{.m = 1};
inline constexpr Dimension cubicMetre{.m = 3};
inline constexpr Dimension second{.s = 1};
inline constexpr Dimension volt{.m = 2, .kg = 1, .s = -3, .A = -1};
inline constexpr Dimension voltPerMetre{.m = 1, .kg = 1, .s = -3, .A = -1};
inline constexpr Dimension coulombPerSquareMetre{.m = -2, .s = 1, .A = 1};
inline constexpr Dimension wattPerCubicMetre{.m = -1, .kg = 1, .s = -3};
// Siemens per metre per second: what multiplies a vector potential into a current density.
inline constexpr Dimension siemensPerMetreSecond{.m = -3, .kg = -1, .s = 2, .A = 2};
inline constexpr Dimension kilogramPerCubicMetre{.m = -3, .kg = 1};
inline constexpr Dimension wattPerMetreKelvin{.m = 1, .kg = 1, .s = -3, .K = -1};
inline constexpr Dimension joulePerKilogramKelvin{.m = 2, .s = -2, .K = -1};
inline constexpr Dimension squareMetre{.m = 2};
inline constexpr Dimension kelvin{.K = 1};
inline constexpr Dimension pascal{.m = -1, .kg = 1, .s = -2};
inline constexpr Dimension joulePerCubicMetre = pascal;
inline constexpr Dimension tesla{.kg = 1, .s = -2, .A = -1};
inline constexpr Dimension weberPerMetre{.m = 1, .kg = 1, .s = -2, .A = -1};
inline constexpr Dimension amperePerMetre{.m = -1, .A = 1};
inline constexpr Dimension amperePerSquareMetre{.m = -2, .A = 1};
inline constexpr Dimension faradPerMetre{.m = -3, .kg = -1, .s = 4, .A = 2};
inline constexpr Dimension henryPerMetre{.m = 1, .kg = 1, .s = -2, .A = -2};
inline constexpr Dimension siemensPerMetre{.m = -3, .kg = -1, .s = 3, .A = 2};
// A density whose volume integral is a voltage (a coil's electromotive force per volume).
inline constexpr Dimension voltPerCubicMetre{.m = -1, .kg = 1, .s = -3, .A = -1};
} // namespace units

// Unit text such as "kg·m·s⁻²"; "1" for a dimensionless quantity.
std::string to_string(Dimension const& dimension);

} // namespace vornel
