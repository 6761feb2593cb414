#pragma once
// Advances time step by step up to a total time, with a fixed number of inner model
// iterations per step, and prints a progress line after every step.
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation/RunnerFunctions.hpp"
#include "Core/Simulation/RunnerTrait.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

namespace vornel {

class ModelLocalTimeContext;

// A model part that sub-steps inside a time step and reports its local time.
class LocalTimeAware
{
  public:
    virtual ~LocalTimeAware() = default;
    virtual void setTimeContext(ModelLocalTimeContext* context) = 0;
};

class UnsteadyRunner : public RunnerTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("UnsteadyRunner")
    // A step of zero, a negative, NaN or infinite step would never reach the total time. Any
    // finite end is taken: one at or before the clock takes no step, and one no step count
    // reaches is refused when the run starts. An end that is not finite has no place in the
    // record, which would write it as null.
    static constexpr auto Admits = admits(Range::finite("total_time", "TotalTime"),
                                          Range::positive("time_step_size", "TimeStepSize"),
                                          Range::whole("total_inner_iterations", "TotalInnerIterations", 0, 4294967295.0),
                                          Range::whole("time_steps", {}, 0, 4294967295.0),
                                          Range::whole("current_time_step", "CurrentTimeStep", 0, 4294967295.0),
                                          Range::whole("iteration_count", "IterationCount", 0, 4294967295.0));

    UnsteadyRunner(double totalTime, double timeStepSize, unsigned totalInnerIterations);
    explicit UnsteadyRunner(Properties const& properties);

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    void initialize() override;
    void run() override;
    // Steps regardless of the total time; fires no RunCompletion.
    void advance(unsigned timeSteps);
    void reset() override;
    void logStepProgress(double stepSeconds);

    // The local time of a sub-stepping model while it has a context open.
    double getTime() const;
    // The length of the step under way, or of the last one taken: what the models integrate
    // with, and what the rates of the present fields were made with. A size set between steps
    // applies from the next step on.
    double getTimeStepSize() const { return step_length_; }
    // The size of the next step; a last step cut to end at the total time keeps its length.
    double getConfiguredTimeStepSize() const { return time_step_size_; }
    void setTimeStepSize(double timeStepSize);
    double getTotalTime() const { return total_time_; }
    void setTotalTime(double totalTime);
    unsigned getTotalInnerIterations() const { return total_inner_iterations_; }
    unsigned getCurrentTimeStep() const { return current_time_step_; }
    double getCycleValue() const override { return current_time_; }

    // Opening and closing a context, and moving its local time, also move the time that
    // {Time} gives, so that what a model reads between its substeps is of their time.
    void setActiveTimeContext(ModelLocalTimeContext* context);
    void clearActiveTimeContext(ModelLocalTimeContext* context);
    void publishLocalTime();
    // Publishes the counters as they stand: a loaded run that starts again does so after the
    // run published the saved ones.
    void publishCounters();

  private:
    void takeStep(bool cut, bool setIterationBeforeStep);
    void publish();

    double current_time_ = 0.0;
    std::uint32_t current_time_step_ = 0;
    double time_step_size_ = 0.0;
    // The length of the step under way or last taken; the step size before any step.
    double step_length_ = 0.0;
    double total_time_ = 0.0;
    // Steps added to the clock since it was last set exactly (at the start, or on the total
    // time at the end of a run): the round-off the clock may carry grows with them.
    std::uint32_t steps_since_exact_ = 0;
    std::uint32_t total_inner_iterations_ = 0;
    std::uint32_t iteration_count_ = 0;
    std::array<double, 10> step_durations_{};
    std::uint64_t ring_position_ = 0;
    std::uint64_t ring_fill_ = 0;
    std::shared_ptr<CffTime> time_;
    std::shared_ptr<CffTimeStep> time_step_;
    std::shared_ptr<CffIteration> iteration_;
    ModelLocalTimeContext* active_context_ = nullptr;
};

// The length of the step that the installed unsteady runner takes (or took last), read at
// the moment of the call. A form that divides by the step reads it at every assembly, so
// that a step changed mid-run, or cut to end on the total time, is integrated with its own
// length. Raises a runtime error naming `owner` when the installed runner does not step in
// time.
double currentTimeStepSize(std::string_view owner);

// The scope of one model's sub-stepping within a step: while it lives, the runner's
// getTime, and {Time} in every function, give the model's local time.
class ModelLocalTimeContext
{
  public:
    ModelLocalTimeContext(UnsteadyRunner& runner, LocalTimeAware& model);
    ~ModelLocalTimeContext();

    ModelLocalTimeContext(ModelLocalTimeContext const&) = delete;
    ModelLocalTimeContext& operator=(ModelLocalTimeContext const&) = delete;

    double getLocalTime() const { return local_time_; }
    void setLocalTime(double time);

  private:
    UnsteadyRunner& runner_;
    LocalTimeAware& model_;
    double local_time_;
};

} // namespace vornel
