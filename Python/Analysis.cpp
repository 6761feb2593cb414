// Bindings of what a script measures and writes: the report and monitor interfaces and
// their managers, the marker reports, the monitors, and the field exporter.
#include "Analysis/FieldExporter.hpp"
#include "Analysis/MarkerReports.hpp"
#include "Analysis/MinMaxReport.hpp"
#include "Analysis/ReportMonitor.hpp"
#include "Analysis/TimeWindowMonitors.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/Managers.hpp"
#include "Core/Simulation/MonitorTrait.hpp"
#include "Core/Simulation/ReportTrait.hpp"
#include "Core/Types/Value.hpp"
#include "Python/Export.hpp"

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel {

namespace {

using Events = std::vector<std::shared_ptr<Event>>;

// Must run before a report class is bound: exportReport creates nb::class_<T, ReportTrait>, and
// nanobind refuses a class whose declared C++ base it does not know yet. No get_name or evaluate
// is added here; exportReport puts them on the concrete class.
void register_ReportTrait(nb::module_& m)
{
    exportView<ReportTrait>(m, "ReportTrait", "Base class for all report types.");
}

constexpr char const* monitorTraitSetEventsDoc = R"(Set the Events that trigger this monitor's evaluate().

Must be called before the monitor is registered with MonitorManager.add_monitor, because registration subscribes the events to the event manager and locks the configuration.

Parameters
----------
events : list of Event
    For example [Event.TimeStep(10)] for every tenth time step, or [Event.AtTimes([0.1, 0.5, 1.0])].)";

// Like ReportTrait, this base has to be registered before exportMonitor names it. set_events goes
// through a lambda because of its list: nanobind by default refuses None for an argument of a
// bound type, but a None inside a list converts to a null shared_ptr. The list therefore passes
// through withoutNone, together with the argument's name, before the monitor sees it.
void register_MonitorTrait(nb::module_& m)
{
    exportView<MonitorTrait>(m, "MonitorTrait", "Base class for all monitor types.")
        .def(
            "set_events", [](MonitorTrait& monitor, Events const& events) { monitor.setEvents(withoutNone(events, "events")); },
            "events"_a, monitorTraitSetEventsDoc);
}

constexpr char const* reportManagerAddReportDoc = R"(Add a report to the manager.

Parameters
----------
report : ReportTrait
    The report to add; one of the same name is replaced.)";

constexpr char const* reportManagerAddReportsDoc = R"(Add multiple reports to the manager.

Parameters
----------
reports : SharedList[ReportTrait]
    The reports to add, in order.)";

constexpr char const* reportManagerGetReportDoc = R"(Retrieve a report by name. Raises ``RuntimeError`` if the report does not exist.

Parameters
----------
report_name : str
    Name of the report.

Returns
-------
ReportTrait
    The report, as its own class.)";

void register_ReportManager(nb::module_& m)
{
    // nanobind translates a std::runtime_error thrown in C++ into Python's RuntimeError, so
    // get_report can document that error without any handling in the binding.
    exportView<ReportManager>(m, "ReportManager", "Class responsible for managing simulation reports.")
        .def("add_report", &ReportManager::addReport, "report"_a, reportManagerAddReportDoc)
        .def(
            "add_reports",
            [](ReportManager& manager, std::vector<std::shared_ptr<ReportTrait>> const& reports) {
                // The same filter as in set_events: a None among the reports would otherwise reach
                // addReports as a null pointer. add_report takes a single report and binds the
                // member directly.
                manager.addReports(withoutNone(reports, "reports"));
            },
            "reports"_a, reportManagerAddReportsDoc)
        .def("clear_reports", &ReportManager::clearReports, "Remove all registered reports.")
        .def("get_report", &ReportManager::getReport, "report_name"_a, reportManagerGetReportDoc);
}

constexpr char const* monitorManagerAddMonitorDoc = R"(Add a monitor to the manager.

Parameters
----------
monitor : MonitorTrait
    The monitor to add; its name must be new.)";

constexpr char const* monitorManagerGetMonitorDoc = R"(Retrieve a monitor by name.

Parameters
----------
name : str
    Name of the monitor.

Returns
-------
MonitorTrait
    The monitor, as its own class.)";

void register_MonitorManager(nb::module_& m)
{
    exportView<MonitorManager>(m, "MonitorManager", "Class responsible for managing simulation monitors.")
        .def("add_monitor", &MonitorManager::addMonitor, "monitor"_a, monitorManagerAddMonitorDoc)
        .def("get_monitor", &MonitorManager::getMonitor, "name"_a, monitorManagerGetMonitorDoc);
}

