#pragma once
// Mesh refinement on request of the script: local refinement where the physics models mark
// cells, order raising by the models themselves, uniform refinement, refinement along a
// level set, and evening out the depths of neighbouring cells. The model has no field; every
// operation that changes the mesh lets the models follow it.
#include "Core/Models/RefinementTrait.hpp"
#include "Models/Common/FieldlessModel.hpp"

#include <memory>
#include <optional>
#include <string_view>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Models::Refinement {

// The interfaces the models implement live beside the model interface, so that physics
// models need not see this model.
using vornel::OrderRefinementTrait;
using vornel::RefinementTrait;

// "Refinement Level": the depth of the cell in the nonconforming refinement hierarchy, or
// -1 on a conforming mesh, which has none.
class CffRefinementLevel : public CffPerCellScalar
{
  public:
    class CffEngine;
    std::string_view getName() const override { return "Refinement Level"; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;
};

class RefinementModel : public FieldlessModel<RefinementModel>
{
  public:
    VORNEL_CLASS_KEY("vornel.Models.RefinementModel")

    using FieldlessModel::FieldlessModel;

    // The class name alone: the model keeps no settings, but a saved simulation must still
    // find which model to bring back.
    void save(Properties& properties) const override { saveClassName(properties); }

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;

    // The operations are collective: every process calls them with the same arguments.
    // At most the fraction `maxRelativeIncrease` of this process's cells is refined, when given.
    void refineMesh(std::optional<double> maxRelativeIncrease);
    void refineOrder();
    void uniformRefinement() const;
    void refineAlongInterface(std::shared_ptr<CffScalarVariableTrait> const& phi, int sampleIrOrder,
                              int maxRefinementContrast);
    void equilibrateRefinement(int maxRefinementContrast);
};

} // namespace vornel::Models::Refinement
