"""Every process runs the same script: a call that leads into collective steps, or a setting
that no record holds, differing on the last process, is refused on every process with one
message naming it, where it used to hang, end the job in MPI or tear the mesh without a word."""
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
from vornel.electromagnetics import electrostatics as es
from vornel.electromagnetics import timedomainmagnetic as tdm
from vornel.electromagnetics import timeharmonicmagnetic as thm
from vornel.models import passive_scalar as ps

from test_console_output import job_environment, single_process_only
from meshes import write_cube
import bound_calls
from test_set_up_agreement import slab

QUIET = vornel.Verbosity.ERROR


def new(name, mesh=None, nonconforming=False, partitioning=vornel.Partitioning.Balanced):
    sim = vornel.Simulation.New(name, verbosity_level=QUIET)
    if mesh is not None:
        sim.get_domain().load_mesh(mesh, nonconforming=vornel.NonConformingOption(is_nonconforming=nonconforming),
                                   partitioning=partitioning)
    return sim


def plates(sim):
    """A dielectric between two plates, 0 V at z = 0 and 1 V at z = 1."""
    model = es.ElectrostaticsModel()
    model.add_material(es.ElectrostaticMaterial("dielectric", vornel.Vol.Everywhere, 4.0))
    model.add_conditions([es.ElectricPotentialCondition("high", "outlet" @ vornel.Bnd, 1.0),
                          es.ElectricPotentialCondition("ground", "inlet" @ vornel.Bnd, 0.0)])
    sim.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    return model


def scalar(sim, integration):
    model = ps.PassiveScalarModel(order=0, time_integration_type=integration)
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", vornel.Vol.Everywhere, 1.0))
    model.add_condition(ps.PassiveScalarSourceCondition.Constant("source", vornel.Vol.Everywhere, 1.0))
    sim.get_model_manager().add_model(model)
    return vornel.UnsteadyRunner(0.02, 0.01, 1)


# Each case runs a script whose `last` process differs, and must raise on every process.
def nonconforming_at_loading(mesh, shared, last):
    new("load", mesh, nonconforming=last)


def partitioning_at_loading(mesh, shared, last):
    new("load", mesh, partitioning=vornel.Partitioning.Contiguous if last else vornel.Partitioning.Balanced)


def record_of_its_own(mesh, shared, last):
    base = os.path.join(shared, "base.json")
    sim = new("saved", mesh)
    slab(sim)
    sim._save(base)
    del sim
    gc.collect()
    MPI.COMM_WORLD.Barrier()
    with open(base) as f:
        record = json.load(f)
    if last:
        record["ModelManager"]["Models"][0]["Conditions"][2]["VolumetricHeatSource"]["Value"] = 2.0e6
    own = os.path.join(shared, f"record-{job()[0]}.json")
    with open(own, "w") as f:
        json.dump(record, f)
    MPI.COMM_WORLD.Barrier()
    new("loaded")._load(own)


def refinement(sim):
    model = vornel.RefinementModel()
    sim.get_model_manager().add_model(model)
    return model


def refined_on_the_last_only(mesh, shared, last):
    sim = new("refined", mesh)
    refine = refinement(sim)
    slab(sim)
    if last:
        refine.uniform_refinement()
    sim.run()


def refined_once_more_on_the_last(mesh, shared, last):
    sim = new("refined", mesh)
    refine = refinement(sim)
    slab(sim)
    for _ in range(2 if last else 1):
        refine.uniform_refinement()
    sim.run()


def another_refinement_plane(mesh, shared, last):
    sim = new("plane", mesh, nonconforming=True)
    refinement(sim).refine_along_interface(vornel.CffExpressionScalar("{Position}.z - " + ("0.3" if last else "0.6")))


def rebalanced_on_the_last_only(mesh, shared, last):
    sim = new("rebalanced", mesh, nonconforming=True)
    partition = vornel.PartitionModel()
    sim.get_model_manager().add_model(partition)
    refinement(sim).uniform_refinement()
    slab(sim)
    if last:
        partition.rebalance()
    sim.run()


def scaled_on_the_last_only(mesh, shared, last):
    sim = new("scaled", mesh)
    slab(sim)
    sim.run()
    if last:
        sim.get_domain().get_mesh().scale(2.0)
    sim.reset()
    sim.run()


