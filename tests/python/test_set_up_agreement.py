"""Every process runs the same script: a set-up that differs on one process is refused at the
start of the run, on every process with the same error, where it used to hang, end the job in
MPI or answer with a mix of two set-ups."""
import faulthandler
import gc
import json
import os
import subprocess
import sys

import pytest
from mpi4py import MPI

import vornel
from vornel import thermal

from test_console_output import job_environment, single_process_only

HERE = os.path.dirname(os.path.abspath(__file__))


def slab(sim, differ="", on_this_process=False):
    """Conduction between 300 K at z = 0 and 400 K at z = 1, probed half-way (350 K); the
    named item takes another value where `on_this_process`. Returns the model."""
    def pick(item, usual, other):
        return other if on_this_process and differ == item else usual

    model = thermal.SolidTemperatureModel(order=pick("order", 1, 2))
    model.add_material(thermal.SolidTemperatureMaterial("steel", vornel.Vol.Everywhere,
                                                        pick("conductivity", 45.0, 50.0), 470.0, 7850.0))
    model.add_conditions([thermal.TemperatureCondition("cold", pick("marker", "inlet", "walls") @ vornel.Bnd, 300.0),
                          thermal.TemperatureCondition("hot", "outlet" @ vornel.Bnd, 400.0),
                          thermal.VolumetricHeatSourceCondition("heat", vornel.Vol.Everywhere,
                                                                pick("source", 0.0, 1.0e3))])
    sim.get_model_manager().add_model(model)
    report = vornel.ProbeReport.SinglePoint("middle", "Temperature", 0.5, 0.5, pick("probe", 0.5, 0.25))
    sim.get_monitor_manager().add_monitor(vornel.ProbeMonitor("middle", report, [vornel.Event.RunCompletion]))
    if differ == "runner kind" and on_this_process:
        vornel.UnsteadyRunner(1.0, 0.5, 2)
    else:
        vornel.SteadyRunner(pick("iterations", 1, 3))
    return model


def probed(sim):
    (_, values), = sim.get_monitor_manager().get_monitor("middle").get_samples()
    (_, temperature), = values
    return temperature


# What differs on the last process, and the first key of the record where it shows.
DIFFERENCES = {
    "order": "ModelManager/Models/0/Order",
    "conductivity": "ModelManager/Models/0/Materials/0/ThermalConductivityMethod/Value",
    "source": "ModelManager/Models/0/Conditions/2/VolumetricHeatSource/Value",
    "marker": "ModelManager/Models/0/Conditions/0/Marker/Attributes/0",
    "probe": "MonitorManager/Monitors/0/Report/Probe/Points/0/Z",
    "iterations": "Runner/TotalIterations",
    "runner kind": "Runner/ClassName",
}


def refusal(differ, mesh):
    """Builds the slab with `differ` changed on the last process and runs it: the error the
    run raised here, or None when it ran."""
    world = MPI.COMM_WORLD
    sim = vornel.Simulation.New("differ", mesh, verbosity_level=vornel.Verbosity.ERROR)
    slab(sim, differ, on_this_process=world.rank == world.size - 1)
    try:
        sim.run()
        return None
    except RuntimeError as error:
        return str(error)
    finally:
        del sim
        gc.collect()
        world.Barrier()


