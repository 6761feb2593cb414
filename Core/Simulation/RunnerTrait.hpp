#pragma once
// The driver of a run: initialises the models, repeats iterations (and time steps),
// fires the events that output follows and publishes its counters as coefficient
// functions.
#include "Core/Serialization/Properties.hpp"

namespace vornel {

class CoefficientFunctionManager;

// The defaults make a bare runner behave like the default runner (a runner that cannot
// run), so that code needing "some runner that is not unsteady" can make one.
class RunnerTrait : public SerializationTrait
{
  public:
    void load(Properties const&) override {}
    void save(Properties&) const override {}
    ~RunnerTrait() override = default;

    virtual void registerCoefficientFunctions(CoefficientFunctionManager&) {}
    virtual void initialize();
    virtual void run();
    virtual void reset();
    // The progress value that events, monitors and field output use as their cycle.
    virtual double getCycleValue() const { return 0.0; }
};

} // namespace vornel