def another_scale(mesh, shared, last):
    new("scaled", mesh).get_domain().get_mesh().scale(2.0 if last else 3.0)


def frozen_solver(mesh, shared, last):
    sim = new("frozen", mesh)
    plates(sim).get_solver().set_frozen(last)
    sim.run()


def unsymmetric_linearisation(mesh, shared, last):
    sim = new("linearised", mesh)
    model = slab(sim)
    model.get_solver().set_linearization_type(thermal.LinearizationType.Unsymmetric if last
                                              else thermal.LinearizationType.Symmetric)
    sim.run()


def aitken_relaxation(mesh, shared, last):
    sim = new("relaxed", mesh)
    model = slab(sim)
    model.get_solver().set_relaxation_type(thermal.RelaxationType.Aitken if last else thermal.RelaxationType.Constant)
    sim.run()


def exported_slab(mesh, shared):
    """The slab with its temperature exported; (simulation, exporter)."""
    sim = new("exported", mesh)
    slab(sim)
    exporter = sim.get_field_exporter()
    exporter.set_output_directory(os.path.join(shared, "fields"))
    exporter.add_field_output("Temperature")
    return sim, exporter


def exporter_order(mesh, shared, last):
    sim, exporter = exported_slab(mesh, shared)
    exporter.set_order(2 if last else 1)
    sim.run()


def exporter_field(mesh, shared, last):
    sim, exporter = exported_slab(mesh, shared)
    if last:
        exporter.add_field_output("Iteration")
    sim.run()


def verbosity(mesh, shared, last):
    vornel.Simulation.New("verbose", mesh, verbosity_level=vornel.Verbosity.DEBUG if last else vornel.Verbosity.WARNING)


def time_integration(mesh, shared, last):
    sim = new("scalar", mesh)
    scalar(sim, ps.Explicit if last else ps.Implicit)
    sim.run()


def advance_count(mesh, shared, last):
    sim = new("advanced", mesh)
    scalar(sim, ps.Implicit).advance(2 if last else 1)


def advance_then_report(mesh, shared, last):
    sim = new("advanced", mesh)
    runner = scalar(sim, ps.Implicit)
    runner.advance(1)
    if last:
        runner.advance(1)
    vornel.VolumeAverageReport("mean", cff_name="PassiveScalar").evaluate()


def solved_slab(mesh):
    sim = new("read", mesh)
    slab(sim)
    vornel.SteadyRunner(1)
    sim.run()
    return sim


def probe_point(mesh, shared, last):
    solved_slab(mesh)
    vornel.ProbeReport.SinglePoint("p", "Temperature", 0.5, 0.5, 0.25 if last else 0.5).evaluate()


def extremum_kind(mesh, shared, last):
    solved_slab(mesh)
    vornel.MinMaxReport("extreme", cff_name="Temperature", mode=1 if last else 0).evaluate()


def line_points(mesh, shared, last):
    solved_slab(mesh)
    vornel.ProbeReport.Line("line", "Temperature", (0.5, 0.5, 0.0), (0.5, 0.5, 1.0), 4 if last else 3).evaluate()


def monitor_time(mesh, shared, last):
    sim = solved_slab(mesh)
    sim.get_report_manager().add_report(vornel.VolumeAverageReport("mean", cff_name="Temperature"))
    vornel.ReportMonitor("history", "mean").evaluate(2.0 if last else 1.0)
    del sim


def saved_on_the_main_only(mesh, shared, last):
    sim = solved_slab(mesh)
    if not last:
        sim._save(os.path.join(shared, "main-only.json"))
    sim.reset()
    sim.run()


def steady_iterations(mesh, shared, last):
    sim = new("steady", mesh)
    slab(sim)
    vornel.SteadyRunner(1).advance(2 if last else 1)


def verbose_solver(mesh, shared, last):
    sim = new("verbose-solver", mesh)
    slab(sim).get_solver().set_verbose(last)
    vornel.SteadyRunner(1)
    sim.run()


def harmonic(mesh, set_solver):
    sim = new("harmonic", mesh)
    model = thm.TimeHarmonicMagneticModel(50.0)
    set_solver(model.get_solver())
    sim.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    sim.run()


