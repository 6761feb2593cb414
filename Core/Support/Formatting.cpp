/*
 * Turns numbers into text through standard streams, one with its own format state and one with the
 * caller's.
 */
#include "Core/Support/Formatting.hpp"

#include <mfem.hpp>

#include <sstream>

namespace vornel {

std::string to_string_sci(double value, int precision)
{
    std::ostringstream os;
    os.setf(std::ios::scientific, std::ios::floatfield);
    os.precision(precision);
    os << value;
    return os.str();
}

void printComplexEntries(std::ostream& os, mfem::Vector const& real, mfem::Vector const& imag)
{
    os << "[";
    // Only the size of real bounds the loop, so imag needs at least as many entries.
    for (int k = 0; k < real.Size(); ++k)
    {
        if (k > 0) os << ", ";
        os << real(k) << (imag(k) >= 0.0 ? "+" : "") << imag(k) << "j";
    }
    os << "]";
}

} // namespace vornel
