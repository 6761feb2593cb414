/*
 * Turns the two boundary conditions into what the solver needs: a clamp becomes a list of
 * constrained dofs, a traction becomes a linear form on the right-hand side. The traction function
 * is shared with the condition, and it is restored, checked and saved here too. Validation has to
 * pass before the forms are registered, because registration dereferences the function.
 */
#include "Models/Structural/conditions/StructuralConditions.hpp"

#include "Core/Coefficients/ConstantNumbersTrait.hpp"
#include "Core/Models/Validation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Common/FieldModel.hpp"

#include <mfem.hpp>

#include <format>

namespace vornel::Models::Structural {

std::optional<mfem::Array<int>> FixedDisplacementBoundaryCondition::setConstraint(GfVariable& displacement) const
{
    // The held values are those of the displacement, zero since nothing writes them.
    mfem::Array<int> attributes(marker_.getMarker());
    mfem::Array<int> dofs;
    // The component index -1 selects all vector components, so a clamped vertex contributes three
    // dofs in a three-component space. The list holds this process's true dofs and may be empty
    // where no clamped boundary lies.
    displacement.getSpace().GetEssentialTrueDofs(attributes, dofs, -1);
    return dofs;
}

TractionBoundaryCondition::TractionBoundaryCondition(std::string name, Marker const& marker,
                                                     std::shared_ptr<CffVectorVariableTrait> traction)
    : StructuralBoundaryCondition(std::move(name), marker), traction_(std::move(traction))
{
}

TractionBoundaryCondition::TractionBoundaryCondition(Properties const& properties)
    : StructuralBoundaryCondition(properties)
{
    Serialization::restore(properties, traction_, "Traction");
}

Validation TractionBoundaryCondition::validate(ValidationContext const& context) const
{
    // The base's findings come first and are kept; a missing traction is added to them.
    Validation result = StructuralBoundaryCondition::validate(context);
    // A record may hold no function, and registering the load reads it.
    if (!traction_) result.addError(std::format("Condition '{}' has no traction function.", name_));
    return result;
}

void TractionBoundaryCondition::save(Properties& properties) const
{
    // The base writes its part of the record before the traction is added under the key the
    // constructor reads.
    StructuralBoundaryCondition::save(properties);
    Models::saveChild(properties, "Traction", traction_);
}

void TractionBoundaryCondition::registerWeakForms(WeakFormManager& manager, StructuralModel const&) const
{
    // Adds the boundary integral of traction times test function over the marked attributes. The
    // engine is requested once, at registration.
    manager.addForm<Core::WeakForms::GeneralLinearForm<mfem::VectorBoundaryLFIntegrator, 0, false>>(
        "TractionBoundaryCondition::Traction", marker_, traction_->getEngine());
}

} // namespace vornel::Models::Structural

VORNEL_REGISTER_CLASS(vornel::Models::Structural::FixedDisplacementBoundaryCondition)
VORNEL_REGISTER_CLASS(vornel::Models::Structural::TractionBoundaryCondition)