def direct_harmonic_solver(mesh, shared, last):
    harmonic(mesh, lambda solver: solver.set_direct_solver(last))


def harmonic_relaxation(mesh, shared, last):
    harmonic(mesh, lambda solver: solver.set_relaxation_type(thm.RelaxationType.Aitken if last
                                                              else thm.RelaxationType.Constant))


def transient_line_search(mesh, shared, last):
    sim = new("transient", mesh)
    model = tdm.TimeDomainMagneticModel()
    model.get_solver().get_line_search().set_active(last)
    sim.get_model_manager().add_model(model)
    vornel.UnsteadyRunner(0.02, 0.01, 1)
    sim.run()


def cells_counted_on_the_last_only(mesh, shared, last):
    sim = solved_slab(mesh)
    if last:
        sim.get_domain().get_mesh().get_total_number_cells()
    sim.reset()


def dofs_counted_on_the_last_only(mesh, shared, last):
    sim = new("counted", mesh)
    model = plates(sim)
    sim.run()
    if last:
        model.number_of_dofs()
    sim.get_domain().get_mesh().scale(2.0)


def line_listed_on_the_last_only(mesh, shared, last):
    sim = solved_slab(mesh)  # alive while the line reads its field
    line = vornel.ProbeReport.Line("line", "Temperature", (0.5, 0.5, 0.0), (0.5, 0.5, 1.0), 3)
    if last:
        line.evaluate_all()
    vornel.MinMaxReport("extreme", cff_name="Temperature").evaluate()


def line_of_another_count_listed(mesh, shared, last):
    sim = solved_slab(mesh)  # alive while the line reads its field
    vornel.ProbeReport.Line("line", "Temperature", (0.5, 0.5, 0.0), (0.5, 0.5, 1.0), 4 if last else 3).evaluate_all()


def fields_saved_on_the_last_only(mesh, shared, last):
    sim, exporter = exported_slab(mesh, shared)
    sim.run()
    if last:
        exporter.save()
    sim.get_domain().get_mesh().get_total_number_cells()


def exported_events(mesh, shared, events):
    sim, exporter = exported_slab(mesh, shared)
    if events is not None:
        exporter.set_events(events)
    sim.run()


def exporter_stride(mesh, shared, last):
    exported_events(mesh, shared, [vornel.Event.TimeStep(2 if last else 1)])


def exporter_times(mesh, shared, last):
    exported_events(mesh, shared, [vornel.Event.AtTimes([1.0 if last else 0.5])])


def exporter_events_on_the_last_only(mesh, shared, last):
    exported_events(mesh, shared, [vornel.Event.TimeStep(1)] if last else None)


def function_registered_after_the_run(mesh, shared, last):
    sim = solved_slab(mesh)
    sim.get_coefficient_manager().register_user("f", vornel.CffExpressionScalar("2.0" if last else "1.0"))
    vornel.VolumeAverageReport("mean", cff_name="f").evaluate()


def function_read_through_another(mesh, shared, last):
    sim = solved_slab(mesh)
    functions = sim.get_coefficient_manager()
    functions.register_user("f", vornel.CffExpressionScalar("2.0" if last else "1.0"))
    functions.register_user("g", vornel.CffExpressionScalar("{Temperature} * {f}"))
    vornel.MinMaxReport("extreme", cff_name="g").evaluate()


def line_end_after_the_run(mesh, shared, last):
    sim = solved_slab(mesh)  # alive while the line reads its field
    vornel.ProbeReport.Line("line", "Temperature", (0.5, 0.5, 0.0), (0.5, 0.5, 0.5 if last else 1.0), 3).evaluate_all()


def another_mesh_file(mesh, shared, last):
    from meshes import write_cube
    own = write_cube(os.path.join(shared, f"box-{job()[0]}.mesh"), n=3 if last else 2)
    vornel.Simulation.New("boxed", own, verbosity_level=QUIET)


def another_mesh_file_loaded(mesh, shared, last):
    from meshes import write_cube
    own = write_cube(os.path.join(shared, f"box-{job()[0]}.mesh"), n=2, interior=last)
    new("loaded", own)


def another_simulation_name(mesh, shared, last):
    new("last" if last else "first", mesh)


