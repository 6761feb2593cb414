// The extension module: its entry point, and the fixed tree of submodules and register
// functions that the one exec step builds.
#include "Core/Machine/FailureReport.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/Platform.hpp"
#include "Core/Simulation/ObjectLock.hpp"
#include "Core/Support/SimulationBound.hpp"
#include "Python/Bindings.hpp"


#include <dlfcn.h>
#include <mpi.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstddef>
#include <exception>
#include <new>
#include <format>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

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

PyObject* previousExceptHook = nullptr; // kept for the life of the process
PyObject* previousSysExit = nullptr;    // likewise

// The failure status the script gave sys.exit on this process, 0 where it gave none or 0.
int exitStatus = 0;

void writeToStderr(std::string const& text);

// MPI must be finalised before the process exits, or the launcher reports an improper
// exit. It is finalised after the interpreter has let go of the script's objects: many of
// them (solvers, multigrid set-ups, meshes) free communicators of their own when they go,
// and the script's globals go only after Python's exit handlers have run. Finalising waits
// for every process, so the processes first meet in an exit handler (meetOthersAtExit),
// which can still tell the user, and end the job, when they cannot meet.
void finalizeMpiLast()
{
    int initialized = 0;
    int finalized = 0;
    MPI_Initialized(&initialized);
    if (initialized) MPI_Finalized(&finalized);
    if (initialized && !finalized) MPI_Finalize();
}

// A process that the script ended with a failure status while the others wait in a
// collective call would wait for ever with them: it waits a few seconds for the others to
// end too, and otherwise ends the job with its status. One that ended with success waits as
// long as the others work in their scripts, but not for one that stays in a call of the
// library, which would wait for this process in turn.
void meetOthersAtExit()
{
    int initialized = 0;
    int finalized = 0;
    MPI_Initialized(&initialized);
    if (initialized) MPI_Finalized(&finalized);
    if (!initialized || finalized) return;
    vornel::Parallel::ExitMeeting meeting;
    {
        nb::gil_scoped_release waiting;
        auto const wait = vornel::Parallel::FailureWait{}.answer;
        meeting = vornel::Parallel::meetAtExit(exitStatus != 0 ? &wait : nullptr);
    }
    if (meeting.met) return;
    int const rank = vornel::Parallel::GetRank();
    // A process that ended with success while another went on into a call that needs it
    // ends the job as a failure: the call can never complete.
    int const status = exitStatus != 0 ? exitStatus : 1;
    writeToStderr(vornel::Parallel::withRank(
        exitStatus != 0 ? std::format("Process {} ended with exit status {} (sys.exit) while the other processes went "
                                      "on; ending the whole job.",
                                      rank, exitStatus)
                        : std::format("Process {} ended its script while process {} went on into a call that every "
                                      "process must make; ending the whole job.",
                                      rank, meeting.stuck),
        rank));
    vornel::Core::Platform::expectTermination();
    MPI_Abort(MPI_COMM_WORLD, status);
}

// sys.exit as the script knows it, keeping the status it is given for meetOthersAtExit: Python
// tells the exit handlers nothing of it.
void exitRecordingStatus(nb::args args)
{
    nb::handle const code = args.size() > 0 ? args[0] : nb::none();
    if (code.is_none())
        exitStatus = 0;
    else if (PyLong_Check(code.ptr()))
    {
        int overflow = 0;
        long const value = PyLong_AsLongAndOverflow(code.ptr(), &overflow);
        // The shell sees the status modulo 256, as Python's own exit gives it.
        exitStatus = overflow != 0 ? 1 : static_cast<int>(static_cast<unsigned long>(value) & 0xffUL);
    }
    else
        exitStatus = 1; // a message: Python prints it and exits with 1
    nb::borrow<nb::object>(previousSysExit)(*args);
}

void installExitRecorder()
{
    auto sys = nb::module_::import_("sys");
    previousSysExit = Py_NewRef(sys.attr("exit").ptr());
    sys.attr("exit") = nb::cpp_function(&exitRecordingStatus, nb::name("exit"),
                                        nb::sig("def exit(status: object = None, /) -> None"));
}

