#pragma once
#include <string>
#include <typeinfo>

namespace vornel {

// The readable name of a type for error texts ("vornel::CffConstantScalar"); the raw
// name when it cannot be demangled.
std::string demangledTypeName(std::type_info const& type);

// The class name a script knows the type by, its namespaces left out ("CffConstantScalar").
std::string unqualifiedTypeName(std::type_info const& type);

} // namespace vornel
