// Every process runs the same script (Core/Machine/Agreement.hpp). A script call that leads
// into collective steps, made on some processes only or with other arguments, meets the other
// processes in a collective step of another call: MPI aborts the job, the job waits for ever, or
// the answer mixes two calls. So the script's call of every bound function is compared with the
// other processes' before it runs (its name, its arguments and, for an object tied to the
// simulation, what it holds), unless the function is purely local: a script may make such a
// call on some processes only (print on the main process what it read), and what it sets up is
// compared by the run that uses it.
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Agreement.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Support/SimulationBound.hpp"
#include "Python/Bindings.hpp"
#include "Python/Signatures.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <format>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace vornel {

namespace {

using Json = nlohmann::json;

// One bound function as the module holds it. The entry holds the function, so that its
// address, the key, cannot pass to another object while the entry lives.
struct CallSite
{
    nb::object function;
    nb::object owner; // the class or module it was found in
    std::string member;
    bool compared = false;
    // The simulation root's own factory (Simulation.New), which starts the processes.
    bool startsProcesses = false;
    // The function's signatures with their default values.
    std::vector<std::pair<Signature, nb::object>> signatures;
};

std::unordered_map<PyObject*, CallSite>& callSites()
{
    static auto* sites = new std::unordered_map<PyObject*, CallSite>;
    return *sites;
}

// The calls that only read or build what the script sets up, which the run that uses it
// compares, or that work on a value of the script's own: the accessors (the API's get_ and
// set_ words, and the properties), the predicates, the adding, clearing, listing and
// registering of set-up items, the conversions of a value, the constructions (a class's own
// factories among them), the operators, and every member of a value type, which crosses by
// copy and reaches nothing of the library.
constexpr std::array<std::string_view, 9> localWords{"get", "set", "is", "has", "add", "clear", "list", "register", "to"};

// Calls, as Python names them, that the conventions above would compare although they
// read or compute only what this process holds.
constexpr std::array<std::string_view, 13> localAll{
    "Machine.number_of_processes",              // the size of the job, held by every process
    "Machine.print",                            // prints on the main process, and the others skip it
    "PerformanceData.print",                    // this process's timings
    "PerformanceTracker.print",                 // likewise
    "Event.should_fire",                        // an event's own count
    "Marker.iter_names",                        // the names a marker was made from
    "OscillatingMotion.displacement_scalar",    // a function of time
    "DesignSurface.number_of_design_vertices",  // this process's design vertices
    "DesignSurface.number_of_design_variables", // the spline's control values
    "DesignSurface.vertex_ids",                 // this process's design vertices
    "DesignSurface.jacobian",                   // their rows
    "DesignSurface.read_mesh_vertex",           // a vertex of this process's part of the mesh
    "MeshMorpher.min_jacobian",                 // what the last morph found
};

// Calls that the conventions above would leave alone although they lead into collective
// steps: they reduce over the processes, read a file, or build a distributed object.
constexpr std::array<std::string_view, 11> collectiveAll{
    "Mesh.__init__",                                  // reads and partitions a mesh file
    "Simulation.New",                                 // every process's start, and may read a mesh file
    "DesignSurface.__new__",                          // finds its vertices over the processes
    "MeshMorpher.__new__",                            // assembles over the mesh
    "Mesh.get_total_number_cells",                    // a sum over the processes
    "Simulation.get_field_exporter",                  // built over the mesh on its first call
    "FarFieldRadiationSensor.get_electric_field",     // the far field is integrated over the processes
    "FarFieldRadiationSensor.get_radiation_pattern",  // likewise
    "FarFieldRadiationSensor.get_radiation_intensity", // likewise
    "TimeHarmonicMagneticModel.set_frequency",        // builds the forms again once the model is set up
    "TimeHarmonicMaxwellModel.set_frequency",         // likewise, its ports among them
};

// The bound classes whose instances cross by copy (exportValue).
std::unordered_set<PyObject*>& valueTypes()
{
    static auto* types = new std::unordered_set<PyObject*>;
    return *types;
}

std::string nameOf(nb::handle object)
{
    nb::object name = nb::getattr(object, "__name__", nb::none());
    return nb::isinstance<nb::str>(name) ? nb::cast<std::string>(name) : std::string();
}

bool isConstruction(std::string_view member)
{
    return member == "__init__" || member == "__new__";
}

// Whether a signature's result is an instance of the class `owner` ("-> vornel.ProbeReport").
bool returnsOwn(std::string_view signature, std::string_view owner)
{
    auto const arrow = signature.rfind("-> ");
    if (arrow == std::string_view::npos || owner.empty()) return false;
    auto result = signature.substr(arrow + 3);
    if (auto const dot = result.rfind('.'); dot != std::string_view::npos) result.remove_prefix(dot + 1);
    return result == owner;
}

bool purelyLocal(PyObject* owner, std::string const& member, bool accessor, bool factory)
{
    std::string const called = nameOf(nb::handle(owner)) + "." + member;
    if (std::ranges::contains(collectiveAll, called)) return false;
    if (std::ranges::contains(localAll, called) || valueTypes().contains(owner)) return true;
    if (accessor || isConstruction(member) || factory || member.starts_with("__")) return true;
    // A leading underscore marks a call as internal, not what it does.
    std::string_view word = member;
    while (word.starts_with('_')) word.remove_prefix(1);
    return std::ranges::any_of(localWords, [word](std::string_view local) {
        return word == local || (word.starts_with(local) && word.size() > local.size() && word[local.size()] == '_');
    });
}

// What a value given to a call is compared by: the same on every process for the same value,
// whatever address it has there. An object of the module is compared by its record where it
// has one, else by what its properties read or by its repr, and an object of the script's own
// by its repr where its class gives one, else by its kind.
constexpr int deepestValue = 32;

Json describeValue(nb::handle value, int depth);
Json describeProperties(nb::handle value, int depth);

Json describeItems(nb::handle sequence, int depth)
{
    Json items = Json::array();
    for (nb::handle item : sequence) items.push_back(describeValue(item, depth + 1));
    return items;
}

// What the description asks the interpreter for, looked up once; held for the life of the
// process, so that no reference is let go after the interpreter has ended.
struct Builtins
{
    PyObject* objectRepr;
    PyObject* property;
    PyObject* enumeration;
};

Builtins const& builtins()
{
    static Builtins const found = [] {
        nb::module_ const module = nb::module_::import_("builtins");
        auto const held = [](nb::object object) { return object.release().ptr(); };
        return Builtins{held(module.attr("object").attr("__repr__")), held(module.attr("property")),
                        held(nb::module_::import_("enum").attr("Enum"))};
    }();
    return found;
}

bool ownRepr(nb::handle type)
{
    nb::object repr = nb::getattr(type, "__repr__", nb::none());
    return !repr.is_none() && !repr.is(builtins().objectRepr);
}

std::string moduleOf(nb::handle type)
{
    nb::object module = nb::getattr(type, "__module__", nb::none());
    return nb::isinstance<nb::str>(module) ? nb::cast<std::string>(module) : std::string();
}

// An object of the module without a record by what its properties read, which are the values
// it holds ("nonconforming/is_nonconforming"); empty when it has none.
Json describeProperties(nb::handle value, int depth)
{
    Json properties = Json::object();
    nb::handle const property = builtins().property;
    for (nb::handle kind : value.type().attr("__mro__"))
    {
        if (!moduleOf(kind).starts_with("vornel")) continue;
        nb::object const members = nb::steal(PyObject_GetAttrString(kind.ptr(), "__dict__"));
        if (!members.is_valid())
        {
            PyErr_Clear();
            continue;
        }
        nb::object const items = members.attr("items")();
        for (nb::handle entry : items)
        {
            nb::handle const key = nb::borrow<nb::tuple>(entry)[0];
            nb::handle const member = nb::borrow<nb::tuple>(entry)[1];
            auto const name = nb::cast<std::string>(nb::str(key));
            if (!nb::isinstance(member, property) || properties.contains(name)) continue;
            try
            {
                properties[name] = describeValue(nb::getattr(value, name.c_str()), depth + 1);
            }
            catch (nb::python_error const&)
            {
                properties[name] = "not readable";
            }
        }
    }
    return properties;
}

Json describeValueOf(nb::handle value, int depth);

// A value whose description fails (a repr of the script's own that raises) is no reason to
// refuse the call: it is compared as one that cannot be.
Json describeValue(nb::handle value, int depth)
{
    try
    {
        return describeValueOf(value, depth);
    }
    catch (nb::python_error const&)
    {
        return "not comparable";
    }
}

Json describeValueOf(nb::handle value, int depth)
{
    if (depth > deepestValue) return "nested too deeply";
    PyObject* object = value.ptr();
    if (value.is_none()) return nullptr;
    if (PyBool_Check(object)) return object == Py_True;
    if (PyLong_Check(object))
    {
        int overflow = 0;
        long long const number = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow == 0 && !PyErr_Occurred()) return number;
        PyErr_Clear();
        return nb::cast<std::string>(nb::repr(value));
    }
    if (PyFloat_Check(object)) return PyFloat_AsDouble(object);
    if (PyUnicode_Check(object))
    {
        Py_ssize_t size = 0;
        if (char const* text = PyUnicode_AsUTF8AndSize(object, &size)) return std::string(text, static_cast<std::size_t>(size));
        // A string holding lone surrogates.
        PyErr_Clear();
        return nb::cast<std::string>(nb::repr(value));
    }
    if (PyList_Check(object) || PyTuple_Check(object)) return describeItems(value, depth);
    if (PyAnySet_Check(object))
    {
        // A set's order is each process's own (hashes of strings differ between processes).
        auto items = describeItems(value, depth);
        std::sort(items.begin(), items.end(),
                  [](Json const& one, Json const& other) { return one.dump() < other.dump(); });
        return items;
    }
    if (PyDict_Check(object))
    {
        Json entries = Json::object();
        for (auto [key, item] : nb::borrow<nb::dict>(value))
            entries[nb::cast<std::string>(nb::str(key))] = describeValue(item, depth + 1);
        return entries;
    }
    nb::handle type = value.type();
    if (nb::isinstance(value, nb::handle(builtins().enumeration))) return nb::cast<std::string>(value.attr("name"));
    if (moduleOf(type).starts_with("vornel"))
    {
        if (auto const* saveable = dynamic_cast<SerializationTrait const*>(simulation_bound_of(object)))
        {
            try
            {
                Properties record;
                saveable->save(record);
                return std::move(record.getJson());
            }
            catch (std::exception const&)
            {
                return "not comparable";
            }
        }
        if (nb::hasattr(value, "__getstate__") && nb::hasattr(type, "__setstate__"))
        {
            try
            {
                return Json::parse(nb::cast<std::string>(value.attr("__getstate__")()));
            }
            catch (nb::python_error const&)
            {
                return "not comparable";
            }
            catch (std::exception const&)
            {
                return "not comparable";
            }
        }
        if (auto properties = describeProperties(value, depth); !properties.empty()) return properties;
        if (ownRepr(type)) return nb::cast<std::string>(nb::repr(value));
        return nameOf(type);
    }
    // A sequence of numbers of the script's own (an array).
    if (nb::hasattr(value, "tolist") && !PyType_Check(object)) return describeValue(value.attr("tolist")(), depth + 1);
    if (PyCallable_Check(object))
    {
        std::string const qualified = nb::cast<std::string>(nb::str(nb::getattr(value, "__qualname__", nb::str(""))));
        return qualified.empty() ? nameOf(type) : qualified;
    }
    if (ownRepr(type)) return nb::cast<std::string>(nb::repr(value));
    return nameOf(type);
}

