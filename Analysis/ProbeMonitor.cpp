#include "Analysis/ProbeMonitor.hpp"

#include "Analysis/ReportMonitor.hpp"

#include "Core/Simulation/Event.hpp"

#include <format>
#include <stdexcept>

namespace vornel {

ProbeMonitor::ProbeMonitor(std::string name, std::shared_ptr<ProbeReport> report,
                           std::vector<std::shared_ptr<Event>> const& events)
    : name_(std::move(name)), report_(std::move(report))
{
    if (!report_) throw std::invalid_argument("ProbeMonitor '" + name_ + "': a probe report is required.");
    if (!events.empty()) setEvents(events);
}

ProbeMonitor::ProbeMonitor(Properties const& properties)
    : SerializableObject(properties), restored_(true)
{
    load(properties);
}

void ProbeMonitor::evaluate(double cycleValue) const
{
    // Only a restored record can lack the report; the state is the same on every process,
    // so all of them fail here together.
    if (!report_) throw std::runtime_error("ProbeMonitor '" + name_ + "': it has no probe report to evaluate.");
    samples_.emplace_back(cycleValue, report_->evaluateAll());
}

void ProbeMonitor::configureAfterRestore()
{
    if (!restored_ || isSubscribed()) return;
    subscribeEvents();
}

void ProbeMonitor::load(Properties const& properties)
{
    properties.load(name_, "Name");
    Serialization::restore(properties, report_, "Report");
    loadEvents(properties);
    samples_.clear();
    if (!properties.hasKey("Samples")) return;
    properties.loadEach("Samples", [this](Properties const& entry) {
        requireSampleKeys(entry, {"Time", "Points"});
        std::vector<ProbeReport::PointValue> pairs;
        entry.loadEach("Points", [&pairs](Properties const& pair) {
            std::vector<double> point;
            Value value;
            requireSampleKeys(pair, {"Point", "Value"});
            pair.load(point, "Point");
            if (point.size() != 3)
                throw RecordError(std::format("Properties::load: key 'Point' must hold 3 numbers, not {}.",
                                              point.size()));
            pair.load(value, "Value");
            pairs.emplace_back(Point(point[0], point[1], point[2]), std::move(value));
        });
        double time = 0.0;
        entry.load(time, "Time");
        samples_.emplace_back(time, std::move(pairs));
    });
}

void ProbeMonitor::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name_);
    if (report_)
        properties.save("Report", *report_);
    else
        properties.save("Report", nlohmann::json(nullptr));
    saveEvents(properties);
    auto samples = nlohmann::json::array();
    for (auto const& [time, pairs] : samples_)
    {
        auto points = nlohmann::json::array();
        for (auto const& [point, value] : pairs)
            points.push_back({{"Point", {point.x, point.y, point.z}}, {"Value", valueToJson(value)}});
        samples.push_back({{"Time", time}, {"Points", std::move(points)}});
    }
    properties.save("Samples", std::move(samples));
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::ProbeMonitor)
