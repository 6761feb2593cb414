/*
 * Reduces the samples of one report to a running mean or a running time integral within a window
 * of cycle values. Each evaluate call goes through validSample, which reads the report, counts and
 * drops invalid values, and refuses a change of value kind before the accumulators are touched.
 * The mean ignores cycle values outside the window, while the integral also samples outside it so
 * that it can interpolate at the window's ends. The accumulators are mutable because evaluate is
 * const, and they are saved with the window and events so that a restored monitor continues where
 * it stopped.
 */
#include "Analysis/TimeWindowMonitors.hpp"

#include "Core/Machine/Logger.hpp"

#include <algorithm>
#include <format>
#include <stdexcept>
#include <string_view>

namespace vornel {

TimeWindowMonitor::TimeWindowMonitor(std::string_view className, std::string name, std::string reportName,
                                     double startTime, double stopTime)
    : NamedReportMonitor(std::move(name), std::move(reportName)), start_time_(startTime), stop_time_(stopTime)
{
    // The message uses the member name_, since the parameter name has already been moved into the
    // base class.
    Admission(Admits, std::format("{} '{}'", className, name_))
        .number("start_time", startTime)
        .number("stop_time", stopTime);
}

// Loading is left to the derived constructors, because a virtual load called from here would not
// reach the derived class.
TimeWindowMonitor::TimeWindowMonitor(Properties const& properties)
    : NamedReportMonitor(properties)
{
}

std::optional<Value> TimeWindowMonitor::validSample(double cycleValue, Value const& held) const
{
    Value value = sampleReport(cycleValue);
    if (value.isValid())
    {
        // Refused before any arithmetic, so that the sums held so far stay as they were.
        if (held.isValid() && held.getType() != value.getType())
            throw std::runtime_error("Value::operator+=: operand types do not match.");
        return value;
    }
    // The count before the increment decides, so one warning is printed until clearSamples resets
    // it. The count is also saved, so a restored monitor that has already skipped a sample stays
    // quiet.
    if (skipped_count_++ == 0)
        print("Warning: ", getClassName(), " '", name_, "': report '", report_name_, "' returned no valid value at ",
              cycleValue, "; such samples are skipped.");
    return std::nullopt;
}

void TimeWindowMonitor::loadWindow(Properties const& properties)
{
    properties.load(name_, "Name");
    properties.load(report_name_, "Report");
    properties.load(start_time_, "StartTime");
    properties.load(stop_time_, "StopTime");
}

// The keys must match those in loadWindow, or a saved window is not found again.
void TimeWindowMonitor::saveWindow(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name_);
    properties.save("Report", report_name_);
    properties.save("StartTime", start_time_);
    properties.save("StopTime", stop_time_);
}

AverageMonitor::AverageMonitor(std::string name, std::string reportName, double startTime, double stopTime)
    : TimeWindowMonitor(ClassKey, std::move(name), std::move(reportName), startTime, stopTime)
{
}

AverageMonitor::AverageMonitor(Properties const& properties) : TimeWindowMonitor(properties)
{
    load(properties);
}

void AverageMonitor::evaluate(double cycleValue) const
{
    // Only a value inside the window is sampled: NaN lies in none.
    if (!(cycleValue >= start_time_ && cycleValue <= stop_time_)) return;
    // Before the first valid sample an empty value is passed, so that sample may be of either kind
    // and fixes the kind for the later ones.
    auto const value = validSample(cycleValue, accumulated_count_ > 0 ? accumulated_value_ : Value());
    if (!value) return;
    // The first sample is assigned, not added, because the empty sum has no kind yet.
    if (accumulated_count_ == 0)
        accumulated_value_ = *value;
    else
        accumulated_value_ += *value;
    ++accumulated_count_;
}

// The mean is unweighted, whatever the spacing of the samples: 2, 4 and 9 give 15 / 3 = 5. The
// division works on a copy, so the held sum can go on growing.
Value AverageMonitor::getValue() const
{
    if (accumulated_count_ < 1) return Value();
    Value mean = accumulated_value_;
    mean /= accumulated_count_;
    return mean;
}