// A record's strings, where the functions it reads are named ("Temperature", "{f} + 1").
void collectStrings(Json const& record, std::vector<std::string>& strings)
{
    if (record.is_string())
        strings.push_back(record.get<std::string>());
    else if (record.is_structured())
        for (auto const& item : record) collectStrings(item, strings);
}

// The names a text may give a function by: the whole text, and each "{name}" in it.
std::vector<std::string> namesIn(std::string const& text)
{
    std::vector<std::string> names{text};
    for (auto open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1))
        if (auto const close = text.find('}', open); close != std::string::npos)
            names.push_back(text.substr(open + 1, close - open - 1));
    return names;
}

// The user functions that a record names, directly or through the functions it names, each
// with its record: a function registered apart on each process after a run would give each
// process's reading of its own function, summed into one answer.
Json functionsRead(Json const& record)
{
    Json read = Json::object();
    if (!Simulation::hasInstance()) return read;
    auto const& manager = Simulation::getInstance().getCoefficientManager();
    if (!manager) return read;
    std::vector<std::string> strings;
    collectStrings(record, strings);
    for (std::size_t next = 0; next < strings.size(); ++next)
        for (auto const& name : namesIn(strings[next]))
        {
            if (read.contains(name)) continue;
            auto const* function = manager->findUserFunction(name);
            if (function == nullptr) continue;
            Json& held = read[name];
            if (auto const* saveable = dynamic_cast<SerializationTrait const*>(function))
            {
                Properties saved;
                saveable->save(saved);
                held = std::move(saved.getJson());
                collectStrings(held, strings);
            }
            else
                held = "a function of the script's own";
        }
    return read;
}

