/*
 * Writes a complex 3-vector as text and converts it to and from JSON, each component going through
 * the complex serializer of the header.
 */
#include "Core/Types/ComplexFixedVector.hpp"

#include <cmath>
#include <format>
#include <ostream>
#include <string>

namespace vornel {

namespace {

std::string componentText(std::complex<double> const& c)
{
    // The sign is printed apart from the magnitude, so an imaginary part of -4 gives "3 - 4 j" and
    // not "3 + -4 j".
    return std::format("{} {} {} j", c.real(), c.imag() < 0.0 ? '-' : '+', std::abs(c.imag()));
}

} // namespace

std::ostream& operator<<(std::ostream& os, ComplexFixedVector const& v)
{
    return os << std::format("[{}, {}, {}]", componentText(v(0)), componentText(v(1)), componentText(v(2)));
}

void to_json(nlohmann::json& json, ComplexFixedVector const& v)
{
    json = nlohmann::json{{"X", v(0)}, {"Y", v(1)}, {"Z", v(2)}};
}

void from_json(nlohmann::json const& json, ComplexFixedVector& v)
{
    // Read everything before writing so that a missing member leaves the vector as it was.
    ComplexFixedVector read(json.at("X").get<std::complex<double>>(), json.at("Y").get<std::complex<double>>(),
                            json.at("Z").get<std::complex<double>>());
    v = read;
}

} // namespace vornel
