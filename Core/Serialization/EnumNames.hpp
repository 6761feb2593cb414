#pragma once
// Enumerator names by compile-time reflection: the compiler spells a non-type template
// argument in __PRETTY_FUNCTION__, as its declared name when it is an enumerator and as
// a cast expression otherwise. Values in [-128, 128] (clipped to the underlying type)
// are probed, which covers every enumeration of the system, flag enumerations included.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vornel::enums {

namespace detail {

template <typename E, E V>
constexpr std::string_view rawName()
{
    // GCC: "... rawName() [with E = ns::Kind; E V = ns::Kind::Name; std::string_view = ...]"
    // Clang: "... rawName() [E = ns::Kind, V = ns::Kind::Name]"
    std::string_view s = __PRETTY_FUNCTION__;
#if defined(__clang__)
    constexpr std::string_view marker = "V = ";
    auto start = s.find(marker);
    auto end = s.find(']', start);
#else
    constexpr std::string_view marker = "E V = ";
    auto start = s.find(marker);
    auto end = s.find_first_of(";]", start);
#endif
    if (start == std::string_view::npos || end == std::string_view::npos) return {};
    s = s.substr(start + marker.size(), end - start - marker.size());
    if (s.empty() || s.front() == '(' || s.front() == '-' || (s.front() >= '0' && s.front() <= '9'))
        return {};
    auto colon = s.rfind("::");
    return colon == std::string_view::npos ? s : s.substr(colon + 2);
}

template <typename T>
constexpr std::string_view rawTypeName()
{
    std::string_view s = __PRETTY_FUNCTION__;
#if defined(__clang__)
    constexpr std::string_view marker = "T = ";
    auto start = s.find(marker);
    auto end = s.find(']', start);
#else
    constexpr std::string_view marker = "T = ";
    auto start = s.find(marker);
    auto end = s.find_first_of(";]", start);
#endif
    s = s.substr(start + marker.size(), end - start - marker.size());
    auto colon = s.rfind("::");
    return colon == std::string_view::npos ? s : s.substr(colon + 2);
}

template <typename E>
constexpr int rangeMin()
{
    using U = std::underlying_type_t<E>;
    return std::is_signed_v<U> ? -128 : 0;
}

template <typename E>
constexpr int rangeMax()
{
    using U = std::underlying_type_t<E>;
    return static_cast<int>(std::numeric_limits<U>::max()) < 128 ? static_cast<int>(std::numeric_limits<U>::max())
                                                                 : 128;
}

template <typename E>
struct Entry
{
    E value;
    std::string_view name;
};

template <typename E, int... I>
constexpr auto probe(std::integer_sequence<int, I...>)
{
    constexpr int lo = rangeMin<E>();
    constexpr std::array<std::string_view, sizeof...(I)> names{rawName<E, static_cast<E>(lo + I)>()...};
    constexpr std::size_t count = [&] {
        std::size_t n = 0;
        for (auto const& nm : names) n += nm.empty() ? 0 : 1;
        return n;
    }();
    std::array<Entry<E>, count> out{};
    std::size_t k = 0;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!names[i].empty()) out[k++] = Entry<E>{static_cast<E>(lo + static_cast<int>(i)), names[i]};
    return out;
}

template <typename E>
inline constexpr auto entries = probe<E>(std::make_integer_sequence<int, rangeMax<E>() - rangeMin<E>() + 1>{});

} // namespace detail

template <typename E>
concept Enumeration = std::is_enum_v<E>;

// The unqualified name of the enumeration type, used in error texts.
template <Enumeration E>
constexpr std::string_view typeName()
{
    return detail::rawTypeName<E>();
}

// The declared name of `value`, or an empty view when it has none.
template <Enumeration E>
constexpr std::string_view name(E value)
{
    for (auto const& e : detail::entries<E>)
        if (e.value == value) return e.name;
    return {};
}

// The enumerator whose declared name equals `text` exactly.
template <Enumeration E>
constexpr std::optional<E> fromName(std::string_view text)
{
    for (auto const& e : detail::entries<E>)
        if (e.name == text) return e.value;
    return std::nullopt;
}

// All declared enumerators in ascending value order.
template <Enumeration E>
constexpr auto values()
{
    std::array<E, detail::entries<E>.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = detail::entries<E>[i].value;
    return out;
}

} // namespace vornel::enums
