// Bindings of the simulation root and its services: the machine, log levels, locations,
// constants, phase timing, events, and the managers that the simulation hands out.
#include "Analysis/FieldExporter.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/Managers.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Support/Constants.hpp"
#include "Python/Export.hpp"

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel {

namespace {

// Python's own buffered output first, so lines a script printed before come before ours.
void flushPythonStdout()
{
    // sys.stdout is looked up on each call instead of being kept, so a stream that a script or
    // test runner has put in its place is the one flushed.
    nb::object out = nb::module_::import_("sys").attr("stdout");
    // Python may set sys.stdout to None when the process has no console, and a replacement object
    // may offer write but no flush. In both cases there is nothing to flush, so the call is
    // skipped where it would otherwise raise AttributeError in the middle of a print.
    if (!out.is_none() && nb::hasattr(out, "flush")) out.attr("flush")();
}

} // namespace

// Binds the timing classes. The nested C++ type PerformanceData is placed directly in the module,
// beside PerformanceTracker, so Python code doesn't reach it through the tracker class.
void register_Core_Utilities(nb::module_& m)
{
    using Data = PerformanceTracker::PerformanceData;
    exportView<Data>(m, "PerformanceData").def("print", &Data::print);
    // The constructor takes a string, while print is static and works without an instance:
    // PerformanceTracker.print() is called on the class itself.
    nb::class_<PerformanceTracker>(m, "PerformanceTracker")
        .def(nb::init<std::string const&>())
        .def_static("print", [] {
            // This has to come before the C++ print. In the other order, text still waiting in
            // Python's buffer could appear after the timing output although the script printed it
            // first.
            flushPythonStdout();
            PerformanceTracker::print();
        });
}

// The raw strings in this file become the docstrings that help() shows, line breaks and
// indentation included, so an edit to them is visible to users. A constexpr pointer at namespace
// scope has internal linkage, so these names can't clash with those of another source file.
constexpr char const* machineDoc = R"(Machine

Provides the execution context for the simulation on the specific machine: the MPI processes and ranks, and GPU capabilities.)";

constexpr char const* machineNumberOfProcessesDoc = R"(Number of MPI processes (ranks) the simulation is running on.

Returns
-------
int
    The MPI world size (1 for a serial run).)";

constexpr char const* machineGetInfoDoc = R"(Human-readable summary of the hardware relevant to numerical computation.

The host CPU's model, physical and logical cores, maximum clock, SIMD instruction sets and cache sizes, total memory, NUMA topology, MPI world size and the active compute device when one is configured.

Returns
-------
str
    A multi-line description of the machine.)";

constexpr char const* machinePrintDoc = R"(Print a message if it's the main process.

The arguments are turned into text with str() and joined with nothing between them; the line
goes to standard output on the main process (rank 0) and the other processes print nothing, so
a script that runs on every process prints one copy. Like is_main_process, it needs the
machine that Simulation.New makes.)";

// Has to run before register_Simulation: nanobind turns default arguments into Python objects
// while the def call executes, and Simulation.New has Verbosity.DEFAULT as a default. With the
// enum still unknown, that conversion would fail while the module loads.
void register_Machine(nb::module_& m)
{
    exportEnum<Verbosity>(m, "Verbosity",
                          {{"DEBUG", Verbosity::DEBUG},
                           {"INFO", Verbosity::INFO},
                           {"DEFAULT", Verbosity::DEFAULT},
                           {"WARNING", Verbosity::WARNING},
                           {"ERROR", Verbosity::ERROR}},
                          true);
    // The static methods are called on the class, as in Machine.print("done"). The others need a
    // Machine object, which a script gets from Simulation.get_machine().
    exportView<Machine>(m, "Machine", machineDoc)
        .def_static("is_main_process", &Machine::isMainProcess,
                    "Check if the current process is the main process (rank 0).")
        .def_static("is_mpi_build", &Machine::isMpiBuild, "Whether vornel was built with MPI support.")
        .def("number_of_processes", &Machine::numberOfProcesses, machineNumberOfProcessesDoc)
        .def(
            "get_info", [](Machine const& machine) { return machine.getInfo(); }, machineGetInfoDoc)
        .def_static(
            "print",
            [](nb::args args) {
                // Every argument goes through str() first, so a failing one prints nothing.
                std::string text;
                // Each temporary nb::str lives until the end of its statement, by which time +=
                // has copied its bytes into text. Nothing is put between the pieces: print("n=",
                // 3) builds "n=3", and a call without arguments builds an empty text that still
                // ends up as a blank line.
                for (nb::handle argument : args) text += nb::str(argument).c_str();
                // The rank is tested after the conversion, not before, so an argument whose str()
                // raises does so on every process that makes the call. Testing first would raise
                // on rank 0 alone and let the other processes run on.
                if (!Machine::isMainProcess()) return;
                // Writing through Python's sys.stdout, looked up at call time, sends the line
                // wherever the script has redirected its output and keeps it in order with the
                // script's own print calls.
                nb::object out = nb::module_::import_("sys").attr("stdout");
                if (out.is_none()) return;
                // Text and newline go out in a single write, so the line isn't split into two
                // calls on the stream.
                out.attr("write")(text + '\n');
                // Flushing at once keeps this line ahead of anything C++ code prints later through
                // its own buffer.
                out.attr("flush")();
            },
            machinePrintDoc);
}

