#include "Core/Mesh/MergedInterfaceCondition.hpp"

#include <algorithm>
#include <format>
#include <stdexcept>

namespace vornel {

MergedInterfaceCondition::MergedInterfaceCondition(std::string name, Marker const& marker0, Marker const& marker1)
    : name_(std::move(name)), marker0_(marker0), marker1_(marker1)
{
    refuseSelfMatch();
}

void MergedInterfaceCondition::refuseSelfMatch() const
{
    if (marker0_.getWhere() != marker1_.getWhere()) return;
    bool shared = marker0_.isEverywhere() || marker1_.isEverywhere();
    for (int a : marker0_.getAssociatedAttributes())
        if (!marker0_.isEverywhere() && marker1_.contains(a)) shared = true;
    if (shared)
        throw std::invalid_argument(std::format("MergedInterfaceCondition '{}' puts one attribute on both of its sides "
                                                "(marker0 and marker1); an interface joins two different sides, so "
                                                "give each side its own attributes.",
                                                getName()));
}

MergedInterfaceCondition::MergedInterfaceCondition(Properties const& properties)
    : SerializableObject(properties)
{
    load(properties);
}

void MergedInterfaceCondition::load(Properties const& properties)
{
    properties.load(name_, "Name");
    properties.load(marker0_, "Marker0");
    properties.load(marker1_, "Marker1");
    refuseSelfMatch();
}

void MergedInterfaceCondition::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name_);
    properties.save("Marker0", marker0_);
    properties.save("Marker1", marker1_);
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::MergedInterfaceCondition)