CALL = "The call {} differs between processes at "
SET_UP = "The set-up differs between processes at "
# What differs, and how the refusal begins ({last} is the last process).
CASES = {
    "nonconforming at loading": (nonconforming_at_loading, CALL.format("Domain.load_mesh") + '"nonconforming"'),
    "partitioning at loading": (partitioning_at_loading,
                                CALL.format("Domain.load_mesh") + '"partitioning" '
                                '("Balanced" on the main process, "Contiguous" on process {last})'),
    "record of its own": (record_of_its_own,
                          CALL.format("Simulation._load")
                          + '"record/ModelManager/Models/0/Conditions/2/VolumetricHeatSource/Value" '
                          "(0.0 on the main process, 2000000.0 on process {last})"),
    "refined on the last only": (refined_on_the_last_only,
                                 "The calls differ between processes (Simulation.run on the main process, "
                                 "RefinementModel.uniform_refinement on process {last})"),
    "refined once more on the last": (refined_once_more_on_the_last,
                                      "The calls differ between processes (Simulation.run on the main process, "
                                      "RefinementModel.uniform_refinement on process {last})"),
    "another refinement plane": (another_refinement_plane,
                                 CALL.format("RefinementModel.refine_along_interface") + '"phi/'),
    "rebalanced on the last only": (rebalanced_on_the_last_only,
                                    "The calls differ between processes (Simulation.run on the main process, "
                                    "PartitionModel.rebalance on process {last})"),
    "scaled on the last only": (scaled_on_the_last_only,
                                "The calls differ between processes (Simulation.reset on the main process, "
                                "Mesh.scale on process {last})"),
    "another scale": (another_scale,
                      CALL.format("Mesh.scale") + '"scale_factor" (3.0 on the main process, 2.0 on process {last})'),
    "frozen solver": (frozen_solver,
                      SET_UP + '"Settings/Models/Electrostatics/Solver/IsFrozen" '
                      "(false on the main process, true on process {last})"),
    "unsymmetric linearisation": (unsymmetric_linearisation,
                                  SET_UP + '"Settings/Models/Temperature/Solver/LinearizationType" '
                                  '("Symmetric" on the main process, "Unsymmetric" on process {last})'),
    "aitken relaxation": (aitken_relaxation,
                          SET_UP + '"Settings/Models/Temperature/Solver/RelaxationType" '
                          '("Constant" on the main process, "Aitken" on process {last})'),
    "exporter order": (exporter_order,
                       SET_UP + '"Settings/FieldExporter/Order" (1 on the main process, 2 on process {last})'),
    "exporter field": (exporter_field,
                       SET_UP + '"Settings/FieldExporter/Fields/0" '
                       '("Temperature" on the main process, "Iteration" on process {last})'),
    "verbosity": (verbosity,
                  CALL.format("Simulation.New") + '"verbosity_level" ("WARNING" on the main process, "DEBUG" on '
                  "process {last})"),
    "time integration": (time_integration,
                         SET_UP + '"Settings/Models/Models.PassiveScalar.PassiveScalarModel/TimeIntegrationType" '
                         '("Implicit" on the main process, "Explicit" on process {last})'),
    "advance count": (advance_count,
                      CALL.format("UnsteadyRunner.advance") + '"time_steps" (1 on the main process, 2 on process '
                      "{last})"),
    "probe point": (probe_point, CALL.format("ProbeReport.evaluate") + '"made/Probe'),
    "extremum kind": (extremum_kind, CALL.format("MinMaxReport.evaluate") + '"made/'),
    "line points": (line_points, CALL.format("ProbeReport.evaluate") + '"made/Probe'),
    "monitor time": (monitor_time,
                     CALL.format("ReportMonitor.evaluate") + '"event_value" (1.0 on the main process, 2.0 on process '
                     "{last})"),
    "saved on the main only": (saved_on_the_main_only,
                               "The calls differ between processes (Simulation._save on the main process, "
                               "Simulation.reset on process {last})"),
    "steady iterations": (steady_iterations,
                          CALL.format("SteadyRunner.advance") + '"iterations" (1 on the main process, 2 on process '
                          "{last})"),
    "verbose solver": (verbose_solver,
                       SET_UP + '"Settings/Models/Temperature/Solver/Verbose" (false on the main process, true on '
                       "process {last})"),
    "direct harmonic solver": (direct_harmonic_solver,
                               SET_UP + '"Settings/Models/Time-Harmonic Magnetic/Solver/DirectSolver" (false on the '
                               "main process, true on process {last})"),
    "harmonic relaxation": (harmonic_relaxation,
                            SET_UP + '"Settings/Models/Time-Harmonic Magnetic/Solver/RelaxationType" ("Constant" on '
                            'the main process, "Aitken" on process {last})'),
    "transient line search": (transient_line_search,
                              SET_UP + '"Settings/Models/Time-Domain Magnetic/Solver/LineSearch/Active" (false on the '
                              "main process, true on process {last})"),
    "advance then report": (advance_then_report,
                            "The calls differ between processes (VolumeAverageReport.evaluate on the main process, "
                            "UnsteadyRunner.advance on process {last})"),
    "cells counted on the last only": (cells_counted_on_the_last_only,
                                       "The calls differ between processes (Simulation.reset on the main process, "
                                       "Mesh.get_total_number_cells on process {last})"),
    "dofs counted on the last only": (dofs_counted_on_the_last_only,
                                      "The calls differ between processes (Mesh.scale on the main process, "
                                      "ElectrostaticsModel.number_of_dofs on process {last})"),
    "line listed on the last only": (line_listed_on_the_last_only,
                                     "The calls differ between processes (MinMaxReport.evaluate on the main process, "
                                     "ProbeReport.evaluate_all on process {last})"),
    "line of another count listed": (line_of_another_count_listed,
                                     CALL.format("ProbeReport.evaluate_all") + '"made/Probe'),
    "fields saved on the last only": (fields_saved_on_the_last_only,
                                      "The calls differ between processes (Mesh.get_total_number_cells on the main "
                                      "process, FieldExporter.save on process {last})"),
    "exporter stride": (exporter_stride,
                        SET_UP + '"Settings/FieldExporter/Events/0/Stride" (1 on the main process, 2 on process '
                        "{last})"),
    "exporter times": (exporter_times,
                       SET_UP + '"Settings/FieldExporter/Events/0/Times/0" (0.5 on the main process, 1.0 on process '
                       "{last})"),
    "exporter events on the last only": (exporter_events_on_the_last_only,
                                         SET_UP + '"Settings/FieldExporter/Events/0"'),
    "function registered after the run": (function_registered_after_the_run,
                                           CALL.format("VolumeAverageReport.evaluate") + '"functions/f/'),
    "function read through another": (function_read_through_another,
                                      CALL.format("MinMaxReport.evaluate") + '"functions/f/'),
    "line end after the run": (line_end_after_the_run, CALL.format("ProbeReport.evaluate_all") + '"made/Probe'),
    "another mesh file": (another_mesh_file, CALL.format("Simulation.New") + '"mesh_path/bytes" ('),
    "another mesh file loaded": (another_mesh_file_loaded, CALL.format("Domain.load_mesh") + '"mesh_path/bytes" ('),
    "another simulation name": (another_simulation_name,
                                CALL.format("Simulation.New") + '"name" ("first" on the main process, "last" on '
                                "process {last})"),
}


