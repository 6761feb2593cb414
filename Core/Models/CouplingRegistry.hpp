#pragma once
// Quantities that models exchange without knowing each other's classes: a provider
// registers a factory of evaluation engines, a consumer asks for the engine of the one
// provider or for the engines of all providers in priority order.
#include <algorithm>
#include <any>
#include <concepts>
#include <format>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class ModelTrait;

namespace Coupling {

enum class Combine : std::uint8_t
{
    Single = 0,
    All = 1,
};

template <typename Q>
concept Quantity = requires {
    typename Q::Engine;
    { Q::combine } -> std::convertible_to<Combine>;
};

struct Temperature
{
    using Engine = mfem::Coefficient;
    static constexpr Combine combine = Combine::Single;
    static constexpr std::string_view name = "Temperature";
};

struct VolumetricHeatSource
{
    using Engine = mfem::Coefficient;
    static constexpr Combine combine = Combine::All;
    static constexpr std::string_view name = "VolumetricHeatSource";
};

struct SourceCurrentDensity
{
    using Engine = mfem::VectorCoefficient;
    static constexpr Combine combine = Combine::All;
    static constexpr std::string_view name = "SourceCurrentDensity";
};

struct SourceCurrentDensityImag
{
    using Engine = mfem::VectorCoefficient;
    static constexpr Combine combine = Combine::All;
    static constexpr std::string_view name = "SourceCurrentDensityImag";
};

template <Quantity Q>
using EnginePtr = std::shared_ptr<typename Q::Engine const>;

template <Quantity Q>
using Factory = std::function<EnginePtr<Q>()>;

template <Quantity Q>
std::string quantityName()
{
    if constexpr (requires { Q::name; })
        return std::string(Q::name);
    else
        return typeid(Q).name();
}

class CouplingRegistry
{
  public:
    struct Entry
    {
        ModelTrait const* provider = nullptr;
        int priority = 0;
        std::any factory;
    };

    template <Quantity Q, typename F>
    void provide(ModelTrait const& provider, F&& factory)
    {
        // Everything that can fail comes before the list is touched, so that a failed
        // provide never leaves an empty list behind.
        Entry entry{&provider, priorityOf(provider), std::any(Factory<Q>(std::forward<F>(factory)))};
        auto key = std::type_index(typeid(Q));
        if constexpr (Q::combine == Combine::Single)
        {
            auto found = entries_.find(key);
            if (found != entries_.end() && found->second.front().provider != &provider)
                throw std::runtime_error("Coupling: '" + quantityName<Q>() + "' is provided by both '" +
                                         nameOf(*found->second.front().provider) + "' and '" + nameOf(provider) +
                                         "'.");
        }
        auto& list = entries_[key];
        if constexpr (Q::combine == Combine::Single) list.clear();
        std::erase_if(list, [&](Entry const& e) { return e.provider == &provider; });
        list.push_back(std::move(entry));
        std::ranges::stable_sort(list, {}, &Entry::priority);
    }

    template <Quantity Q>
        requires(Q::combine == Combine::Single)
    EnginePtr<Q> get(std::string_view requester = {}) const
    {
        auto found = entries_.find(std::type_index(typeid(Q)));
        if (found == entries_.end())
        {
            std::string text = "Coupling: '" + quantityName<Q>() + "' is required";
            if (!requester.empty()) text += " by '" + std::string(requester) + "'";
            throw std::runtime_error(text + " but no model provides it.");
        }
        return std::any_cast<Factory<Q> const&>(found->second.front().factory)();
    }

    template <Quantity Q>
        requires(Q::combine == Combine::All)
    std::vector<EnginePtr<Q>> getAll() const
    {
        std::vector<EnginePtr<Q>> engines;
        auto found = entries_.find(std::type_index(typeid(Q)));
        if (found == entries_.end()) return engines;
        for (auto const& entry : found->second) engines.push_back(std::any_cast<Factory<Q> const&>(entry.factory)());
        return engines;
    }

    // getAll with each engine's provider priority: a consumer tells the providers that solve
    // before it in an iteration from those that solve after it.
    template <Quantity Q>
        requires(Q::combine == Combine::All)
    std::vector<std::pair<int, EnginePtr<Q>>> getAllWithPriority() const
    {
        std::vector<std::pair<int, EnginePtr<Q>>> engines;
        auto found = entries_.find(std::type_index(typeid(Q)));
        if (found == entries_.end()) return engines;
        for (auto const& entry : found->second)
            engines.emplace_back(entry.priority, std::any_cast<Factory<Q> const&>(entry.factory)());
        return engines;
    }

    // The providers of `Q` with their priorities, in priority order.
    template <Quantity Q>
    std::vector<std::pair<int, ModelTrait const*>> providers() const
    {
        std::vector<std::pair<int, ModelTrait const*>> list;
        auto found = entries_.find(std::type_index(typeid(Q)));
        if (found == entries_.end()) return list;
        for (auto const& entry : found->second) list.emplace_back(entry.priority, entry.provider);
        return list;
    }

    template <Quantity Q>
    bool has() const
    {
        return entries_.contains(std::type_index(typeid(Q)));
    }

    void remove(ModelTrait const& model);
    // Withdraws the previous model's entries and lets the new one provide; on failure
    // the registry is left exactly as it was.
    void replace(ModelTrait const* previous, ModelTrait const& model);
    void clear() { entries_.clear(); }

    static int priorityOf(ModelTrait const& model);
    static std::string nameOf(ModelTrait const& model);

  private:
    std::unordered_map<std::type_index, std::vector<Entry>> entries_;
};

// The registry of the current simulation's model manager.
CouplingRegistry& registry();

// A model that provides temperature wins; a user function named "Temperature" is the
// fallback when none does.
std::shared_ptr<mfem::Coefficient const> temperature(std::string_view requester);

} // namespace Coupling

} // namespace vornel
