#include "Analysis/TimeWindowMonitors.hpp"

#include "Core/Machine/Logger.hpp"

#include <algorithm>

namespace vornel {

TimeWindowMonitor::TimeWindowMonitor(std::string name, std::string reportName,
                                     double startTime, double stopTime)
    : NamedReportMonitor(std::move(name), std::move(reportName)), startTime_(startTime), stopTime_(stopTime)
{
}

TimeWindowMonitor::TimeWindowMonitor(Properties const& properties)
    : NamedReportMonitor(properties)
{
}

std::optional<Value> TimeWindowMonitor::validSample(double cycleValue) const
{
    Value value = sampleReport();
    if (value.isValid()) return value;
    if (skippedCount_++ == 0)
        print("Warning: ", getClassName(), " '", name_, "': report '", reportName_, "' returned no valid value at ",
              cycleValue, "; such samples are skipped.");
    return std::nullopt;
}

void TimeWindowMonitor::loadWindow(Properties const& properties)
{
    properties.load(name_, "Name");
    properties.load(reportName_, "Report");
    properties.load(startTime_, "StartTime");
    properties.load(stopTime_, "StopTime");
}

void TimeWindowMonitor::saveWindow(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name_);
    properties.save("Report", reportName_);
    properties.save("StartTime", startTime_);
    properties.save("StopTime", stopTime_);
}

AverageMonitor::AverageMonitor(std::string name, std::string reportName, double startTime, double stopTime)
    : TimeWindowMonitor(std::move(name), std::move(reportName), startTime, stopTime)
{
}

AverageMonitor::AverageMonitor(Properties const& properties) : TimeWindowMonitor(properties)
{
    load(properties);
}

void AverageMonitor::evaluate(double cycleValue) const
{
    if (cycleValue < startTime_ || cycleValue > stopTime_) return;
    auto const value = validSample(cycleValue);
    if (!value) return;
    if (accumulatedCount_ == 0)
        accumulatedValue_ = *value;
    else
        accumulatedValue_ += *value;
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
    loadWindow(properties);
    properties.load(accumulatedValue_, "AccumulatedValue");
    properties.load(accumulatedCount_, "AccumulatedCount");
    properties.load(skippedCount_, "SkippedCount");
    loadEvents(properties);
}

void AverageMonitor::save(Properties& properties) const
{
    saveWindow(properties);
    properties.save("AccumulatedValue", accumulatedValue_);
    properties.save("AccumulatedCount", accumulatedCount_);
    properties.save("SkippedCount", skippedCount_);
    saveEvents(properties);
}

TimeIntegrationMonitor::TimeIntegrationMonitor(std::string name, std::string reportName, double startTime,
                                               double stopTime)
    : TimeWindowMonitor(std::move(name), std::move(reportName), startTime, stopTime)
{
}

TimeIntegrationMonitor::TimeIntegrationMonitor(Properties const& properties)
    : TimeWindowMonitor(properties)
{
    load(properties);
}

void TimeIntegrationMonitor::evaluate(double cycleValue) const
{
    if (previousValue_.isValid() && previousTime_ >= stopTime_) return;
    auto const value = validSample(cycleValue);
    if (!value)
    {
        // The interval up to the next valid sample is left out of the integral.
        previousValue_ = Value();
        return;
    }
    if (!integral_.isValid()) integral_ = *value * 0.0;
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
                return previousValue_ * (1.0 - s) + *value * s;
            };
            integral_ += (curve(lo) + curve(hi)) * ((hi - lo) * 0.5);
        }
    }
    previousValue_ = *value;
    previousTime_ = cycleValue;
}

void TimeIntegrationMonitor::load(Properties const& properties)
{
    loadWindow(properties);
    properties.load(integral_, "Integral");
    properties.load(previousValue_, "PreviousValue");
    properties.load(previousTime_, "PreviousTime");
    properties.load(skippedCount_, "SkippedCount");
    loadEvents(properties);
}

void TimeIntegrationMonitor::save(Properties& properties) const
{
    saveWindow(properties);
    properties.save("Integral", integral_);
    properties.save("PreviousValue", previousValue_);
    properties.save("PreviousTime", previousTime_);
    properties.save("SkippedCount", skippedCount_);
    saveEvents(properties);
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::AverageMonitor)
VORNEL_REGISTER_CLASS(vornel::TimeIntegrationMonitor)
