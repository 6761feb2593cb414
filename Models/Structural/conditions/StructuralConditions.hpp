#pragma once
// The boundaries of the structural model: clamped (all displacement components held at
// zero) and loaded by a surface traction. A boundary without a condition is traction-free.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Models/Constraints.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/WeakForm.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class WeakFormManager;
}

namespace vornel::Models::Structural {

class StructuralModel;

class StructuralConditionTrait : public ConditionTrait,
                                 public SerializationTrait,
                                 public RegisterWeakFormTraitBase<WeakFormManager, StructuralModel>,
                                 public ConstraintsTrait
{
};

// A name, a boundary marker and the saved record's common keys.
class StructuralBoundaryCondition : public StructuralConditionTrait, public SerializableObject
{
  public:
    std::string_view getName() const override { return name_; }
    Marker const& getMarker() const override { return marker_; }
    Where supportedEntities() const override { return Where::Boundary; }
    Validation validate(ValidationContext const& context) const override;
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

  protected:
    StructuralBoundaryCondition(std::string name, Marker const& marker);
    explicit StructuralBoundaryCondition(Properties const& properties);

    std::string name_;
    Marker marker_;
};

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
    std::optional<mfem::Array<int>> setConstraint(GfVariable&) const override { return std::nullopt; }

    std::shared_ptr<CffVectorVariableTrait> const& getTraction() const { return traction_; }

  private:
    std::shared_ptr<CffVectorVariableTrait> traction_;
};

} // namespace vornel::Models::Structural
