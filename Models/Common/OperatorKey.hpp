#pragma once
// What a model's kept system depends on, as its materials and conditions report it.
#include <optional>
#include <vector>

namespace vornel::Models {

// The numbers a material's or condition's bilinear forms depend on, when they depend on nothing
// else that can change during a run (neither the solution nor the time); none otherwise. A part
// whose model interface does not ask for them answers here, beside that interface, so that the
// interface holds only what its model calls. While every part has such numbers and they, the step
// size and the essential dofs stay the same, the model keeps its assembled system.
class OperatorNumbersTrait
{
  public:
    virtual ~OperatorNumbersTrait() = default;
    virtual std::optional<std::vector<double>> operatorNumbers() const { return std::nullopt; }
};

// A part's numbers, through its model interface where that asks for them, else through
// OperatorNumbersTrait; none from a part that has neither.
template <typename T>
std::optional<std::vector<double>> operatorNumbersOf(T const& part)
{
    if constexpr (requires { part.operatorNumbers(); })
        return part.operatorNumbers();
    else if (auto const* numbers = dynamic_cast<OperatorNumbersTrait const*>(&part))
        return numbers->operatorNumbers();
    else
        return std::nullopt;
}

// Appends to `key` the numbers each material, then each condition, says its bilinear forms
// depend on, each list followed by its length so that where one ends is not read as the next
// one's numbers. False when any of them reports none: its forms may change with the solution
// or the time, so no system can be kept.
template <typename Materials, typename Conditions>
bool appendOperatorNumbers(std::vector<double>& key, Materials const& materials, Conditions const& conditions)
{
    auto append = [&](std::optional<std::vector<double>> const& numbers) {
        if (!numbers) return false;
        key.insert(key.end(), numbers->begin(), numbers->end());
        key.push_back(static_cast<double>(numbers->size()));
        return true;
    };
    for (auto const& material : materials)
        if (!append(operatorNumbersOf(*material))) return false;
    for (auto const& condition : conditions)
        if (!append(operatorNumbersOf(*condition))) return false;
    return true;
}

} // namespace vornel::Models