// The launcher's numbering of this process and the size of its job, before MPI starts; a
// plain run has rank 0 of 1.
std::pair<int, int> launchPlace()
{
    auto number = [](char const* variable) -> int {
        char const* text = std::getenv(variable);
        return text != nullptr ? std::atoi(text) : -1;
    };
    int const rank = std::max({number("OMPI_COMM_WORLD_RANK"), number("PMIX_RANK"), number("PMI_RANK"), 0});
    int const size = std::max({number("OMPI_COMM_WORLD_SIZE"), number("PMI_SIZE"), 1});
    return {rank, size};
}

void flushStandardStreams()
{
    auto sys = nb::module_::import_("sys");
    for (char const* stream : {"stdout", "stderr"})
    {
        nb::object file = sys.attr(stream);
        if (!file.is_none() && nb::hasattr(file, "flush")) file.attr("flush")();
    }
}

void writeToStderr(std::string const& text)
{
    nb::object file = nb::module_::import_("sys").attr("stderr");
    if (file.is_none()) return;
    file.attr("write")(text);
    if (nb::hasattr(file, "flush")) file.attr("flush")();
}

// An uncaught exception on one process would leave the others waiting in their next
// collective call until they are killed, and the same error raised by every process would
// print once per process. So the traceback goes to the main process, which prints it once
// when all processes raised the same; an error of some processes only is printed with each
// one's rank. Then the whole job ends. A single process prints as Python always does.
void endJobOnUncaughtException(nb::handle type, nb::handle value, nb::handle traceback)
{
    flushStandardStreams();
    bool const running = vornel::Parallel::isRunning();
    int const size = running ? vornel::Parallel::GetNumProcesses() : launchPlace().second;
    if (size == 1)
    {
        if (previousExceptHook != nullptr) nb::borrow<nb::object>(previousExceptHook)(type, value, traceback);
        return;
    }
    auto const lines = nb::module_::import_("traceback").attr("format_exception")(type, value, traceback);
    auto const text = nb::cast<std::string>(nb::str("").attr("join")(lines));
    std::string shown;
    if (running)
    {
        nb::gil_scoped_release waiting;
        shown = vornel::Parallel::reportFailure(text);
    }
    else
    {
        // Before MPI starts nothing is known of the others.
        shown = vornel::Parallel::withRank(text, launchPlace().first);
    }
    vornel::Core::Platform::expectTermination();
    writeToStderr(shown);
    if (running) MPI_Abort(MPI_COMM_WORLD, 1);
    // The launcher ends the job when the first process exits: the others, raising the same
    // error at the same place, are given the time to print theirs, so that scripts/launch
    // sees that all raised it and shows it once.
    nb::gil_scoped_release waiting;
    std::this_thread::sleep_for(vornel::Parallel::FailureWait{}.gather);
}

void installExceptHook()
{
    auto sys = nb::module_::import_("sys");
    previousExceptHook = Py_NewRef(sys.attr("excepthook").ptr());
    sys.attr("excepthook") = nb::cpp_function(&endJobOnUncaughtException);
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

// Every call from a script into the library holds the object lock, as the control
// server's handlers do, so a handler never sees an object list while a script changes it.
// The lock is taken in one place: each bound function's call entry is replaced by one that
// takes the lock and then enters the binding library's own. Function objects of the binding
// library begin with the variable-size object header followed by that entry.
using CallEntry = PyObject* (*)(PyObject*, PyObject* const*, std::size_t, PyObject*);

struct BoundFunctionHead
{
    PyObject_VAR_HEAD
    CallEntry entry;
};

// The binding library has a handful of call entries (with and without keyword handling);
// each gets a guarded twin.
constexpr std::size_t maxCallEntries = 4;
std::array<CallEntry, maxCallEntries> originalEntries{};
std::size_t callEntryCount = 0;
std::thread::id scriptThread;
int scriptCallDepth = 0; // calls of the script thread under way, nested ones included

template <std::size_t I>
PyObject* guardedCall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* names)
{
    auto& lock = vornel::ObjectLock::instance();
    // Nested calls (a library call back into the script and out again) are covered by the
    // outer one. A thread other than the script's, calling while the simulation side holds
    // the lock, works for the running simulation, which waits for it.
    std::optional<vornel::ObjectLock::Scope> scope;
    if (!vornel::ObjectLock::heldOnThisThread() &&
        (std::this_thread::get_id() == scriptThread || !lock.heldBySimulation()))
        scope.emplace();
    // The processes waiting at their exit read this count (meetAtExit). It counts from before
    // the check of the call, which compares the call with the other processes' (a report's
    // reading): a process that has ended must see this one inside a call there too.
    bool const onScript = std::this_thread::get_id() == scriptThread;
    bool const outermost = onScript && scriptCallDepth == 0;
    if (onScript && scriptCallDepth++ == 0) vornel::Parallel::noteScriptCall(true);
    struct Leave
    {
        bool onScript;
        ~Leave()
        {
            if (onScript && --scriptCallDepth == 0) vornel::Parallel::noteScriptCall(false);
        }
    } const leave{onScript};
    // The script's own calls only: a call nested in another one is covered by it, and another
    // thread's (the control server's) is made on the main process alone.
    if (outermost && vornel::refuse_call_unlike_other_processes(self, args, nargsf, names)) return nullptr;
    vornel::SimulationBound const* ended = nullptr;
    if (vornel::refuse_call_of_ended_simulation(self, args, nargsf, ended)) return nullptr;
    vornel::SimulationBound::Caller const caller(ended);
    PyObject* result = originalEntries[I](self, args, nargsf, names);
    // Every call passes here, so a value its body refused is told of its argument here.
    if (result == nullptr) vornel::explain_refused_call(self, args, nargsf, names);
    vornel::tie_handed_out(self, args, nargsf, result);
    vornel::forget_refused_value();
    return result;
}