void register_Where(nb::module_& m)
{
    // The enumerator None is published as Undefined because None is a Python keyword: Where.None
    // would be a syntax error in a script.
    exportEnum<Where>(m, "Where", {{"Undefined", Where::None}, {"Volume", Where::Volume}, {"Boundary", Where::Boundary}});
}

void register_Constants(nb::module_& m)
{
    auto constants = exportView<Constants>(m, "Constants");
    // The braced list compiles only while every entry has the same type, here a pair of char
    // const* and double, so an integer constant would need converting first. The getters outlive
    // the loop, which is why each lambda captures its value by copy. The handle they receive is
    // the class itself and goes unused. No setter is given, so the constants are read-only from
    // Python.
    for (auto const& [name, value] : {std::pair{"pi", Constants::pi},
                                      std::pair{"vacuum_permeability", Constants::vacuumPermeability},
                                      std::pair{"vacuum_reluctivity", Constants::vacuumReluctivity},
                                      std::pair{"vacuum_permittivity", Constants::vacuumPermittivity},
                                      std::pair{"stefan_boltzmann", Constants::stefanBoltzmann}})
        constants.def_prop_ro_static(name, [value](nb::handle) { return value; });
}

namespace {

constexpr char const* simulationDoc = R"(Manages domain, runner, materials, reports, and coefficient functions for a vornel simulation.

Parameters
----------
name : str
    The name of the simulation.)";

constexpr char const* newDoc = R"(Create a new simulation instance.

Parameters
----------
name : str
    The name of the simulation.
mesh_path : str, optional
    Optional path to mesh file.
enable_server_mode : bool, optional
    Enable server-based mode for the simulation.
verbosity_level : Verbosity, optional
    Logger verbosity threshold. Messages below this level are suppressed. Defaults to Verbosity.DEFAULT.
mesh_ordering : MeshOrdering, optional
    Element reordering strategy applied when the mesh at mesh_path is loaded; HILBERT by default.
    Ignored when mesh_path is None.

Returns
-------
Simulation
    A new Simulation instance.)";


} // namespace

constexpr char const* simulationSetRunnerDoc = R"(Set the simulation runner.

Parameters
----------
runner : RunnerTrait
    Runner used to drive the simulation.)";

constexpr char const* simulationGetModelManagerDoc = R"(Get the model manager.

The model manager is responsible for the models within a simulation.)";

constexpr char const* simulationGetDomainDoc = R"(Get the simulation domain.

Returns
-------
Domain
    The computational domain of the simulation.)";

constexpr char const* simulationGetMonitorManagerDoc = R"(Get the monitor manager.

Returns
-------
MonitorManager
    Manager for monitoring simulation metrics.)";

constexpr char const* simulationGetReportManagerDoc = R"(Get the report manager.

Returns
-------
ReportManager
    Manager for generating simulation reports.)";

constexpr char const* simulationGetCoefficientManagerDoc = R"(Get the coefficient function manager.

Returns
-------
CoefficientFunctionManager
    Manager for coefficient functions used in the simulation.)";

constexpr char const* simulationGetPerformanceTrackerDoc = R"(Get the internal performance tracker.

