#include "Analysis/ReportMonitor.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/Managers.hpp"
#include "Core/Simulation/Simulation.hpp"

#include <cmath>
#include <complex>
#include <format>
#include <stdexcept>
#include <type_traits>
#include <variant>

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

namespace {

bool holdsNaN(mfem::DenseMatrix const& matrix)
{
    for (int k = 0; k < matrix.Height() * matrix.Width(); ++k)
        if (std::isnan(matrix.Data()[k])) return true;
    return false;
}

bool holdsNaN(Value const& value)
{
    auto complexNaN = [](std::complex<double> z) { return std::isnan(z.real()) || std::isnan(z.imag()); };
    return std::visit(
        [&](auto const& content) {
            using T = std::decay_t<decltype(content)>;
            if constexpr (std::is_same_v<T, double>)
                return std::isnan(content);
            else if constexpr (std::is_same_v<T, std::complex<double>>)
                return complexNaN(content);
            else if constexpr (std::is_same_v<T, FixedVector>)
                return std::isnan(content(0)) || std::isnan(content(1)) || std::isnan(content(2));
            else if constexpr (std::is_same_v<T, ComplexFixedVector>)
                return complexNaN(content(0)) || complexNaN(content(1)) || complexNaN(content(2));
            else if constexpr (std::is_same_v<T, ComplexMatrix>)
                return holdsNaN(content.real()) || holdsNaN(content.imag());
            else
                return holdsNaN(content);
        },
        value.getValue());
}

} // namespace

Value NamedReportMonitor::sampleReport(double cycleValue) const
{
    if (!report_) bindReport();
    Value value = report_->evaluate();
    // A value that is not a number says the solution or the mesh broke down (an inverted
    // element, a diverged solve); a run that went on would only record more of them.
    if (value.isValid() && holdsNaN(value))
        throw std::runtime_error(std::format("{} '{}': the report '{}' evaluated to NaN at {}; the run stops here.",
                                             getClassName(), name_, report_name_, cycleValue));
    return value;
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
    admitted(Admits, std::format("ReportMonitor '{}'", name_), "event_value", cycleValue);
    PerformanceTracker tracker("Report::eval(" + report_name_ + ")");
    Value value = sampleReport(cycleValue);
    print("ReportMonitor: ", name_, " : ", value);
    values_.emplace_back(cycleValue, std::move(value));
}

void requireSampleKeys(Properties const& sample, std::initializer_list<char const*> keys)
{
    for (char const* key : keys) static_cast<void>(sample.getJson().at(key));
}

void ReportMonitor::load(Properties const& properties)
{
    properties.load(name_, "Name");
    properties.load(report_name_, "Report");
    loadEvents(properties);
    values_.clear();
    if (!properties.hasKey("Values")) return;
    properties.loadEach("Values", [this](Properties const& entry) {
        double time = 0.0;
        Value value;
        requireSampleKeys(entry, {"Time", "Value"});
        entry.load(time, "Time");
        entry.load(value, "Value");
        values_.emplace_back(time, std::move(value));
    });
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
