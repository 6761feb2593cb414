#pragma once
// Repeats model iterations without time.
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation/RunnerFunctions.hpp"
#include "Core/Simulation/RunnerTrait.hpp"

#include <cstdint>
#include <memory>

namespace vornel {

class SteadyRunner : public RunnerTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("SteadyRunner")
    // No iterations at all is how `advance` is driven from outside.
    static constexpr auto Admits = admits(Range::whole("total_iterations", "TotalIterations", 0, 4294967295.0),
                                          Range::whole("iterations", {}, 0, 4294967295.0));

    explicit SteadyRunner(unsigned totalIterations);
    explicit SteadyRunner(Properties const& properties);

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    void initialize() override;
    void run() override;
    // Further iterations, numbered from the current iteration + 1; fires no RunCompletion.
    void advance(unsigned iterations);
    void reset() override;

    double getCycleValue() const override { return static_cast<double>(current_iteration_); }
    unsigned getTotalIterations() const { return total_iterations_; }

  private:
    std::uint32_t total_iterations_ = 0;
    std::uint32_t current_iteration_ = 0;
    std::shared_ptr<CffIteration> iteration_;
};

} // namespace vornel
