/*
 * Builds, checks and stores a condition that ties two boundary sides through a rigid transform,
 * and turns it into signed dof pairs for the solver. Both constructors end by admitting the
 * transform, so dofPairs works from one that has been through that check. What save writes is what
 * the Properties constructor reads, key for key, so a new field needs a line in both.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MatchingInterfaceCondition.hpp"

#include <format>

#include <nlohmann/json.hpp>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

MatchingInterfaceCondition::MatchingInterfaceCondition(std::string name, Marker const& marker0, Marker const& marker1,
                                                       InterfaceSymmetry symmetry,
                                                       Types::RigidTransform const& transform)
    : name_(std::move(name)), marker0_(marker0), marker1_(marker1), symmetry_(symmetry), transform_(transform)
{
    // The name is already set here, so the text handed to the admission can say which condition is
    // concerned.
    Admission admission(Admits, std::format("MatchingInterfaceCondition '{}'", name_.getName()));
    Types::admitTransform(admission, transform_);
}

MatchingInterfaceCondition::MatchingInterfaceCondition(Properties const& properties) : SerializableObject(properties)
{
    properties.load(name_, "Name");
    properties.load(marker0_, "Marker0");
    properties.load(marker1_, "Marker1");
    double sign = 1.0;
    properties.load(sign, "SignFactor");
    // Only a strictly negative factor selects anti-periodic: -1 does, while 0 and 1 both give
    // periodic.
    symmetry_ = sign < 0.0 ? InterfaceSymmetry::ANTI_PERIODIC : InterfaceSymmetry::PERIODIC;
    transform_ = Types::loadTransform(properties, "Transform");
    Admission admission(Admits, std::format("MatchingInterfaceCondition '{}'", name_.getName()));
    Types::admitTransform(admission.fromRecord(), transform_);
}

std::vector<DofPair> MatchingInterfaceCondition::dofPairs(mfem::ParFiniteElementSpace const& space) const
{
    auto pairs = make_dof_pairs(space, marker0_, marker1_, transform_);
    if (symmetry_ == InterfaceSymmetry::ANTI_PERIODIC)
        for (auto& pair : pairs) pair.coefficient = -pair.coefficient;
    return pairs;
}


void MatchingInterfaceCondition::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name_);
    properties.save("Marker0", marker0_);
    properties.save("Marker1", marker1_);
    // Written as -1 or 1 because the Properties constructor tests only the sign.
    properties.save("SignFactor", symmetry_ == InterfaceSymmetry::ANTI_PERIODIC ? -1 : 1);
    nlohmann::json transform;
    to_json(transform, transform_);
    properties.save("Transform", transform);
    ClientServerObject::save(properties);
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::MatchingInterfaceCondition)