// Name, report and window stay; the next valid sample starts a new sum and may be of another kind.
void AverageMonitor::clearSamples()
{
    accumulated_value_ = Value();
    accumulated_count_ = 0;
    skipped_count_ = 0;
}

void AverageMonitor::load(Properties const& properties)
{
    loadWindow(properties);
    properties.load(accumulated_value_, "AccumulatedValue");
    properties.load(accumulated_count_, "AccumulatedCount");
    properties.load(skipped_count_, "SkippedCount");
    loadEvents(properties);
}

void AverageMonitor::save(Properties& properties) const
{
    saveWindow(properties);
    properties.save("AccumulatedValue", accumulated_value_);
    properties.save("AccumulatedCount", accumulated_count_);
    properties.save("SkippedCount", skipped_count_);
    saveEvents(properties);
}

TimeIntegrationMonitor::TimeIntegrationMonitor(std::string name, std::string reportName, double startTime,
                                               double stopTime)
    : TimeWindowMonitor(ClassKey, std::move(name), std::move(reportName), startTime, stopTime)
{
}

TimeIntegrationMonitor::TimeIntegrationMonitor(Properties const& properties)
    : TimeWindowMonitor(properties)
{
    load(properties);
}

void TimeIntegrationMonitor::evaluate(double cycleValue) const
{
    // Past the window's end nothing more can be added, so the report, which may be costly, is not
    // evaluated again.
    if (previous_value_.isValid() && previous_time_ >= stop_time_) return;
    auto const value = validSample(cycleValue, integral_);
    if (!value)
    {
        // The interval up to the next valid sample is left out of the integral.
        previous_value_ = Value();
        return;
    }
    // Multiplying by zero gives a zero of the sample's own kind, so a single valid sample already
    // yields a valid integral of zero.
    if (!integral_.isValid()) integral_ = *value * 0.0;
    if (previous_value_.isValid())
    {
        // Trapezoid over the part of [previous, current] inside the window, the curve taken
        // linear between the two samples and evaluated at the clipped ends.
        double const lo = std::max(start_time_, previous_time_);
        // For a window [1, 3] and samples 0 at time 0, 4 at time 2 and 8 at time 4, the first
        // interval is clipped to [1, 2] and adds (2 + 4) * 0.5 = 3. The second is clipped to [2,
        // 3] and adds (4 + 6) * 0.5 = 5, so the integral is 8.
        double const hi = std::min(stop_time_, cycleValue);
        // This also guards the division in curve: hi above lo implies that cycleValue lies after
        // previous_time_, so a repeated time adds nothing.
        if (hi > lo)
        {
            auto curve = [&](double tau) {
                double const s = (tau - previous_time_) / (cycleValue - previous_time_);
                return previous_value_ * (1.0 - s) + *value * s;
            };
            integral_ += (curve(lo) + curve(hi)) * ((hi - lo) * 0.5);
        }
    }
    // Kept even before the window opens, since the interval that crosses start_time_ needs its
    // left end.
    previous_value_ = *value;
    previous_time_ = cycleValue;
}

void TimeIntegrationMonitor::clearSamples()
{
    integral_ = Value();
    previous_value_ = Value();
    previous_time_ = 0.0;
    skipped_count_ = 0;
}

void TimeIntegrationMonitor::load(Properties const& properties)
{
    loadWindow(properties);
    properties.load(integral_, "Integral");
    properties.load(previous_value_, "PreviousValue");
    properties.load(previous_time_, "PreviousTime");
    properties.load(skipped_count_, "SkippedCount");
    loadEvents(properties);
}

void TimeIntegrationMonitor::save(Properties& properties) const
{
    saveWindow(properties);
    properties.save("Integral", integral_);
    properties.save("PreviousValue", previous_value_);
    properties.save("PreviousTime", previous_time_);
    properties.save("SkippedCount", skipped_count_);
    saveEvents(properties);
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::AverageMonitor)
VORNEL_REGISTER_CLASS(vornel::TimeIntegrationMonitor)
