#include "Core/Simulation/Simulation.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"

#include <mfem.hpp>

#include <stdexcept>

namespace vornel {

namespace {

Simulation* current = nullptr;

class CffTime final : public CffScalarVariableTrait
{
  public:
    class CffEngine final : public ScalarEngine<CffEngine>
    {
      public:
        explicit CffEngine(std::shared_ptr<double const> time) : time_(std::move(time)) {}
        double evaluate(mfem::ElementTransformation&, mfem::IntegrationPoint const&) const { return *time_; }

      private:
        std::shared_ptr<double const> time_;
    };

    explicit CffTime(std::shared_ptr<double const> time) : time_(std::move(time)) {}
    std::string_view getName() const override { return "Time"; }
    Dimension getDimension() const override { return Dimension{.s = 1}; }
    FieldSupport getFieldSupport() const override { return FieldSupport::Uniform; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override { return std::make_shared<CffEngine>(time_); }

  private:
    std::shared_ptr<double const> time_;
};

} // namespace

void RunnerTrait::registerCoefficientFunctions(CoefficientFunctionManager&) {}

UnsteadyRunner::UnsteadyRunner() : time_(std::make_shared<double>(0.0)) {}

void UnsteadyRunner::registerCoefficientFunctions(CoefficientFunctionManager& manager)
{
    manager.registerCff<CffTime>(time_);
}

std::shared_ptr<Simulation> Simulation::create()
{
    if (current) throw std::runtime_error("Simulation: a simulation already exists in this process.");
    std::shared_ptr<Simulation> simulation(new Simulation());
    current = simulation.get();
    return simulation;
}

Simulation::Simulation() : manager_(std::make_shared<CoefficientFunctionManager>()) {}

Simulation::~Simulation()
{
    if (current == this) current = nullptr;
}

Simulation& Simulation::getInstance()
{
    if (!current) throw std::runtime_error("Simulation: no simulation exists.");
    return *current;
}

Simulation* Simulation::hasInstance() { return current; }

void Simulation::setRunner(std::shared_ptr<RunnerTrait> runner)
{
    runner_ = std::move(runner);
    if (runner_) runner_->registerCoefficientFunctions(*manager_);
}

} // namespace vornel
