#pragma once
// Contract checks and checked down-casts.
#include "Core/Support/ApplicationException.hpp"

#include <memory>
#include <source_location>
#include <string>

namespace vornel {

// A check for conditions that correct callers never break: on failure it writes
// "Assertion failed: " and the message to standard error and throws a std::logic_error
// carrying the message, so that a script sees an exception rather than a dead process.
void assert_with_message(bool condition, std::string const& message);

// A programmer-error check that costs nothing in release builds (NDEBUG), like the finite-
// element library's own debug assertions: the condition is not even evaluated there. Checks
// of user input never use it; they stay on in every build.
#ifdef NDEBUG
#define VORNEL_ASSERT(condition, message) static_cast<void>(sizeof(static_cast<bool>(condition)))
#else
#define VORNEL_ASSERT(condition, message) ::vornel::assert_with_message(static_cast<bool>(condition), (message))
#endif

// The object viewed as a Derived; throws ApplicationException with the message, located
// at the call site, when it is not one.
template <typename Derived, typename Base>
Derived& NeedsA(Base& object, std::string const& message = "NeedsA failed.",
                std::source_location where = std::source_location::current())
{
    auto* derived = dynamic_cast<Derived*>(&object);
    if (derived == nullptr) throw ApplicationException(message, where);
    return *derived;
}

template <typename Derived, typename Base>
Derived const& NeedsA(Base const& object, std::string const& message = "NeedsA failed.",
                      std::source_location where = std::source_location::current())
{
    auto const* derived = dynamic_cast<Derived const*>(&object);
    if (derived == nullptr) throw ApplicationException(message, where);
    return *derived;
}

// The same for an object held by a shared pointer; an empty pointer fails as well.
template <typename Derived, typename Base>
Derived& NeedsA(std::shared_ptr<Base> const& object, std::string const& message = "NeedsA failed.",
                std::source_location where = std::source_location::current())
{
    auto* derived = dynamic_cast<Derived*>(object.get());
    if (derived == nullptr) throw ApplicationException(message, where);
    return *derived;
}

} // namespace vornel
