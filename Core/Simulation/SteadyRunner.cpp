#include "Core/Simulation/SteadyRunner.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/Simulation.hpp"

#include <algorithm>

namespace vornel {

namespace {

std::shared_ptr<ModelManager> modelsOf(Simulation const& simulation)
{
    return detail::requireMember(simulation.getModelManager(), "ModelManager");
}

std::shared_ptr<EventManager> eventsOf(Simulation const& simulation)
{
    return detail::requireMember(simulation.getEventManager(), "EventManager");
}

} // namespace

SteadyRunner::SteadyRunner(unsigned totalIterations)
    : totalIterations_(totalIterations),
      iteration_(std::make_shared<CffIteration>(0u))
{
}

SteadyRunner::SteadyRunner(Properties const& properties) : SerializableObject(properties)
{
    properties.load(totalIterations_, "TotalIterations");
    properties.load(currentIteration_, "CurrentIteration");
    iteration_ = std::make_shared<CffIteration>(currentIteration_);
}

void SteadyRunner::load(Properties const&) {}

void SteadyRunner::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("TotalIterations", totalIterations_);
    properties.save("CurrentIteration", currentIteration_);
}

void SteadyRunner::registerCoefficientFunctions(CoefficientFunctionManager& manager)
{
    manager.registerCff(std::shared_ptr<CffScalarVariableTrait>(iteration_));
}

void SteadyRunner::initialize()
{
    Logger::log(Verbosity::DEBUG, "Initializing...");
    iteration_->setValue(currentIteration_);
    modelsOf(Simulation::getInstance())->initialize();
}

void SteadyRunner::run()
{
    auto& simulation = Simulation::getInstance();
    simulation.initialize();
    iteration_->setValue(currentIteration_);
    auto models = modelsOf(simulation);
    auto events = eventsOf(simulation);
    models->initialize();
    while (currentIteration_ < totalIterations_)
    {
        simulation.checkControlRequests();
        iteration_->setValue(currentIteration_);
        models->iterate(currentIteration_);
        events->fire(Event::Kind::Iteration);
        ++currentIteration_;
    }
    events->fire(Event::Kind::RunCompletion);
}

void SteadyRunner::advance(unsigned iterations)
{
    totalIterations_ = std::max(totalIterations_, static_cast<std::uint32_t>(currentIteration_ + iterations));
    auto& simulation = Simulation::getInstance();
    simulation.initialize();
    auto models = modelsOf(simulation);
    auto events = eventsOf(simulation);
    models->initialize();
    for (unsigned i = 0; i < iterations; ++i)
    {
        simulation.checkControlRequests();
        ++currentIteration_;
        iteration_->setValue(currentIteration_);
        models->iterate(currentIteration_);
        events->fire(Event::Kind::Iteration);
    }
    Logger::log(Verbosity::DEFAULT, "Stopping criterion reached!");
}

void SteadyRunner::reset()
{
    currentIteration_ = 0;
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::SteadyRunner)
