import gc
import json
import os
import re

import pytest

import vornel

ALREADY_LIVE = re.escape("Simulation already initialized. One can only use one instance during a python runtime.")
NO_SIMULATION = r"^Simulation instance not initialized\. Call initInstance\(\) first\.$"


def test_steady_run_without_models(simulation):
    runner = vornel.SteadyRunner(3)
    assert simulation.get_runner() is runner
    assert runner.get_total_iterations() == 3
    simulation.run()
    runner.advance()
    runner.advance(iterations=2)
    with pytest.raises(RuntimeError, match="^" + ALREADY_LIVE + "$"):
        vornel.Simulation.New("second")


def test_a_simulation_ends_with_its_last_reference_and_the_next_one_is_made():
    sim = vornel.Simulation.New("first", verbosity_level=vornel.Verbosity.ERROR)
    managers = sim.get_model_manager(), sim.get_report_manager()
    # Rebinding the name makes the second before the first is dropped.
    with pytest.raises(RuntimeError, match="^" + ALREADY_LIVE + "$"):
        sim = vornel.Simulation.New("second", verbosity_level=vornel.Verbosity.ERROR)
    # The managers a script keeps do not keep the simulation alive.
    del sim
    gc.collect()
    sim = vornel.Simulation.New("second", verbosity_level=vornel.Verbosity.ERROR)
    assert sim.get_name() == "second"
    del sim, managers
    gc.collect()
    vornel.Machine.print("")


def test_unsteady_runner_installs_itself_and_replaces_the_steady_one(simulation):
    vornel.SteadyRunner(10)
    runner = vornel.UnsteadyRunner(1.0, 0.25, 2)
    assert type(simulation.get_runner()) is vornel.UnsteadyRunner
    assert (runner.get_total_time(), runner.get_time_step_size()) == (1.0, 0.25)
    simulation.run()
    assert runner.get_time() == pytest.approx(1.0)
    runner.set_total_time(2.0)
    runner.advance(time_steps=2)
    assert runner.get_time() == pytest.approx(1.5)
    # Set between two steps, the step size reads back at once, though the fields of the step
    # just taken still carry that step's own length.
    runner.set_time_step_size(0.125)
    assert runner.get_time_step_size() == 0.125


def test_python_subclass_of_a_runner(simulation):
    class Counting(vornel.SteadyRunner):
        pass

    runner = Counting(2)
    assert type(runner) is Counting and runner.get_total_iterations() == 2
    simulation.set_runner(vornel.SteadyRunner(5))
    simulation.set_runner(runner)
    assert simulation.get_runner().get_total_iterations() == 2
    with pytest.raises(TypeError):
        simulation.set_runner(None)


@pytest.mark.parametrize("make", [
    lambda: vornel.UnsteadyRunner(1.0, 0.0, 1),
    lambda: vornel.UnsteadyRunner(1.0, -0.1, 1),
    lambda: vornel.UnsteadyRunner(1.0, 0.1, 1).set_time_step_size(0.0),
])
def test_non_positive_time_step_is_refused(simulation, make):
    with pytest.raises(ValueError, match="^UnsteadyRunner: time_step_size is -?0(.1)?; it must be a finite number above "
                                         "zero.$"):
        make()


@pytest.mark.parametrize("make", [
    lambda: vornel.UnsteadyRunner(1.0, 1e-300, 1),
    lambda: vornel.UnsteadyRunner(1.0, 0.1, 1).set_total_time(1e300),
])
def test_a_run_of_more_steps_than_the_counter_holds_is_refused_before_it_starts(simulation, make):
    make()
    with pytest.raises(ValueError, match=r"^UnsteadyRunner: a total time of 1(e\+300)? s in time steps of (1e-300|0\.1) s "
                                         r"takes 1e\+30[01] steps, more than the step counter holds \(4294967295\); take a "
                                         r"larger time step or a shorter total time\.$"):
        simulation.run()
    assert simulation.get_runner().get_time() == 0.0


