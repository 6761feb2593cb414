#pragma once
// The initial value of a scalar solution field: a constant or any scalar coefficient
// function, saved with the model that owns it and applied by projection.
#include "Core/Serialization/Properties.hpp"

#include <memory>

namespace vornel {

class CffScalarVariableInputTrait;
class GfVariable;

namespace Base::Initialization {

class InitialCondition : public SerializationTrait
{
  public:
    explicit InitialCondition(double value);
    explicit InitialCondition(Properties const& properties);

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    // Shares the function: later changes to it are seen by the next initialize.
    void setInitialCondition(std::shared_ptr<CffScalarVariableInputTrait> const& function);
    void setConstant(double value);
    std::shared_ptr<CffScalarVariableInputTrait> const& getFunction() const { return function_; }

    // Projects the function onto the variable's degrees of freedom.
    void initialize(GfVariable const& variable) const;

  private:
    std::shared_ptr<CffScalarVariableInputTrait> function_;
};

} // namespace Base::Initialization

} // namespace vornel
