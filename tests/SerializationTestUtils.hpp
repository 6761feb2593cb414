#pragma once
// Save-and-restore through the class registry, as a saved simulation does it.
#include "Core/Serialization/Serialization.hpp"

#include <memory>

namespace vornel::test {

// The object saved as a child record and rebuilt from it by its "ClassName".
template <typename T>
std::shared_ptr<T> roundTrip(T const& object)
{
    Properties parent;
    parent.save("Object", object);
    std::shared_ptr<T> restored;
    Serialization::restore(parent, restored, "Object");
    return restored;
}

} // namespace vornel::test
