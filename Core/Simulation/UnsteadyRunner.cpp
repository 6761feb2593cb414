#include "Core/Simulation/UnsteadyRunner.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/Simulation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <format>
#include <limits>
#include <stdexcept>
#include <string>

namespace vornel {

namespace {

std::shared_ptr<ModelManager> unsteadyModels(Simulation const& simulation)
{
    return detail::requireMember(simulation.getModelManager(), "ModelManager");
}

std::shared_ptr<EventManager> unsteadyEvents(Simulation const& simulation)
{
    return detail::requireMember(simulation.getEventManager(), "EventManager");
}

// A step of zero, a negative, NaN or infinite step would never reach the total time.
double checkedStepSize(double timeStepSize)
{
    if (!(std::isfinite(timeStepSize) && timeStepSize > 0.0))
        throw std::invalid_argument(
            std::format("UnsteadyRunner: the time step size must be a positive finite number, not {}.", timeStepSize));
    return timeStepSize;
}

std::string etaText(double estimate)
{
    if (!(std::isfinite(estimate) && estimate >= 0.0)) return "?";
    auto s = static_cast<unsigned long long>(std::llround(estimate));
    auto d = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60, r = s % 60;
    if (s >= 86400) return std::format("{}d:{}h:{}m:{}s", d, h, m, r);
    if (s % 86400 >= 3600) return std::format("{}h:{}m:{}s", h, m, r);
    if (s % 3600 >= 60) return std::format("{}m:{}s", m, r);
    return std::format("{}s", r);
}

} // namespace

UnsteadyRunner::UnsteadyRunner(double totalTime, double timeStepSize, unsigned totalInnerIterations)
    : timeStepSize_(checkedStepSize(timeStepSize)), totalTime_(totalTime),
      totalInnerIterations_(totalInnerIterations), time_(std::make_shared<CffTime>(0.0)),
      timeStep_(std::make_shared<CffTimeStep>(0.0)), iteration_(std::make_shared<CffIteration>(0u))
{
}

UnsteadyRunner::UnsteadyRunner(Properties const& properties) : SerializableObject(properties)
{
    properties.load(totalTime_, "TotalTime");
    properties.load(timeStepSize_, "TimeStepSize");
    checkedStepSize(timeStepSize_);
    properties.load(totalInnerIterations_, "TotalInnerIterations");
    properties.load(currentTime_, "CurrentTime");
    properties.load(currentTimeStep_, "CurrentTimeStep");
    properties.load(iterationCount_, "IterationCount");
    time_ = std::make_shared<CffTime>(currentTime_);
    timeStep_ = std::make_shared<CffTimeStep>(static_cast<double>(currentTimeStep_));
    iteration_ = std::make_shared<CffIteration>(iterationCount_);
}

void UnsteadyRunner::load(Properties const&) {}

void UnsteadyRunner::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("TotalTime", totalTime_);
    properties.save("TimeStepSize", timeStepSize_);
    properties.save("TotalInnerIterations", totalInnerIterations_);
    properties.save("CurrentTime", currentTime_);
    properties.save("CurrentTimeStep", currentTimeStep_);
    properties.save("IterationCount", iterationCount_);
}

void UnsteadyRunner::registerCoefficientFunctions(CoefficientFunctionManager& manager)
{
    manager.registerCff(std::shared_ptr<CffScalarVariableTrait>(time_));
    manager.registerCff(std::shared_ptr<CffScalarVariableTrait>(timeStep_));
    manager.registerCff(std::shared_ptr<CffScalarVariableTrait>(iteration_));
}

void UnsteadyRunner::initialize()
{
    Logger::log(Verbosity::DEBUG, "Initializing...");
    unsteadyModels(Simulation::getInstance())->initialize();
}

void UnsteadyRunner::publish()
{
    time_->setValue(currentTime_);
    timeStep_->setValue(static_cast<double>(currentTimeStep_));
}

void UnsteadyRunner::run()
{
    Logger::log(Verbosity::DEFAULT, "Starting unsteady simulation.");
    publish();
    iteration_->setValue(iterationCount_);
    auto& simulation = Simulation::getInstance();
    simulation.initialize();
    auto models = unsteadyModels(simulation);
    models->initialize();
    if (currentTimeStep_ == 0) models->finalizeTimeStep(currentTime_);
    while (totalTime_ > currentTime_) takeStep(true, true);
    unsteadyEvents(simulation)->fire(Event::Kind::RunCompletion);
}

void UnsteadyRunner::advance(unsigned timeSteps)
{
    if (Logger::getLogLevel() <= Verbosity::DEFAULT)
        Logger::log(Verbosity::DEFAULT, "Advancing unsteady simulation by `{}` steps.", timeSteps);
    publish();
    auto& simulation = Simulation::getInstance();
    simulation.initialize();
    auto models = unsteadyModels(simulation);
    models->initialize();
    if (currentTimeStep_ == 0) models->finalizeTimeStep(currentTime_);
    for (unsigned i = 0; i < timeSteps; ++i) takeStep(false, false);
}

