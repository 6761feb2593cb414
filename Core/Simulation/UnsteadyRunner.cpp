#include "Core/Simulation/UnsteadyRunner.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Agreement.hpp"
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

double checkedStepSize(double timeStepSize)
{
    return admitted(UnsteadyRunner::Admits, "UnsteadyRunner", "time_step_size", timeStepSize);
}

double checkedTotalTime(double totalTime)
{
    return admitted(UnsteadyRunner::Admits, "UnsteadyRunner", "total_time", totalTime);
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
    : time_step_size_(checkedStepSize(timeStepSize)), step_length_(time_step_size_),
      total_time_(checkedTotalTime(totalTime)),
      total_inner_iterations_(totalInnerIterations), time_(std::make_shared<CffTime>(0.0)),
      time_step_(std::make_shared<CffTimeStep>(0.0)), iteration_(std::make_shared<CffIteration>(0u))
{
}

UnsteadyRunner::UnsteadyRunner(Properties const& properties) : SerializableObject(properties)
{
    properties.load(total_time_, "TotalTime");
    properties.load(time_step_size_, "TimeStepSize");
    step_length_ = checkedStepSize(time_step_size_);
    properties.load(total_inner_iterations_, "TotalInnerIterations");
    properties.load(current_time_, "CurrentTime");
    properties.load(current_time_step_, "CurrentTimeStep");
    properties.load(iteration_count_, "IterationCount");
    // How the saved clock was reached is not known: as many additions as steps were taken.
    steps_since_exact_ = current_time_step_;
    time_ = std::make_shared<CffTime>(current_time_);
    time_step_ = std::make_shared<CffTimeStep>(static_cast<double>(current_time_step_));
    iteration_ = std::make_shared<CffIteration>(iteration_count_);
}

void UnsteadyRunner::load(Properties const&) {}

void UnsteadyRunner::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("TotalTime", total_time_);
    properties.save("TimeStepSize", time_step_size_);
    properties.save("TotalInnerIterations", total_inner_iterations_);
    properties.save("CurrentTime", current_time_);
    properties.save("CurrentTimeStep", current_time_step_);
    properties.save("IterationCount", iteration_count_);
}

void UnsteadyRunner::registerCoefficientFunctions(CoefficientFunctionManager& manager)
{
    detail::RunnerCounterFunction::install(manager, time_);
    detail::RunnerCounterFunction::install(manager, time_step_);
    detail::RunnerCounterFunction::install(manager, iteration_);
}

void UnsteadyRunner::initialize()
{
    Logger::log(Verbosity::DEBUG, "Initializing...");
    unsteadyModels(Simulation::getInstance())->initialize();
}

void UnsteadyRunner::publish()
{
    time_->setValue(current_time_);
    time_step_->setValue(static_cast<double>(current_time_step_));
}

void UnsteadyRunner::run()
{
    // A step far too small for the total time (1e-30 for 1e-3) would run for ever, step by
    // step, before the counter ran out: it is refused before anything starts.
    double const stepsLeft = (total_time_ - current_time_) / time_step_size_;
    double const countable = std::numeric_limits<decltype(current_time_step_)>::max() - current_time_step_;
    // (A step lost in the time's rounding is named as such by the step itself.)
    if (stepsLeft > countable && current_time_ + time_step_size_ > current_time_)
        throw std::invalid_argument(std::format(
            "UnsteadyRunner: a total time of {:g} s in time steps of {:g} s takes {:.3g} steps, more than the step "
            "counter holds ({}); take a larger time step or a shorter total time.",
            total_time_, time_step_size_, stepsLeft, countable));
    Logger::log(Verbosity::DEFAULT, "Starting unsteady simulation.");
    publish();
    iteration_->setValue(iteration_count_);
    auto& simulation = Simulation::getInstance();
    simulation.initialize();
    auto models = unsteadyModels(simulation);
    models->initialize();
    if (current_time_step_ == 0) models->finalizeTimeStep(current_time_);
    while (total_time_ > current_time_) takeStep(true, true);
    unsteadyEvents(simulation)->fire(Event::Kind::RunCompletion);
    simulation.checkControlRequests();
}

