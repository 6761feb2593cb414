/*
 * Holds a named pair of boundary markers, filled from arguments or from properties, and writes
 * them back to properties.
 */
#include "Core/Mesh/MergedInterfaceCondition.hpp"

#include <utility>

namespace vornel {

MergedInterfaceCondition::MergedInterfaceCondition(std::string name, Marker const& marker0, Marker const& marker1)
    : name_(std::move(name)), marker0_(marker0), marker1_(marker1)
{
}

MergedInterfaceCondition::MergedInterfaceCondition(Properties const& properties)
    : SerializableObject(properties)
{
    // Virtual dispatch stops at this class during construction, so a derived override of load
    // would not run here.
    load(properties);
}

void MergedInterfaceCondition::load(Properties const& properties)
{
    properties.load(name_, "Name");
    properties.load(marker0_, "Marker0");
    properties.load(marker1_, "Marker1");
}

void MergedInterfaceCondition::save(Properties& properties) const
{
    saveClassName(properties);
    // These three keys must match those in load, or a saved condition cannot be read back.
    properties.save("Name", name_);
    properties.save("Marker0", marker0_);
    properties.save("Marker1", marker1_);
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::MergedInterfaceCondition)
