// A script's calls on objects whose simulation has ended (see Bindings.hpp). Such an object
// still answers what it holds, but anything it would look up through the simulation (a
// report's function, a runner's models, a refinement's mesh) now belongs to the live one.
#include "Core/Simulation/MonitorTrait.hpp"
#include "Core/Simulation/ReportTrait.hpp"
#include "Core/Support/SimulationBound.hpp"
#include "Python/Bindings.hpp"

#include <array>
#include <exception>
#include <format>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nb = nanobind;

namespace vornel {

namespace {

// The bound classes whose instances are tied to a simulation, by their Python type.
std::unordered_map<PyObject*, SimulationBoundOf>& boundTypes()
{
    static auto* types = new std::unordered_map<PyObject*, SimulationBoundOf>;
    return *types;
}

struct Checked
{
    SimulationBoundOf of;
    bool reads;     // answers only from what the object holds
    bool evaluates; // a report's or a monitor's reading, which ties a free one to the live simulation
};

std::unordered_map<PyObject*, Checked>& checkedMethods()
{
    static auto* methods = new std::unordered_map<PyObject*, Checked>;
    return *methods;
}

// The tie of the most derived remembered class among `type` and its bases.
SimulationBoundOf boundOfType(PyObject* type)
{
    nb::object mro = nb::steal(PyObject_GetAttrString(type, "__mro__"));
    if (!mro.is_valid())
    {
        PyErr_Clear();
        return nullptr;
    }
    for (nb::handle base : mro)
        if (auto found = boundTypes().find(base.ptr()); found != boundTypes().end()) return found->second;
    return nullptr;
}

bool onlyReads(std::string_view name, bool getter, bool setter)
{
    if (setter) return false;
    if (getter || name.starts_with("__")) return true;
    constexpr std::array<std::string_view, 5> readers{"get_", "is_", "has_", "list_", "number_of_"};
    for (auto prefix : readers)
        if (name.starts_with(prefix)) return true;
    return false;
}

// A report or monitor read while a simulation is live belongs to it from then on, as one
// given to its manager does.
void tieAtReading(SimulationBound const& object)
{
    if (SimulationBound::liveSimulation() == 0) return;
    if (auto const* report = dynamic_cast<ReportTrait const*>(&object))
        object.bindToSimulation(std::format("Report '{}'", report->getName()));
    else if (auto const* monitor = dynamic_cast<MonitorTrait const*>(&object))
        object.bindToSimulation(std::format("Monitor '{}'", monitor->getName()));
}

} // namespace

void remember_simulation_bound(PyObject* type, SimulationBoundOf of)
{
    boundTypes()[type] = of;
}

SimulationBound const* simulation_bound_of(PyObject* instance)
{
    auto const of = boundOfType(reinterpret_cast<PyObject*>(Py_TYPE(instance)));
    return of != nullptr ? of(instance) : nullptr;
}

void note_method(PyObject* function, PyObject* owner, std::string_view name, bool getter, bool setter)
{
    // A static method has no instance to check.
    if (name.empty() || !PyType_Check(owner)) return;
    if (auto of = boundOfType(owner))
        checkedMethods()[function] = Checked{of, onlyReads(name, getter, setter), name == "evaluate"};
}

bool refuse_call_of_ended_simulation(PyObject* function, PyObject* const* args, std::size_t nargsf)
{
    auto const& checked = checkedMethods();
    auto const found = checked.find(function);
    if (found == checked.end() || PyVectorcall_NARGS(nargsf) == 0) return false;
    // A reading is let through unseen: its instance may not be made yet (__init__).
    if (found->second.reads && !found->second.evaluates) return false;
    SimulationBound const* object = found->second.of(args[0]);
    if (object == nullptr) return false;
    try
    {
        if (!object->ofEndedSimulation())
        {
            if (found->second.evaluates) tieAtReading(*object);
            return false;
        }
        object->requireOwnSimulation();
    }
    catch (std::exception const& e)
    {
        set_python_error(PyExc_RuntimeError, e.what());
        return true;
    }
    return false;
}

} // namespace vornel