Returns
-------
PerformanceTracker
    Object tracking simulation performance.)";

constexpr char const* simulationGetMachineDoc = R"(Get the associated machine context.

Returns
-------
Machine or None
    The machine instance used in the simulation.)";

constexpr char const* simulationGetFieldExporterDoc = R"(Get the field exporter.

Returns
-------
FieldExporter
    Object responsible for exporting simulation fields.)";

void register_Simulation(nb::module_& m)
{
    // Simulation can be made in two ways: the constructor takes just a name, while the static New
    // also takes the mesh, server mode, verbosity and ordering. MeshOrdering, like Verbosity, has
    // to be bound before this function runs, because HILBERT is converted to a Python object as
    // New is defined.
    nb::class_<Simulation> cls(m, "Simulation", simulationDoc);
    remember_simulation_root(cls.ptr());
    cls.def(nb::init<std::string const&>(), "name"_a)
        .def_static(
            "New",
            [](std::string const& name, std::optional<nb::str> const& meshPath, bool server, Verbosity verbosity,
               MeshOrdering ordering) {
                // None leaves path empty, so Simulation::New is told that there is no mesh. Any
                // string given, even an empty one, counts as a path and goes through path_in_utf8
                // first.
                std::optional<std::string> path;
                if (meshPath) path = path_in_utf8(*meshPath, "Simulation.New", "mesh_path");
                return Simulation::New(name, path, server, verbosity, ordering);
            },
            "name"_a, "mesh_path"_a = nb::none(), "enable_server_mode"_a = false,
            "verbosity_level"_a = Verbosity::DEFAULT, "mesh_ordering"_a = MeshOrdering::HILBERT, newDoc)
        .def("initialize", &Simulation::initialize,
             "Initialize the simulation.")
        .def("reset", &Simulation::reset,
             "Reset the simulation.")
        .def("run", &Simulation::run, "Execute the simulation.")
        .def("set_runner", &Simulation::setRunner, "runner"_a, simulationSetRunnerDoc)
        .def(
            "get_name", [](Simulation const& s) { return std::string(s.getName()); }, "Get the name of the simulation.")
        .def(
            "_save", [](Simulation const& s, std::filesystem::path const& path) { s.saveProperties(path); },
            "file_path"_a,
            "Save simulation properties to a file.")
        .def(
            "_load", [](Simulation& s, std::filesystem::path const& path) { s.loadFromFile(path); }, "file_path"_a,
            "Load simulation properties from a file.");
    // Each view shares the part it shows, not the simulation: a script that keeps a manager
    // after dropping its simulation can still make the next one, and the part stays valid.
    cls.def("get_model_manager", &Simulation::getModelManager, simulationGetModelManagerDoc);
    cls.def("get_domain", &Simulation::getDomain, simulationGetDomainDoc);
    cls.def(
        "get_runner",
        [](Simulation const& s) {
            // Without this test a null runner would reach the script as None and fail later, at
            // the first method called on it. nanobind turns the std::runtime_error into a Python
            // RuntimeError, raised where the mistake is made.
            if (!s.getRunner()) throw std::runtime_error("No runner (SteadyRunner, UnsteadyRunner, ...) is set.");
            return s.getRunner();
        },
        "Get the simulation runner.");
    cls.def("get_monitor_manager", &Simulation::getMonitorManager, simulationGetMonitorManagerDoc);
    cls.def("get_report_manager", &Simulation::getReportManager, simulationGetReportManagerDoc);
    cls.def("get_coefficient_manager", &Simulation::getCoefficientManager, simulationGetCoefficientManagerDoc);
    // The leading underscore keeps this name out of help(), as it isn't listed in _fields below.
    cls.def("_get_performance_tracker", &Simulation::getPerformanceTracker, simulationGetPerformanceTrackerDoc);
    // Unlike get_runner, this doesn't test for an empty result, and the docstring allows for None.
    cls.def("get_machine", &Simulation::getMachine, simulationGetMachineDoc);
    cls.def("get_field_exporter", &Simulation::shareFieldExporter, simulationGetFieldExporterDoc);
    // help() shows a class's names of one leading underscore only where the class has
    // `_fields`, as a named tuple does; saving and loading a record are calls a script makes.
    cls.attr("_fields") = nb::make_tuple("_save", "_load");
}

