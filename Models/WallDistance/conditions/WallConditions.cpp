#include "Models/WallDistance/conditions/WallConditions.hpp"

#include "Core/Models/Validation.hpp"
#include "Core/Weakforms/GfVariable.hpp"

#include <mfem.hpp>

namespace vornel::Models::WallDistance {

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
