#pragma once
// Monitors that sample one report of the simulation's ReportManager on events and keep
// what they saw: ReportMonitor keeps every sample; the time-window monitors keep a mean
// or a time integral (Analysis/TimeWindowMonitors.hpp).
#include "Core/Serialization/ClientServerObject.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation/MonitorTrait.hpp"
#include "Core/Types/Value.hpp"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vornel {

class Event;
class ReportTrait;

// The report is bound by name when the monitor is made, and again after the monitor was
// restored from a saved simulation, once the restored reports exist.
class NamedReportMonitor : public MonitorTrait, public SerializableObject, public ConfigureAfterRestoreTrait
{
  public:
    std::string_view getName() const override { return name_; }
    std::string const& getReportName() const { return report_name_; }
    std::shared_ptr<ReportTrait> const& getReport() const { return report_; }

    // Binds the report and subscribes the events of a restored monitor. Every monitor is
    // enrolled for this pass when it is made, so one made by a script must be left alone:
    // it is bound already and belongs to the simulation it was made in.
    void configureAfterRestore() override;

  protected:
    // Binds the report; a name the ReportManager does not hold fails there.
    NamedReportMonitor(std::string name, std::string reportName);
    // Reads nothing: the derived class loads its record.
    NamedReportMonitor(Properties const& properties);

    // Evaluates the report (collective), binding it first if it is not bound yet; a value
    // that holds a NaN ends the run, naming the monitor, the report and `cycleValue`.
    Value sampleReport(double cycleValue) const;

    std::string name_;
    std::string report_name_;

  private:
    void bindReport() const;

    mutable std::shared_ptr<ReportTrait> report_;
    bool restored_ = false;
};

class ReportMonitor : public NamedReportMonitor
{
  public:
    VORNEL_CLASS_KEY("ReportMonitor")
    static constexpr auto Admits = admits(Range::finite("event_value"));

    // Cycle value (time or iteration) and the report's value, whatever its status.
    using Sample = std::pair<double, Value>;

    // Listens to Initialization and every TimeStep unless events are given.
    ReportMonitor(std::string name, std::string reportName, std::vector<std::shared_ptr<Event>> const& events = {});
    explicit ReportMonitor(Properties const& properties);

    // Records the report's value and prints it on the main process.
    void evaluate(double cycleValue) const override;

    std::vector<Sample> const& getValues() const { return values_; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    void clearSamples() override { values_.clear(); }
    std::optional<std::pair<double, std::string_view>> latestSample() const override
    {
        if (values_.empty()) return std::nullopt;
        double latest = values_.front().first;
        for (auto const& sample : values_) latest = std::max(latest, sample.first);
        return std::pair<double, std::string_view>{latest, "Values"};
    }

    mutable std::vector<Sample> values_;
};

// A recorded sample lacking one of `keys` is malformed: the JSON library's own access error
// names the key it misses.
void requireSampleKeys(Properties const& sample, std::initializer_list<char const*> keys);

} // namespace vornel
