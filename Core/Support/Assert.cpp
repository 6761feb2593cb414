/*
 * Prints a failed check to standard error, flushed, before throwing, so the message survives a
 * swallowed exception.
 */
#include "Core/Support/Assert.hpp"

#include <iostream>
#include <stdexcept>

namespace vornel {

void assert_with_message(bool condition, std::string const& message)
{
    if (condition) return;
    std::cerr << "Assertion failed: " << message << std::endl;
    throw std::logic_error(message);
}

} // namespace vornel