// The report family: Python base ReportTrait, and the name and value of the report through
// the interface's virtual members.
template <typename T>
nb::class_<T, ReportTrait> exportReport(nb::module_& m, char const* name, char const* doc,
                                        char const* getNameDoc = nullptr, char const* evaluateDoc = nullptr)
{
    // The two doc strings belong together. Only getNameDoc is tested below, so a caller that
    // passes it must pass evaluateDoc as well, and an evaluateDoc given without it is not used.
    auto cls = exportDerived<T, ReportTrait>(m, name, doc);
    // The name is copied into a std::string, so the Python text does not depend on the lifetime of
    // what getName refers to.
    auto const getName = [](ReportTrait const& report) { return std::string(report.getName()); };
    // Taking the interface rather than T lets the same body serve every report class; the virtual
    // call picks the report's own evaluate, and value_to_python turns the result into a Python
    // object.
    auto const evaluate = [](ReportTrait const& report) { return value_to_python(report.evaluate()); };
    // nb::sig replaces the signature nanobind would derive from the lambda. The result may be a
    // number, a vector or None depending on the report, so it is declared as typing.Any.
    auto const evaluateSignature = nb::sig("def evaluate(self) -> typing.Any");
    // Most reports document neither method; nanobind takes a docstring only when one is given.
    if (getNameDoc != nullptr)
        cls.def("get_name", getName, getNameDoc).def("evaluate", evaluate, evaluateSignature, evaluateDoc);
    else
        cls.def("get_name", getName).def("evaluate", evaluate, evaluateSignature);
    // No constructor has been bound at this point. The caller chains its own __init__ onto the
    // returned class, and without one a script could not create the report.
    return cls;
}

// A report over a marker and a named coefficient function, the marker defaulting to all of
// `whole`'s elements.
template <typename T>
void exportMarkerReport(nb::module_& m, char const* name, char const* doc, Marker const& whole,
                        char const* getNameDoc = nullptr, char const* evaluateDoc = nullptr)
{
    // nanobind converts a default argument to a Python object while the binding is made, not when
    // the constructor is called. Marker must therefore be registered already, and `whole` need not
    // outlive this call. The constructor takes its Marker by value, so reports built with the
    // default do not share one C++ marker.
    exportReport<T>(m, name, doc, getNameDoc, evaluateDoc)
        .def(nb::init<std::string, Marker, std::string>(), "name"_a, "marker"_a = whole, "cff_name"_a = "");
}

// The monitor family: Python base MonitorTrait and the monitor's name.
template <typename T>
nb::class_<T, MonitorTrait> exportMonitor(nb::module_& m, char const* name, char const* doc, char const* getNameDoc)
{
    auto cls = exportDerived<T, MonitorTrait>(m, name, doc);
    // The doc string is passed on without a null test, unlike in exportReport, so each monitor has
    // to supply one.
    cls.def("get_name", [](MonitorTrait const& monitor) { return std::string(monitor.getName()); }, getNameDoc);
    return cls;
}

constexpr char const* minMaxDoc = R"(Largest or smallest value of a coefficient over a marker.

For a vector coefficient, the vector with the largest (smallest) L2 norm is returned.
The report evaluates to None if the marker selects no element or the coefficient is not registered.

Parameters
----------
name : str
    Name of the report.
marker : Marker, optional
    Marker of the volume. If omitted, the whole volume is used.
cff_name : str
    Coefficient name.
mode : MinMaxReport.Mode, optional
    Maximum (default) or Minimum.)";

// Builds the shared parameter section by joining adjacent string literals at compile time, so the
// arguments must be literals, not pointers or variables. The text opens with a blank line, which
// lets it follow a one-line summary directly. With "surface" and "boundary" it reads "Marker of
// the surface. If omitted, the whole boundary is used."
#define VORNEL_REPORT_PARAMETERS(region, whole, cff)                                                              \
    "\n\nParameters\n----------\nname : str\n    Name of the report.\nmarker : Marker, optional\n    Marker of the " \
    region ". If omitted, the whole " whole " is used.\ncff_name : str\n    " \
        cff
#define VORNEL_VOLUME_REPORT_PARAMETERS VORNEL_REPORT_PARAMETERS("volume", "volume", "Coefficient name.")
#define VORNEL_SURFACE_REPORT_PARAMETERS VORNEL_REPORT_PARAMETERS("surface", "boundary", "Coefficient function name.")

constexpr char const* reportMonitorDoc = R"(Class representing a monitor for a report.

Parameters
----------
name : str
    Name of the monitor.
report_name : str
    Name of the report.
events : list of Event, optional
    The events that trigger the monitor; an empty list, the default, means Initialization and TimeStep.)";

