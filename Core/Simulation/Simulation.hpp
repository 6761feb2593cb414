#pragma once
// The root object of a run, reduced to what the coefficient functions use: the one live
// instance, its coefficient-function manager and its runner.
#include <memory>

namespace vornel {

class CoefficientFunctionManager;

class RunnerTrait
{
  public:
    virtual ~RunnerTrait() = default;
    // Registers the functions the runner owns (its time functions).
    virtual void registerCoefficientFunctions(CoefficientFunctionManager& manager);
};

// A runner that advances time; it publishes the current time as the scalar function "Time".
class UnsteadyRunner : public RunnerTrait
{
  public:
    UnsteadyRunner();
    double getTime() const { return *time_; }
    void setTime(double time) { *time_ = time; }
    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;

  private:
    // Shared with the engines of "Time", which read it at every evaluation.
    std::shared_ptr<double> time_;
};

class Simulation
{
  public:
    // Makes the process's simulation; a second live one is refused.
    static std::shared_ptr<Simulation> create();
    ~Simulation();

    Simulation(Simulation const&) = delete;
    Simulation& operator=(Simulation const&) = delete;

    // The live simulation; throws when there is none.
    static Simulation& getInstance();
    // The live simulation, or null.
    static Simulation* hasInstance();

    std::shared_ptr<CoefficientFunctionManager> const& getCoefficientManager() const { return manager_; }

    std::shared_ptr<RunnerTrait> const& getRunner() const { return runner_; }
    // Installs the runner and lets it register its functions.
    void setRunner(std::shared_ptr<RunnerTrait> runner);

  private:
    Simulation();

    std::shared_ptr<CoefficientFunctionManager> manager_;
    std::shared_ptr<RunnerTrait> runner_;
};

} // namespace vornel
