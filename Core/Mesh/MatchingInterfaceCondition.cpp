/*
 * Holds a named pair of attribute-set name lists and the rigid transform relating the two sides,
 * and moves them to and from Properties. The constructors and load all finish by putting the
 * transform through the same admission, labelled with the condition's name. The set names are
 * stored as text and not resolved against a mesh here.
 */
#include "Core/Mesh/MatchingInterfaceCondition.hpp"

#include <format>

namespace vornel {

MatchingInterfaceCondition::MatchingInterfaceCondition(std::string name, std::vector<std::string> marker0Names,
                                                       std::vector<std::string> marker1Names,
                                                       Types::RigidTransform transform)
    : name_(std::move(name)), marker0_names_(std::move(marker0Names)),
      marker1_names_(std::move(marker1Names)), transform_(std::move(transform))
{
    // Reads the members, since the parameters have been moved from by now.
    Admission admission(Admits, std::format("MatchingInterfaceCondition '{}'", name_.getName()));
    Types::admitTransform(admission, transform_);
}

// Wraps each name in a one-element list and delegates, so the transform check runs here too.
MatchingInterfaceCondition::MatchingInterfaceCondition(std::string name, std::string marker0Name,
                                                       std::string marker1Name, Types::RigidTransform transform)
    : MatchingInterfaceCondition(std::move(name), std::vector<std::string>{std::move(marker0Name)},
                                 std::vector<std::string>{std::move(marker1Name)}, std::move(transform))
{
}

MatchingInterfaceCondition::MatchingInterfaceCondition(Properties const& properties)
    : SerializableObject(properties)
{
    // During construction this runs this class's load, even if a derived class overrides it.
    load(properties);
}

void MatchingInterfaceCondition::load(Properties const& properties)
{
    properties.load(name_, "Name");
    properties.load(marker0_names_, "Marker0Names");
    properties.load(marker1_names_, "Marker1Names");
    transform_ = Types::loadTransform(properties, "Transform");
    // Follows the loading of name_, which the label uses.
    Admission admission(Admits, std::format("MatchingInterfaceCondition '{}'", name_.getName()));
    Types::admitTransform(admission.fromRecord(), transform_);
}

// The four keys must stay the ones load reads, or a saved condition cannot be restored.
void MatchingInterfaceCondition::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name_);
    properties.save("Marker0Names", nlohmann::json(marker0_names_));
    properties.save("Marker1Names", nlohmann::json(marker1_names_));
    properties.save("Transform", nlohmann::json(transform_));
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::MatchingInterfaceCondition)
