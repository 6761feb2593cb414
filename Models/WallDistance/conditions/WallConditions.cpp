#include "Models/WallDistance/conditions/WallConditions.hpp"

#include "Core/Models/Validation.hpp"
#include "Core/Weakforms/GfVariable.hpp"

#include <mfem.hpp>

namespace vornel::Models::WallDistance {

WallBoundaryCondition::WallBoundaryCondition(std::string name, Marker const& marker)
    : name_(std::move(name)), marker_(marker)
{
}

WallBoundaryCondition::WallBoundaryCondition(Properties const& properties) : SerializableObject(properties)
{
    properties.load(name_, "Name");
    properties.load(marker_, "Marker");
}

Validation WallBoundaryCondition::validate(ValidationContext const& context) const
{
    return Validators::validateMarker(*this, context);
}

void WallBoundaryCondition::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name_);
    properties.save("Marker", marker_);
}

std::optional<mfem::Array<int>> WallCondition::setConstraint(GfVariable& distance) const
{
    auto& space = distance.getSpace();
    mfem::Array<int> attributes(marker_.getMarker());
    mfem::Array<int> dofs;
    space.GetEssentialTrueDofs(attributes, dofs, -1);
    mfem::ConstantCoefficient zero(0.0);
    distance.getGridFunction().ProjectBdrCoefficient(zero, attributes);
    return dofs;
}

} // namespace vornel::Models::WallDistance

VORNEL_REGISTER_CLASS(vornel::Models::WallDistance::WallCondition)
VORNEL_REGISTER_CLASS(vornel::Models::WallDistance::NoWallCondition)
