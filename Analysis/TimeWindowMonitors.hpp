#pragma once
// Monitors that reduce a report's samples over a window [start, stop] of cycle values
// (the time of an unsteady run, the iteration of a steady one): the mean of the valid
// samples, or the trapezoidal integral of the piecewise-linear curve through them. Both
// skip samples without a valid value and warn once. They take no events of their own:
// a script that wants others calls setEvents before adding the monitor.
#include "Analysis/ReportMonitor.hpp"

#include <limits>

namespace vornel {

class AverageMonitor : public NamedReportMonitor
{
  public:
    AverageMonitor(std::string name, std::string reportName, double startTime, double stopTime);
    explicit AverageMonitor(Properties const& properties);

    // Samples only inside the window, both ends included.
    void evaluate(double cycleValue) const override;

    // The mean of the valid samples so far; an empty value before the first.
    Value getValue() const;

    double getStartTime() const { return startTime_; }
    double getStopTime() const { return stopTime_; }
    int getAccumulatedCount() const { return accumulatedCount_; }
    int getSkippedCount() const { return skippedCount_; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    double startTime_ = 0.0;
    double stopTime_ = std::numeric_limits<double>::max();
    mutable Value accumulatedValue_;
    mutable int accumulatedCount_ = 0;
    mutable int skippedCount_ = 0;
};

class TimeIntegrationMonitor : public NamedReportMonitor
{
  public:
    TimeIntegrationMonitor(std::string name, std::string reportName, double startTime, double stopTime);
    explicit TimeIntegrationMonitor(Properties const& properties);

    // Stops evaluating the report once a valid sample at or past the window's end is held.
    void evaluate(double cycleValue) const override;

    // The integral so far; an empty value before the first valid sample.
    Value getValue() const { return integral_; }

    double getStartTime() const { return startTime_; }
    double getStopTime() const { return stopTime_; }
    int getSkippedCount() const { return skippedCount_; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    double startTime_ = 0.0;
    double stopTime_ = std::numeric_limits<double>::max();
    mutable Value integral_;
    // The last valid sample, or empty after an invalid one, which starts a new segment.
    mutable Value previousValue_;
    mutable double previousTime_ = 0.0;
    mutable int skippedCount_ = 0;
};

} // namespace vornel
