#pragma once
#include <string>
#include <typeinfo>

namespace vornel {

// The readable name of a type for error texts ("vornel::CffConstantScalar"); the raw
// name when it cannot be demangled.
std::string demangledTypeName(std::type_info const& type);

} // namespace vornel
