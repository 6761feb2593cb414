#include "Core/Simulation/Managers.hpp"

#include "Core/Simulation/Simulation.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <stdexcept>

namespace vornel {

MonitorManager::MonitorManager() {}

MonitorManager::MonitorManager(Properties const& properties) : SerializableObject(properties)
{
    Serialization::restore(properties, monitors_, "Monitors");
}

void MonitorManager::addMonitor(std::shared_ptr<MonitorTrait> const& monitor)
{
    if (!monitor) throw std::invalid_argument("MonitorManager: cannot add an empty monitor.");
    std::string name(monitor->getName());
    // Found by name, as ReportMonitor finds its report: a nameless one could not be.
    if (name.empty())
        throw std::invalid_argument("MonitorManager: a monitor with an empty name cannot be added; give it a name, by "
                                    "which the script and a saved record find it.");
    if (monitors_.contains(name)) throw std::runtime_error("Monitor with name '" + name + "' already exists.");
    monitor->bindToSimulation(std::format("Monitor '{}'", name));
    monitor->subscribeEvents();
    monitors_[name] = monitor;
}

std::shared_ptr<MonitorTrait> MonitorManager::getMonitor(std::string_view name) const
{
    auto found = monitors_.find(std::string(name));
    if (found == monitors_.end()) throw std::runtime_error("Monitor with name '" + std::string(name) + "' not found.");
    return found->second;
}

void MonitorManager::load(Properties const&) {}

void MonitorManager::save(Properties& properties) const
{
    saveClassName(properties);
    // The hash map's order depends on how it was filled; by name, saving a loaded file
    // gives the same document again.
    std::map<std::string_view, std::shared_ptr<MonitorTrait>> const byName(monitors_.begin(), monitors_.end());
    properties.save("Monitors", byName);
}

ReportManager::ReportManager() {}

ReportManager::ReportManager(Properties const& properties) : SerializableObject(properties)
{
    Serialization::restore(properties, reports_, "Reports");
}

namespace {

// Reports are found by name: a nameless one could not be, and of two with one name the later
// would silently take the earlier's place. `earlier` are those added before it in one call.
void refuseReportName(ReportManager::ReportMap const& held, std::shared_ptr<ReportTrait> const& report,
                      std::span<std::shared_ptr<ReportTrait> const> earlier)
{
    if (!report) throw std::invalid_argument("ReportManager: cannot add an empty report.");
    std::string_view const name = report->getName();
    if (name.empty())
        throw std::invalid_argument("ReportManager: a report with an empty name cannot be added; give it a name, by "
                                    "which monitors and a saved record find it.");
    auto const named = [&](auto const& other) { return other && other != report && other->getName() == name; };
    if (auto found = held.find(name); (found != held.end() && found->second != report) ||
                                      std::any_of(earlier.begin(), earlier.end(), named))
        throw std::invalid_argument(
            std::format("ReportManager: a report named '{}' is already added; give each report its own name.", name));
}

} // namespace

void ReportManager::addReport(std::shared_ptr<ReportTrait> const& report)
{
    refuseReportName(reports_, report, {});
    report->bindToSimulation(std::format("Report '{}'", report->getName()));
    reports_[std::string(report->getName())] = report;
}

void ReportManager::addReports(std::vector<std::shared_ptr<ReportTrait>> const& reports)
{
    // The whole list is checked first, so that a refused one adds none of it.
    std::span<std::shared_ptr<ReportTrait> const> const all(reports);
    for (std::size_t i = 0; i < reports.size(); ++i) refuseReportName(reports_, reports[i], all.first(i));
    for (auto const& report : reports) report->bindToSimulation(std::format("Report '{}'", report->getName()));
    for (auto const& report : reports) addReport(report);
}

void ReportManager::clearReports()
{
    reports_.clear();
}

std::shared_ptr<ReportTrait> ReportManager::getReport(std::string_view name) const
{
    auto found = reports_.find(name);
    if (found == reports_.end()) throw std::runtime_error(std::format("Report named: \"{}\" not found", name));
    return found->second;
}

void ReportManager::load(Properties const&) {}

void ReportManager::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Reports", reports_);
}

MaterialManager::MaterialManager() {}

MaterialManager::MaterialManager(Properties const& properties) : SerializableObject(properties) {}

void MaterialManager::load(Properties const&) {}

void MaterialManager::save(Properties& properties) const
{
    saveClassName(properties);
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::MonitorManager)
VORNEL_REGISTER_CLASS(vornel::ReportManager)
VORNEL_REGISTER_CLASS(vornel::MaterialManager)