// A thread of the library that waits for another one lets go of the interpreter meanwhile
// (ObjectLock::InterpreterReleased), where it holds it. Which thread holds it is the
// interpreter's to say: its check is outside the limited API the module is built against,
// but every version exports it.
using HoldsInterpreter = int (*)();
HoldsInterpreter holdsInterpreter = nullptr;

void* releaseInterpreter()
{
    if (holdsInterpreter == nullptr || holdsInterpreter() == 0) return nullptr;
    return PyEval_SaveThread();
}

void restoreInterpreter(void* state)
{
    PyEval_RestoreThread(static_cast<PyThreadState*>(state));
}

void installInterpreterHooks()
{
    holdsInterpreter = reinterpret_cast<HoldsInterpreter>(::dlsym(RTLD_DEFAULT, "PyGILState_Check"));
    vornel::ObjectLock::setInterpreterHooks({&releaseInterpreter, &restoreInterpreter});
}

constexpr std::array<CallEntry, maxCallEntries> guardedEntries{&guardedCall<0>, &guardedCall<1>, &guardedCall<2>,
                                                               &guardedCall<3>};

bool isBoundFunction(nb::handle object)
{
    nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(object.ptr()));
    if (!nb::hasattr(type, "__module__") || nb::cast<std::string>(type.attr("__module__")) != "nanobind") return false;
    auto const name = nb::cast<std::string>(type.attr("__name__"));
    return name == "nb_func" || name == "nb_method";
}

void guardFunction(nb::handle function)
{
    auto* head = reinterpret_cast<BoundFunctionHead*>(function.ptr());
    for (auto entry : guardedEntries)
        if (head->entry == entry) return;
    std::size_t index = 0;
    while (index < callEntryCount && originalEntries[index] != head->entry) ++index;
    if (index == callEntryCount)
    {
        if (callEntryCount == maxCallEntries)
            throw std::runtime_error("vornel: the binding library has more call entries than the object lock guards.");
        originalEntries[callEntryCount++] = head->entry;
    }
    head->entry = guardedEntries[index];
}

bool ownedByModule(nb::handle object)
{
    if (!nb::hasattr(object, "__module__")) return false;
    nb::object owner = object.attr("__module__");
    return nb::isinstance<nb::str>(owner) && nb::cast<std::string>(owner).starts_with("vornel");
}

