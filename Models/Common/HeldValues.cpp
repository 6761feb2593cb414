/*
 * Fixes a scalar field's values on a marker and reports which true dofs are thereby essential. The
 * dofs are collected first, then the function is projected onto the same volume or boundary, and
 * last the field is brought back into its space on a nonconforming mesh.
 */
#include "Models/Common/HeldValues.hpp"

#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/MFEM/BoundaryProjection.hpp"
#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Weakforms/GfVariable.hpp"

#include <mfem.hpp>

namespace vornel::Models {

mfem::Array<int> holdValues(GfVariable& variable, Marker const& marker, mfem::Coefficient const& function,
                            std::string_view elsewhere)
{
    auto& space = variable.getSpace();
    auto& field = variable.getGridFunction();
    mfem::Array<int> dofs;
    mfem::Array<int> attributes;
    if (marker.getWhere() == Where::Volume)
        DofExtraction::getEssentialTrueDofsVolume(space, marker, dofs);
    else
    {
        // Filled only for a boundary marker; the projection below reads the same array, so both
        // act on the same faces.
        attributes = marker.getMarker();
        space.GetEssentialTrueDofs(attributes, dofs, -1);
    }
    setFromFunction(
        field, const_cast<mfem::Coefficient&>(function),
        [&](mfem::Coefficient& coefficient) {
            if (marker.getWhere() == Where::Volume)
                DofExtraction::projectCoefficientVolume(space, marker, coefficient, field);
            else
                projectBdrCoefficient(field, coefficient, attributes);
        },
        elsewhere);
    conformToTrueDofs(variable);
    return dofs;
}

void conformToTrueDofs(GfVariable& variable)
{
    // On a conforming space no dof hangs from others, so there is nothing to restore.
    if (!variable.getSpace().Nonconforming()) return;
    auto& field = variable.getGridFunction();
    mfem::Vector values;
    // The round trip keeps the true dofs and interpolates the hanging ones from them, overwriting
    // what the projection wrote there.
    field.GetTrueDofs(values);
    field.SetFromTrueDofs(values);
}

bool holdsVolume(ConditionTrait const& condition)
{
    // The marker is asked for last, so a condition that supports no entities is never asked for
    // one.
    return condition.prescribesValues() && condition.supportedEntities() != Where::None &&
           condition.getMarker().getWhere() == Where::Volume;
}

} // namespace vornel::Models