def job():
    """This process's rank and the number of processes, known before MPI starts with the first
    simulation."""
    if MPI.Is_initialized():
        return MPI.COMM_WORLD.rank, MPI.COMM_WORLD.size
    return int(os.environ.get("OMPI_COMM_WORLD_RANK", "0")), int(os.environ.get("OMPI_COMM_WORLD_SIZE", "1"))


def refusal(case, mesh, shared):
    rank, size = job()
    try:
        case(mesh, shared, rank == size - 1)
        return None
    except RuntimeError as error:
        return str(error)
    finally:
        gc.collect()
        MPI.COMM_WORLD.Barrier()


@pytest.mark.parametrize("differ", CASES)
def test_a_call_or_setting_that_differs_on_the_last_process_is_refused_alike_on_every_process(differ, cube_mesh,
                                                                                              shared_dir):
    rank, size = job()
    if size == 1:
        pytest.skip("compares processes")
    # A process left waiting in a collective call ends the job with its traceback instead.
    faulthandler.dump_traceback_later(60, exit=True)
    try:
        case, expected = CASES[differ]
        seen = MPI.COMM_WORLD.allgather(refusal(case, cube_mesh, str(shared_dir)))
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert seen == [seen[0]] * size, seen
    assert seen[0] is not None
    assert seen[0].startswith(expected.format(last=size - 1)), seen[0]
    assert seen[0].endswith(": every process must run the same script."), seen[0]


