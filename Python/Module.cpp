// The extension module: its entry point, and the fixed tree of submodules and register
// functions that the one exec step builds.
#include "Core/Support/Version.hpp"
#include "Python/Bindings.hpp"

#include <nanobind/stl/string.h>

#include <mpi.h>

#include <string>

namespace nb = nanobind;

namespace vornel {

nb::module_ defineSubmodule(nb::module_& parent, char const* name, char const* doc)
{
    auto const fullName = nb::cast<std::string>(parent.attr("__name__")) + "." + name;
    PyObject* entry = PyImport_AddModule(fullName.c_str());
    if (entry == nullptr) throw nb::python_error();
    auto module = nb::borrow<nb::module_>(entry);
    if (doc != nullptr) module.attr("__doc__") = doc;
    parent.attr(name) = module;
    return module;
}

void register_Core(nb::module_& m)
{
    register_Core_Utilities(m);
    register_Machine(m);
    register_Mesh(m);
    register_Core_Analysis(m);
    register_Core_Coefficients(m);
    register_Core_Models(m);
    register_Simulation(m);
    register_Event(m);
    register_Domain(m);
    register_Marker(m);
    register_Where(m);
    register_Core_Support(m);
}

void register_Core_Support(nb::module_& m)
{
    register_Constants(m);
}

void register_Models(nb::module_& m)
{
    register_Partition(m);
    register_Refinement(m);
    register_RigidBodyMotion(m);
    register_SolidThermal(m);
    register_Electromagnetics(m);
    register_Structural(m);
    register_WallDistance(m);
    auto models =
        defineSubmodule(m, "models", "Bindings for vornel model modules such as passive scalar, thermal, and structural models.");
    register_PassiveScalar(models);
}

void register_Electromagnetics_Modules(nb::module_& em)
{
    auto module = defineSubmodule(em, "module");
    register_Electromagnetics_Module_Special(module);
    register_Electromagnetics_Module_Superconductor(module);
    register_Electromagnetics_Module_Lamination(module);
    register_Electromagnetics_ImplicitGeometry(module);
    register_Electromagnetics_Module_Optimization(module);
}

} // namespace vornel

namespace {

// MPI must be finalised before the interpreter exits, or the launcher reports an
// improper exit; Python's atexit runs while the library is still loaded.
void finalizeMpi()
{
    int initialized = 0;
    int finalized = 0;
    MPI_Initialized(&initialized);
    MPI_Finalized(&finalized);
    if (initialized && !finalized) MPI_Finalize();
}

// The new module's ImportError, with the Python error that stopped the registration as
// its cause and context, so the traceback shows what went wrong underneath.
void raiseImportErrorFrom(nb::python_error& error)
{
    error.restore();
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_ImportError, "Encountered an error while initializing the extension.");
    PyObject* importError = PyErr_GetRaisedException();
    PyException_SetCause(importError, Py_NewRef(cause));
    PyException_SetContext(importError, cause);
    PyErr_SetRaisedException(importError);
}

int execModule(PyObject* module)
{
    try
    {
        nb::detail::init(NB_DOMAIN_STR);
    }
    catch (std::exception const& e)
    {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, e.what());
        return -1;
    }
    try
    {
        nb::module_ m = nb::borrow<nb::module_>(module);
        m.attr("__doc__") = "vornel python bindings";
        vornel::register_Core(m);
        vornel::register_Types(m);
        vornel::register_FieldExporter(m);
        vornel::register_Analysis(m);
        vornel::register_Base_Coefficients(m);
        vornel::register_Base_Initialization(m);
        vornel::register_Base_Methods(m);
        vornel::register_Runners(m);
        vornel::register_Models(m);
        auto const version = vornel::version();
        m.attr("__version__") = nb::str(version.data(), version.size());
        nb::module_::import_("atexit").attr("register")(nb::cpp_function(&finalizeMpi));
        return 0;
    }
    catch (nb::python_error& e)
    {
        raiseImportErrorFrom(e);
    }
    catch (std::exception const& e)
    {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

// Multi-phase initialisation: the interpreter creates the module and runs the exec step,
// and the module declares that it cannot live in several interpreters (the library holds
// process-wide state: the one simulation, MPI).
PyModuleDef_Slot moduleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&execModule)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef moduleDefinition = {
    PyModuleDef_HEAD_INIT, "vornel", nullptr, 0, nullptr, moduleSlots, nullptr, nullptr, nullptr,
};

} // namespace

extern "C" NB_EXPORT PyObject* PyInit_vornel()
{
    return PyModuleDef_Init(&moduleDefinition);
}
