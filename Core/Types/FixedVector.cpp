#include "Core/Types/FixedVector.hpp"

#include <format>
#include <ostream>

namespace vornel {

void FixedVector::load(Properties const& properties)
{
    properties.load(storage_[0], "X");
    properties.load(storage_[1], "Y");
    properties.load(storage_[2], "Z");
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
