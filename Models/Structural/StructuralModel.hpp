#pragma once
// Static linear elasticity: the small-strain displacement of the model's volume under
// clamped boundaries and surface tractions, on three-component continuous elements.
#include "Core/Weakforms/GfVariable.hpp"
#include "Models/Common/FieldModel.hpp"
#include "Models/Structural/StructuralMaterial.hpp"
#include "Models/Structural/conditions/StructuralConditions.hpp"

#include <memory>
#include <optional>
#include <string_view>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Models::Structural {

class GfDisplacement : public GfVariable
{
  public:
    using GfVariable::GfVariable;
    ~GfDisplacement() override;
};

class StructuralModel
    : public FieldModel<StructuralModel, StructuralMaterialTrait, StructuralConditionTrait, GfDisplacement>
{
  public:
    VORNEL_CLASS_KEY("Structural.StructuralModel")
    // The order is taken as given and checked at validation against `orders`: below 1 no
    // continuous space exists.
    static constexpr auto Admits = admits();
    static constexpr auto orders = Range::whole("order", "Order", 1);
    static constexpr std::string_view TypeName = "StructuralModel";
    static constexpr std::string_view Title = "structural";
    static constexpr std::string_view SolutionName = "displacement";

    StructuralModel(Marker const& marker, int order);
    explicit StructuralModel(Properties const& properties);
    ~StructuralModel() override;

    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    // Refuses a mesh that is not three-dimensional: the strain and stress need the full
    // displacement gradient.
    bool initialize(Domain const& domain) override;
    // The relative change of the displacement, ‖Δu‖ / ‖u‖ over all true dofs.
    std::optional<double> solve() override;
    // Drops the registered forms, so that registering them again does not add them twice.
    void clearForms() override;
    std::string_view getModelName() const override { return "Structural"; }
    std::string_view getName() const override { return ClassKey; }

    GfDisplacement& getDisplacement() const { return getSolution(); }

  protected:
    std::shared_ptr<mfem::ParFiniteElementSpace> makeSpace(mfem::ParMesh& mesh) const override;
    std::unique_ptr<WeakFormManager> makeManager(mfem::ParFiniteElementSpace& space) const override;
    bool hasContinuousSpace() const override { return true; }
    Validation validateModel(ValidationContext const& context) const override;
    // Tractions alone leave the body free to move as a rigid one.
    std::optional<Freedom> undeterminedWithoutFixedValue() const override
    {
        return Freedom{"a rigid motion", "clamp part of its boundary with a FixedDisplacementBoundaryCondition"};
    }
};

} // namespace vornel::Models::Structural
