/*
 * Builds, saves and restores the solid and stranded conductor kinds. A solid coil's record holds
 * nothing but its class name, while a stranded coil stores its turns and a nested wire
 * specification.
 */
#include "Models/Electromagnetics/ExcitationCoil/CoilType.hpp"

#include "Models/Common/FieldModel.hpp"

namespace vornel::Electromagnetics::ExcitationCoil {

// Records carry no drive method: every restored solid coil is driven through the circuit.
CoilTypeSolid::CoilTypeSolid(Properties const&) {}

void CoilTypeSolid::load(Properties const&) {}

void CoilTypeSolid::save(Properties& properties) const { saveClassName(properties); }

// A null wire is replaced by a fill ratio of 1.0, so getWireSpecification has an object to
// dereference.
CoilTypeStranded::CoilTypeStranded(unsigned int turns, std::shared_ptr<StrandedWireSpecification> wire)
    : turns_(turns), wire_(wire ? std::move(wire) : std::make_shared<StrandedWireSpecificationFillRatio>(1.0))
{
    Admission(Admits, "CoilTypeStranded").whole("number_of_turns", turns);
}

CoilTypeStranded::CoilTypeStranded(Properties const& properties)
{
    // The wire is restored here and not in load: calling load on an existing object changes the
    // turns and leaves its wire as it was.
    Serialization::restore(properties, wire_, "WireSpecification");
    load(properties);
}

void CoilTypeStranded::load(Properties const& properties) { properties.load(turns_, "NumberOfTurns"); }

void CoilTypeStranded::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("NumberOfTurns", turns_);
    Models::saveChild(properties, "WireSpecification", wire_);
}

} // namespace vornel::Electromagnetics::ExcitationCoil

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::ExcitationCoil::CoilTypeSolid)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::ExcitationCoil::CoilTypeStranded)