def bound_functions():
    """Every function of the module, with the class or module it is found in and its name
    there: the module functions, and the methods, constructions, static methods and property
    accessors of every class, nested classes and submodules included."""
    return [(function, holder, name) for function, holder, name, _ in bound_calls.bound_functions()]


def shown(holder, name):
    """A call as a refusal names it: "Mesh.scale", and a construction by its class alone."""
    return holder.__name__ if name in ("__init__", "__new__") else f"{holder.__name__}.{name}"


def test_every_compared_call_made_against_another_is_refused_on_every_process(simulation):
    rank, size = job()
    if size == 1:
        pytest.skip("compares processes")
    compared = {id(function) for function in vornel._compared_calls}
    walked = [entry for entry in bound_functions() if id(entry[0]) in compared]
    # The walk and the module's own list see the same functions.
    assert len(walked) == len(compared)
    wrong = []
    faulthandler.dump_traceback_later(60, exit=True)
    try:
        for function, holder, name in walked:
            # The others make another compared call; no call gets past the comparison, so none
            # needs arguments it could run with.
            other, other_name = ((vornel.Simulation.reset, "Simulation.reset") if function is not vornel.Simulation.reset
                                 else (vornel.Mesh.scale, "Mesh.scale"))
            try:
                (function if rank == 0 else other)()
                refused = None
            except RuntimeError as error:
                refused = str(error)
            except TypeError as error:
                refused = f"TypeError: {error}"
            expected = (f"The calls differ between processes ({shown(holder, name)} on the main process, "
                        f"{other_name} on process 1): every process must run the same script.")
            seen = MPI.COMM_WORLD.allgather(refused)
            if seen != [expected] * size:
                wrong.append((shown(holder, name), seen[0]))
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert not wrong, wrong[:10]


def test_calls_that_only_read_or_set_up_may_be_made_on_the_main_process_alone(cube_mesh):
    # What the main process alone reads, or makes for itself, leaves the others' work as it
    # is: the next call that every process makes meets no other call, and answers the closed
    # form's value.
    sim = new("alone", cube_mesh)
    model = slab(sim)
    sim.run()
    if job()[0] == 0:
        model.get_solver()
        sim.get_model_manager().list_models()
        sim.get_monitor_manager().get_monitor("middle").get_samples()
        sim.get_runner().get_total_iterations()
        sim.get_machine().number_of_processes()
        vornel.Machine.print("main process alone")
        vornel.FixedVector(1.0, 2.0, 3.0).to_tuple()
        vornel.FixedMatrix.Isotropic(2.0).Height()
        vornel.Event.TimeStep(2).should_fire()
        ("inlet" @ vornel.Bnd).iter_names()
        vornel.ProbeReport.SinglePoint("alone", "Temperature", 0.5, 0.5, 0.5).get_name()
    probe = vornel.ProbeReport.SinglePoint("everywhere", "Temperature", 0.5, 0.5, 0.5)
    assert probe.evaluate() == pytest.approx(350.0, rel=1e-9)


