#pragma once
// What the numbers given to an object may be. Each class declares the range of every number
// it takes once, beside its properties, under the name a script gives the argument and the
// key its record stores it under:
//
//   static constexpr auto Admits = admits(Range::fraction("emissivity", "Emissivity"),
//                                         Range::nonNegative("ambient_temperature", "AmbientTemperature"));
//
// The same declaration is applied wherever a value enters: the constructor and the setters
// check their arguments with `admitted` or an Admission, and the class registry checks a
// record's keys before it builds the object from it (a saved simulation being loaded, say).
// A coefficient that is a function rather than a constant is checked at
// validation. The Python module publishes each bound class's declaration, so that one test
// can walk every class through it.
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornel {

class Properties;

// The ranges a number may be required to lie in; every one excludes NaN and the infinities,
// which no model can solve with.
enum class Admitted : std::uint8_t
{
    Finite = 0,
    NonNegative = 1,
    Positive = 2,
    // From `lower` to `upper`, both included (a fraction lies from 0 to 1).
    Within = 3,
    // An integer from `lower` to `upper`: an order, a count, an index.
    Whole = 4,
    // Three finite numbers of non-zero length: a direction or an axis.
    Direction = 5,
    // Finite and not below the argument named `other`, given before it (a liquidus after its
    // solidus, the end of a window after its start).
    NotBelow = 6,
    // Finite and above the argument named `other`.
    Above = 7,
    // Between `lower` and `upper`, both excluded.
    Open = 9,
};

struct Range
{
    // The argument as a script names it; the messages name it so.
    std::string_view argument;
    // The key a record stores it under; empty when no record holds it as a number.
    std::string_view key;
    Admitted admitted = Admitted::Finite;
    double lower = -std::numeric_limits<double>::infinity();
    // Also an upper bound to the finite, non-negative and positive kinds where one is given:
    // a value beyond any material's overflows the products the models form with it.
    double upper = std::numeric_limits<double>::infinity();
    std::string_view other = {};

    static constexpr Range finite(std::string_view argument, std::string_view key = {})
    {
        return {argument, key, Admitted::Finite};
    }
    static constexpr Range nonNegative(std::string_view argument, std::string_view key = {})
    {
        return {argument, key, Admitted::NonNegative, 0.0};
    }
    static constexpr Range positive(std::string_view argument, std::string_view key = {})
    {
        return {argument, key, Admitted::Positive, 0.0};
    }
    static constexpr Range within(std::string_view argument, std::string_view key, double lower, double upper)
    {
        return {argument, key, Admitted::Within, lower, upper};
    }
    static constexpr Range open(std::string_view argument, std::string_view key, double lower, double upper)
    {
        return {argument, key, Admitted::Open, lower, upper};
    }
    static constexpr Range fraction(std::string_view argument, std::string_view key = {})
    {
        return within(argument, key, 0.0, 1.0);
    }
    // `upper` left out: no bound above but the integer type's.
    static constexpr Range whole(std::string_view argument, std::string_view key, double lower,
                                 double upper = std::numeric_limits<double>::infinity())
    {
        return {argument, key, Admitted::Whole, lower, upper};
    }
    static constexpr Range direction(std::string_view argument, std::string_view key = {})
    {
        return {argument, key, Admitted::Direction};
    }
    static constexpr Range notBelow(std::string_view argument, std::string_view key, std::string_view other)
    {
        return {argument, key, Admitted::NotBelow, -std::numeric_limits<double>::infinity(),
                std::numeric_limits<double>::infinity(), other};
    }
    static constexpr Range above(std::string_view argument, std::string_view key, std::string_view other)
    {
        return {argument, key, Admitted::Above, -std::numeric_limits<double>::infinity(),
                std::numeric_limits<double>::infinity(), other};
    }
    // The same range with an upper bound.
    constexpr Range atMost(double bound) const
    {
        Range bounded = *this;
        bounded.upper = bound;
        return bounded;
    }

    // What the range admits, in words: "a finite number above zero".
    std::string words() const;
};

template <typename... Rows>
constexpr std::array<Range, sizeof...(Rows)> admits(Rows... rows)
{
    return {rows...};
}

using Ranges = std::span<Range const>;

// A class's rows after those of the class it extends.
template <std::size_t N, std::size_t M>
constexpr std::array<Range, N + M> admitsAfter(std::array<Range, N> const& inherited, std::array<Range, M> const& own)
{
    std::array<Range, N + M> rows{};
    for (std::size_t i = 0; i < N; ++i) rows[i] = inherited[i];
    for (std::size_t i = 0; i < M; ++i) rows[N + i] = own[i];
    return rows;
}

// How refusals name a registered class: by `ScriptName` where a script knows it by another
// name than its key, else by its key without the area prefix.
template <typename T>
constexpr std::string_view ownerName();

// A class key without its area prefix ("Thermal.MushyZoneCondition" -> "MushyZoneCondition"),
// as messages name the class.
constexpr std::string_view shortName(std::string_view key)
{
    auto const dot = key.rfind('.');
    return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

template <typename T>
constexpr std::string_view ownerName()
{
    if constexpr (requires { T::ScriptName; })
        return T::ScriptName;
    else
        return shortName(T::ClassKey);
}

// A value refused for lying outside its argument's range. An argument error, so that Python
// sees ValueError and the control server answers 400.
class ValueRefused : public std::invalid_argument
{
  public:
    ValueRefused(std::string owner, std::string argument, std::string value, std::string words);

    // The same refusal told of the argument a script gave the value to: a number that a
    // material turns into a property method is refused under the material's own argument.
    // `words`, when given, is the outer argument's own range.
    ValueRefused readdressed(std::string owner, std::string argument, std::string words = {}) const;

  private:
    std::string value_;
    std::string words_;
};

// The row of `argument`; a missing one is the declaring class's fault.
Range const& rangeOf(Ranges ranges, std::string_view argument);

// `value` when it lies in the declared range of `argument`; otherwise ValueRefused naming
// `owner` (the object as messages name it: "MushyZoneCondition 'melt'"), the argument, the
// value and the range.
double admitted(Ranges ranges, std::string_view owner, std::string_view argument, double value);

// The checks of several arguments of one object, in the order they are given, so that an
// ordered pair (NotBelow, Above) is checked against the value of its other argument.
class Admission
{
  public:
    Admission(Ranges ranges, std::string owner) : ranges_(ranges), owner_(std::move(owner)) {}

    // Record loading names the key beside the argument.
    Admission& fromRecord(bool record = true)
    {
        record_ = record;
        return *this;
    }

    Admission& number(std::string_view argument, double value);
    // An integer argument; `value` wide enough to hold what a script or a record gave.
    Admission& whole(std::string_view argument, long double value);
    // Three numbers: a Direction, or each checked against the argument's range.
    Admission& vector(std::string_view argument, std::span<double const> value);
    // Nine numbers, row by row, each checked against the argument's range.
    Admission& matrix(std::string_view argument, std::span<double const, 9> value);
    // A list: each number checked against the argument's range, named with its index.
    Admission& numbers(std::string_view argument, std::span<double const> values);
    // The two columns of a table, each number checked against its argument's range. Their
    // shape (lengths, order of the abscissae) is the table's, the interpolation's or the
    // curve's to refuse, each in its own words.
    Admission& table(std::string_view xArgument, std::span<double const> x, std::string_view yArgument,
                     std::span<double const> y);
    // An input that holds constant numbers (a constant function or property method): `held`
    // must be finite, and `signedOnes` (a scalar itself, a tensor's diagonal, none of a
    // vector) must lie in the range. A direction checks `held` as a vector. `eigenvalues` says
    // that `signedOnes` are a tensor's eigenvalues, whose sign is the tensor's.
    Admission& constant(std::string_view argument, std::span<double const> held, std::span<double const> signedOnes,
                        bool eigenvalues = false);

    std::string const& owner() const { return owner_; }

  private:
    [[noreturn]] void refuse(Range const& range, std::string_view shown, std::string const& value) const;
    void check(Range const& range, std::string_view shown, double value) const;

    Ranges ranges_;
    std::string owner_;
    bool record_ = false;
    std::vector<std::pair<std::string_view, double>> given_;
};

// The numbers under the declared keys of `record`, checked before anything is built from it:
// numbers, integers, vectors and lists of numbers; a key that is missing or holds a record
// or null is left to the loading class. `owner` names the object.
void admitRecord(Ranges ranges, std::string_view owner, Properties const& record);

} // namespace vornel