constexpr char const* averageMonitorDoc = R"(Monitor that records the arithmetic mean of a report over a cycle window.

The cycle is the time for an unsteady runner and the iteration for a steady one.
Samples without a valid value (for example a probe point outside the mesh) are skipped with a warning.

Parameters
----------
name : str
    The name of the monitor.
report_name : str
    The name of the associated report.
start_time : float
    The cycle value to start averaging at.
stop_time : float
    The cycle value to stop averaging at.)";

constexpr char const* integrationMonitorDoc = R"(Monitor that integrates a report over the cycle value (the time for an unsteady runner).

Consecutive valid samples are integrated with the trapezoidal rule over the window, the values
interpolated linearly to the window ends; samples without a valid value are skipped with a warning.

Parameters
----------
name : str
    The name of the monitor.
report_name : str
    The name of the associated report.
start_time : float
    The cycle value to start integrating at.
stop_time : float
    The cycle value to stop integrating at.)";

} // namespace

// The two interfaces come before their managers, and this function has to run before
// register_Analysis, whose reports and monitors name ReportTrait and MonitorTrait as Python bases.
void register_Core_Analysis(nb::module_& m)
{
    register_ReportTrait(m);
    register_MonitorTrait(m);
    register_ReportManager(m);
    register_MonitorManager(m);
}

// A constexpr pointer at namespace scope has internal linkage, so this and the following doc
// strings stay private to the translation unit although the unnamed namespace has closed.
constexpr char const* reportMonitorEvaluateDoc = R"(Evaluate the monitor with the given event value.

Parameters
----------
event_value : float
    The value associated with the event.)";

constexpr char const* reportMonitorGetValuesDoc = R"(Retrieve the values of the ReportMonitor.

Returns
-------
list of (float, Value)
    The values recorded by the monitor, each represented as a time-value pair.)";

constexpr char const* averageMonitorEvaluateDoc = R"(Evaluate the monitor with a new event value.

Parameters
----------
event_value : float
    The value associated with the event.)";

constexpr char const* averageMonitorGetValueDoc = R"(Get the mean of the valid samples so far.

Returns
-------
Any
    The mean (float, vector, ...), or None before the first valid sample.)";

constexpr char const* timeIntegrationMonitorGetValueDoc = R"(Get the integral up to the last valid sample.

Returns
-------
Any
    The integral (float, vector, ...), or None before the first valid sample.)";

