#include "Analysis/ReportMonitor.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/Managers.hpp"
#include "Core/Simulation/Simulation.hpp"

#include <stdexcept>

namespace vornel {

NamedReportMonitor::NamedReportMonitor(std::string name, std::string reportName)
    : name_(std::move(name)), report_name_(std::move(reportName))
{
    bindReport();
}

NamedReportMonitor::NamedReportMonitor(Properties const& properties)
    : SerializableObject(properties), restored_(true)
{
}

void NamedReportMonitor::bindReport() const
{
    auto const& reports = Simulation::getInstance().getReportManager();
    if (!reports)
        throw std::runtime_error("Monitor '" + name_ + "': the simulation has no report manager to find report '" +
                                 report_name_ + "' in.");
    report_ = reports->getReport(report_name_);
}

void NamedReportMonitor::configureAfterRestore()
{
    if (!restored_ || isSubscribed()) return;
    bindReport();
    subscribeEvents();
}

Value NamedReportMonitor::sampleReport() const
{
    if (!report_) bindReport();
    return report_->evaluate();
}

ReportMonitor::ReportMonitor(std::string name, std::string reportName,
                             std::vector<std::shared_ptr<Event>> const& events)
    : NamedReportMonitor(std::move(name), std::move(reportName))
{
    if (!events.empty()) setEvents(events);
}

ReportMonitor::ReportMonitor(Properties const& properties) : NamedReportMonitor(properties)
{
    load(properties);
}

void ReportMonitor::evaluate(double cycleValue) const
{
    PerformanceTracker tracker("Report::eval(" + report_name_ + ")");
    Value value = sampleReport();
    print("ReportMonitor: ", name_, " : ", value);
    values_.emplace_back(cycleValue, std::move(value));
}

void ReportMonitor::load(Properties const& properties)
{
    properties.load(name_, "Name");
    properties.load(report_name_, "Report");
    loadEvents(properties);
    values_.clear();
    if (!properties.hasKey("Values")) return;
    for (auto const& entry : properties.load("Values"))
        values_.emplace_back(entry.at("Time").get<double>(), valueFromJson(entry.at("Value")));
}

void ReportMonitor::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name_);
    properties.save("Report", report_name_);
    saveEvents(properties);
    auto values = nlohmann::json::array();
    for (auto const& [time, value] : values_) values.push_back({{"Time", time}, {"Value", valueToJson(value)}});
    properties.save("Values", std::move(values));
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::ReportMonitor)
