/*
 * Splits the structural boundary conditions by how they act on the system. Both share one base
 * that combines serialization, form registration and constraints. A clamp supplies only
 * constrained dofs and registers no form, while a traction registers a load and constrains
 * nothing. Either can be built from a name and marker or from a saved record.
 */
#pragma once
// The boundaries of the structural model: clamped (all displacement components held at
// zero) and loaded by a surface traction. A boundary without a condition is traction-free.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Models/Constraints.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/WeakForm.hpp"
#include "Models/Common/NamedBoundaryCondition.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
// Declared in the outer namespace, where the manager lives; inside the one below it would name a
// different type.
class WeakFormManager;
}

namespace vornel::Models::Structural {

class StructuralModel;

// Serialization is a virtual base, so a class that also reaches it virtually by another path still
// holds a single copy.
class StructuralConditionTrait : public ConditionTrait,
                                 public virtual SerializationTrait,
                                 public RegisterWeakFormTraitBase<WeakFormManager, StructuralModel>,
                                 public ConstraintsTrait
{
};

using StructuralBoundaryCondition = NamedBoundaryCondition<StructuralConditionTrait>;

class FixedDisplacementBoundaryCondition : public StructuralBoundaryCondition
{
  public:
    VORNEL_CLASS_KEY("Structural.FixedDisplacementBoundaryCondition")

    FixedDisplacementBoundaryCondition(std::string name, Marker const& marker)
        : StructuralBoundaryCondition(std::move(name), marker)
    {
    }
    explicit FixedDisplacementBoundaryCondition(Properties const& properties) : StructuralBoundaryCondition(properties)
    {
    }

    bool prescribesValues() const override { return true; }
    // Empty because a clamp acts through its dofs alone and adds nothing to the load or the
    // matrix.
    void registerWeakForms(WeakFormManager&, StructuralModel const&) const override {}
    std::optional<mfem::Array<int>> setConstraint(GfVariable& displacement) const override;
};

class TractionBoundaryCondition : public StructuralBoundaryCondition
{
  public:
    VORNEL_CLASS_KEY("Structural.TractionBoundaryCondition")

    TractionBoundaryCondition(std::string name, Marker const& marker, std::shared_ptr<CffVectorVariableTrait> traction);
    explicit TractionBoundaryCondition(Properties const& properties);

    Validation validate(ValidationContext const& context) const override;
    void save(Properties& properties) const override;
    void registerWeakForms(WeakFormManager& manager, StructuralModel const& model) const override;
    // No value means that this condition constrains nothing, which differs from a clamp that
    // returns an empty list.
    std::optional<mfem::Array<int>> setConstraint(GfVariable&) const override { return std::nullopt; }

    std::shared_ptr<CffVectorVariableTrait> const& getTraction() const { return traction_; }

  private:
    // Shared with whoever passed it in, and possibly null; validate reports that case, while
    // registerWeakForms relies on it being set.
    std::shared_ptr<CffVectorVariableTrait> traction_;
};

} // namespace vornel::Models::Structural
