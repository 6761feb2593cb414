/*
 * Tests numbers against declared Range rows and throws ValueRefused with a message naming the
 * owner, the argument, the value and what the row admits. An Admission finds the row with rangeOf,
 * tests the value in check and leaves the wording to refuse. Scalars that pass are kept in given_,
 * which NotBelow and Above rows are compared with, so the other argument of a pair has to go
 * through the same Admission first. admitRecord drives the same checks from a record's stored
 * numbers.
 */
#include "Core/Serialization/Admitted.hpp"

#include "Core/Serialization/Properties.hpp"

#include <cmath>
#include <format>

namespace vornel {

namespace {

std::string shownNumber(double value)
{
    return std::format("{}", value);
}

// Integer bounds as integers: 4294967295, not 4.294967295e+09.
std::string integer(double value)
{
    return std::format("{:.0f}", value);
}

std::string vectorText(std::span<double const> value)
{
    std::string text = "(";
    for (std::size_t i = 0; i < value.size(); ++i) text += (i ? ", " : "") + shownNumber(value[i]);
    return text + ")";
}

bool isWhole(long double value)
{
    return std::isfinite(value) && std::trunc(value) == value;
}

} // namespace

std::string Range::words() const
{
    std::string const bound = std::isinf(upper) ? std::string() : shownNumber(upper);
    switch (admitted)
    {
    case Admitted::Finite: return bound.empty() ? "a finite number" : "a finite number of at most " + bound;
    case Admitted::NonNegative:
        return bound.empty() ? "a finite number of zero or more" : "a number from 0 to " + bound;
    case Admitted::Positive:
        return bound.empty() ? "a finite number above zero" : "a number above zero and at most " + bound;
    case Admitted::Within: return std::format("a number from {} to {}", shownNumber(lower), shownNumber(upper));
    case Admitted::Whole:
        return bound.empty() ? "a whole number of at least " + integer(lower)
                             : std::format("a whole number from {} to {}", integer(lower), integer(upper));
    case Admitted::Direction: return "three finite numbers of non-zero length";
    case Admitted::NotBelow:
        return std::format("a finite number not below {}{}", other, bound.empty() ? "" : " and at most " + bound);
    case Admitted::Above:
        return std::format("a finite number above {}{}", other, bound.empty() ? "" : " and at most " + bound);
    case Admitted::Open: return std::format("a number above {} and below {}", shownNumber(lower), shownNumber(upper));
    }
    return "a finite number";
}

// The base is initialised before the members, so the message is formatted before value and words
// are moved from. Both are kept so that readdressed can word the refusal again.
ValueRefused::ValueRefused(std::string owner, std::string argument, std::string value, std::string words)
    : std::invalid_argument(std::format("{}: {} is {}; it must be {}.", owner, argument, value, words)),
      value_(std::move(value)), words_(std::move(words))
{
}

ValueRefused ValueRefused::readdressed(std::string owner, std::string argument, std::string words) const
{
    return ValueRefused(std::move(owner), std::move(argument), value_, words.empty() ? words_ : std::move(words));
}

// The first row with the name wins, and the reference points into the caller's array, which has to
// outlive it. A missing row throws a plain std::logic_error, which a handler for ValueRefused does
// not catch.
Range const& rangeOf(Ranges ranges, std::string_view argument)
{
    for (auto const& range : ranges)
        if (range.argument == argument) return range;
    throw std::logic_error(std::format("No range is declared for the argument \"{}\".", argument));
}

// The Admission made here has nothing in given_, so a NotBelow or Above row is tested for
// finiteness and its upper bound only. Comparing a pair takes one Admission shared by both
// arguments.
double admitted(Ranges ranges, std::string_view owner, std::string_view argument, double value)
{
    Admission(ranges, std::string(owner)).number(argument, value);
    return value;
}

void Admission::refuse(Range const& range, std::string_view shown, std::string const& value) const
{
    std::string words = range.words();
    // Puts the compared value after the other argument's name: with solidus given as 900, "a
    // finite number not below solidus" becomes "a finite number not below solidus (900)".
    if (range.admitted == Admitted::NotBelow || range.admitted == Admitted::Above)
        for (auto const& [name, given] : given_)
            if (name == range.other)
                words.insert(words.find(std::string(range.other)) + range.other.size(), " (" + shownNumber(given) + ")");
    std::string const where =
        record_ && !range.key.empty() ? std::format("{} (record key \"{}\")", shown, range.key) : std::string(shown);
    throw ValueRefused(owner_, where, value, words);
}

void Admission::check(Range const& range, std::string_view shown, double value) const
{
    // NaN and the infinities fail here for every kind, and the upper bound is tested here, so
    // Within and Whole need only their lower bound below. An undeclared upper bound is infinity.
    bool ok = std::isfinite(value) && value <= range.upper;
    switch (range.admitted)
    {
    case Admitted::Finite:
    case Admitted::Direction: break;
    case Admitted::NonNegative: ok = ok && value >= 0.0; break;
    case Admitted::Positive: ok = ok && value > 0.0; break;
    case Admitted::Within: ok = ok && value >= range.lower; break;
    case Admitted::Open: ok = ok && value > range.lower && value < range.upper; break;
    case Admitted::Whole: ok = ok && isWhole(value) && value >= range.lower; break;
    case Admitted::NotBelow:
    case Admitted::Above:
        // With 900 recorded for the other argument, 900 passes NotBelow and fails Above. If
        // nothing is recorded under that name, ok stays as it was; if it was recorded twice, both
        // values have to be satisfied.
        for (auto const& [name, given] : given_)
            if (name == range.other)
                ok = ok && (range.admitted == Admitted::NotBelow ? value >= given : value > given);
        break;
    }
    if (!ok) refuse(range, shown, shownNumber(value));
}

Admission& Admission::number(std::string_view argument, double value)
{
    auto const& range = rangeOf(ranges_, argument);
    check(range, argument, value);
    // Reached only by a value that passed. The name stored is the row's own view, not the
    // caller's, whose text may not live as long as the Admission.
    given_.emplace_back(range.argument, value);
    return *this;
}

Admission& Admission::whole(std::string_view argument, long double value)
{
    auto const& range = rangeOf(ranges_, argument);
    std::string const shown = isWhole(value) ? std::format("{:.0Lf}", value) : shownNumber(static_cast<double>(value));
    if (!isWhole(value)) refuse(range, argument, shown);
    if (range.admitted == Admitted::Whole)
    {
        // Compared without narrowing, which could move a value onto the bound: as a double,
        // 9007199254740993 becomes 9007199254740992 and would pass an upper bound of that size.
        if (value < range.lower || value > range.upper) refuse(range, argument, shown);
    }
    else
    {
        check(range, argument, static_cast<double>(value));
    }
    given_.emplace_back(range.argument, static_cast<double>(value));
    return *this;
}

Admission& Admission::vector(std::string_view argument, std::span<double const> value)
{
    auto const& range = rangeOf(ranges_, argument);
    if (range.admitted != Admitted::Direction)
    {
        for (double component : value)
            if (!std::isfinite(component)) refuse(range, argument, vectorText(value));
        return numbers(argument, value);
    }
    double length = 0.0;
    bool finite = true;
    for (double component : value)
    {
        finite = finite && std::isfinite(component);
        length += component * component;
    }
    // length is the squared length. It is zero for a zero or empty vector and infinite when the
    // squares overflow, as with a component of 1e200; both are refused.
    if (!finite || !(length > 0.0) || !std::isfinite(length)) refuse(range, argument, vectorText(value));
    return *this;
}

Admission& Admission::matrix(std::string_view argument, std::span<double const, 9> value)
{
    return numbers(argument, value);
}

Admission& Admission::numbers(std::string_view argument, std::span<double const> values)
{
    auto const& range = rangeOf(ranges_, argument);
    // A direction has to be judged as a whole. vector calls back into this method only for other
    // kinds, so the two cannot recurse endlessly.
    if (range.admitted == Admitted::Direction) return vector(argument, values);
    for (std::size_t i = 0; i < values.size(); ++i)
        check(range, std::format("{}[{}]", argument, i), values[i]);
    return *this;
}

Admission& Admission::table(std::string_view xArgument, std::span<double const> x, std::string_view yArgument,
                            std::span<double const> y)
{
    numbers(xArgument, x);
    numbers(yArgument, y);
    return *this;
}

Admission& Admission::constant(std::string_view argument, std::span<double const> held,
                               std::span<double const> signedOnes, bool eigenvalues)
{
    auto const& range = rangeOf(ranges_, argument);
    if (range.admitted == Admitted::Direction) return vector(argument, held);
    // One message per input: a NaN tensor would otherwise be reported for its first entry
    // as if that entry alone were wrong.
    for (double value : held)
        if (!std::isfinite(value))
            refuse(range, argument, held.size() == 1 ? shownNumber(value) : vectorText(held));
    // Eigenvalues 3, 1 and -1 under a Positive row are refused for -1, a number that need not
    // appear among the tensor's entries, so the message says where it comes from.
    std::string const shown = eigenvalues ? std::format("an eigenvalue of {}", argument) : std::string(argument);
    for (double value : signedOnes) check(range, shown, value);
    if (signedOnes.size() == 1) given_.emplace_back(range.argument, signedOnes.front());
    return *this;
}

// Rows are taken in declared order, not the record's, and share one Admission, so a pair is
// compared when the other argument's row comes first and its key holds a number. The first refusal
// ends the walk.
void admitRecord(Ranges ranges, std::string_view owner, Properties const& record)
{
    Admission admission(ranges, std::string(owner));
    admission.fromRecord();
    for (auto const& range : ranges)
    {
        // Looked up without noting the key as read: the class itself must read it.
        auto const& json = record.getJson();
        if (range.key.empty() || !json.is_object()) continue;
        auto const found = json.find(std::string(range.key));
        if (found == json.end()) continue;
        auto const& stored = *found;
        if (stored.is_number())
        {
            // An integer key reads a fraction truncated toward zero, so its range holds the
            // value the class will read.
            if (range.admitted == Admitted::Whole)
                admission.whole(range.argument, std::trunc(stored.get<long double>()));
            else
                admission.number(range.argument, stored.get<double>());
        }
        else if (stored.is_array() && !stored.empty())
        {
            // Reading stops at the first element that is not a number, which leaves values shorter
            // than stored; the size test then skips the whole array, as it does a matrix stored as
            // nested rows.
            std::vector<double> values;
            for (auto const& element : stored)
            {
                if (!element.is_number()) break;
                values.push_back(element.get<double>());
            }
            if (values.size() != stored.size()) continue;
            if (range.admitted == Admitted::Direction)
                admission.vector(range.argument, values);
            else
                admission.numbers(range.argument, values);
        }
    }
}

} // namespace vornel