@pytest.mark.parametrize("make, error, argument", [
    (lambda: vornel.UnsteadyRunner(1.0, 0.1, -1), TypeError, "total_inner_iterations"),
    (lambda: vornel.SteadyRunner(4294967296), TypeError, "total_iterations"),
    (lambda: vornel.SteadyRunner(2.0), TypeError, "total_iterations"),
    # A number written as text is no number.
    (lambda: vornel.SteadyRunner("3"), TypeError, "total_iterations"),
    (lambda: vornel.SteadyRunner(3).advance("2"), TypeError, "iterations"),
    (lambda: vornel.UnsteadyRunner(1.0, 0.1, 1).advance("2"), TypeError, "time_steps"),
])
def test_runner_arguments_that_do_not_convert(simulation, make, error, argument):
    with pytest.raises(error, match=argument):
        make()


def test_runner_needs_a_simulation():
    with pytest.raises(RuntimeError, match=NO_SIMULATION):
        vornel.SteadyRunner(1)


def test_default_runner_and_constructor_path():
    sim = vornel.Simulation("plain")
    assert sim.get_machine() is None
    assert type(sim.get_runner()) is vornel.RunnerTrait
    with pytest.raises(RuntimeError, match="^No runner specified.$"):
        sim.run()
    assert sim.get_name() == "plain"
    assert sim.get_domain().get_mesh() is None


def test_views_outlive_their_simulation_without_keeping_it_alive(cube_mesh):
    sim = vornel.Simulation.New("alive", cube_mesh, verbosity_level=vornel.ERROR)
    runner = vornel.SteadyRunner(1)
    managers = sim.get_model_manager()
    assert sim.get_model_manager() is managers
    held = [sim.get_domain(), sim.get_machine(), sim.get_field_exporter(), sim.get_report_manager(),
            sim.get_monitor_manager(), sim.get_coefficient_manager(), sim._get_performance_tracker()]
    del sim
    gc.collect()
    # The simulation is gone, so the next one may be made; the parts held stay valid.
    other = vornel.Simulation("other")
    assert held[0].get_mesh().get_total_number_cells() == 8
    assert held[1].number_of_processes() >= 1
    assert managers.list_models() == []
    del other
    gc.collect()
    # The runner outlives its simulation and says so instead of touching what is gone.
    with pytest.raises(RuntimeError, match=NO_SIMULATION):
        runner.run()
    del held, managers
    gc.collect()
    vornel.Simulation("after")


def test_a_report_outliving_its_simulation_says_the_simulation_is_gone(cube_mesh):
    sim = vornel.Simulation.New("gone", cube_mesh, verbosity_level=vornel.ERROR)
    reports = [vornel.VolumeAverageReport("mean", [1, 2] @ vornel.Vol, "Temperature"),
               vornel.ProbeReport.SinglePoint("p", "Temperature", 0.5, 0.5, 0.5)]
    sim.get_report_manager().add_report(reports[0])
    del sim
    gc.collect()
    # Not a missing mesh: the simulation the report reads is what is missing.
    for report in reports:
        with pytest.raises(RuntimeError, match=NO_SIMULATION):
            report.evaluate()


def without_ids(record):
    # Client/server identifiers are handed out afresh to restored objects.
    if isinstance(record, dict):
        return {k: without_ids(v) for k, v in record.items() if k != "ID"}
    if isinstance(record, list):
        return [without_ids(v) for v in record]
    return record


def test_save_load_save_is_identical(simulation, shared_dir):
    vornel.UnsteadyRunner(1.0, 0.5, 2)
    first, second = os.path.join(shared_dir, "a.json"), os.path.join(shared_dir, "b.json")
    simulation._save(first)
    simulation._load(first)
    simulation._save(second)
    with open(first) as a, open(second) as b:
        assert without_ids(json.load(a)) == without_ids(json.load(b))
    assert type(simulation.get_runner()) is vornel.UnsteadyRunner
    with pytest.raises(RuntimeError, match="Unable to open file: "):
        simulation._load(os.path.join(shared_dir, "missing.json"))