namespace {

constexpr char const* eventDoc = R"(Simulation lifecycle hook.

Each named constant (Event.Initialization, Event.RunCompletion, Event.TimeStep, Event.Iteration)
is a singleton Event that fires on every occurrence of its kind. Calling an Event with a stride
(Event.TimeStep(10)) gives a new Event that fires only on every N-th occurrence. All subscribers
of the same Event instance fire together as a group: the Event itself owns the trigger decision.)";

} // namespace

constexpr char const* eventCallDoc = R"(Return a new Event that fires on every `stride`-th occurrence of this event's kind.

Example: Event.TimeStep(10) fires on every 10th time step.)";

constexpr char const* eventAtTimesDoc = R"(Build an Event that fires whenever the runner's cycle value advances past one of the given target times.

Example: Event.AtTimes([0.1, 0.2, 0.5]). Each target fires exactly once.)";

constexpr char const* atTimesEventDoc = R"(Event that fires whenever the simulation cycle value advances past one of a tabulated list of target times.

Each target fires at most once, in order, on the first time-step at which the runner's cycle value has reached it.)";

void register_Event(nb::module_& m)
{
    using Kind = Event::Kind;
    // The class has to exist before Kind and AtTimesEvent, since both use it as their scope and
    // AtTimesEvent also has it as its base.
    nb::class_<Event> event(m, "Event", eventDoc);
    withAdmitted(event);
    // Kind sits inside Event, so two similar names mean different things: Event.Kind.TimeStep is
    // the enum value, while Event.TimeStep is a shared Event built from it.
    exportEnum<Kind>(event, "Kind",
                     {{"Initialization", Kind::Initialization},
                      {"RunCompletion", Kind::RunCompletion},
                      {"TimeStep", Kind::TimeStep},
                      {"Iteration", Kind::Iteration}});
    // Event(Event.Kind.TimeStep) makes a separate object, not the shared Event.TimeStep, so its
    // subscribers form a group of their own.
    event.def(nb::init<Kind>(), "kind"_a)
        .def_prop_ro("kind", &Event::getKind)
        .def("should_fire", &Event::shouldFire, "Gating predicate evaluated by EventManager once per firing of `kind`.")
        .def(
            "__call__",
            [](Event const& self, int stride) -> std::shared_ptr<Event> {
                // Only the kind is taken from self, so strides don't multiply:
                // Event.TimeStep(10)(3) has stride 3, not 30. Each call makes a new object, and
                // two uses of Event.TimeStep(10) are therefore two groups; to share one, keep the
                // result in a variable. StrideEvent has no binding of its own here, hence the
                // return type Event.
                return std::make_shared<StrideEvent>(self.getKind(), stride);
            },
            "stride"_a, eventCallDoc)
        .def_static(
            "AtTimes",
            [](std::vector<double> times) -> std::shared_ptr<Event> {
                // The vector was filled from the Python list, so changing that list later doesn't
                // alter the event. TimeEvent is bound further down, which is early enough because
                // this body runs when a script calls it, not while the module is being set up.
                return std::make_shared<TimeEvent>(std::move(times));
            },
            "times"_a, eventAtTimesDoc);
    // The four shared events: every access yields the same library event, so everything
    // subscribed to Event.TimeStep fires as one group.
    for (auto const& [name, kind] : {std::pair{"Initialization", Kind::Initialization},
                                     std::pair{"RunCompletion", Kind::RunCompletion},
                                     std::pair{"TimeStep", Kind::TimeStep}, std::pair{"Iteration", Kind::Iteration}})
        event.def_prop_ro_static(name, [singleton = std::make_shared<Event>(kind)](nb::handle) { return singleton; });

    // AtTimesEvent is the class, whereas Event.AtTimes is the factory above; both build a
    // TimeEvent. Naming Event as the base lets Python pass an AtTimesEvent wherever an Event is
    // expected.
    nb::class_<TimeEvent, Event> atTimes(event, "AtTimesEvent", atTimesEventDoc);
    // The times getter returns its list by value, so a script that edits the list it received
    // leaves the event's targets as they were.
    withAdmitted(atTimes)
        .def(nb::init<std::vector<double>>(), "times"_a)
        .def_prop_ro("times", [](TimeEvent const& e) { return e.getTimes(); });
}

} // namespace vornel