def test_no_call_left_uncompared_meets_the_other_processes(tmp_path):
    # Each call the module lets a process make alone, made on every process of a job whose
    # MPI operations are counted, on the objects of solved simulations: one that meets the
    # others (a reduction, a broadcast, a message of an assembly) would, made on one process
    # alone, meet another call's collective step there.
    single_process_only()
    here = os.path.dirname(os.path.abspath(__file__))
    counter = tmp_path / "libcollectives.so"
    subprocess.run(["mpicc", "-shared", "-fPIC", "-o", str(counter), os.path.join(here, "collective_counter.c")],
                   check=True, capture_output=True, timeout=120)
    env = job_environment()
    module = os.path.abspath(vornel.__file__)
    found = os.path.dirname(os.path.dirname(module) if os.path.basename(module).startswith("__init__") else module)
    env["PYTHONPATH"] = os.pathsep.join([found, env.get("PYTHONPATH", "")])
    mesh = write_cube(str(tmp_path / "cube.mesh"))
    walked = set()
    # One process reaches what a job of several refuses to make (the serial-only mesh morpher);
    # its MPI operations are counted all the same.
    for processes in (1, 2):
        done = subprocess.run(["mpirun", "--oversubscribe", "-np", str(processes), "-x", f"LD_PRELOAD={counter}",
                               sys.executable, os.path.join(here, "collective_walk.py"), mesh, str(tmp_path)],
                              capture_output=True, timeout=300, env=env)
        # What the two processes print may meet inside a character.
        output = done.stdout.decode(errors="replace")
        assert done.returncode == 0, output[-4000:] + done.stderr.decode(errors="replace")[-4000:]
        # The other process's output may reach the launcher after the main process's answer.
        walks = json.loads(next(line for line in output.splitlines() if line.startswith('[{"met"')))
        assert [walk["met"] for walk in walks] == [{}] * processes
        walked |= set(walks[0]["walked"])
    # The walk reaches what a script holds after a run: its simulation, models, reports and
    # exporter, coils, the far-field sensor, the shape-optimisation objects, and conditions
    # whose constructions need values of their own.
    assert {"Simulation.get_runner", "ProbeReport.Line", "FieldExporter.add_field_output",
            "UnsteadyRunner.set_total_time", "ModelManager.add_model", "ExcitationCoilModel.add_coil_specification",
            "ResistanceReport.get_name", "CoilExcitationCurrent.get_current",
            "FarFieldRadiationSensor.get_polar_angles", "AngularGrid.get_values", "DesignSurface.vertex_ids",
            "MeshMorpher.set_tolerance", "AdjointSolver.set_max_iterations", "BSplineSurface.basis",
            "HeatFluxBoundaryCondition.get_marker", "Table2D.get_values", "ShapeOptimizationResult.f"} <= walked


FIRST_SIMULATION = """
import os
import sys
import vornel
rank = int(os.environ["OMPI_COMM_WORLD_RANK"])
try:
    vornel.Simulation.New("last" if rank == 1 else "first", verbosity_level=vornel.Verbosity.ERROR)
    print("taken", flush=True)
except RuntimeError as error:
    print(f"refused: {error}", flush=True)
"""


def test_the_first_simulation_of_another_name_is_refused_on_every_process(tmp_path):
    # Before the first simulation the processes have not met, so the call compares itself
    # once they have.
    single_process_only()
    script = tmp_path / "first.py"
    script.write_text(FIRST_SIMULATION)
    done = subprocess.run(["mpirun", "--oversubscribe", "-np", "2", sys.executable, str(script)],
                          capture_output=True, text=True, timeout=120, env=job_environment())
    assert done.returncode == 0, done.stderr[-4000:]
    expected = ('refused: The call Simulation.New differs between processes at "name" ("first" on the main process, '
                '"last" on process 1): every process must run the same script.')
    # The launcher passes each process's output on as it reads it, so the two lines may meet
    # before their ends.
    assert done.stdout.count(expected) == 2 and not done.stdout.replace(expected, "").strip(), done.stdout


def test_a_job_of_three_processes_refuses_every_difference_on_every_process():
    # The suite runs on one and two processes; three put the difference on a process that is
    # neither the main one nor its only partner.
    single_process_only()
    env = job_environment()
    # The module this run imported, wherever the job starts.
    module = os.path.abspath(vornel.__file__)
    found = os.path.dirname(os.path.dirname(module) if os.path.basename(module).startswith("__init__") else module)
    env["PYTHONPATH"] = os.pathsep.join([found, env.get("PYTHONPATH", "")])
    done = subprocess.run([
        "mpirun", "--oversubscribe", "-np", "3", sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
        "-x", os.path.abspath(__file__), "-k", "differs_on_the_last_process or every_compared_call"],
        capture_output=True, text=True, timeout=600, env=env, cwd=os.path.dirname(os.path.abspath(__file__)))
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    assert f"{len(CASES) + 1} passed" in done.stdout, done.stdout[-4000:]
