#include "Core/Mesh/MatchingInterfaceCondition.hpp"

#include <algorithm>
#include <format>
#include <stdexcept>

namespace vornel {

MatchingInterfaceCondition::MatchingInterfaceCondition(std::string name, std::vector<std::string> marker0Names,
                                                       std::vector<std::string> marker1Names,
                                                       Types::RigidTransform transform)
    : name_(std::move(name)), marker0_names_(std::move(marker0Names)),
      marker1_names_(std::move(marker1Names)), transform_(std::move(transform))
{
    Admission admission(Admits, std::format("MatchingInterfaceCondition '{}'", name_.getName()));
    Types::admitTransform(admission, transform_);
    refuseSelfMatch();
}

void MatchingInterfaceCondition::refuseSelfMatch() const
{
    for (auto const& name : marker0_names_)
        if (std::ranges::find(marker1_names_, name) != marker1_names_.end())
            throw std::invalid_argument(std::format(
                "MatchingInterfaceCondition '{}' puts the set '{}' on both of its sides; an interface matches two "
                "different sides, so give each side its own sets.",
                getName(), name));
}

MatchingInterfaceCondition::MatchingInterfaceCondition(std::string name, std::string marker0Name,
                                                       std::string marker1Name, Types::RigidTransform transform)
    : MatchingInterfaceCondition(std::move(name), std::vector<std::string>{std::move(marker0Name)},
                                 std::vector<std::string>{std::move(marker1Name)}, std::move(transform))
{
}

MatchingInterfaceCondition::MatchingInterfaceCondition(Properties const& properties)
    : SerializableObject(properties)
{
    load(properties);
}

void MatchingInterfaceCondition::load(Properties const& properties)
{
    properties.load(name_, "Name");
    properties.load(marker0_names_, "Marker0Names");
    properties.load(marker1_names_, "Marker1Names");
    transform_ = Types::loadTransform(properties, "Transform");
    refuseSelfMatch();
    Admission admission(Admits, std::format("MatchingInterfaceCondition '{}'", name_.getName()));
    Types::admitTransform(admission.fromRecord(), transform_);
}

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
