#include "Analysis/TimeWindowMonitors.hpp"

#include "Core/Machine/Logger.hpp"

#include <algorithm>

namespace vornel {

namespace {

// Printed for the first skipped sample of a monitor only.
void warnSkipped(char const* monitorClass, std::string const& name, std::string const& report, double cycleValue)
{
    print("Warning: ", monitorClass, " '", name, "': report '", report, "' returned no valid value at ", cycleValue,
          "; such samples are skipped.");
}

// What both monitors save besides their own results: name, report and window.
void loadWindow(Properties const& properties, std::string& name, std::string& report, double& start, double& stop)
{
    properties.load(name, "Name");
    properties.load(report, "Report");
    properties.load(start, "StartTime");
    properties.load(stop, "StopTime");
}

void saveWindow(Properties& properties, std::string const& className, std::string const& name,
                std::string const& report, double start, double stop)
{
    properties.save("ClassName", className);
    properties.save("Name", name);
    properties.save("Report", report);
    properties.save("StartTime", start);
    properties.save("StopTime", stop);
}

} // namespace

AverageMonitor::AverageMonitor(std::string name, std::string reportName, double startTime, double stopTime)
    : NamedReportMonitor("AverageMonitor", std::move(name), std::move(reportName)), startTime_(startTime),
      stopTime_(stopTime)
{
}

AverageMonitor::AverageMonitor(Properties const& properties) : NamedReportMonitor("AverageMonitor", properties)
{
    load(properties);
}

void AverageMonitor::evaluate(double cycleValue) const
{
    if (cycleValue < startTime_ || cycleValue > stopTime_) return;
    Value const value = sampleReport();
    if (!value.isValid())
    {
        if (skippedCount_++ == 0) warnSkipped("AverageMonitor", name_, reportName_, cycleValue);
        return;
    }
    if (accumulatedCount_ == 0)
        accumulatedValue_ = value;
    else
        accumulatedValue_ += value;
    ++accumulatedCount_;
}

Value AverageMonitor::getValue() const
{
    if (accumulatedCount_ < 1) return Value();
    Value mean = accumulatedValue_;
    mean /= accumulatedCount_;
    return mean;
}

void AverageMonitor::load(Properties const& properties)
{
    loadWindow(properties, name_, reportName_, startTime_, stopTime_);
    properties.load(accumulatedValue_, "AccumulatedValue");
    properties.load(accumulatedCount_, "AccumulatedCount");
    properties.load(skippedCount_, "SkippedCount");
    loadEvents(properties);
}

void AverageMonitor::save(Properties& properties) const
{
    saveWindow(properties, getClassName(), name_, reportName_, startTime_, stopTime_);
    properties.save("AccumulatedValue", accumulatedValue_);
    properties.save("AccumulatedCount", accumulatedCount_);
    properties.save("SkippedCount", skippedCount_);
    saveEvents(properties);
}

TimeIntegrationMonitor::TimeIntegrationMonitor(std::string name, std::string reportName, double startTime,
                                               double stopTime)
    : NamedReportMonitor("TimeIntegrationMonitor", std::move(name), std::move(reportName)), startTime_(startTime),
      stopTime_(stopTime)
{
}

TimeIntegrationMonitor::TimeIntegrationMonitor(Properties const& properties)
    : NamedReportMonitor("TimeIntegrationMonitor", properties)
{
    load(properties);
}

void TimeIntegrationMonitor::evaluate(double cycleValue) const
{
    if (previousValue_.isValid() && previousTime_ >= stopTime_) return;
    Value const value = sampleReport();
    if (!value.isValid())
    {
        if (skippedCount_++ == 0) warnSkipped("TimeIntegrationMonitor", name_, reportName_, cycleValue);
        // The interval up to the next valid sample is left out of the integral.
        previousValue_ = Value();
        return;
    }
    if (!integral_.isValid()) integral_ = value * 0.0;
    if (previousValue_.isValid())
    {
        // Trapezoid over the part of [previous, current] inside the window, the curve taken
        // linear between the two samples and evaluated at the clipped ends.
        double const lo = std::max(startTime_, previousTime_);
        double const hi = std::min(stopTime_, cycleValue);
        if (hi > lo)
        {
            auto curve = [&](double tau) {
                double const s = (tau - previousTime_) / (cycleValue - previousTime_);
                return previousValue_ * (1.0 - s) + value * s;
            };
            integral_ += (curve(lo) + curve(hi)) * ((hi - lo) * 0.5);
        }
    }
    previousValue_ = value;
    previousTime_ = cycleValue;
}

void TimeIntegrationMonitor::load(Properties const& properties)
{
    loadWindow(properties, name_, reportName_, startTime_, stopTime_);
    properties.load(integral_, "Integral");
    properties.load(previousValue_, "PreviousValue");
    properties.load(previousTime_, "PreviousTime");
    properties.load(skippedCount_, "SkippedCount");
    loadEvents(properties);
}

void TimeIntegrationMonitor::save(Properties& properties) const
{
    saveWindow(properties, getClassName(), name_, reportName_, startTime_, stopTime_);
    properties.save("Integral", integral_);
    properties.save("PreviousValue", previousValue_);
    properties.save("PreviousTime", previousTime_);
    properties.save("SkippedCount", skippedCount_);
    saveEvents(properties);
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::AverageMonitor, "AverageMonitor")
VORNEL_REGISTER_CLASS(vornel::TimeIntegrationMonitor, "TimeIntegrationMonitor")
