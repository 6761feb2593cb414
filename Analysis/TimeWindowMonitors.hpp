#pragma once
// Monitors that reduce a report's samples over a window [start, stop] of cycle values
// (the time of an unsteady run, the iteration of a steady one): the mean of the valid
// samples, or the trapezoidal integral of the piecewise-linear curve through them. Both
// skip samples without a valid value and warn once. They take no events of their own:
// a script that wants others calls setEvents before adding the monitor.
#include "Analysis/ReportMonitor.hpp"

#include <limits>
#include <optional>

namespace vornel {

class TimeWindowMonitor : public NamedReportMonitor
{
  public:
    // A window end that is not a number would take every sample in, or none, without notice.
    // The counts a record carries must fit the int that holds them.
    static constexpr auto Admits =
        admits(Range::finite("start_time", "StartTime"), Range::finite("stop_time", "StopTime"),
               Range::whole("skipped_count", "SkippedCount", -2147483648.0, 2147483647.0));

    double getStartTime() const { return start_time_; }
    double getStopTime() const { return stop_time_; }
    int getSkippedCount() const { return skipped_count_; }

  protected:
    TimeWindowMonitor(std::string_view className, std::string name, std::string reportName, double startTime,
                      double stopTime);
    // The window is the whole line until the record is loaded.
    TimeWindowMonitor(Properties const& properties);

    // The report's value, or nothing when it is not valid: such a sample is counted, and
    // the first one is reported on the main process. A valid value of another kind than
    // `held`, the valid sum of earlier samples, is refused naming the monitor and both kinds.
    std::optional<Value> validSample(double cycleValue, Value const& held) const;

    // "Name", "Report", "StartTime" and "StopTime"; the derived record follows.
    void loadWindow(Properties const& properties);
    void saveWindow(Properties& properties) const;

    double start_time_ = 0.0;
    double stop_time_ = std::numeric_limits<double>::max();
    mutable int skipped_count_ = 0;
};

class AverageMonitor : public TimeWindowMonitor
{
  public:
    VORNEL_CLASS_KEY("AverageMonitor")
    static constexpr auto Admits =
        admitsAfter(TimeWindowMonitor::Admits,
                    admits(Range::whole("accumulated_count", "AccumulatedCount", -2147483648.0, 2147483647.0)));

    AverageMonitor(std::string name, std::string reportName, double startTime, double stopTime);
    explicit AverageMonitor(Properties const& properties);

    // Samples only inside the window, both ends included.
    void evaluate(double cycleValue) const override;

    // The mean of the valid samples so far; an empty value before the first.
    Value getValue() const;
    int getAccumulatedCount() const { return accumulated_count_; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    void clearSamples() override;

    mutable Value accumulated_value_;
    mutable int accumulated_count_ = 0;
};

class TimeIntegrationMonitor : public TimeWindowMonitor
{
  public:
    VORNEL_CLASS_KEY("TimeIntegrationMonitor")

    TimeIntegrationMonitor(std::string name, std::string reportName, double startTime, double stopTime);
    explicit TimeIntegrationMonitor(Properties const& properties);

    // Stops evaluating the report once a valid sample at or past the window's end is held.
    void evaluate(double cycleValue) const override;

    // The integral so far; an empty value before the first valid sample.
    Value getValue() const { return integral_; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    void clearSamples() override;
    // The last valid sample ends the integral so far.
    std::optional<std::pair<double, std::string_view>> latestSample() const override
    {
        if (!previous_value_.isValid()) return std::nullopt;
        return std::pair<double, std::string_view>{previous_time_, "PreviousTime"};
    }

    mutable Value integral_;
    // The last valid sample, or empty after an invalid one, which starts a new segment.
    mutable Value previous_value_;
    mutable double previous_time_ = 0.0;
};

} // namespace vornel
