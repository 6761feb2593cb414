#pragma once
// Where values that are not numbers first appear. A formula engine notes the first one it
// computes while the model manager watches a model's start or solve, so that the run which
// then fails names the formula and the point, the cause, before the solver that choked on it.
#include <optional>
#include <string>
#include <string_view>

namespace vornel::NonFiniteValues {

// While one lives, notes are kept; the first note of its span is kept. Not per thread:
// formulas are evaluated on worker threads of the watching one.
class Watch
{
  public:
    Watch();
    ~Watch();
    Watch(Watch const&) = delete;
    Watch& operator=(Watch const&) = delete;
};

// `what` evaluated to `value` at (x, y, z). Thread-safe; does nothing outside a watch or
// after the first note.
void note(std::string_view what, double value, double x, double y, double z);

// The first note under the live watch, as a sentence naming the formula, value and point.
std::optional<std::string> first();

} // namespace vornel::NonFiniteValues