// What an object tied to the simulation holds, and the user functions its record names.
void describeHeld(nb::handle self, Json& description)
{
    SimulationBound const* bound = simulation_bound_of(self.ptr());
    auto const* saveable = dynamic_cast<SerializationTrait const*>(bound);
    if (saveable == nullptr) return;
    try
    {
        Properties record;
        saveable->save(record);
        description["made"] = std::move(record.getJson());
        auto read = functionsRead(description["made"]);
        if (!read.empty()) description["functions"] = std::move(read);
    }
    catch (std::exception const&)
    {
        description["made"] = "not comparable";
    }
}

// The signature a call fits in shape, by its count of positional arguments and its keywords.
std::pair<Signature, nb::object> const* fitting(CallSite const& site, std::size_t nargs, PyObject* kwnames)
{
    for (auto const& entry : site.signatures)
    {
        auto const& signature = entry.first;
        if (nargs > signature.positional.size() && !signature.varArgs) continue;
        bool named = true;
        Py_ssize_t const keywords = kwnames ? PyTuple_Size(kwnames) : 0;
        for (Py_ssize_t k = 0; k < keywords && named; ++k)
        {
            auto const keyword = nb::cast<std::string>(nb::handle(PyTuple_GetItem(kwnames, k)));
            auto const is = [&](Parameter const& parameter) { return parameter.name == keyword; };
            named = signature.varKeywords || std::ranges::any_of(signature.positional, is) ||
                    std::ranges::any_of(signature.keywordOnly, is);
        }
        if (named) return &entry;
    }
    return nullptr;
}

