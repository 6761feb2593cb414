#pragma once
// The wall-distance potential: Δφ = 1 on the model's volume, φ = 0 on the walls and zero
// normal flux elsewhere. φ is zero on the walls and negative inside; it is published as it
// stands, not converted into a geometric distance.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Models/Common/FieldModel.hpp"
#include "Models/WallDistance/conditions/WallConditions.hpp"

#include <memory>
#include <optional>
#include <string_view>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Models::WallDistance {

class GfWallDistance : public GfVariable
{
  public:
    using GfVariable::GfVariable;
};

// The correction of one solve.
class GfWallDistanceResidual : public GfVariable
{
  public:
    using GfVariable::GfVariable;
};

class WallDistanceModel : public FieldModelBase, public AddConditionsTrait<WallConditionTrait>
{
  public:
    VORNEL_CLASS_KEY("walldistance.WallDistanceModel")
    static constexpr std::string_view TypeName = "WallDistanceModel";

    explicit WallDistanceModel(Marker const& marker);
    explicit WallDistanceModel(Properties const& properties);
    ~WallDistanceModel() override;
    // Its conditions' markers, for the checks every model's parts go through.
    void listMarkers(MarkedParts& parts) const override { listConditionMarkers(parts); }

    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    bool initialize(Domain const& domain) override;
    std::optional<double> solve() override;
    std::string_view getName() const override { return ClassKey; }
    Validation validate(ValidationContext const& context) const override;
    // Its equations hold on its marker's cells.
    std::optional<Cells> cellAttributes() const override;

    // Null before initialize.
    GfWallDistance* getWallDistance() const;
    mfem::Array<int> getAssociatedAttributes() const;

  protected:
    std::shared_ptr<mfem::ParFiniteElementSpace> makeSpace(mfem::ParMesh& mesh) const override;
    std::unique_ptr<WeakFormManager> makeManager(mfem::ParFiniteElementSpace& space) const override;

  private:
    std::unique_ptr<GfVariable> makeSolution(mfem::ParFiniteElementSpace& space) const override;
    void registerAllForms() override;
    std::string_view typeName() const override { return TypeName; }
    std::string_view solutionName() const override { return "wall distance"; }
    // Its order is fixed.
    Ranges admittedRanges() const override { return {}; }
};

class CffWallDistance : public CffScalarVariableTrait
{
  public:
    explicit CffWallDistance(WallDistanceModel const& model) : model_(model) {}
    std::string_view getName() const override { return "WallDistance"; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;

  private:
    WallDistanceModel const& model_;
};

} // namespace vornel::Models::WallDistance