// Binds the concrete reports and monitors. It relies on ReportTrait, MonitorTrait and Marker being
// registered beforehand, the first two as bases and the last for the default arguments.
void register_Analysis(nb::module_& m)
{
    register_Point(m);
    // The class object is kept in a variable because its constructor can only be bound further
    // down, after the nested Mode enum exists.
    auto minMax = exportReport<MinMaxReport>(m, "MinMaxReport", minMaxDoc);
    // Passing minMax as the scope places the enum inside the class, so scripts write
    // MinMaxReport.Mode.Minimum.
    nb::enum_<MinMaxReport::Mode>(minMax, "Mode", "Whether the report returns the maximum or the minimum.")
        .value("Maximum", MinMaxReport::Mode::Maximum)
        .value("Minimum", MinMaxReport::Mode::Minimum);
    // These two markers serve as the defaults of all the marker reports below. Each binding
    // converts them into a Python object of its own, so they may be locals.
    Marker const wholeVolume(Where::Volume, true);
    Marker const wholeBoundary(Where::Boundary, true);
    // Mode::Maximum is converted to its Python value on this line. Moving the constructor above
    // the enum registration would make that conversion fail while the module loads.
    minMax.def(nb::init<std::string, Marker, std::string, MinMaxReport::Mode>(), "name"_a, "marker"_a = wholeVolume,
               "cff_name"_a = "", "mode"_a = MinMaxReport::Mode::Maximum);
    register_Probes(m);

    exportMonitor<ReportMonitor>(m, "ReportMonitor", reportMonitorDoc, "Retrieve the name of the ReportMonitor.")
        .def(
            "__init__",
            [](ReportMonitor* self, std::string name, std::string reportName, Events const& events) {
                // nanobind passes __init__ storage that holds no object yet, so the monitor is
                // built in it with placement new. nb::init would hand the list straight to the
                // constructor, with no room for the filter. withoutNone is evaluated before the
                // constructor body, so if it throws, no monitor has been constructed.
                new (self) ReportMonitor(std::move(name), std::move(reportName), withoutNone(events, "events"));
            },
            "name"_a, "report_name"_a, "events"_a = Events{})
        .def("evaluate", &ReportMonitor::evaluate, "event_value"_a, reportMonitorEvaluateDoc)
        .def(
            "get_values",
            [](ReportMonitor const& monitor) {
                // Each call builds a new list from the whole history, so a script can alter the
                // result without touching the monitor's record, but repeated calls in a long run
                // cost more as the history grows. A scalar sample of 2.0 at cycle 0.5 becomes the
                // tuple (0.5, 2.0).
                nb::list history;
                for (auto const& [cycle, value] : monitor.getValues())
                    history.append(nb::make_tuple(cycle, value_to_python(value)));
                return history;
            }, reportMonitorGetValuesDoc);

    // The parameter macro and the default marker have to agree: the volume text goes with
    // wholeVolume and the surface text with wholeBoundary, because the doc string tells the user
    // what an omitted marker selects.
    exportMarkerReport<VolumeIntegralReport>(m, "VolumeIntegralReport",
                                             "Volume integral report." VORNEL_VOLUME_REPORT_PARAMETERS, wholeVolume);
    exportMarkerReport<VolumeAverageReport>(m, "VolumeAverageReport",
                                            "Volume average report." VORNEL_VOLUME_REPORT_PARAMETERS, wholeVolume);
    // The surface reports pass both method doc strings and so take the documented branch of
    // exportReport; the volume reports above pass neither.
    exportMarkerReport<SurfaceAverageReport>(m, "SurfaceAverageReport",
                                             "Surface average report." VORNEL_SURFACE_REPORT_PARAMETERS, wholeBoundary,
                                             "Get name of the report", "Evaluate the report");
    exportMarkerReport<SurfaceIntegralReport>(m, "SurfaceIntegralReport",
                                              "Surface integral report." VORNEL_SURFACE_REPORT_PARAMETERS,
                                              wholeBoundary, "Get the name of the report", "Evaluate the report");

    // There is no event list among these arguments, so plain nb::init suffices where ReportMonitor
    // needs a lambda. Both window bounds are required, and they are cycle values: times for an
    // unsteady runner, iteration numbers for a steady one.
    exportMonitor<AverageMonitor>(m, "AverageMonitor", averageMonitorDoc, "Get the name of the monitor.")
        .def(nb::init<std::string, std::string, double, double>(), "name"_a, "report_name"_a, "start_time"_a,
             "stop_time"_a)
        .def("evaluate", &AverageMonitor::evaluate, "event_value"_a, averageMonitorEvaluateDoc)
        .def(
            "get_value", [](AverageMonitor const& monitor) { return value_to_python(monitor.getValue()); },
            nb::sig("def get_value(self) -> typing.Any"), averageMonitorGetValueDoc);
    // Unlike the other two monitors, this one gets no evaluate binding here, so a script reads the
    // integral through get_value while the samples come from the C++ side.
    exportMonitor<TimeIntegrationMonitor>(m, "TimeIntegrationMonitor", integrationMonitorDoc,
                                          "Get the name of the monitor.")
        .def(nb::init<std::string, std::string, double, double>(), "name"_a, "report_name"_a, "start_time"_a,
             "stop_time"_a)
        .def(
            "get_value", [](TimeIntegrationMonitor const& monitor) { return value_to_python(monitor.getValue()); },
            nb::sig("def get_value(self) -> typing.Any"), timeIntegrationMonitorGetValueDoc);
}

constexpr char const* fieldExporterSetEventsDoc = R"(Subscribe the exporter to simulation events.

Pass bare Event values for every-firing behavior, or Event.TimeStep(N) to fire on every Nth occurrence, e.g. [Event.Initialization, Event.TimeStep(10)].)";

void register_FieldExporter(nb::module_& m)
{
    // The exporter is registered without MonitorTrait as a Python base, so it inherits no
    // set_events and binds its own, with the same None filter. The two save overloads are told
    // apart by argument count: save(2) matches the one taking an order, while save() matches the
    // one that uses the order from set_order.
    exportView<FieldExporter>(m, "FieldExporter")
        .def("add_field_output", &FieldExporter::addFieldOutput, "field"_a)
        .def("set_order", &FieldExporter::setOrder, "order"_a)
        .def("set_output_directory", &FieldExporter::setOutputDirectory, "path"_a)
        .def("set_active", &FieldExporter::setActive, "active"_a)
        .def(
            "set_events",
            [](FieldExporter& exporter, Events const& events) { exporter.setEvents(withoutNone(events, "events")); },
            "events"_a, fieldExporterSetEventsDoc)
        .def("save", nb::overload_cast<int>(&FieldExporter::save), "order"_a,
             "Save the current state of the FieldExport with a specified field order (or tesselation in case of "
             "first order).")
        .def("save", nb::overload_cast<>(&FieldExporter::save),
             "Save using the preconfigured order (see set_order).");
}

} // namespace vornel
