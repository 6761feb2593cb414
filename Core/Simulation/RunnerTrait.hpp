#pragma once
// The driver of a run: initialises the models, repeats iterations (and time steps),
// fires the events that output follows and publishes its counters as coefficient
// functions.
#include "Core/Serialization/Properties.hpp"
#include "Core/Support/SimulationBound.hpp"

namespace vornel {

class CoefficientFunctionManager;

class RunnerTrait : public SerializationTrait, public SimulationBound
{
  public:
    ~RunnerTrait() override = default;

    virtual void registerCoefficientFunctions(CoefficientFunctionManager& manager) = 0;
    virtual void initialize() = 0;
    virtual void run() = 0;
    virtual void reset() = 0;
    // The progress value that events, monitors and field output use as their cycle.
    virtual double getCycleValue() const = 0;
};

} // namespace vornel