// Every function reachable from the module: module functions, methods, constructors,
// static methods and property accessors of its classes, nested classes and submodules.
void guardAll(nb::handle object, std::unordered_set<PyObject*>& seen, nb::handle owner = nb::handle(),
              std::string const& member = {}, bool getter = false, bool setter = false, bool isStatic = false)
{
    if (!seen.insert(object.ptr()).second) return;
    if (isBoundFunction(object))
    {
        guardFunction(object);
        if (owner.is_valid()) vornel::note_call(object.ptr(), owner.ptr(), member, getter || setter);
        if (owner.is_valid() && PyType_Check(owner.ptr()))
        {
            vornel::remember_owner(object.ptr(), owner.ptr(), setter ? member : std::string());
            vornel::note_method(object.ptr(), owner.ptr(), isStatic ? std::string() : member, getter, setter);
        }
        return;
    }
    nb::module_ const builtins = nb::module_::import_("builtins");
    if (nb::isinstance(object, builtins.attr("property")))
    {
        for (char const* accessor : {"fget", "fset", "fdel"})
            if (nb::object part = object.attr(accessor); !part.is_none())
                guardAll(part, seen, owner, member, std::string(accessor) == "fget",
                         std::string(accessor) == "fset");
        return;
    }
    if (nb::isinstance(object, builtins.attr("staticmethod")) || nb::isinstance(object, builtins.attr("classmethod")))
    {
        guardAll(object.attr("__func__"), seen, owner, member, false, false, true);
        return;
    }
    bool const module = PyModule_Check(object.ptr()) && nb::cast<std::string>(object.attr("__name__")).starts_with("vornel");
    bool const type = PyType_Check(object.ptr()) && ownedByModule(object);
    if (!module && !type)
    {
        // An instance set as a module attribute (Vol, Everywhere) may hide its class's name.
        nb::handle const kind = reinterpret_cast<PyObject*>(Py_TYPE(object.ptr()));
        if (ownedByModule(kind)) guardAll(kind, seen);
        return;
    }
    nb::dict members = nb::borrow<nb::dict>(builtins.attr("dict")(object.attr("__dict__")));
    for (auto [name, member] : members)
        guardAll(member, seen, object, nb::isinstance<nb::str>(name) ? nb::cast<std::string>(name) : std::string());
}

// The library's errors with the Python types the binding library gives them. Their texts may
// hold bytes that are not UTF-8 (from a record, a file name or an expression): decoded strictly,
// as the binding library decodes them, the error would be lost to a UnicodeDecodeError.
void translateLibraryError(std::exception_ptr const& raised, void*)
{
    try
    {
        std::rethrow_exception(raised);
    }
    catch (std::bad_alloc const& e)
    {
        vornel::set_python_error(PyExc_MemoryError, e.what());
    }
    catch (std::domain_error const& e)
    {
        vornel::set_python_error(PyExc_ValueError, e.what());
    }
    catch (std::invalid_argument const& e)
    {
        vornel::set_python_error(PyExc_ValueError, e.what());
    }
    catch (std::length_error const& e)
    {
        vornel::set_python_error(PyExc_ValueError, e.what());
    }
    catch (std::out_of_range const& e)
    {
        vornel::set_python_error(PyExc_IndexError, e.what());
    }
    catch (std::range_error const& e)
    {
        vornel::set_python_error(PyExc_ValueError, e.what());
    }
    catch (std::overflow_error const& e)
    {
        vornel::set_python_error(PyExc_OverflowError, e.what());
    }
    catch (std::exception const& e)
    {
        vornel::set_python_error(PyExc_RuntimeError, e.what());
    }
}

int execModule(PyObject* module)
{
    try
    {
        nb::detail::init(NB_DOMAIN_STR);
        nb::register_exception_translator(&translateLibraryError);
    }
    catch (std::exception const& e)
    {
        if (!PyErr_Occurred()) vornel::set_python_error(PyExc_ImportError, e.what());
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
        vornel::register_Base_Solver(m);
        vornel::register_Models(m);
        nb::module_::import_("atexit").attr("register")(nb::cpp_function(&meetOthersAtExit));
        if (Py_AtExit(&finalizeMpiLast) != 0)
            throw std::runtime_error("vornel: no room left to finalise MPI when the interpreter ends.");
        installExceptHook();
        installExitRecorder();
        scriptThread = std::this_thread::get_id();
        installInterpreterHooks();
        std::unordered_set<PyObject*> seen;
        guardAll(m, seen);
        // The functions whose calls every process must make alike, for the tests that walk them.
        m.attr("_compared_calls") = vornel::compared_calls();
        return 0;
    }
    catch (nb::python_error& e)
    {
        raiseImportErrorFrom(e);
    }
    catch (std::exception const& e)
    {
        vornel::set_python_error(PyExc_ImportError, e.what());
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
