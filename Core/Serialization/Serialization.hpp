#pragma once
// The process-wide class registry: every class that can appear in a saved simulation is
// registered under its fixed key by a static initialiser of its source file, before any
// script runs, and is rebuilt from a record by the record's "ClassName".
#include "Core/Serialization/Admitted.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Support/ApplicationException.hpp"

#include <format>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vornel {

// A registered class states its key once, with VORNEL_CLASS_KEY in its body; the key is
// what getClassName answers, what saveClassName writes and what the registration reads.
class SerializableObject
{
  public:
    SerializableObject() = default;
    explicit SerializableObject(Properties const&) {}
    virtual ~SerializableObject() = default;

    virtual std::string_view getClassName() const = 0;

  protected:
    // The shared head of every record: the "ClassName" its restore is dispatched on.
    void saveClassName(Properties& properties) const;
};

template <typename T>
concept IsSerializableObject =
    std::derived_from<T, SerializableObject> && std::constructible_from<T, Properties const&>;

using CreateMethod = std::function<std::shared_ptr<SerializableObject>(Properties const&)>;

class Serialization
{
  public:
    static Serialization& getInstance();

    // `ranges`: the class's declared ranges, which every record is checked against before the
    // class is built from it.
    bool registerClass(std::string_view key, CreateMethod factory, Ranges ranges = {});

    template <IsSerializableObject T>
    bool registerClass(std::string_view key)
    {
        Ranges ranges;
        if constexpr (requires { T::Admits; }) ranges = T::Admits;
        return registerClass(
            key, [](Properties const& p) -> std::shared_ptr<SerializableObject> { return std::make_shared<T>(p); },
            ranges);
    }

    std::shared_ptr<SerializableObject> create(std::string const& className, Properties const& properties) const;
    // Refuses, as `create` does, a record whose numbers lie outside the ranges `className`
    // declares: also for a record loaded into an object that exists (a control-server update).
    void admit(std::string_view className, Properties const& properties) const;

    bool isRegistered(std::string_view key) const { return factories_.contains(key); }

    // The declared ranges of a registered class, empty for one that declares none.
    Ranges rangesOf(std::string_view key) const;
    // The keys of every registered class.
    std::vector<std::string_view> registeredKeys() const;

    // One polymorphic child; JSON null empties the destination.
    template <typename T>
    static void restore(Properties const& parent, std::shared_ptr<T>& destination, std::string_view key)
    {
        nlohmann::json const& stored = parent.load(key);
        if (stored.is_null())
        {
            destination.reset();
            return;
        }
        Properties::requireRecord(stored, key);
        destination = restoreElement<T>(stored);
    }

    // A vector of children, appended after those already present.
    template <typename T, template <typename...> class V>
        requires std::same_as<V<std::shared_ptr<T>>, std::vector<std::shared_ptr<T>>>
    static void restore(Properties const& parent, V<std::shared_ptr<T>>& destination, std::string_view key)
    {
        // JSON null holds no element.
        nlohmann::json const& stored = parent.load(key);
        requireList(stored, key);
        for (auto const& element : stored)
        {
            Properties::requireElementRecord(element, key);
            destination.push_back(restoreElement<T>(element));
        }
    }

    // A name-keyed map of children; each child is keyed by its own getName().
    template <IsKeyValueContainer C>
        requires std::same_as<typename C::key_type, std::string>
    static void restore(Properties const& parent, C& destination, std::string_view key)
    {
        using T = typename C::mapped_type::element_type;
        nlohmann::json const& stored = parent.load(key);
        requireList(stored, key);
        for (auto const& element : stored)
        {
            Properties::requireElementRecord(element, key);
            auto child = restoreElement<T>(element);
            // A later element of one name replaces an earlier one, as adding them by hand does.
            std::string name(child->getName());
            destination[std::move(name)] = std::move(child);
        }
    }

  private:
    Serialization() = default;

    // Lists of children are saved as arrays: an object there (a hand-edited record) would be
    // taken value by value, each value as a record, and a number or a text as nothing at all.
    static void requireList(nlohmann::json const& stored, std::string_view key)
    {
        if (!stored.is_null()) Properties::requireList(stored, key, true);
    }

    template <typename T>
    static std::shared_ptr<T> restoreElement(nlohmann::json const& element)
    {
        // A value that is no record has no "ClassName" either.
        Properties record(element);
        std::string className;
        record.load(className, "ClassName");
        auto typed = std::dynamic_pointer_cast<T>(getInstance().create(className, record));
        if (!typed) throw std::runtime_error(std::format("Could not restore object of type \"{}\".", className));
        return typed;
    }

    struct Entry
    {
        CreateMethod factory;
        Ranges ranges;
    };
    std::unordered_map<std::string_view, Entry> factories_;
};

} // namespace vornel

#define VORNEL_PP_CAT2(a, b) a##b
#define VORNEL_PP_CAT(a, b) VORNEL_PP_CAT2(a, b)

// Inside a class body: the class's registry key, stated once. A class derived from a
// template that reads `Derived::ClassKey` may declare the constant alone.
#define VORNEL_CLASS_KEY(key)                                                                      \
    static constexpr std::string_view ClassKey = key;                                              \
    std::string_view getClassName() const override { return ClassKey; }

// Registers `Class` under its own `Class::ClassKey` when the library loads.
#define VORNEL_REGISTER_CLASS(Class)                                                               \
    namespace {                                                                                    \
    [[maybe_unused]] bool const VORNEL_PP_CAT(vornel_registered_, __COUNTER__) =                       \
        ::vornel::Serialization::getInstance().registerClass<Class>(Class::ClassKey);              \
    }
