#pragma once
// The register functions of the module tree, one per bound area, and the conversions
// that every binding file shares. The module file only calls the top-level ones, in the
// order that keeps base classes and default values ahead of their users.
#include <nanobind/nanobind.h>

#include "Python/Conversions.hpp"

#include <complex>
#include <cstddef>
#include <format>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vornel {

class SimulationBound;
class Value;
struct Range;

namespace Types {
struct RigidTransform;
// A Python translation (three numbers or None) and rotation (three rows of three numbers,
// or None) as the transform that maps side-1 positions onto side 0.
RigidTransform build_rigid_transform(nanobind::handle translation, nanobind::handle rotation);
} // namespace Types

// A class's declared ranges as Python sees them (`_admitted`): one tuple per argument of
// (argument, record key, kind, lower, upper, other argument, the range in words).
nanobind::object admitted_to_python(std::span<Range const> ranges);

// A call whose body refused a value (refuse_value): the refusal is told of the argument that
// held it. `owner` is the class a function was found in, and `property` the property whose
// setter it is (empty for any other function). A call that fits none of the signatures keeps
// the binding library's own TypeError.
void remember_owner(PyObject* function, PyObject* owner, std::string_view property = {});
void explain_refused_call(PyObject* function, PyObject* const* args, std::size_t nargsf, PyObject* kwnames);

// The error for a value that a conversion in a bound function's body refuses, `takes` saying
// in words what the argument takes ("a number or a DensityMethodTrait"): TypeError, or with
// `wrongType` false ValueError (a value of the right type that cannot be used). The call the
// value was given to names its argument when it explains the error; `detail`, lines of its
// own, follows the sentence.
nanobind::builtin_exception refuse_value(nanobind::handle value, std::string const& takes, bool wrongType = true,
                                         std::string const& detail = {});
// Drops a refusal that no call explained (one caught inside the library).
void forget_refused_value();

// Raises `type` with `text`, whose bytes that are not UTF-8 are shown as replacement characters.
void set_python_error(PyObject* type, char const* text);

// The objects tied to one simulation (SimulationBound). A script's call on one whose
// simulation has ended would read or change the live simulation instead: it is refused,
// unless it only reads what the object holds (a name, a monitor's history, a copy of it).
// `remember_simulation_bound` tells how to reach that part of an instance of a bound class
// (and of the classes derived from it); `note_method` is given every method of every bound
// class once, before the first call (with `getter` or `setter` for a property's accessors); `refuse_call_of_ended_simulation` raises the Python
// error and returns true for a call to refuse. A call it lets through on an object of an
// ended simulation (one that only reads) gives that object in `ended`, else null: what the call
// would look up through the live simulation is refused (SimulationBound::Caller).
// What a call on such an object, or on the simulation root (`remember_simulation_root`),
// returns of its own (a manager, the mesh, a restored report, a model's conditions) belongs
// to the same simulation from then on: `tie_handed_out` ties it, whether the library made it
// when the simulation was built, restored it from a record or took it from the script. That
// holds for an instance of a class not tied to a simulation itself (a solver, a refinement,
// an initial condition) too, and for what it hands out in turn; a copy of a value type is
// nobody's.
using SimulationBoundOf = SimulationBound const* (*)(PyObject*);
void remember_simulation_bound(PyObject* type, SimulationBoundOf of);
void remember_simulation_root(PyObject* type);
// Whether `type` is the simulation root's class, or one derived from it.
bool is_simulation_root(PyObject* type);
void note_method(PyObject* function, PyObject* owner, std::string_view name, bool getter, bool setter);
bool refuse_call_of_ended_simulation(PyObject* function, PyObject* const* args, std::size_t nargsf,
                                     SimulationBound const*& ended);
void tie_handed_out(PyObject* function, PyObject* const* args, std::size_t nargsf, PyObject* result);

// The part of an instance of a bound class that ties it to a simulation, or null.
SimulationBound const* simulation_bound_of(PyObject* instance);

// Every process runs the same script (Python/CallAgreement.cpp). `note_call` is given every
// bound function once, before the first call, with the class or module it was found in and its
// name there (`accessor` for a property's); `refuse_call_unlike_other_processes` compares a
// script's call that is not purely local with the other processes' before it runs, and raises
// the Python error and returns true where they differ; `compared_calls` lists the functions
// whose calls are compared.
void note_call(PyObject* function, PyObject* owner, std::string_view member, bool accessor);
// A bound class whose instances cross by copy, so that nothing of theirs reaches the library.
void note_value_type(PyObject* type);
// Whether instances of `type` (or of a class it extends) cross by copy.
bool is_value_type(PyObject* type);
// Whether `type` is one of `types` or extends one of them.
bool extends_any(PyObject* type, std::unordered_set<PyObject*> const& types);
bool refuse_call_unlike_other_processes(PyObject* function, PyObject* const* args, std::size_t nargsf,
                                        PyObject* kwnames);
nanobind::object compared_calls();

template <typename T>
void remember_simulation_bound(nanobind::handle type)
{
    remember_simulation_bound(type.ptr(), [](PyObject* instance) -> SimulationBound const* {
        T* object = nullptr;
        if (!nanobind::try_cast<T*>(nanobind::handle(instance), object)) return nullptr;
        return object;
    });
}

