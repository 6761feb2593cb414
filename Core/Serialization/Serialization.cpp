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

bool Serialization::registerClass(std::string_view key, CreateMethod factory)
{
    if (factories_.contains(key))
        throw ApplicationException("Class \"{}\" has already been registered with the serialization factory.", key);
    factories_.emplace(key, std::move(factory));
    return true;
}

std::shared_ptr<SerializableObject> Serialization::create(std::string const& className,
                                                          Properties const& properties) const
{
    auto it = factories_.find(className);
    if (it == factories_.end())
        throw ApplicationException("Unknown class name encountered during deserialization: \"{}\".", className);
    return it->second(properties);
}

} // namespace vornel
