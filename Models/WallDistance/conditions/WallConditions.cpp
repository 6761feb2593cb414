/*
 * Holds the wall-distance potential at zero on a wall's boundary attributes, by listing their dofs
 * and writing the values.
 */
#include "Models/WallDistance/conditions/WallConditions.hpp"

#include "Core/MFEM/BoundaryProjection.hpp"
#include "Core/Models/Validation.hpp"
#include "Core/Weakforms/GfVariable.hpp"

#include <mfem.hpp>

namespace vornel::Models::WallDistance {

void WallCondition::setConstraint(Mesh const&, mfem::ParFiniteElementSpace const& space,
                                  mfem::Array<int>& essentialTrueDofs, GfVariable& field) const
{
    mfem::Array<int> attributes(marker_.getMarker());
    // The −1 selects all components. The projection below uses the same attributes, so the listed
    // dofs are the ones given a value.
    space.GetEssentialTrueDofs(attributes, essentialTrueDofs, -1);
    mfem::ConstantCoefficient zero(0.0);
    projectBdrCoefficient(field.getGridFunction(), zero, attributes);
}

} // namespace vornel::Models::WallDistance

VORNEL_REGISTER_CLASS(vornel::Models::WallDistance::WallCondition)
VORNEL_REGISTER_CLASS(vornel::Models::WallDistance::NoWallCondition)
