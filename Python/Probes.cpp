// Bindings of points, probe reports and the probe monitor. Points cross by copy, so a
// result handed to Python never reaches back into a report or a monitor.
#include "Analysis/Point.hpp"
#include "Analysis/Probe.hpp"
#include "Analysis/ProbeMonitor.hpp"
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/MonitorTrait.hpp"
#include "Core/Simulation/ReportTrait.hpp"
#include "Python/Export.hpp"

#include <nanobind/stl/array.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel {

namespace {

using Events = std::vector<std::shared_ptr<Event>>;

// (Point, value) tuples in probe order, each point a new copy.
nb::list pointValues(std::vector<ProbeReport::PointValue> const& pairs)
{
    nb::list list;
    // point is an lvalue, so nb::make_tuple copies it under its default policy. That matters
    // because pairs may be a temporary, and a reference into it would dangle once the calling
    // lambda returns.
    for (auto const& [point, value] : pairs) list.append(nb::make_tuple(point, value_to_python(value)));
    return list;
}

constexpr char const* probeReportDoc = R"(Probe report that returns the value at a specific location in the domain.

Parameters
----------
name : str
    Name of the report.
probe : Probe
    Probe object.
cff_name : str
    Name of the CFF.)";

constexpr char const* singlePointDoc = R"(Create a ProbeReport for a single point with given properties.

Parameters
----------
name : str
    Name of the report.
cff_name : str
    Name of the CFF.
x : float
    X coordinate of the probe.
y : float
    Y coordinate of the probe.
z : float
    Z coordinate of the probe.

Returns
-------
ProbeReport
    The constructed probe report.)";

// start and end each convert from a sequence of exactly three numbers, so (0, 0) is refused at the
// call. A negative number_points is refused too, since the parameter is unsigned, whereas 0 and 1
// pass the conversion and reach ProbeReport::Line.
constexpr char const* lineDoc = R"(Create a ProbeReport sampling along a line of evenly spaced points.

Parameters
----------
name : str
    Name of the report.
cff_name : str
    Name of the CFF.
start : tuple of (float, float, float)
    Start point (x, y, z).
end : tuple of (float, float, float)
    End point (x, y, z).
number_points : int
    Number of evenly spaced sample points (>= 2).

Returns
-------
ProbeReport
    The constructed probe report.)";

constexpr char const* probeMonitorDoc =
    R"(Monitor that captures the full (point, value) samples of a ProbeReport at each event firing.

Unlike ReportMonitor, this also works for multi-point probes (e.g. ProbeReport.Line).

Parameters
----------
name : str
    The monitor name, used to retrieve it through get_monitor of MonitorManager.
report : ProbeReport
    The probe report whose evaluate_all() runs at each firing.
events : list of Event, optional
    The events that trigger the monitor; an empty list, the default, means the monitor
    defaults Initialization and TimeStep.)";

} // namespace

// Reports and monitors hand out Point objects inside tuples, and that conversion looks the class
// up at run time. Without this registration evaluate_all and get_samples would fail on a non-empty
// result.
void register_Point(nb::module_& m)
{
    auto point = exportValue<Point>(m, "Point", R"(A three-dimensional point.

Parameters
----------
x, y, z : float
    The coordinates [m].)");
    point.def(nb::init<double, double, double>(), "x"_a, "y"_a, "z"_a);
    // The member pointer selects the field at compile time, while the string is only its Python
    // name. Nothing ties the two together, so keep them paired when editing.
    withCheckedField<&Point::x>(point, "x");
    withCheckedField<&Point::y>(point, "y");
    withCheckedField<&Point::z>(point, "z");
    // std::to_string prints six decimals in fixed notation. Point(0.1, 0, 2) reads
    // "Point(x=0.100000, y=0.000000, z=2.000000)", and a coordinate of 1e-7 shows as 0.000000, so
    // compare the fields rather than the text.
    point.def("__repr__", [](Point const& p) {
            return "Point(x=" + std::to_string(p.x) + ", y=" + std::to_string(p.y) + ", z=" + std::to_string(p.z) +
                   ")";
        });
}