def test_new_with_only_a_name():
    sim = vornel.Simulation.New("bare", None, verbosity_level=5)
    assert sim.get_domain().get_mesh() is None
    assert sim.get_machine().number_of_processes() >= 1


def test_new_argument_types():
    with pytest.raises(TypeError):
        vornel.Simulation.New("typed", 5)
    with pytest.raises(TypeError):
        vornel.Simulation.New("typed", None, 1)


def test_main_process_print(simulation, capfd):
    capfd.readouterr()
    vornel.Machine.print("a", 1, 2.5)
    out = capfd.readouterr().out
    assert out == ("a12.5\n" if vornel.Machine.is_main_process() else "")
    assert vornel.Machine.is_mpi_build() is True


def test_library_error_on_one_process_reaches_python_there(simulation):
    # Raised by the library on the last process only; the others carry on and nobody hangs.
    machine = simulation.get_machine()
    if machine.number_of_processes() == 1 or not vornel.Machine.is_main_process():
        with pytest.raises(ValueError, match="^StrideEvent stride must be >= 1$"):
            vornel.Event.TimeStep(0)


def test_performance_tracker_phase():
    phase = vornel.PerformanceTracker("python phase")
    del phase
    with pytest.raises(TypeError):
        vornel.PerformanceTracker(3)


@pytest.mark.parametrize("into", ["a fresh simulation", "the simulation that ran", "after a refused load"])
@pytest.mark.parametrize("set_up", ["thermal with reports and monitors", "coil", "motion"])
def test_a_simulation_a_record_was_loaded_into_is_released_when_dropped(set_up, into, shared_dir):
    from mpi4py import MPI
    import test_records as records
    from coaxial_inductance import write_coax

    def fresh(name):
        gc.collect()
        if MPI.Is_initialized():
            MPI.COMM_WORLD.Barrier()
        return vornel.Simulation.New(name, mesh, verbosity_level=vornel.Verbosity.ERROR)

    if set_up == "coil":
        mesh = os.path.join(shared_dir, "coax.mesh")
        write_coax(mesh, 2, (1, 1, 1), nz=1)
    else:
        mesh = records.write_cube(os.path.join(shared_dir, "cube.mesh"))
    build = {"thermal with reports and monitors": lambda sim: (records.solid_thermal(sim), records.watch(sim),
                                                               records.probe(sim)),
             "coil": records.time_domain_magnetic_coil, "motion": records.rigid_body_motion}[set_up]
    record = os.path.join(shared_dir, "record.json")
    sim = fresh("saved")
    build(sim)
    sim._save(record)
    if into == "the simulation that ran":
        sim.run()
    else:
        del sim
        sim = fresh("loading")
    if into == "after a refused load":
        with open(record) as f:
            broken = json.load(f)
        broken["MonitorManager"] = {"ClassName": "MonitorManager", "Monitors": 1}
        records.write_shared(os.path.join(shared_dir, "broken.json"), json.dumps(broken))
        with pytest.raises(RuntimeError, match='The record key "Monitors" holds a JSON number'):
            sim._load(os.path.join(shared_dir, "broken.json"))
    sim._load(record)
    sim.run()
    # A loaded set-up is read through the simulation's managers; a script that keeps them
    # still makes the next simulation once it drops the one they came from.
    views = [sim.get_model_manager(), sim.get_report_manager(), sim.get_monitor_manager(), sim.get_domain(),
             sim.get_coefficient_manager(), sim._get_performance_tracker(), sim.get_machine(),
             sim.get_field_exporter()]
    models = views[0].list_models()
    del sim
    again = fresh("again")
    assert again.get_name() == "again"
    assert views[0].list_models() == models