void UnsteadyRunner::advance(unsigned timeSteps)
{
    // Each step is collective: a count of one process's own leaves the others waiting.
    requireSameCall("UnsteadyRunner.advance", {{"time_steps", timeSteps}});
    if (Logger::getLogLevel() <= Verbosity::DEFAULT)
        Logger::log(Verbosity::DEFAULT, "Advancing unsteady simulation by `{}` steps.", timeSteps);
    publish();
    auto& simulation = Simulation::getInstance();
    simulation.initialize();
    auto models = unsteadyModels(simulation);
    models->initialize();
    if (current_time_step_ == 0) models->finalizeTimeStep(current_time_);
    for (unsigned i = 0; i < timeSteps; ++i) takeStep(false, false);
    simulation.checkControlRequests();
}

void UnsteadyRunner::takeStep(bool cut, bool setIterationBeforeStep)
{
    auto& simulation = Simulation::getInstance();
    auto models = unsteadyModels(simulation);
    auto events = unsteadyEvents(simulation);
    auto const start = std::chrono::steady_clock::now();
    // The last step ends exactly at the total time: one that would overshoot is cut, and
    // a leftover below 1e-5 of a step is merged into the step before it. Either becomes the
    // step size from then on, but for a last step that differs from a whole step by no more
    // than the round-off the clock has gathered in its additions: that is a whole step, ended
    // on the total time. Taken as a new step size, the round-off would grow with every run
    // that goes on to a later total time, until the step is nothing.
    double step = time_step_size_;
    bool last = false;
    bool whole = false;
    if (cut && step * 1e-5 > (total_time_ - step) - current_time_)
    {
        last = true;
        double const rest = total_time_ - current_time_;
        double const roundOff = (static_cast<double>(steps_since_exact_) + 1.0) *
                                std::numeric_limits<double>::epsilon() *
                                std::max(std::abs(total_time_), std::abs(current_time_));
        whole = std::abs(rest - step) <= roundOff;
        step = rest;
    }
    double const oldTime = current_time_;
    // Far from zero a small step is lost in rounding, and the run would repeat the same
    // time forever.
    if (!(oldTime + step > oldTime))
        throw std::runtime_error(std::format(
            "UnsteadyRunner: a time step of {} does not advance the time {}; the step is below the time's resolution.",
            step, oldTime));
    if (current_time_step_ == std::numeric_limits<decltype(current_time_step_)>::max())
        throw std::runtime_error(std::format("UnsteadyRunner: the time step counter cannot go beyond {}.",
                                             current_time_step_));
    ++current_time_step_;
    if (!whole) time_step_size_ = step;
    step_length_ = step;
    // The sum of the clock and the rest may miss the total time by its rounding, and would
    // leave a step of that rounding to take.
    current_time_ = last ? total_time_ : oldTime + step;
    steps_since_exact_ = last ? 0 : steps_since_exact_ + 1;
    publish();
    if (setIterationBeforeStep) iteration_->setValue(iteration_count_);
    models->newTimeStep(current_time_, oldTime);
    for (std::uint32_t i = 0; i < total_inner_iterations_; ++i)
    {
        simulation.checkControlRequests();
        Logger::log(Verbosity::INFO, "Running Iteration: {}.", i);
        iteration_->setValue(iteration_count_);
        models->iterate(iteration_count_);
        events->fire(Event::Kind::Iteration);
        ++iteration_count_;
    }
    models->finalizeTimeStep(current_time_);
    events->fire(Event::Kind::TimeStep);
    auto const elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    logStepProgress(static_cast<double>(elapsed.count()) / 1e9);
}

