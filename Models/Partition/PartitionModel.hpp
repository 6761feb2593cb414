#pragma once
// Evens out the cells over the processes on request (after local refinement, typically),
// and publishes which process holds each cell. It has no field and solves nothing.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <optional>
#include <string_view>

namespace vornel::Models::Partition {

// "Partition Index": the rank of the process that holds the cell. A cell is always
// evaluated where it lives, so the value follows the cell through a redistribution.
class CffPartitionIndex : public CffScalarVariableTrait
{
  public:
    class CffEngine;
    std::string_view getName() const override { return "Partition Index"; }
    FieldSupport getFieldSupport() const override { return FieldSupport::PerCell; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;
};

class PartitionModel : public ModelTrait, public SerializableObject
{
  public:
    static constexpr std::string_view ClassKey = "vornel.Models.PartitionModel";

    PartitionModel();
    explicit PartitionModel(Properties const& properties);

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    bool initialize(Domain const&) override { return true; }
    bool initializeSolution() override { return false; }
    std::optional<double> solve() override { return std::nullopt; }
    bool showResidual() const override { return false; }
    std::string_view getName() const override { return ClassKey; }

    void load(Properties const& properties) override { ClientServerObject::load(properties); }
    void save(Properties& properties) const override;

    // Redistributes the cells of the simulation's mesh so that every process holds about
    // as many, then lets the models follow. Collective.
    void rebalance();
};

} // namespace vornel::Models::Partition