// A new C-contiguous, writable array of the given shape that owns the values.
nanobind::object to_numpy(std::vector<double> values, std::initializer_list<std::size_t> shape);
nanobind::object to_numpy(std::vector<std::complex<double>> values, std::initializer_list<std::size_t> shape);

// A report result as a new Python value: None unless valid, else float, complex or a copy
// in one of the bound value types.
nanobind::object value_to_python(Value const& value);

// "Kind.Member" (with the enclosing class for nested enumerations) instead of the
// default "<Kind.Member: 3>", so that printed settings read like the code that set them.
void set_enum_repr(nanobind::handle enumeration);

// The submodule `name` of `parent`, entered in the interpreter's module table under its
// dotted name (an existing entry is reused). Unlike nanobind's own, a failure here raises
// the Python error instead of ending the process, so the import can report it.
nanobind::module_ defineSubmodule(nanobind::module_& parent, char const* name, char const* doc = nullptr);

// A None inside a list of bound objects arrives as a null pointer, which the library would
// store, dereference or apply half-way: the list is refused, naming the argument, before
// anything happens.
template <typename T>
std::vector<std::shared_ptr<T>> const& withoutNone(std::vector<std::shared_ptr<T>> const& items, char const* argument)
{
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!items[i])
            throw refuse_value(nanobind::none(),
                               std::format("an object: {} takes objects only, and nothing of it was added", argument));
    return items;
}

void register_Core(nanobind::module_& m);
void register_Core_Utilities(nanobind::module_& m);
void register_Machine(nanobind::module_& m);
void register_Mesh(nanobind::module_& m);
void register_MatchingInterfaceCondition(nanobind::module_& m);
void register_MergedInterfaceCondition(nanobind::module_& m);
void register_Core_Analysis(nanobind::module_& m);
void register_Core_Coefficients(nanobind::module_& m);
void register_Core_Models(nanobind::module_& m);
void register_Simulation(nanobind::module_& m);
void register_Event(nanobind::module_& m);
void register_Domain(nanobind::module_& m);
void register_Marker(nanobind::module_& m);
void register_Where(nanobind::module_& m);
void register_Core_Support(nanobind::module_& m);
void register_Constants(nanobind::module_& m);

void register_Types(nanobind::module_& m);
void register_FixedVector(nanobind::module_& m);
void register_ComplexFixedVector(nanobind::module_& m);
void register_Table2D(nanobind::module_& m);

void register_FieldExporter(nanobind::module_& m);
void register_Analysis(nanobind::module_& m);
// Point first; the probe report and its monitor follow the extremum report.
void register_Point(nanobind::module_& m);
void register_Probes(nanobind::module_& m);
void register_Base_Coefficients(nanobind::module_& m);
void register_Base_Initialization(nanobind::module_& m);
void register_Base_Methods(nanobind::module_& m);
void register_Base_Solver(nanobind::module_& m);

void register_Models(nanobind::module_& m);
void register_Partition(nanobind::module_& m);
void register_Refinement(nanobind::module_& m);
void register_Electromagnetics(nanobind::module_& m);
void register_Electromagnetics_Modules(nanobind::module_& em);

// The physics areas: each creates its submodule and fills it.
void register_RigidBodyMotion(nanobind::module_& top);
void register_RigidBodyMotion_Motions(nanobind::module_& top);
void register_RigidBodyMotion_MeshMotion(nanobind::module_& top);
void register_SolidThermal(nanobind::module_& top);
void register_Structural(nanobind::module_& top);
void register_WallDistance(nanobind::module_& top);
void register_PassiveScalar(nanobind::module_& models);
void register_Electromagnetics_TimeDomainMagnetic(nanobind::module_& em);
void register_Electromagnetics_ExcitationCoil(nanobind::module_& em);
void register_Electromagnetics_ExcitationCoil_Reports(nanobind::module_ const& m);
void register_Electromagnetics_CoreLossModel(nanobind::module_& em);
void register_CoreLossModel_Materials(nanobind::module_ const& m);
void register_Electromagnetics_TimeDomainMaxwell(nanobind::module_& em, nanobind::module_ const& top);
void register_Electromagnetics_TimeHarmonicMagnetic(nanobind::module_& em);
void register_Electromagnetics_TimeHarmonicMaxwell(nanobind::module_& em, nanobind::module_ const& top);
void register_Electromagnetics_Electrostatics(nanobind::module_& em);
void register_Electromagnetics_Module_Special(nanobind::module_& module);
void register_Electromagnetics_Module_Superconductor(nanobind::module_& module);
void register_Electromagnetics_Module_Lamination(nanobind::module_& module);
void register_Electromagnetics_ImplicitGeometry(nanobind::module_& module);
void register_Electromagnetics_Module_Optimization(nanobind::module_& module);

namespace Electromagnetics::Common {

// A far-field pattern handed to Python: the two angle sweeps in radians and the values as a
// numpy array, complex (polar, azimuthal, 3) for the field or real (polar, azimuthal) for a
// scalar pattern. Copies share the array.
struct PyAngularGrid
{
    std::vector<double> polar;
    std::vector<double> azimuthal;
    nanobind::object values;
};

void register_Formulation(nanobind::module_& em);
void register_AngularGrid(nanobind::module_& em);

} // namespace Electromagnetics::Common

} // namespace vornel
