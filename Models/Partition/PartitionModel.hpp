#pragma once
// Evens out the cells over the processes on request (after local refinement, typically),
// and publishes which process holds each cell. It has no field and solves nothing.
#include "Models/Common/FieldlessModel.hpp"

#include <string_view>

namespace vornel::Models::Partition {

// "Partition Index": the rank of the process that holds the cell. A cell is always
// evaluated where it lives, so the value follows the cell through a redistribution.
class CffPartitionIndex : public CffPerCellScalar
{
  public:
    class CffEngine;
    std::string_view getName() const override { return "Partition Index"; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;
};

class PartitionModel : public FieldlessModel<PartitionModel>
{
  public:
    VORNEL_CLASS_KEY("vornel.Models.PartitionModel")

    using FieldlessModel::FieldlessModel;

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;

    // Redistributes the cells of the simulation's mesh so that every process holds about
    // as many, then lets the models follow. Collective.
    void rebalance();
};

} // namespace vornel::Models::Partition
