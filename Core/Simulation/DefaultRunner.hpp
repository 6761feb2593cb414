#pragma once
// The runner a new simulation holds until the script installs a real one.
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation/RunnerTrait.hpp"

namespace vornel {

class DefaultRunner : public RunnerTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("DefaultRunner")

    DefaultRunner();
    explicit DefaultRunner(Properties const& properties);

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    void initialize() override;
    void run() override;
    void reset() override;
    double getCycleValue() const override { return 0.0; }
};

} // namespace vornel