@pytest.fixture
def no_hang():
    # A process left waiting in a collective call would hold up the whole suite: it ends the
    # job with its traceback instead.
    faulthandler.dump_traceback_later(240, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.mark.parametrize("differ", DIFFERENCES)
def test_a_set_up_that_differs_on_the_last_process_is_refused_alike_on_every_process(differ, cube_mesh, no_hang):
    seen = MPI.COMM_WORLD.allgather(refusal(differ, cube_mesh))
    if MPI.COMM_WORLD.size == 1:
        assert seen == [None]
        return
    expected = f"The set-up differs between processes at \"{DIFFERENCES[differ]}\""
    assert seen[0] is not None and seen[0].startswith(expected), seen[0]
    assert seen[0].endswith(": every process must run the same script.")
    assert seen == [seen[0]] * MPI.COMM_WORLD.size


def test_the_same_set_up_runs_to_the_closed_form_answer_also_when_loaded(cube_mesh, shared_dir, no_hang):
    record = os.path.join(shared_dir, "slab.json")
    sim = vornel.Simulation.New("slab", cube_mesh, verbosity_level=vornel.Verbosity.ERROR)
    slab(sim)
    sim.run()
    assert probed(sim) == pytest.approx(350.0, rel=1e-9)
    # The probe monitor's sample is part of the record a second run compares.
    sim.reset()
    sim.run()
    sim._save(record)
    del sim
    gc.collect()
    MPI.COMM_WORLD.Barrier()
    sim = vornel.Simulation.New("loaded", verbosity_level=vornel.Verbosity.ERROR)
    sim._load(record)
    sim.run()
    assert probed(sim) == pytest.approx(350.0, rel=1e-9)


def test_a_mesh_path_or_a_model_order_of_each_processs_own_is_no_difference(shared_dir, no_hang):
    # The main process reads the mesh for all, so the path the others name is never read; the
    # models are solved in the order of their kinds, whatever order a script's loop over a set
    # (ordered differently by each process's Python) added them in.
    from meshes import write_cube
    from vornel.electromagnetics import electrostatics as es
    rank = MPI.COMM_WORLD.rank
    mesh = write_cube(os.path.join(shared_dir, f"cube-{rank}.mesh"))
    sim = vornel.Simulation.New("own paths", mesh, verbosity_level=vornel.Verbosity.ERROR)
    electric = es.ElectrostaticsModel()
    electric.add_material(es.ElectrostaticMaterial("dielectric", vornel.Vol.Everywhere, 4.0))
    electric.add_conditions([es.ElectricPotentialCondition("high", "outlet" @ vornel.Bnd, 1.0),
                             es.ElectricPotentialCondition("ground", "inlet" @ vornel.Bnd, 0.0)])
    if rank % 2 == 1:
        sim.get_model_manager().add_model(electric)
    slab(sim)
    if rank % 2 == 0:
        sim.get_model_manager().add_model(electric)
    sim.run()
    assert probed(sim) == pytest.approx(350.0, rel=1e-9)


SCRIPT = """
import sys
import mpi4py
mpi4py.rc.initialize = False
mpi4py.rc.finalize = False
sys.path.insert(0, sys.argv[1])
import vornel
vornel.Simulation.New("start", verbosity_level=vornel.Verbosity.ERROR)
import gc
gc.collect()
from mpi4py import MPI
import test_set_up_agreement as t
import json
for differ in t.DIFFERENCES:
    seen = MPI.COMM_WORLD.gather(t.refusal(differ, sys.argv[2]))
    if MPI.COMM_WORLD.rank == 0:
        print("seen " + json.dumps([differ, seen]), flush=True)
"""


@pytest.mark.parametrize("processes", [2, 3])
def test_a_job_of_two_or_three_processes_refuses_every_difference_on_every_process(processes, cube_mesh, tmp_path):
    single_process_only()
    script = tmp_path / "differ.py"
    script.write_text(SCRIPT)
    done = subprocess.run(["mpirun", "--oversubscribe", "-np", str(processes), sys.executable, str(script), HERE,
                           cube_mesh], capture_output=True, text=True, timeout=300, env=job_environment())
    assert done.returncode == 0, done.stderr
    seen = dict(json.loads(line[len("seen "):]) for line in done.stdout.splitlines() if line.startswith("seen "))
    assert list(seen) == list(DIFFERENCES), done.stdout
    for differ, key in DIFFERENCES.items():
        assert len(seen[differ]) == processes and len(set(seen[differ])) == 1, seen[differ]
        assert seen[differ][0].startswith(f"The set-up differs between processes at \"{key}\""), seen[differ][0]
