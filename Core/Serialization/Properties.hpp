#pragma once
// The saved-record format of every persistent object: a thin wrapper over one JSON value
// with typed save and load by key. JSON objects keep their members ordered by key, so a
// written record lists its keys in ascending byte order whatever order they were saved in.
#include "Core/Serialization/EnumNames.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <format>
#include <iosfwd>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vornel {

class Properties;

// A record that holds a key of the wrong type or lacks one: the fault of whoever wrote the
// record (a file, a control-server update), not of the object loading it.
class RecordError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

class SerializationTrait
{
  public:
    virtual void load(Properties const& properties) = 0;
    virtual void save(Properties& properties) const = 0;
    virtual ~SerializationTrait() = default;
};

template <typename T>
concept Serializable = std::derived_from<std::remove_cvref_t<T>, SerializationTrait>;

template <typename T>
struct IsSharedPtr : std::false_type
{
};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type
{
};

template <typename C>
concept IsKeyValueContainer = requires {
    typename C::key_type;
    typename C::mapped_type;
} && IsSharedPtr<typename C::mapped_type>::value;

template <typename T>
struct IsOptional : std::false_type
{
};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type
{
};

template <typename T>
struct IsVector : std::false_type
{
};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type
{
};

class Properties
{
  public:
    Properties() = default;
    explicit Properties(nlohmann::json json) : json_(std::move(json)) {}

    // The value under `key`, which must be a JSON array (a list of numbers or texts); any
    // other value is refused naming the key and the type it holds.
    nlohmann::json const& loadArray(std::string_view key) const;
    // Each element of the list under `key` as a record of its own, handed to `loading`.
    template <typename Loading>
    void loadEach(std::string_view key, Loading&& loading) const
    {
        auto const& stored = load(key);
        requireList(stored, key, true);
        for (auto const& element : stored)
        {
            requireElementRecord(element, key);
            loadNested(element, loading);
        }
    }
    // The record under `key`, handed to `loading`.
    template <typename Loading>
    void loadRecord(std::string_view key, Loading&& loading) const
    {
        auto const& stored = load(key);
        requireRecord(stored, key);
        loadNested(stored, loading);
    }
    // A nested record loaded by `loading`. A value that is no object holds none of the keys
    // its loader asks for.
    template <typename Loading>
    static void loadNested(nlohmann::json const& stored, Loading&& loading)
    {
        Properties record(stored);
        loading(record);
    }


    static Properties empty() { return Properties(); }

    nlohmann::json& getJson() { return json_; }
    nlohmann::json const& getJson() const { return json_; }

    bool hasKey(std::string_view key) const;

    // From here on the keys that loaders find in this record (and in its copies) are noted:
    // an object that reads none of an update's keys would change nothing, and the update is
    // refused instead of being answered as applied.
    void noteReads();
    // The noted keys, in ascending order; empty when nothing is noted.
    std::vector<std::string> readKeys() const;

    // ---- save family: overwrite the key, turn a null record into an object.
    void save(std::string_view key, nlohmann::json value);
    void save(std::string_view key, SerializationTrait const& object);

    template <enums::Enumeration E>
    void save(std::string_view key, E value)
    {
        // A value that is no declared enumerator (two flags together) is written as "".
        save(key, nlohmann::json(std::string(enums::name(value))));
    }

    // The record of one element of a list of children. While the calling thread identifies
    // records (IdentifiedRecords), a client-server object's record carries its "ID" whatever
    // its class saves.
    static void saveChild(SerializationTrait const& child, Properties& record);

    template <typename T>
    void save(std::string_view key, std::vector<std::shared_ptr<T>> const& children)
    {
        auto array = nlohmann::json::array();
        for (auto const& child : children)
        {
            Properties record;
            if constexpr (Serializable<T>)
                saveChild(*child, record);
            else
                child->save(record);
            array.push_back(std::move(record.json_));
        }
        save(key, std::move(array));
    }

    template <IsKeyValueContainer C>
    void save(std::string_view key, C const& container)
    {
        auto array = nlohmann::json::array();
        for (auto const& [name, child] : container)
        {
            Properties record;
            if constexpr (Serializable<typename C::mapped_type::element_type>)
                saveChild(*child, record);
            else
                child->save(record);
            array.push_back(std::move(record.json_));
        }
        save(key, std::move(array));
    }

    // ---- load family: destination first, key last; a missing key is an error.
    nlohmann::json const& load(std::string_view key) const;

    template <typename T>
    void load(T& destination, std::string_view key) const
    {
        loadFrom(load(key), destination, key);
    }

