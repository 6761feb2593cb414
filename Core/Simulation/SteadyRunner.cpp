/*
 * Repeats model iterations under a plain counter, with no notion of time. Both run and advance
 * initialise the simulation and then the models, and for each iteration check control requests,
 * publish the number, iterate the models and fire the Iteration event. The counter lives in
 * current_iteration_, and iteration_ holds the copy that is handed to the coefficient functions,
 * so each change must be published with setValue before the models iterate.
 */
#include "Core/Simulation/SteadyRunner.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Agreement.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/Simulation.hpp"

#include <algorithm>
#include <string>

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
    : total_iterations_(totalIterations), iteration_(std::make_shared<CffIteration>(0u))
{
}

SteadyRunner::SteadyRunner(Properties const& properties) : SerializableObject(properties)
{
    properties.load(total_iterations_, "TotalIterations");
    properties.load(current_iteration_, "CurrentIteration");
    iteration_ = std::make_shared<CffIteration>(current_iteration_);
}

// The constructor from Properties has already read both counters, so nothing is left to restore
// here.
void SteadyRunner::load(Properties const&) {}

void SteadyRunner::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("TotalIterations", total_iterations_);
    properties.save("CurrentIteration", current_iteration_);
}

void SteadyRunner::registerCoefficientFunctions(CoefficientFunctionManager& manager)
{
    // Shares the very object that later setValue calls write to.
    detail::RunnerCounterFunction::install(manager, iteration_);
}

void SteadyRunner::initialize()
{
    Logger::log(Verbosity::DEBUG, "Initializing...");
    iteration_->setValue(current_iteration_);
    modelsOf(Simulation::getInstance())->initialize();
}

void SteadyRunner::run()
{
    auto& simulation = Simulation::getInstance();
    simulation.initialize();
    iteration_->setValue(current_iteration_);
    auto models = modelsOf(simulation);
    auto events = eventsOf(simulation);
    models->initialize();
    // Continues from the number reached: with a total of 5 and a counter of 3, it iterates 3 and 4
    // and ends at 5. With the total already reached it iterates nothing, yet RunCompletion still
    // fires.
    while (current_iteration_ < total_iterations_)
    {
        simulation.checkControlRequests();
        iteration_->setValue(current_iteration_);
        models->iterate(current_iteration_);
        events->fire(Event::Kind::Iteration);
        // Counted only after the event, so getCycleValue gives its handlers the number just
        // iterated.
        ++current_iteration_;
    }
    events->fire(Event::Kind::RunCompletion);
    // Picks up requests that arrived during the last iteration or the completion event.
    simulation.checkControlRequests();
}

void SteadyRunner::advance(unsigned iterations)
{
    // Each iteration is collective: a count of one process's own leaves the others waiting.
    requireSameCall("SteadyRunner.advance", {{"iterations", iterations}});
    // The total only ever grows here: at 10 of 10, five more make it 15, while at 3 of 10, two
    // more leave it at 10.
    total_iterations_ = std::max(total_iterations_, static_cast<std::uint32_t>(current_iteration_ + iterations));
    auto& simulation = Simulation::getInstance();
    simulation.initialize();
    auto models = modelsOf(simulation);
    auto events = eventsOf(simulation);
    models->initialize();
    // Each further iteration takes the number after the one reached, unlike run(), which
    // gives the next iteration the number reached.
    for (unsigned i = 0; i < iterations; ++i)
    {
        simulation.checkControlRequests();
        ++current_iteration_;
        iteration_->setValue(current_iteration_);
        models->iterate(current_iteration_);
        events->fire(Event::Kind::Iteration);
    }
    simulation.checkControlRequests();
    Logger::log(Verbosity::DEFAULT, "Stopping criterion reached!");
}

void SteadyRunner::reset()
{
    // The "Iteration" function follows at the next initialize, run or advance.
    current_iteration_ = 0;
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::SteadyRunner)
