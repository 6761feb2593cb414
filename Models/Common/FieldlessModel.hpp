#pragma once
// The shape of a model without a field of its own that acts only when the script calls one
// of its operations: nothing to initialise, nothing to solve, no residual to show. `Derived`
// names its registry key `ClassKey`, which is also the name listings show unless it says otherwise.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <optional>
#include <string_view>

namespace vornel::Models {

template <typename Derived>
class FieldlessModel : public ModelTrait, public SerializableObject
{
  public:
    FieldlessModel() {}
    explicit FieldlessModel(Properties const& properties) : SerializableObject(properties) {}

    bool initialize(Domain const&) override { return true; }
    bool initializeSolution() override { return false; }
    std::optional<double> solve() override { return std::nullopt; }
    bool showResidual() const override { return false; }
    // Its materials, if any, describe cells other models solve on.
    std::optional<Cells> cellAttributes() const override { return std::nullopt; }
    std::string_view getName() const override { return Derived::ClassKey; }

    void load(Properties const& properties) override { ClientServerObject::load(properties); }
    // The class name, so that a saved simulation brings the model back.
    void save(Properties& properties) const override
    {
        saveClassName(properties);
        ClientServerObject::save(properties);
    }
};

// A scalar function with one value per cell.
class CffPerCellScalar : public CffScalarVariableTrait
{
  public:
    FieldSupport getFieldSupport() const override { return FieldSupport::PerCell; }
};

} // namespace vornel::Models
