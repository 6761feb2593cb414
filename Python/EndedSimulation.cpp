// A script's calls on objects whose simulation has ended (see Bindings.hpp). Such an object
// still answers what it holds, but anything it would look up through the simulation (a
// report's function, a runner's models, a refinement's mesh) now belongs to the live one.
#include "Core/Models/ModelTrait.hpp"
#include "Core/Simulation/MonitorTrait.hpp"
#include "Core/Simulation/ReportTrait.hpp"
#include "Core/Support/SimulationBound.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilSpecification.hpp"
#include "Models/RigidBodyMotion/Motions.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"
#include "Python/Bindings.hpp"

#include <array>
#include <exception>
#include <format>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace nb = nanobind;

namespace vornel {

namespace {

// The bound classes whose instances are tied to a simulation, by their Python type.
std::unordered_map<PyObject*, SimulationBoundOf>& boundTypes()
{
    static auto* types = new std::unordered_map<PyObject*, SimulationBoundOf>;
    return *types;
}

// The simulation root's classes: what their calls hand out belongs to the live simulation.
std::unordered_set<PyObject*>& rootTypes()
{
    static auto* types = new std::unordered_set<PyObject*>;
    return *types;
}

// An instance of a class that is not itself tied to a simulation (a model's solver, its
// refinement, an initial condition), handed out by an object that is: it reaches that object's
// simulation through its holder, so it belongs to the same one. Its entry goes with the
// instance (eraseHandedOut), so that no later object at its address is taken for it.
struct HandedOut
{
    SimulationBound tie;
    std::string what;
    // The instance it came from, while that one is given to no simulation. Not a reference of
    // its own: a view the holder hands out keeps it alive already, and the entry forgets it
    // when it goes (forgetHolder).
    PyObject* holder = nullptr;
};

std::unordered_map<PyObject*, HandedOut>& handedOut()
{
    static auto* instances = new std::unordered_map<PyObject*, HandedOut>;
    return *instances;
}

// The holders that entries name.
std::unordered_set<PyObject*>& watchedHolders()
{
    static auto* holders = new std::unordered_set<PyObject*>;
    return *holders;
}

void eraseHandedOut(void* instance) noexcept
{
    handedOut().erase(static_cast<PyObject*>(instance));
}

void forgetHolder(void* holder) noexcept
{
    watchedHolders().erase(static_cast<PyObject*>(holder));
    for (auto& [instance, entry] : handedOut())
        if (entry.holder == holder) entry.holder = nullptr;
}

// What ties a handed-out instance to a simulation, or null for one no simulation's object
// handed out.
SimulationBound const* handedOutTie(PyObject* instance)
{
    auto const found = handedOut().find(instance);
    if (found == handedOut().end()) return nullptr;
    HandedOut& entry = found->second;
    if (!entry.tie.isBound() && entry.holder != nullptr)
    {
        SimulationBound const* holder = simulation_bound_of(entry.holder);
        if (holder == nullptr) holder = handedOutTie(entry.holder);
        if (holder != nullptr && holder->isBound())
        {
            entry.tie.bindWith(*holder, entry.what);
            entry.holder = nullptr;
        }
    }
    return &entry.tie;
}

enum class Owner : unsigned char
{
    Bound,     // a class tied to a simulation
    Root,      // the simulation root
    HandedOut, // any other class whose instances a simulation's objects hand out
};

struct Checked
{
    SimulationBoundOf of; // null but for a class tied to a simulation
    Owner owner;
    bool reads;     // answers only from what the object holds
    bool evaluates; // a report's or a monitor's reading, which ties a free one to the live simulation
    bool handsOut;  // what it returns is the holder's own (no copy, no pickled state)
    bool makes;     // a construction, whose instance is not made yet when the call begins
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

bool isRootType(PyObject* type)
{
    return extends_any(type, rootTypes());
}

bool onlyReads(std::string_view name, bool getter, bool setter)
{
    if (setter) return false;
    if (getter || name.starts_with("__")) return true;
    constexpr std::array<std::string_view, 6> readers{"get_", "is_", "has_", "list_", "number_of_", "iter_"};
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

// How a refusal names an object that is tied where it is handed out, as the library names
// the object where it is given to a simulation.
std::string tiedName(SimulationBound const& object, nb::handle instance)
{
    if (auto const* model = dynamic_cast<ModelTrait const*>(&object))
        return std::format("Model '{}'", model->getModelName());
    if (auto const* report = dynamic_cast<ReportTrait const*>(&object))
        return std::format("Report '{}'", report->getName());
    if (auto const* monitor = dynamic_cast<MonitorTrait const*>(&object))
        return std::format("Monitor '{}'", monitor->getName());
    if (auto const* material = dynamic_cast<MaterialTrait const*>(&object))
        return std::format("Material '{}'", material->getName());
    if (auto const* condition = dynamic_cast<ConditionTrait const*>(&object))
        return std::format("Condition '{}'", condition->getName());
    if (auto const* coil = dynamic_cast<Electromagnetics::ExcitationCoil::CoilSpecification const*>(&object))
        return std::format("Coil '{}'", coil->getName());
    if (auto const* motion = dynamic_cast<Models::RigidBodyMotion::MotionTrait const*>(&object))
        return std::format("Motion '{}'", motion->getName());
    if (dynamic_cast<Models::RigidBodyMotion::MeshMotionStrategy const*>(&object) != nullptr)
        return "The mesh-motion strategy";
    return std::format("The {}", nb::cast<std::string>(instance.type().attr("__name__")));
}

// Ties `instance`, when it is an object given to no simulation yet, to the simulation of
// `holder` (the instance `holderInstance`), or to the live one where the simulation root
// hands it out (`holder` null). An instance of a class not tied to a simulation follows its
// holder, even one given to a simulation only later; a copy is nobody's.
void tieHandedOut(SimulationBound const* holder, nb::handle holderInstance, nb::handle instance)
{
    if (!nb::inst_check(instance)) return;
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr()));
    if (SimulationBoundOf of = boundOfType(type))
    {
        SimulationBound const* object = of(instance.ptr());
        if (object == nullptr || object->isBound() || (holder != nullptr && !holder->isBound())) return;
        if (holder != nullptr)
            object->bindWith(*holder, tiedName(*object, instance));
        else
            object->bindToSimulation(tiedName(*object, instance));
        return;
    }
    if (is_value_type(type) || isRootType(type) || handedOut().contains(instance.ptr())) return;
    // Tied in place: a copy of a tie is tied to nothing.
    HandedOut& entry = handedOut()[instance.ptr()];
    nb::detail::keep_alive(instance.ptr(), instance.ptr(), &eraseHandedOut);
    entry.what = std::format("The {}", nb::cast<std::string>(instance.type().attr("__name__")));
    if (holder == nullptr)
        entry.tie.bindToSimulation(entry.what);
    else if (holder->isBound())
        entry.tie.bindWith(*holder, entry.what);
    else
    {
        entry.holder = holderInstance.ptr();
        if (watchedHolders().insert(entry.holder).second)
            nb::detail::keep_alive(entry.holder, entry.holder, &forgetHolder);
    }
}

} // namespace

bool extends_any(PyObject* type, std::unordered_set<PyObject*> const& types)
{
    nb::object mro = nb::steal(PyObject_GetAttrString(type, "__mro__"));
    if (!mro.is_valid())
    {
        PyErr_Clear();
        return false;
    }
    for (nb::handle base : mro)
        if (types.contains(base.ptr())) return true;
    return false;
}

void remember_simulation_bound(PyObject* type, SimulationBoundOf of)
{
    boundTypes()[type] = of;
}

SimulationBound const* simulation_bound_of(PyObject* instance)
{
    auto const of = boundOfType(reinterpret_cast<PyObject*>(Py_TYPE(instance)));
    return of != nullptr ? of(instance) : nullptr;
}

void remember_simulation_root(PyObject* type)
{
    rootTypes().insert(type);
}

bool is_simulation_root(PyObject* type)
{
    return isRootType(type);
}

void note_method(PyObject* function, PyObject* owner, std::string_view name, bool getter, bool setter)
{
    // A static method has no instance to check.
    if (name.empty() || !PyType_Check(owner)) return;
    // Copies and pickled states are new objects, given to no simulation.
    bool const handsOut = !name.starts_with("__");
    bool const makes = name == "__init__" || name == "__new__";
    if (auto of = boundOfType(owner))
        checkedMethods()[function] =
            Checked{of, Owner::Bound, onlyReads(name, getter, setter), name == "evaluate", handsOut, makes};
    else if (isRootType(owner))
        checkedMethods()[function] = Checked{nullptr, Owner::Root, true, false, handsOut, makes};
    else if (!is_value_type(owner))
        checkedMethods()[function] =
            Checked{nullptr, Owner::HandedOut, onlyReads(name, getter, setter), false, handsOut, makes};
}

void tie_handed_out(PyObject* function, PyObject* const* args, std::size_t nargsf, PyObject* result)
{
    auto const& checked = checkedMethods();
    auto const found = checked.find(function);
    if (found == checked.end() || !found->second.handsOut || PyVectorcall_NARGS(nargsf) == 0 || result == nullptr ||
        result == Py_None)
        return;
    SimulationBound const* holder = nullptr;
    if (found->second.owner == Owner::Bound)
        holder = found->second.of(args[0]);
    else if (found->second.owner == Owner::HandedOut)
        holder = handedOutTie(args[0]);
    if (found->second.owner != Owner::Root && holder == nullptr) return;
    nb::handle const holderInstance(args[0]);
    // The call itself succeeded: a failure to tie what it returned leaves the result as it is.
    try
    {
        nb::handle const handed(result);
        if (PyList_Check(result) || PyTuple_Check(result))
            for (nb::handle item : nb::borrow<nb::sequence>(handed)) tieHandedOut(holder, holderInstance, item);
        else if (PyDict_Check(result))
            for (auto [key, value] : nb::borrow<nb::dict>(handed)) tieHandedOut(holder, holderInstance, value);
        else
            tieHandedOut(holder, holderInstance, handed);
    }
    catch (nb::python_error& e)
    {
        e.discard_as_unraisable(function);
    }
    catch (std::exception const&)
    {
    }
}

bool refuse_call_of_ended_simulation(PyObject* function, PyObject* const* args, std::size_t nargsf,
                                     SimulationBound const*& ended)
{
    ended = nullptr;
    auto const& checked = checkedMethods();
    auto const found = checked.find(function);
    // A construction's instance is not made yet when the call begins.
    if (found == checked.end() || PyVectorcall_NARGS(nargsf) == 0 || found->second.owner == Owner::Root ||
        found->second.makes)
        return false;
    SimulationBound const* object =
        found->second.owner == Owner::Bound ? found->second.of(args[0]) : handedOutTie(args[0]);
    if (object == nullptr) return false;
    try
    {
        if (!object->ofEndedSimulation())
        {
            if (found->second.evaluates) tieAtReading(*object);
            return false;
        }
        // A reading of what the object holds is let through.
        if (found->second.reads && !found->second.evaluates)
        {
            ended = object;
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
