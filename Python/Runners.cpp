// Bindings of the run drivers. Creating a runner installs it on the live simulation, so a
// script never has to attach it separately.
#include "Core/Simulation/RunnerTrait.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeSteppingScheme.hpp"
#include "Python/Export.hpp"

#include <memory>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel {

namespace {

// Both runner classes hand this factory to exportShared in place of a constructor. Its address is
// taken there, so Args cannot be deduced and is spelled out: `makeInstalled<UnsteadyRunner,
// double, double, unsigned>` is a plain function of exactly those three parameters. The list must
// match the runner's constructor.
template <typename R, typename... Args>
std::shared_ptr<R> makeInstalled(Args... args)
{
    // Fetched first, so that without a simulation nothing is created at all.
    auto& simulation = Simulation::getInstance();
    // If the constructor throws, setRunner below is not reached, so a failed creation leaves the
    // simulation's current runner as it was.
    auto runner = std::make_shared<R>(args...);
    // Creating a second runner comes through here again, so setRunner is called with the newer one
    // while a script may still hold the older.
    simulation.setRunner(runner);
    return runner;
}

// The parameter names in this text repeat the `_a` names given at registration; rename them
// together, or the help and the accepted keywords drift apart.
constexpr char const* unsteadyDoc = R"(Unsteady runner implementing time-stepping simulation.

Parameters
----------
total_time : float
    The total simulation time.
time_step_size : float
    The time step size.
total_inner_iterations : int
    The number of inner iterations at each time step.)";

constexpr char const* steadyDoc = R"(Steady runner class implementing the steady-state simulation.

Parameters
----------
total_iterations : int
    Total number of iterations for the simulation.)";

} // namespace

constexpr char const* runnerTraitRunDoc = R"(Run the simulation.

This method must be implemented by derived classes to execute the simulation logic.)";

constexpr char const* unsteadyRunnerRunDoc = R"(Run the time-stepping simulation.

Executes the unsteady simulation loop using the configured total time and time step size.)";

constexpr char const* unsteadyRunnerSetTimeStepSizeDoc = R"(Set the time step size.

Parameters
----------
time_step_size : float
    The new time step size.)";

constexpr char const* unsteadyRunnerGetTimeStepSizeDoc = R"(Get the current time step size.

Returns
-------
float
    The current time step size.)";

constexpr char const* unsteadyRunnerGetTimeDoc = R"(Get the current simulation time.

Returns
-------
float
    The current simulation time.)";

constexpr char const* unsteadyRunnerSetTotalTimeDoc = R"(Set the total simulation time.

Parameters
----------
total_time : float
    The new total simulation time.)";

constexpr char const* unsteadyRunnerGetTotalTimeDoc = R"(Get the total simulation time.

Returns
-------
float
    The total simulation time.)";

constexpr char const* unsteadyRunnerAdvanceDoc = R"(Advance the simulation by a given number of time steps.

Parameters
----------
time_steps : int, optional
    Defaults to 1.)";

constexpr char const* steadyRunnerGetTotalIterationsDoc = R"(Get the total number of iterations.

Returns
-------
int
    Total number of iterations configured for the runner.)";

constexpr char const* steadyRunnerAdvanceDoc = R"(Advance the simulation by a given number of iterations.

Parameters
----------
iterations : int, optional
    Defaults to 1.)";

// RunnerTrait is bound before the two runners that name it as their base, because nanobind looks a
// base type up at the moment a derived class is bound.
void register_Base_Solver(nb::module_& m)
{
    exportEnum<TimeSteppingScheme>(m, "TimeSteppingScheme",
                                   {{"RK2", TimeSteppingScheme::RK2}, {"RK4", TimeSteppingScheme::RK4}}, true);

    // The base gets no factory here, unlike the two runners below.
    exportView<RunnerTrait>(m, "RunnerTrait")
        .def("run", &RunnerTrait::run, runnerTraitRunDoc);

    // The keyword names pair with the factory's parameters by position. The first two are both
    // double, so swapping their names would still compile and would silently exchange total time
    // and step size.
    auto unsteady = exportShared<UnsteadyRunner, RunnerTrait>(m, "UnsteadyRunner", unsteadyDoc,
                                                              &makeInstalled<UnsteadyRunner, double, double, unsigned>,
                                                              "total_time"_a, "time_step_size"_a,
                                                              "total_inner_iterations"_a);
    // The Python getter for the step size maps to getConfiguredTimeStepSize, so it reports the
    // configured value. The default of one step for advance is stated again in its doc string.
    unsteady
        .def("run", &UnsteadyRunner::run, unsteadyRunnerRunDoc)
        .def("set_time_step_size", &UnsteadyRunner::setTimeStepSize, "time_step_size"_a,
             unsteadyRunnerSetTimeStepSizeDoc)
        .def("get_time_step_size", &UnsteadyRunner::getConfiguredTimeStepSize, unsteadyRunnerGetTimeStepSizeDoc)
        .def("get_time", &UnsteadyRunner::getTime, unsteadyRunnerGetTimeDoc)
        .def("set_total_time", &UnsteadyRunner::setTotalTime, "total_time"_a, unsteadyRunnerSetTotalTimeDoc)
        .def("get_total_time", &UnsteadyRunner::getTotalTime, unsteadyRunnerGetTotalTimeDoc)
        .def("advance", &UnsteadyRunner::advance, "time_steps"_a = 1u, unsteadyRunnerAdvanceDoc);

    // The total is given at construction; the bindings below add a getter for it but no setter,
    // whereas the unsteady runner's total time can be changed later.
    auto steady = exportShared<SteadyRunner, RunnerTrait>(m, "SteadyRunner", steadyDoc,
                                                          &makeInstalled<SteadyRunner, unsigned>, "total_iterations"_a);
    steady
        .def("run", &SteadyRunner::run, "Run the steady-state simulation.")
        .def("get_total_iterations", &SteadyRunner::getTotalIterations, steadyRunnerGetTotalIterationsDoc)
        .def("advance", &SteadyRunner::advance, "iterations"_a = 1u, steadyRunnerAdvanceDoc);
}

} // namespace vornel
