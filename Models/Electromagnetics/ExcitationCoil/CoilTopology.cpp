/*
 * Saves and restores the two ways current can enter a coil. Each restoring constructor hands its
 * record to load, which reads the same entry names that save writes, so a name changed in one of
 * the pair must be changed in the other.
 */
#include "Models/Electromagnetics/ExcitationCoil/CoilTopology.hpp"

#include <array>

namespace vornel::Electromagnetics::ExcitationCoil {

CoilTopologyOpen::CoilTopologyOpen(Properties const& properties) { load(properties); }

void CoilTopologyOpen::load(Properties const& properties)
{
    properties.load(in_, "In");
    properties.load(out_, "Out");
}

void CoilTopologyOpen::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("In", in_);
    properties.save("Out", out_);
}

CoilTopologyClosed::CoilTopologyClosed(double x, double y, double z, double dx, double dy, double dz)
    : center_(x, y, z), direction_(dx, dy, dz)
{
    // The members are already built when the six numbers are passed on with the ranges of Admits;
    // the names used here match the names declared there.
    Admission(Admits, "CoilTopologyClosed")
        .number("x", x)
        .number("y", y)
        .number("z", z)
        .number("dx", dx)
        .number("dy", dy)
        .number("dz", dz);
}

CoilTopologyClosed::CoilTopologyClosed(Properties const& properties) { load(properties); }

void CoilTopologyClosed::load(Properties const& properties)
{
    properties.load(center_, "Center");
    properties.load(direction_, "Direction");
}

void CoilTopologyClosed::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Center", center_);
    properties.save("Direction", direction_);
}

} // namespace vornel::Electromagnetics::ExcitationCoil

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::ExcitationCoil::CoilTopologyOpen)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::ExcitationCoil::CoilTopologyClosed)