// constexpr gives these constants internal linkage, so they cannot clash with other source files
// although they stand outside the unnamed namespace.
constexpr char const* probeGetNameDoc = R"(Get the name of the report.

Returns
-------
str
    The name of the report.)";

constexpr char const* probeEvaluateDoc = R"(Return the value of the report at a single probed point.

Returns
-------
typing.Any
    The value of the report.)";

constexpr char const* probeEvaluateAllDoc = R"(Return the probed points and the report value at each of them.

Returns
-------
list of tuple of (Point, Value)
    (point, value) pairs in the order of the probe's points.)";

constexpr char const* probeGetSamplesDoc = R"(Retrieve the per-event samples recorded by this monitor.

Returns
-------
list of (float, list of (Point, Value))
    For each firing, a (event_value, [(point, value), ...]) pair, in firing order.)";

void register_Probes(nb::module_& m)
{
    // Registered ahead of ProbeReport, whose constructor takes a Probe, so that the generated
    // signature shows the Python name instead of the C++ one.
    exportValue<Probe>(m, "Probe");

    exportDerived<ProbeReport, ReportTrait>(m, "ProbeReport", probeReportDoc)
        .def(nb::init<std::string const&, Probe const&, std::string const&>(), "name"_a, "probe"_a, "cff_name"_a)
        .def_static(
            "SinglePoint",
            [](std::string const& name, std::string const& cffName, double x, double y, double z) {
                // The factory's result initialises a ProbeReport held by a shared_ptr, and the
                // Python object shares that ownership. ProbeMonitor takes its report as a
                // shared_ptr as well.
                return std::make_shared<ProbeReport>(ProbeReport::SinglePoint(name, cffName, x, y, z));
            },
            "name"_a, "cff_name"_a, "x"_a, "y"_a, "z"_a, singlePointDoc)
        .def_static(
            "Line",
            [](std::string const& name, std::string const& cffName, std::array<double, 3> const& start,
               std::array<double, 3> const& end, unsigned numberPoints) {
                return std::make_shared<ProbeReport>(ProbeReport::Line(name, cffName, start, end, numberPoints));
            },
            "name"_a, "cff_name"_a, "start"_a, "end"_a, "number_points"_a, lineDoc)
        .def(
            "get_name", [](ProbeReport const& report) { return std::string(report.getName()); }, probeGetNameDoc)
        .def(
            "evaluate", [](ProbeReport const& report) { return value_to_python(report.evaluate()); }, probeEvaluateDoc)
        .def(
            "evaluate_all", [](ProbeReport const& report) { return pointValues(report.evaluateAll()); },
            probeEvaluateAllDoc);

    // The default for events is converted once, at registration, into an empty Python list. Each
    // call builds a fresh C++ vector from it, so monitors do not share one event list through the
    // default.
    exportDerived<ProbeMonitor, MonitorTrait>(m, "ProbeMonitor", probeMonitorDoc)
        .def(
            "__init__",
            [](ProbeMonitor* self, std::string const& name, std::shared_ptr<ProbeReport> report, Events const& events) {
                // nanobind passes self as allocated but unconstructed storage, so the object must
                // be built with placement new; assigning to it would be undefined. Writing the
                // constructor by hand leaves room to pass the events through withoutNone first.
                new (self) ProbeMonitor(name, std::move(report), withoutNone(events, "events"));
            },
            "name"_a, "report"_a, "events"_a = Events{})
        .def(
            "get_name", [](ProbeMonitor const& monitor) { return std::string(monitor.getName()); },
            "Get the monitor name.")
        .def(
            "get_samples",
            [](ProbeMonitor const& monitor) {
                // Rebuilds the whole history on each call: 100 firings of a 50-point line make
                // 5000 (point, value) tuples. Inside a loop, fetch it once and keep it. With no
                // firing recorded the list is empty.
                nb::list samples;
                for (auto const& [time, pairs] : monitor.getSamples())
                    samples.append(nb::make_tuple(time, pointValues(pairs)));
                return samples;
            }, probeGetSamplesDoc);
}

} // namespace vornel