    // A JSON number or boolean read into an integer: a fraction is truncated toward zero and
    // a boolean reads as 0 or 1. A value outside the range of T is refused naming the key,
    // instead of being wrapped into another valid-looking value (-1 as 4294967295 counts) or,
    // for a float, converted with an undefined result.
    template <std::integral T>
    static T checkedInteger(nlohmann::json const& value, std::string_view key)
    {
        if (value.is_boolean()) return static_cast<T>(value.get<bool>() ? 1 : 0);
        if (value.is_number_unsigned())
        {
            auto const number = value.get<std::uint64_t>();
            if (std::in_range<T>(number)) return static_cast<T>(number);
        }
        else if (value.is_number_integer())
        {
            auto const number = value.get<std::int64_t>();
            if (std::in_range<T>(number)) return static_cast<T>(number);
        }
        else if (value.is_number_float())
        {
            double const number = std::trunc(value.get<double>());
            double const bound = std::ldexp(1.0, std::numeric_limits<T>::digits);
            double const lower = std::is_signed_v<T> ? -bound : 0.0;
            if (number >= lower && number < bound) return static_cast<T>(number);
        }
        else
        {
            throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") +
                                                              value.type_name(),
                                                     &value);
        }
        throw RecordError(std::format("Properties::load: key '{}' must be an integer between {} and {}, not {}.",
                                      key, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                      value.dump()));
    }

    [[noreturn]] static void raise_key_not_found_error(std::string_view key);

    // A key that is there but holds the wrong JSON type is named with the type it holds:
    // refused as a missing key, it would read as absent from a record that plainly has it.
    // `ofRecords`: the list holds records, not numbers or texts.
    static void requireList(nlohmann::json const& stored, std::string_view key, bool ofRecords);
    // JSON null is an empty record: a record that saved no key is written as null.
    static void requireRecord(nlohmann::json const& stored, std::string_view key);
    // An element of a list of records, by the list's key.
    static void requireElementRecord(nlohmann::json const& element, std::string_view key);

    friend std::ostream& operator<<(std::ostream& os, Properties const& properties);

  private:

    template <typename T>
    static void loadFrom(nlohmann::json const& stored, T& destination, std::string_view key)
    {
        if constexpr (std::is_same_v<T, nlohmann::json>)
        {
            destination = stored;
        }
        else if constexpr (enums::Enumeration<T>)
        {
            auto text = stored.get<std::string>();
            auto value = enums::fromName<T>(text);
            if (!value)
                throw RecordError(std::format("Properties::load: unknown {} value '{}' for key '{}'.",
                                                     enums::typeName<T>(), text, key));
            destination = *value;
        }
        else if constexpr (Serializable<T>)
        {
            requireRecord(stored, key);
            loadNested(stored, [&](Properties const& record) { destination.load(record); });
        }
        else if constexpr (IsOptional<T>::value)
        {
            if (stored.is_null())
            {
                destination.reset();
            }
            else
            {
                requireRecord(stored, key);
                loadNested(stored, [&](Properties const& record) {
                    destination.emplace();
                    destination->load(record);
                });
            }
        }
        else if constexpr (IsVector<T>::value)
        {
            using Element = typename T::value_type;
            constexpr bool ofRecords = IsSharedPtr<Element>::value ||
                                       (!std::is_arithmetic_v<Element> && !std::is_same_v<Element, std::string> &&
                                        std::is_constructible_v<Element, Properties const&>);
            requireList(stored, key, ofRecords);
            if constexpr (ofRecords)
                for (auto const& element : stored) requireElementRecord(element, key);
            T& loaded = destination;
            loaded.clear();
            loaded.reserve(stored.size());
            for (auto const& element : stored)
            {
                if constexpr (IsSharedPtr<Element>::value)
                    loadNested(element, [&](Properties const& record) {
                        loaded.push_back(std::make_shared<typename Element::element_type>(record));
                    });
                else if constexpr (std::integral<Element> && !std::is_same_v<Element, bool>)
                    loaded.push_back(checkedInteger<Element>(element, key));
                else if constexpr (std::is_arithmetic_v<Element> || std::is_same_v<Element, std::string>)
                    loaded.push_back(element.template get<Element>());
                else if constexpr (std::is_constructible_v<Element, Properties const&>)
                    loadNested(element, [&](Properties const& record) { loaded.emplace_back(record); });
                else
                    loaded.push_back(element.template get<Element>());
            }
        }
        else if constexpr (std::integral<T> && !std::is_same_v<T, bool>)
        {
            destination = checkedInteger<T>(stored, key);
        }
        else if constexpr (std::floating_point<T>)
        {
            // Real numbers also accept a boolean, as 0 or 1.
            destination = stored.is_boolean() ? static_cast<T>(stored.get<bool>()) : stored.get<T>();
        }
        else
        {
            destination = stored.get<T>();
        }
    }

    void noteRead(std::string_view key) const;

    nlohmann::json json_;
    std::shared_ptr<std::set<std::string, std::less<>>> reads_;
};

} // namespace vornel