// Arguments that name what each process holds of its own: a path, a file of its own (a copy of
// the same mesh in a directory of its own), whose content the call that reads it compares; and
// ids, of the entities of its own part of the mesh.
bool processOwn(std::string_view parameter)
{
    return parameter.ends_with("path") || parameter.ends_with("_ids");
}

Json describeArguments(CallSite& site, PyObject* const* args, std::size_t nargs, PyObject* kwnames)
{
    Json described = Json::object();
    auto const* entry = fitting(site, nargs, kwnames);
    if (entry == nullptr)
    {
        // No signature fits: the call is refused by the binding library on every process
        // that makes it, and its arguments are compared as they were given.
        Json given = Json::array();
        for (std::size_t i = 0; i < nargs; ++i) given.push_back(describeValue(nb::handle(args[i]), 0));
        described["arguments"] = std::move(given);
        Py_ssize_t const keywords = kwnames ? PyTuple_Size(kwnames) : 0;
        for (Py_ssize_t k = 0; k < keywords; ++k)
            described[nb::cast<std::string>(nb::handle(PyTuple_GetItem(kwnames, k)))] =
                describeValue(nb::handle(args[nargs + static_cast<std::size_t>(k)]), 0);
        return described;
    }
    auto const& [signature, defaults] = *entry;
    for (auto const& [name, value] : bindArguments(signature, args, nargs, kwnames))
        if (name != "self" && !processOwn(name)) described[name] = describeValue(value, 0);
    // A default the call leaves out is what another process may give in so many words.
    for (auto const* list : {&signature.positional, &signature.keywordOnly})
        for (auto const& parameter : *list)
        {
            if (parameter.name == "self" || processOwn(parameter.name) || described.contains(parameter.name) ||
                parameter.defaultIndex < 0 || defaults.is_none())
                continue;
            auto const index = static_cast<std::size_t>(parameter.defaultIndex);
            if (index < nb::len(defaults)) described[parameter.name] = describeValue(defaults[index], 0);
        }
    return described;
}

