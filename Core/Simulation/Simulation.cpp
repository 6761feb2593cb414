#include "Core/Simulation/Simulation.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/GlobalCellOffsets.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Mesh/CurrentMesh.hpp"
#include "Core/Mesh/Mesh.hpp"

#include <mfem.hpp>

#include <stdexcept>
#include <string>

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
    if (current != this) return;
    current = nullptr;
    if (mesh_) setCurrentMeshProvider({});
}

void Simulation::setMesh(std::shared_ptr<Mesh> mesh)
{
    mesh_ = std::move(mesh);
    if (!mesh_)
    {
        setCurrentMeshProvider({});
        return;
    }
    setCurrentMeshProvider([this]() -> Mesh const* { return mesh_.get(); });
    if (auto const* pmesh = mesh_->getParMesh()) computeGlobalCellOffsets(*pmesh);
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

namespace Coupling {

namespace {
TemperatureProvider& provider()
{
    static TemperatureProvider instance;
    return instance;
}
} // namespace

void setTemperatureProvider(TemperatureProvider p) { provider() = std::move(p); }

std::shared_ptr<mfem::Coefficient const> temperature(std::string_view requester)
{
    if (provider()) return provider()();
    if (auto* simulation = Simulation::hasInstance())
        if (simulation->getCoefficientManager()->hasCffScalar("Temperature"))
            return simulation->getCoefficientManager()->getCffScalar("Temperature")->getEngine();
    std::string message = "Coupling: 'Temperature' is required";
    if (!requester.empty()) message += std::string(" by '") + std::string(requester) + "'";
    message += " but no model provides it.";
    throw std::runtime_error(message);
}

} // namespace Coupling

} // namespace vornel
