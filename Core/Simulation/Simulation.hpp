#pragma once
// The root object of a run, reduced to what the coefficient functions use: the one live
// instance, its coefficient-function manager and its runner.
#include <functional>
#include <memory>
#include <string_view>

namespace mfem {
class Coefficient;
}

namespace vornel {

class CoefficientFunctionManager;
class Mesh;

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

    // Collective: installs the mesh, makes it the one markers resolve against and computes
    // what the per-cell functions need of the distribution (the global cell offsets).
    void setMesh(std::shared_ptr<Mesh> mesh);
    std::shared_ptr<Mesh> const& getMesh() const { return mesh_; }

    std::shared_ptr<RunnerTrait> const& getRunner() const { return runner_; }
    // Installs the runner and lets it register its functions.
    void setRunner(std::shared_ptr<RunnerTrait> runner);

  private:
    Simulation();

    std::shared_ptr<CoefficientFunctionManager> manager_;
    std::shared_ptr<RunnerTrait> runner_;
    std::shared_ptr<Mesh> mesh_;
};

namespace Coupling {

using TemperatureProvider = std::function<std::shared_ptr<mfem::Coefficient const>()>;

// The engine of the temperature: the provider's when one is set, otherwise the engine of
// the scalar function "Temperature" of the live simulation's manager; an error naming the
// requester when there is neither.
std::shared_ptr<mfem::Coefficient const> temperature(std::string_view requester);

// Sets (or, with an empty function, removes) the model that provides the temperature.
void setTemperatureProvider(TemperatureProvider provider);

} // namespace Coupling

} // namespace vornel
