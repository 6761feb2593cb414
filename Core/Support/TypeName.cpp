#include "Core/Support/TypeName.hpp"

#include <cxxabi.h>

#include <cctype>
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

std::string unqualifiedTypeName(std::type_info const& type)
{
    auto const qualified = demangledTypeName(type);
    std::string name;
    for (std::size_t i = 0; i < qualified.size(); ++i)
    {
        if (qualified.compare(i, 2, "::") == 0)
        {
            // The scope just written goes: the identifier before the separator.
            while (!name.empty() && (std::isalnum(static_cast<unsigned char>(name.back())) || name.back() == '_'))
                name.pop_back();
            ++i;
            continue;
        }
        name += qualified[i];
    }
    return name;
}

} // namespace vornel
