#pragma once
// What a model's kept system depends on, as its materials and conditions report it.
#include <optional>
#include <vector>

namespace vornel::Models {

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
        if (!append(material->operatorNumbers())) return false;
    for (auto const& condition : conditions)
        if (!append(condition->operatorNumbers())) return false;
    return true;
}

} // namespace vornel::Models
