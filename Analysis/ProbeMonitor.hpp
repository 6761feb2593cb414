#pragma once
// A monitor that keeps every (point, value) sample of a probe report it holds itself, so
// that probes of many points can be followed through a run.
#include "Analysis/Probe.hpp"
#include "Core/Serialization/ClientServerObject.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation/MonitorTrait.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vornel {

class Event;

class ProbeMonitor : public MonitorTrait, public SerializableObject, public ConfigureAfterRestoreTrait
{
  public:
    VORNEL_CLASS_KEY("ProbeMonitor")

    // Cycle value (time or iteration) and the report's pairs, whatever their statuses.
    using Sample = std::pair<double, std::vector<ProbeReport::PointValue>>;

    // Listens to Initialization and every TimeStep unless events are given. The report
    // need not be in the ReportManager.
    ProbeMonitor(std::string name, std::shared_ptr<ProbeReport> report,
                 std::vector<std::shared_ptr<Event>> const& events = {});
    explicit ProbeMonitor(Properties const& properties);

    std::string_view getName() const override { return name_; }
    std::shared_ptr<ProbeReport> const& getReport() const { return report_; }
    std::vector<Sample> const& getSamples() const { return samples_; }

    // Collective: evaluates every point of the report.
    void evaluate(double cycleValue) const override;

    // Subscribes the events of a restored monitor; one made by a script is left alone.
    void configureAfterRestore() override;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    void clearSamples() override { samples_.clear(); }
    std::optional<std::pair<double, std::string_view>> latestSample() const override
    {
        if (samples_.empty()) return std::nullopt;
        double latest = samples_.front().first;
        for (auto const& sample : samples_) latest = std::max(latest, sample.first);
        return std::pair<double, std::string_view>{latest, "Samples"};
    }

    std::string name_;
    std::shared_ptr<ProbeReport> report_;
    mutable std::vector<Sample> samples_;
    bool restored_ = false;
};

} // namespace vornel
