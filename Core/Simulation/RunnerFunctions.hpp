#pragma once
// The runners' counters as coefficient functions ("Iteration", "Time", "Time Step").
// Their engines share ownership of the counter, so none reads freed memory. A runner
// installed in place of another takes over the storage of the counters it replaces: the
// engines of forms registered under the first runner read the installed one's counters.
#include "Core/Coefficients/CffVariableTrait.hpp"

#include <memory>

namespace vornel {

class CoefficientFunctionManager;

namespace detail {

class RunnerCounterFunction : public CffScalarVariableTrait
{
  public:
    explicit RunnerCounterFunction(double value) : value_(std::make_shared<double>(value)) {}

    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;
    FieldSupport getFieldSupport() const override { return FieldSupport::Uniform; }

    double getValue() const { return *value_; }

    // Registers `counter` under its name. A runner counter already registered there (the
    // replaced runner's) hands over its storage, holding its own value itself from then on.
    static void install(CoefficientFunctionManager& manager, std::shared_ptr<RunnerCounterFunction> const& counter);

  protected:
    void store(double value) { *value_ = value; }

  private:
    std::shared_ptr<double> value_;
};

} // namespace detail

class CffIteration : public detail::RunnerCounterFunction
{
  public:
    explicit CffIteration(unsigned value) : RunnerCounterFunction(static_cast<double>(value)) {}
    void setValue(unsigned value) { store(static_cast<double>(value)); }
    std::string_view getName() const override { return "Iteration"; }
};

class CffTime : public detail::RunnerCounterFunction
{
  public:
    explicit CffTime(double value) : RunnerCounterFunction(value) {}
    void setValue(double value) { store(value); }
    std::string_view getName() const override { return "Time"; }
    Dimension getDimension() const override { return units::second; }
};

// The number of the current time step.
class CffTimeStep : public detail::RunnerCounterFunction
{
  public:
    explicit CffTimeStep(double value) : RunnerCounterFunction(value) {}
    void setValue(double value) { store(value); }
    std::string_view getName() const override { return "Time Step"; }
};

} // namespace vornel
