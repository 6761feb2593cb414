#pragma once
#include <string_view>

namespace vornel {

// The library's release, "major.minor.patch"; defined in one generated source.
std::string_view version();

} // namespace vornel
