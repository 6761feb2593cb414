#pragma once
// Iron losses as a post-processing of the time-harmonic magnetic solution: no field, no
// forms, no solve. Each core-loss material gives a loss density per volume on its region;
// "Core Loss Density" evaluates, in every cell, the density of the material that owns the
// cell, and 0 where none does. The model also marks its materials' cells with 2 in the mesh field "VarEddyCurrentSuppression", where
// the time-harmonic current density is then NaN: the eddy currents of a laminated core are
// not resolved by the field, their loss is what this model reports.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Common/FieldlessModel.hpp"

#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::CoreLoss {

class CoreLossMaterialTrait : public MaterialTrait, public virtual SerializationTrait
{
  public:
    // A new reentrant engine of the loss density in W/m^3.
    virtual std::shared_ptr<mfem::Coefficient const> getCoreLossFunction() const = 0;
};

class CoreLossModel : public Models::FieldlessModel<CoreLossModel>, public AddMaterialsTrait<CoreLossMaterialTrait>
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.CoreLossModel")
    static constexpr std::string_view DisplayName = ClassKey;

    CoreLossModel() = default;
    // The model has no settings of its own; its materials come back when the record holds
    // them (older records do not).
    explicit CoreLossModel(Properties const& properties);

    void save(Properties& properties) const override;

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    // Marks the materials' cells; needs the mesh field a magnetic model created.
    bool initializeSolution() override;
    // Its materials' markers meet in one union when the cells are marked, which refuses a
    // boundary marker itself.
    bool refusesMaterialsOffVolumes() const override { return false; }
    void uniteMaterialMarkers() const override { (void)unitedMarker(); }
    void meshChange(MeshChangeEvent, MeshChangeContext const&) override {}

    // Every material's marker in one volume marker; fails on a marker of another kind.
    Marker unitedMarker() const;
    // The region of the first time-harmonic magnetic model; fails without one.
    Marker const& getMarker() const;
};

class CffCoreLoss : public CffScalarVariableTrait
{
  public:
    // The model outlives the function: it is the model's own output.
    explicit CffCoreLoss(CoreLossModel const& model) : model_(model) {}

    std::string_view getName() const override { return "Core Loss Density"; }
    Dimension getDimension() const override { return {-1, 1, -3, 0, 0, 0}; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;

  private:
    CoreLossModel const& model_;
};

} // namespace vornel::Electromagnetics::CoreLoss