void UnsteadyRunner::reset()
{
    step_length_ = time_step_size_;
    current_time_ = 0.0;
    steps_since_exact_ = 0;
    current_time_step_ = 0;
    iteration_count_ = 0;
}

void UnsteadyRunner::publishCounters()
{
    publish();
    iteration_->setValue(iteration_count_);
}

void UnsteadyRunner::logStepProgress(double stepSeconds)
{
    step_durations_[ring_position_] = stepSeconds;
    ring_position_ = (ring_position_ + 1) % step_durations_.size();
    ring_fill_ = std::min<std::uint64_t>(ring_fill_ + 1, step_durations_.size());

    // The valid entries are the last `fill` written; with a full ring that is all of them.
    double sum = 0.0;
    for (std::uint64_t i = 0; i < ring_fill_; ++i)
        sum += step_durations_[(ring_position_ + step_durations_.size() - 1 - i) % step_durations_.size()];
    double const average = sum / static_cast<double>(ring_fill_);

    double const fraction = total_time_ > 0.0 ? std::min(1.0, std::max(0.0, current_time_ / total_time_)) : 1.0;
    auto const filled = static_cast<int>(std::lround(fraction * 20.0));
    std::string bar;
    for (int i = 0; i < 20; ++i) bar += i < filled ? "█" : "░";

    double const dt = step_length_;
    int const decimals = dt > 0.0 ? std::max(0, static_cast<int>(std::ceil(-std::log10(dt)))) : 0;
    double const remaining = dt > 0.0 ? std::ceil(std::max(total_time_ - current_time_, 0.0) / dt) : 0.0;
    std::string const eta = etaText(average * remaining);

    Logger::log(Verbosity::DEFAULT, "Progress: [{}] {:5.1f}%  t={:.{}f}/{:g} s  Δt={:g}  ETA {}", bar,
                fraction * 100.0, current_time_, decimals, total_time_, dt, eta);
}

double UnsteadyRunner::getTime() const
{
    return active_context_ != nullptr ? active_context_->getLocalTime() : current_time_;
}

void UnsteadyRunner::setTotalTime(double totalTime)
{
    total_time_ = checkedTotalTime(totalTime);
}

void UnsteadyRunner::setTimeStepSize(double timeStepSize)
{
    time_step_size_ = checkedStepSize(timeStepSize);
    // The present fields came from the last step taken: the rates derived from them divide
    // by its length until the next step begins.
    if (current_time_step_ == 0) step_length_ = time_step_size_;
}

void UnsteadyRunner::setActiveTimeContext(ModelLocalTimeContext* context)
{
    if (active_context_ != nullptr && active_context_ != context)
        throw std::runtime_error(
            "UnsteadyRunner: a local-time context is already active; only one model may sub-step at a time.");
    active_context_ = context;
    publishLocalTime();
}

void UnsteadyRunner::publishLocalTime()
{
    time_->setValue(getTime());
}

void UnsteadyRunner::clearActiveTimeContext(ModelLocalTimeContext* context)
{
    if (active_context_ != context) return;
    active_context_ = nullptr;
    publishLocalTime();
}

double currentTimeStepSize(std::string_view owner)
{
    auto const* runner = Simulation::hasInstance()
                             ? dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance().getRunner().get())
                             : nullptr;
    if (runner == nullptr)
        throw std::runtime_error(std::format("{}: the installed runner does not step in time.", owner));
    return runner->getTimeStepSize();
}

ModelLocalTimeContext::ModelLocalTimeContext(UnsteadyRunner& runner, LocalTimeAware& model)
    : runner_(runner), model_(model), local_time_(runner.getTime() - runner.getTimeStepSize())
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

void ModelLocalTimeContext::setLocalTime(double time)
{
    local_time_ = time;
    runner_.publishLocalTime();
}

ModelLocalTimeContext::~ModelLocalTimeContext()
{
    model_.setTimeContext(nullptr);
    runner_.clearActiveTimeContext(this);
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::UnsteadyRunner)
