#include "Core/Support/TypeName.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace vornel {

std::string demangledTypeName(std::type_info const& type)
{
    char const* raw = type.name();
    // Types local to a translation unit are marked with a leading '*'.
    if (*raw == '*') ++raw;
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(raw);
}

} // namespace vornel
