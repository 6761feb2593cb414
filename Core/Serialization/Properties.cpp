/*
 * Finds, checks and writes the keys of one JSON record. Typed loads reach their value through the
 * by-key load, which throws RecordError for a missing key and otherwise returns a reference into
 * the record's own JSON, valid only while that JSON is unchanged. Once noteReads has run, keys
 * that are found are also noted in a set. The require functions turn a wrong JSON type into an
 * error that names the key.
 */
#include "Core/Serialization/Properties.hpp"

#include "Core/Serialization/ClientServerObject.hpp"

#include <algorithm>
#include <utility>
#include <ostream>

namespace vornel {

namespace {

// Ordered-map lower bound: the member whose key equals `key`, or null.
nlohmann::json const* findMember(nlohmann::json const& json, std::string_view key)
{
    if (!json.is_object()) return nullptr;
    auto const& object = json.get_ref<nlohmann::json::object_t const&>();
    // lower_bound stops at the first key not less than the one asked for, so equality must still
    // be tested: asking for "Lab" in a record that holds only "Label" lands on "Label" and must
    // give null.
    auto it = object.lower_bound(std::string(key));
    if (it == object.end() || it->first != key) return nullptr;
    return &it->second;
}

} // namespace

// A key that is present counts as read even if the caller never loads its value, and one that
// holds JSON null is present too.
bool Properties::hasKey(std::string_view key) const
{
    if (findMember(json_, key) == nullptr) return false;
    noteRead(key);
    return true;
}

void Properties::noteReads()
{
    // Copies made after this call share the set through the pointer, while earlier copies keep
    // none. A second call keeps the keys noted so far.
    if (!reads_) reads_ = std::make_shared<std::set<std::string, std::less<>>>();
}

std::vector<std::string> Properties::readKeys() const
{
    if (!reads_) return {};
    return {reads_->begin(), reads_->end()};
}

void Properties::noteRead(std::string_view key) const
{
    if (reads_ && !reads_->contains(key)) reads_->emplace(key);
}

nlohmann::json const& Properties::loadArray(std::string_view key) const
{
    auto const& stored = load(key);
    requireList(stored, key, false);
    return stored;
}

void Properties::requireList(nlohmann::json const& stored, std::string_view key, bool ofRecords)
{
    // Null is refused as well, so a caller that takes null as an empty list must test for it
    // first, as Serialization::requireList does.
    if (stored.is_array()) return;
    throw RecordError(std::format("The record key \"{}\" holds a JSON {}; it must be a list{} (a JSON array).", key,
                                  stored.type_name(), ofRecords ? " of records" : ""));
}

void Properties::requireRecord(nlohmann::json const& stored, std::string_view key)
{
    if (stored.is_object() || stored.is_null()) return;
    throw RecordError(std::format("The record key \"{}\" holds a JSON {}; it must be a record (a JSON object).", key,
                                  stored.type_name()));
}

void Properties::requireElementRecord(nlohmann::json const& element, std::string_view key)
{
    if (element.is_object() || element.is_null()) return;
    throw RecordError(std::format("The record key \"{}\" holds a JSON {} in its list; each element must be a "
                                  "record (a JSON object).",
                                  key, element.type_name()));
}

void Properties::save(std::string_view key, nlohmann::json value)
{
    if (json_.is_null()) json_ = nlohmann::json::object();
    json_[std::string(key)] = std::move(value);
}

void Properties::saveChild(SerializationTrait const& child, Properties& record)
{
    // The child saves first, so the "ID" written below replaces one its class may have saved.
    child.save(record);
    if (!IdentifiedRecords::active()) return;
    // The serialization interface is a virtual base of ClientServerObject, so only a dynamic_cast
    // can go down from it.
    if (auto const* object = dynamic_cast<ClientServerObject const*>(&child))
        record.save("ID", object->getUniqueId());
}

void Properties::save(std::string_view key, SerializationTrait const& object)
{
    // An object that saves no key leaves this record null, which requireRecord accepts on loading.
    // No "ID" is added on this path.
    Properties record;
    object.save(record);
    save(key, std::move(record.json_));
}

nlohmann::json const& Properties::load(std::string_view key) const
{
    auto const* member = findMember(json_, key);
    if (!member) raise_key_not_found_error(key);
    noteRead(key);
    return *member;
}

void Properties::raise_key_not_found_error(std::string_view key)
{
    throw RecordError(std::format("Unknown key \"{}\" encountered during deserialization.", key));
}

std::ostream& operator<<(std::ostream& os, Properties const& properties)
{
    os << "Properties:\n";
    auto const& json = properties.json_;
    if (json.is_object())
    {
        for (auto const& [key, value] : json.items()) os << key << " : " << value.dump() << "\n";
    }
    else if (json.is_array())
    {
        for (std::size_t i = 0; i < json.size(); ++i) os << i << " : " << json[i].dump() << "\n";
    }
    else if (!json.is_null())
    {
        os << " : " << json.dump() << "\n";
    }
    os << std::left;
    return os;
}

} // namespace vornel
