#include "Core/Types/FixedVector.hpp"

#include <format>
#include <ostream>

namespace vornel {

void FixedVector::load(Properties const& properties)
{
    // All three are read before any is stored, so a record missing one leaves the vector whole.
    double x = 0.0, y = 0.0, z = 0.0;
    properties.load(x, "X");
    properties.load(y, "Y");
    properties.load(z, "Z");
    storage_[0] = x;
    storage_[1] = y;
    storage_[2] = z;
}

void FixedVector::save(Properties& properties) const
{
    properties.save("X", storage_[0]);
    properties.save("Y", storage_[1]);
    properties.save("Z", storage_[2]);
}

std::ostream& operator<<(std::ostream& os, FixedVector const& vector)
{
    return os << std::format("[{}, {}, {}]", vector(0), vector(1), vector(2));
}

} // namespace vornel
