#pragma once
// The system's own exception for configuration and validation errors. It keeps the
// source location of the raise so that a user-facing message stays short while a
// developer can still find where it came from.
#include <format>
#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace vornel {

namespace detail {

// A format string checked at compile time against the argument types, which also
// captures where it was written.
template <typename... Args>
struct FormatLoc
{
    std::format_string<Args...> format;
    std::source_location location;

    template <typename S>
        requires std::convertible_to<S const&, std::string_view>
    consteval FormatLoc(S const& text, std::source_location loc = std::source_location::current())
        : format(text), location(loc)
    {
    }
};

} // namespace detail

class ApplicationException : public std::runtime_error
{
  public:
    explicit ApplicationException(std::string const& message,
                                  std::source_location location = std::source_location::current())
        : std::runtime_error(message), location_(location)
    {
    }

    template <typename... Args>
        requires(sizeof...(Args) >= 1)
    explicit ApplicationException(detail::FormatLoc<std::type_identity_t<Args>...> fmt, Args&&... args)
        : std::runtime_error(std::format(fmt.format, std::forward<Args>(args)...)), location_(fmt.location)
    {
    }

    std::source_location const& where() const noexcept { return location_; }

  private:
    std::source_location location_;
};

} // namespace vornel
