#pragma once
#include <iosfwd>
#include <string>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

// `value` in scientific notation with `precision` digits after the point ("1.23e+03").
std::string to_string_sci(double value, int precision);

// Writes a complex field as "[re+imj, re-imj, ...]" with the stream's number format.
// The imaginary part gets an explicit "+" unless it is negative, so -0.0 prints "+-0".
void printComplexEntries(std::ostream& os, mfem::Vector const& real, mfem::Vector const& imag);

} // namespace vornel
