/*
 * Keeps monitors and reports in maps keyed by their own names, and restores both maps in the
 * constructors that take a record, leaving the load methods empty. Adding an object binds it to
 * the simulation under a label used for it, and a monitor is also subscribed to the event manager.
 * A monitor's name must be free, whereas a report replaces its namesake.
 */
#include "Core/Simulation/Managers.hpp"

#include "Core/Simulation/Simulation.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace vornel {

MonitorManager::MonitorManager() {}

MonitorManager::MonitorManager(Properties const& properties) : SerializableObject(properties)
{
    // The map is filled directly rather than through addMonitor, so this constructor makes no
    // subscribeEvents call.
    Serialization::restore(properties, monitors_, "Monitors");
}

void MonitorManager::addMonitor(std::shared_ptr<MonitorTrait> const& monitor)
{
    if (!monitor) throw std::invalid_argument("MonitorManager: cannot add an empty monitor.");
    std::string name(monitor->getName());
    if (monitors_.contains(name)) throw std::runtime_error("Monitor with name '" + name + "' already exists.");
    monitor->bindToSimulation(std::format("Monitor '{}'", name));
    // This throws when the simulation has no event manager; storing the monitor comes last, so its
    // name then stays free.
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
    // The keys of byName are views into the strings of monitors_, which must stay unchanged until
    // this call is done.
    properties.save("Monitors", byName);
}

ReportManager::ReportManager() {}

ReportManager::ReportManager(Properties const& properties) : SerializableObject(properties)
{
    Serialization::restore(properties, reports_, "Reports");
}

void ReportManager::addReport(std::shared_ptr<ReportTrait> const& report)
{
    if (!report) throw std::invalid_argument("ReportManager: cannot add an empty report.");
    report->bindToSimulation(std::format("Report '{}'", report->getName()));
    // A report of a name held already takes its place.
    reports_[std::string(report->getName())] = report;
}

void ReportManager::addReports(std::vector<std::shared_ptr<ReportTrait>> const& reports)
{
    // Reports go in one by one: with A, an empty pointer and B, A is held when the throw comes and
    // B is not.
    for (auto const& report : reports) addReport(report);
}

void ReportManager::clearReports()
{
    reports_.clear();
}

std::shared_ptr<ReportTrait> ReportManager::getReport(std::string_view name) const
{
    // The map's transparent comparison takes the view as it is, without a temporary string.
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
