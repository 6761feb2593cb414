#include "Core/Serialization/Serialization.hpp"

namespace vornel {

void SerializableObject::saveClassName(Properties& properties) const
{
    properties.save("ClassName", nlohmann::json(std::string(getClassName())));
}

Serialization& Serialization::getInstance()
{
    static Serialization instance;
    return instance;
}

bool Serialization::registerClass(std::string_view key, CreateMethod factory, Ranges ranges)
{
    if (factories_.contains(key))
        throw ApplicationException("Class \"{}\" has already been registered with the serialization factory.", key);
    factories_.emplace(key, Entry{std::move(factory), ranges});
    return true;
}

namespace {

// The object a record describes, as refusals name it: its class key and, where it has one,
// its name.
std::string recordOwner(std::string_view className, Properties const& record)
{
    std::string const shown(shortName(className));
    std::string name;
    // Read without noting the key as read: whether the class reads it is the class's affair.
    auto const& json = record.getJson();
    if (auto const found = json.is_object() ? json.find("Name") : json.end(); json.is_object() && found != json.end())
    {
        auto const& held = *found;
        if (held.is_string())
            name = held.get<std::string>();
        else if (held.is_object() && held.contains("Name") && held["Name"].is_string())
            name = held["Name"].get<std::string>();
    }
    // An object named by its class key says nothing more by its name.
    if (name.empty() || name == className) return shown;
    return std::format("{} '{}'", shown, name);
}

} // namespace

std::shared_ptr<SerializableObject> Serialization::create(std::string const& className,
                                                          Properties const& properties) const
{
    auto it = factories_.find(className);
    if (it == factories_.end())
        throw ApplicationException("Unknown class name encountered during deserialization: \"{}\".", className);
    // Before anything is built: a constructor from a record need not repeat the checks.
    admit(className, properties);
    return it->second.factory(properties);
}

void Serialization::admit(std::string_view className, Properties const& properties) const
{
    auto it = factories_.find(className);
    if (it != factories_.end()) admitRecord(it->second.ranges, recordOwner(className, properties), properties);
}

Ranges Serialization::rangesOf(std::string_view key) const
{
    auto it = factories_.find(key);
    return it == factories_.end() ? Ranges{} : it->second.ranges;
}

std::vector<std::string_view> Serialization::registeredKeys() const
{
    std::vector<std::string_view> keys;
    for (auto const& [key, entry] : factories_) keys.push_back(key);
    return keys;
}

} // namespace vornel
