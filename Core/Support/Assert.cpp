#include "Core/Support/Assert.hpp"

#include <cstdlib>
#include <iostream>

namespace vornel {

void assert_with_message(bool condition, std::string const& message)
{
    if (condition) return;
    std::cerr << "Assertion failed: " << message << std::endl;
    std::abort();
}

} // namespace vornel
