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

template <typename R, typename... Args>
std::shared_ptr<R> makeInstalled(Args... args)
{
    // Fetched first, so that without a simulation nothing is created at all.
    auto& simulation = Simulation::getInstance();
    auto runner = std::make_shared<R>(args...);
    simulation.setRunner(runner);
    return runner;
}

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

void register_Runners(nb::module_& m)
{
    exportEnum<TimeSteppingScheme>(m, "TimeSteppingScheme",
                                   {{"RK2", TimeSteppingScheme::RK2}, {"RK4", TimeSteppingScheme::RK4}}, true);

    exportView<RunnerTrait>(m, "RunnerTrait")
        .def("run", &RunnerTrait::run,
             "Run the simulation.\n\nThis method must be implemented by derived classes to execute the simulation "
             "logic.");

    auto unsteady = exportShared<UnsteadyRunner, RunnerTrait>(m, "UnsteadyRunner", unsteadyDoc,
                                                              &makeInstalled<UnsteadyRunner, double, double, unsigned>,
                                                              "total_time"_a, "time_step_size"_a,
                                                              "total_inner_iterations"_a);
    withJsonState(unsteady)
        .def("run", &UnsteadyRunner::run,
             "Run the time-stepping simulation.\n\nExecutes the unsteady simulation loop using the configured total "
             "time and time step size.")
        .def("set_time_step_size", &UnsteadyRunner::setTimeStepSize, "time_step_size"_a,
             "Set the time step size.\n\nParameters\n----------\ntime_step_size : float\n    The new time step size.")
        .def("get_time_step_size", &UnsteadyRunner::getTimeStepSize,
             "Get the current time step size.\n\nReturns\n-------\nfloat\n    The current time step size.")
        .def("get_time", &UnsteadyRunner::getTime,
             "Get the current simulation time.\n\nReturns\n-------\nfloat\n    The current simulation time.")
        .def("set_total_time", &UnsteadyRunner::setTotalTime, "total_time"_a,
             "Set the total simulation time.\n\nParameters\n----------\ntotal_time : float\n    The new total "
             "simulation time.")
        .def("get_total_time", &UnsteadyRunner::getTotalTime,
             "Get the total simulation time.\n\nReturns\n-------\nfloat\n    The total simulation time.")
        .def("advance", &UnsteadyRunner::advance, "time_steps"_a = 1u,
             "Advance the simulation by a given number of time steps.\n\nParameters\n----------\ntime_steps : int, "
             "optional\n    Defaults to 1.");

    auto steady = exportShared<SteadyRunner, RunnerTrait>(m, "SteadyRunner", steadyDoc,
                                                          &makeInstalled<SteadyRunner, unsigned>, "total_iterations"_a);
    withJsonState(steady)
        .def("run", &SteadyRunner::run, "Run the steady-state simulation.")
        .def("get_total_iterations", &SteadyRunner::getTotalIterations,
             "Get the total number of iterations.\n\nReturns\n-------\nint\n    Total number of iterations configured "
             "for the runner.")
        .def("advance", &SteadyRunner::advance, "iterations"_a = 1u,
             "Advance the simulation by a given number of iterations.\n\nParameters\n----------\niterations : int, "
             "optional\n    Defaults to 1.");
}

} // namespace vornel
