#pragma once
#include <cstdint>

namespace vornel {

// Whether a form manager, its forms and its solution fields are real or complex.
enum class NumberType : std::uint8_t
{
    Real = 0,
    Complex = 1,
};

} // namespace vornel