// Whether the call's first argument is an instance of the class the function was found in:
// the object a method is called on.
bool onInstance(CallSite const& site, PyObject* const* args, std::size_t nargs)
{
    if (!PyType_Check(site.owner.ptr()) || nargs == 0) return false;
    int const instance = PyObject_IsInstance(args[0], site.owner.ptr());
    if (instance < 0) PyErr_Clear();
    return instance == 1;
}

// "Mesh.scale" of the object's own class, "Mesh" of a construction, "Simulation.New".
std::string callName(CallSite const& site, PyObject* const* args, std::size_t nargs)
{
    std::string const owner = nameOf(site.owner);
    bool const method = onInstance(site, args, nargs);
    if (isConstruction(site.member))
    {
        if (nargs > 0 && PyType_Check(args[0])) return nameOf(nb::handle(args[0]));
        return method ? nameOf(nb::handle(args[0]).type()) : owner;
    }
    return (method ? nameOf(nb::handle(args[0]).type()) : owner) + "." + site.member;
}

} // namespace

void note_call(PyObject* function, PyObject* owner, std::string_view member, bool accessor)
{
    auto& sites = callSites();
    if (sites.empty()) nb::module_::import_("atexit").attr("register")(nb::cpp_function([] { callSites().clear(); }));
    CallSite site;
    site.function = nb::borrow(function);
    site.owner = nb::borrow(owner);
    site.member = member.empty() ? nameOf(nb::handle(function)) : std::string(member);
    std::string const ownerName = nameOf(nb::handle(owner));
    bool factory = PyType_Check(owner);
    nb::object entries = nb::getattr(site.function, "__nb_signature__", nb::none());
    if (!entries.is_none())
        for (nb::handle entry : entries)
        {
            auto tuple = nb::borrow<nb::tuple>(entry);
            auto const text = nb::cast<std::string>(tuple[0]);
            auto signature = parseSignature(text);
            // A class's own factory is a static method that makes an instance of it.
            factory = factory && signature && returnsOwn(text, ownerName) &&
                      (signature->positional.empty() || signature->positional.front().name != "self");
            if (signature) site.signatures.emplace_back(std::move(*signature), nb::borrow(tuple[2]));
        }
    factory = factory && !site.signatures.empty();
    site.compared = !purelyLocal(owner, site.member, accessor, factory);
    site.startsProcesses = factory && is_simulation_root(owner);
    sites.insert_or_assign(function, std::move(site));
}

void note_value_type(PyObject* type)
{
    valueTypes().insert(type);
}

bool is_value_type(PyObject* type)
{
    return extends_any(type, valueTypes());
}

nb::object compared_calls()
{
    nb::list compared;
    for (auto const& [function, site] : callSites())
        if (site.compared) compared.append(site.function);
    return nb::tuple(compared);
}

bool refuse_call_unlike_other_processes(PyObject* function, PyObject* const* args, std::size_t nargsf,
                                        PyObject* kwnames)
{
    auto const found = callSites().find(function);
    if (found == callSites().end() || !found->second.compared) return false;
    auto& site = found->second;
    std::size_t const nargs = PyVectorcall_NARGS(nargsf);
    if (!Parallel::isRunning())
    {
        // A call that leads into collective steps would meet MPI before it starts (or after it
        // ended), which ends the whole job without a word the script can catch.
        if (site.startsProcesses) return false;
        std::string const called = callName(site, args, nargs);
        set_python_error(PyExc_RuntimeError,
                         std::format("{}: cannot be called before the simulation is created (Simulation.New starts the "
                                     "processes).",
                                     called)
                             .c_str());
        return true;
    }
    if (Parallel::GetNumProcesses() == 1) return false;
    std::string name;
    Json description;
    std::exception_ptr failure;
    try
    {
        name = callName(site, args, nargs);
        description = describeArguments(site, args, nargs, kwnames);
        if (!isConstruction(site.member) && onInstance(site, args, nargs))
            describeHeld(nb::handle(args[0]), description);
    }
    catch (nb::python_error const& error)
    {
        failure = std::make_exception_ptr(std::runtime_error(error.what()));
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    try
    {
        requireSameCall(name, description, failure);
    }
    catch (std::exception const& error)
    {
        set_python_error(PyExc_RuntimeError, error.what());
        return true;
    }
    return false;
}

} // namespace vornel