void UnsteadyRunner::takeStep(bool cut, bool setIterationBeforeStep)
{
    auto& simulation = Simulation::getInstance();
    auto models = unsteadyModels(simulation);
    auto events = unsteadyEvents(simulation);
    auto const start = std::chrono::steady_clock::now();
    // The last step ends exactly at the total time: one that would overshoot is cut, and
    // a leftover below 1e-5 of a step is merged into the step before it.
    double step = timeStepSize_;
    if (cut && step * 1e-5 > (totalTime_ - step) - currentTime_) step = totalTime_ - currentTime_;
    double const oldTime = currentTime_;
    // Far from zero a small step is lost in rounding, and the run would repeat the same
    // time forever.
    if (!(oldTime + step > oldTime))
        throw std::runtime_error(std::format(
            "UnsteadyRunner: a time step of {} does not advance the time {}; the step is below the time's resolution.",
            step, oldTime));
    if (currentTimeStep_ == std::numeric_limits<decltype(currentTimeStep_)>::max())
        throw std::runtime_error(std::format("UnsteadyRunner: the time step counter cannot go beyond {}.",
                                             currentTimeStep_));
    ++currentTimeStep_;
    timeStepSize_ = step;
    currentTime_ = oldTime + step;
    publish();
    if (setIterationBeforeStep) iteration_->setValue(iterationCount_);
    models->newTimeStep(currentTime_, oldTime);
    for (std::uint32_t i = 0; i < totalInnerIterations_; ++i)
    {
        simulation.checkControlRequests();
        Logger::log(Verbosity::INFO, "Running Iteration: {}.", i);
        iteration_->setValue(iterationCount_);
        models->iterate(iterationCount_);
        events->fire(Event::Kind::Iteration);
        ++iterationCount_;
    }
    models->finalizeTimeStep(currentTime_);
    events->fire(Event::Kind::TimeStep);
    auto const elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    logStepProgress(static_cast<double>(elapsed.count()) / 1e9);
}

void UnsteadyRunner::reset()
{
    currentTime_ = 0.0;
    currentTimeStep_ = 0;
    iterationCount_ = 0;
}

void UnsteadyRunner::logStepProgress(double stepSeconds)
{
    stepDurations_[ringPosition_] = stepSeconds;
    ringPosition_ = (ringPosition_ + 1) % stepDurations_.size();
    ringFill_ = std::min<std::uint64_t>(ringFill_ + 1, stepDurations_.size());

    // The valid entries are the last `fill` written; with a full ring that is all of them.
    double sum = 0.0;
    for (std::uint64_t i = 0; i < ringFill_; ++i)
        sum += stepDurations_[(ringPosition_ + stepDurations_.size() - 1 - i) % stepDurations_.size()];
    double const average = sum / static_cast<double>(ringFill_);

    double const fraction = totalTime_ > 0.0 ? std::min(1.0, std::max(0.0, currentTime_ / totalTime_)) : 1.0;
    auto const filled = static_cast<int>(std::lround(fraction * 20.0));
    std::string bar;
    for (int i = 0; i < 20; ++i) bar += i < filled ? "█" : "░";

    double const dt = timeStepSize_;
    int const decimals = dt > 0.0 ? std::max(0, static_cast<int>(std::ceil(-std::log10(dt)))) : 0;
    double const remaining = dt > 0.0 ? std::ceil(std::max(totalTime_ - currentTime_, 0.0) / dt) : 0.0;
    std::string const eta = etaText(average * remaining);

    Logger::log(Verbosity::DEFAULT, "Progress: [{}] {:5.1f}%  t={:.{}f}/{:g} s  Δt={:g}  ETA {}", bar,
                fraction * 100.0, currentTime_, decimals, totalTime_, dt, eta);
}

double UnsteadyRunner::getTime() const
{
    return activeContext_ != nullptr ? activeContext_->getLocalTime() : currentTime_;
}

void UnsteadyRunner::setTimeStepSize(double timeStepSize)
{
    timeStepSize_ = checkedStepSize(timeStepSize);
}

void UnsteadyRunner::setActiveTimeContext(ModelLocalTimeContext* context)
{
    if (activeContext_ != nullptr && activeContext_ != context)
        throw std::runtime_error(
            "UnsteadyRunner: a local-time context is already active; only one model may sub-step at a time.");
    activeContext_ = context;
}

void UnsteadyRunner::clearActiveTimeContext(ModelLocalTimeContext* context)
{
    if (activeContext_ == context) activeContext_ = nullptr;
}

ModelLocalTimeContext::ModelLocalTimeContext(UnsteadyRunner& runner, LocalTimeAware& model)
    : runner_(runner), model_(model), localTime_(runner.getTime() - runner.getTimeStepSize())
{
    runner_.setActiveTimeContext(this);
    try
    {
        model_.setTimeContext(this);
    }
    catch (...)
    {
        // The runner must not keep pointing at a context that never came to be.
        runner_.clearActiveTimeContext(this);
        throw;
    }
}

ModelLocalTimeContext::~ModelLocalTimeContext()
{
    model_.setTimeContext(nullptr);
    runner_.clearActiveTimeContext(this);
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::UnsteadyRunner)
