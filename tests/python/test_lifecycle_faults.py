"""Faults of a simulation's life that once crashed or hung: an object given to a second
simulation, fields read on faces inside the mesh, reports and sensors read before the models
have a solution or after an initialisation that failed, and an outer time step far above
the stable step of the time-domain Maxwell model."""
import enum
import gc
import math
import os
import re
import sys

import pytest

import vornel
from vornel import motion
from vornel import structural as st
from vornel import thermal
from vornel import walldistance as wd
from vornel.electromagnetics import coil
from vornel.electromagnetics import core_loss
from vornel.electromagnetics import electrostatics as es
from vornel.electromagnetics import timedomainmagnetic as tdm
from vornel.electromagnetics import timedomainmaxwell as td
from vornel.electromagnetics import timeharmonicmagnetic as thmag
from vornel.electromagnetics import timeharmonicmaxwell as thmax
from vornel.models import passive_scalar as ps

import model_setups
from meshes import write_cube
from model_setups import ALL

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
from coaxial_inductance import write_coax  # noqa: E402

EARLIER = " was given to an earlier simulation and keeps what it built there (its spaces, subscriptions or " \
          "counters); make a new one for this simulation."


@pytest.fixture
def interface_mesh(shared_dir):
    return model_setups.write_cube_with_interface(str(shared_dir) + "/interface.mesh")


def new_simulation(mesh):
    return vornel.Simulation.New("test", mesh, verbosity_level=vornel.Verbosity.ERROR)


def add(sim, model):
    """Adds `model` and returns the name the manager lists it by."""
    sim.get_model_manager().add_model(model)
    return sim.get_model_manager().list_models()[-1]


def test_every_object_a_simulation_holds_is_refused_by_the_next_one(cube_mesh):
    sim = new_simulation(cube_mesh)
    # The first simulation runs a model, so that its spaces and forms exist on its mesh.
    [ran], runner = model_setups.thermal_model()
    sim.get_model_manager().add_model(ran)
    runner()
    sim.run()
    held = {"Model 'Temperature'": (ran, lambda s, o: s.get_model_manager().add_model(o))}
    for name, make in model_setups.FIELD_MODELS.items():
        [model], _ = make()
        material = next(iter(getattr(model, "get_materials", list)()), None)
        condition = next(iter(model.get_conditions()), None)
        if name != "thermal":
            held[f"Model '{add(sim, model)}'"] = (model, lambda s, o: s.get_model_manager().add_model(o))
        if material is not None:
            fresh, _ = make()
            held[f"Material '{material.get_name()}' of {name}"] = (
                material, lambda s, o, fresh=fresh[0]: fresh.add_material(o))
        if condition is not None:
            fresh, _ = make()
            held[f"Condition '{condition.get_name()}' of {name}"] = (
                condition, lambda s, o, fresh=fresh[0]: fresh.add_conditions([o]))
    coils = coil.ExcitationCoilModel()
    winding = coil.CoilSpecification("winding", 1 @ vornel.Vol, coil.CoilTopologyOpen(1 @ vornel.Bnd, 2 @ vornel.Bnd),
                                     coil.CoilTypeSolid(), coil.CoilExcitationCurrent(1.0))
    coils.add_coil_specification(winding)
    morphing = motion.MeshMotionMorphing(2 @ vornel.Vol)
    motions = vornel.RigidBodyMotionModel(morphing)
    spin = motion.RotatingMotion("spin", 1 @ vornel.Vol, (0, 0, 0), (0, 0, 1), 1.0)
    motions.add_motion(spin)
    losses = core_loss.CoreLossModel()
    for model in (coils, motions, losses):
        held[f"Model '{add(sim, model)}'"] = (model, lambda s, o: s.get_model_manager().add_model(o))
    held["Coil 'winding'"] = (winding, lambda s, o: coil.ExcitationCoilModel().add_coil_specification(o))
    held["Motion 'spin'"] = (spin, lambda s, o: vornel.RigidBodyMotionModel().add_motion(o))
    held["The mesh-motion strategy"] = (morphing, lambda s, o: vornel.RigidBodyMotionModel(o))
    reports = [vornel.VolumeAverageReport("mean", ALL, "Temperature"),
               vornel.ProbeReport.SinglePoint("probe", "Temperature", 0.5, 0.5, 0.5),
               vornel.MinMaxReport("extremes", ALL, "Temperature"), tdm.MagneticForceReport("force", 1 @ vornel.Vol),
               coil.ExcitationCoilCurrentReport("current", 0)]
    for report in reports:
        sim.get_report_manager().add_report(report)
        held[f"Report '{report.get_name()}'"] = (report, lambda s, o: s.get_report_manager().add_report(o))
    monitors = [vornel.ReportMonitor("history", "mean"),
                td.FarFieldRadiationSensor("far", 1 @ vornel.Bnd, 1e9, 2e9, 1e9, 0, 90, 45, 0, 90, 45)]
    for monitor in monitors:
        sim.get_monitor_manager().add_monitor(monitor)
        held[f"Monitor '{monitor.get_name()}'"] = (monitor, lambda s, o: s.get_monitor_manager().add_monitor(o))
    held["The SteadyRunner"] = (sim.get_runner(), lambda s, o: s.set_runner(o))
    del sim, reports, monitors
    gc.collect()

    sim = new_simulation(cube_mesh)
    for what, (held_object, give) in held.items():
        name = what.split(" of ")[0]
        with pytest.raises(RuntimeError, match=f"^{re.escape(name + EARLIER)}$"):
            give(sim, held_object)
    # What it makes itself it takes, and it runs to the first simulation's answer.
    [model], runner = model_setups.thermal_model()
    sim.get_model_manager().add_model(model)
    runner()
    sim.run()
    mean = vornel.VolumeAverageReport("mean", ALL, "Temperature")
    first = mean.evaluate()
    assert first > 300.0


def test_a_model_set_up_for_another_model_manager_is_refused(cube_mesh, shared_dir):
    # A load brings a model manager of its own; a model the script kept from the manager it
    # replaced holds spaces and forms on the mesh that went with it.
    sim = new_simulation(cube_mesh)
    [model], runner = model_setups.thermal_model()
    sim.get_model_manager().add_model(model)
    runner()
    sim.run()
    record = os.path.join(str(shared_dir), "record.json")
    sim._save(record)
    sim._load(record)
    with pytest.raises(RuntimeError, match=r"^Model 'Temperature' was initialised for another model manager and "
                                           r"keeps what it built there; make a new one for this simulation\.$"):
        sim.get_model_manager().add_model(model)


def heated_to(sim, temperature):
    model = thermal.SolidTemperatureModel()
    model.add_material(thermal.SolidTemperatureMaterial("steel", ALL, 45, 470, 7850))
    model.add_conditions([thermal.TemperatureCondition("wall", [1, 2, 3] @ vornel.Bnd, temperature)])
    sim.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    sim.run()
    return model


ENDED = " belongs to a simulation that has ended: what it would read or change now is another simulation's. " \
        "Make a new one for this simulation."


def test_an_object_of_an_ended_simulation_refuses_what_would_reach_the_next_one(cube_mesh):
    sim = new_simulation(cube_mesh)
    added = vornel.VolumeAverageReport("mean", ALL, "Temperature")
    sim.get_report_manager().add_report(added)
    history = vornel.ReportMonitor("history", "mean")
    sim.get_monitor_manager().add_monitor(history)
    model = heated_to(sim, 350.0)
    read = vornel.MinMaxReport("hottest", ALL, "Temperature")
    assert read.evaluate() == pytest.approx(350.0)
    refinement = vornel.RefinementModel()
    sim.get_model_manager().add_model(refinement)
    losses = core_loss.CoreLossModel()
    for added_model in (thmag.TimeHarmonicMagneticModel(50.0, 1 @ vornel.Vol), losses):
        sim.get_model_manager().add_model(added_model)
    assert str(losses.get_marker()) == str(1 @ vornel.Vol)
    runner = sim.get_runner()
    sampled = history.get_values()
    assert len(sampled) == 1
    calls = {
        "Report 'mean'": lambda: added.evaluate(),
        "Report 'hottest'": lambda: read.evaluate(),
        "Monitor 'history'": lambda: history.evaluate(1.0),
        "The SteadyRunner": lambda: runner.advance(1),
        "Model 'Temperature'": lambda: model.clear_conditions(),
        # It would refine the next simulation's mesh under that simulation's models.
        f"Model '{refinement.get_model_name()}'": lambda: refinement.uniform_refinement(),
        # A reading, but of the magnetic model it looks up through the simulation.
        f"Model '{losses.get_model_name()}'": lambda: losses.get_marker(),
    }
    cells = sim.get_domain().get_mesh().get_total_number_cells()
    del sim
    gc.collect()
    sim = new_simulation(cube_mesh)
    heated_to(sim, 550.0)
    for what, call in calls.items():
        with pytest.raises(RuntimeError, match=f"^{re.escape(what + ENDED)}$"):
            call()
    assert sim.get_domain().get_mesh().get_total_number_cells() == cells
    # What they hold is still theirs to read.
    assert (added.get_name(), history.get_values(), model.get_model_name()) == (
        "mean", sampled, "Temperature")
    assert vornel.VolumeAverageReport("mean", ALL, "Temperature").evaluate() == pytest.approx(550.0)


def test_every_view_of_an_ended_simulation_refuses_what_would_act_on_the_next_one(cube_mesh):
    sim = new_simulation(cube_mesh)
    heated_to(sim, 350.0)
    models, reports, monitors = sim.get_model_manager(), sim.get_report_manager(), sim.get_monitor_manager()
    functions, exporter, domain = sim.get_coefficient_manager(), sim.get_field_exporter(), sim.get_domain()
    mesh = domain.get_mesh()
    listed, cells = models.list_models(), mesh.get_total_number_cells()
    del sim
    gc.collect()

    sim = new_simulation(cube_mesh)
    heated_to(sim, 550.0)
    sim.get_report_manager().add_report(vornel.VolumeAverageReport("mean", ALL, "Temperature"))
    calls = {
        "The ModelManager": lambda: models.add_model(vornel.RefinementModel()),
        "The ReportManager": lambda: reports.add_report(vornel.MinMaxReport("hottest", ALL, "Temperature")),
        "The MonitorManager": lambda: monitors.add_monitor(vornel.ReportMonitor("history", "mean")),
        "The CoefficientFunctionManager": lambda: functions.register_user("level", vornel.CffConstantScalar(1.0)),
        "The FieldExporter": lambda: exporter.save(),
        "The Domain": lambda: domain.load_mesh(cube_mesh),
        "The Mesh": lambda: mesh.scale(2.0),
    }
    for what, call in calls.items():
        with pytest.raises(RuntimeError, match=f"^{re.escape(what + ENDED)}$"):
            call()
    # What they hold is still theirs to read, and the later simulation took none of it.
    assert (models.list_models(), mesh.get_total_number_cells()) == (listed, cells)
    assert sim.get_model_manager().list_models() == listed
    with pytest.raises(RuntimeError, match="Monitor with name 'history' not found."):
        sim.get_monitor_manager().get_monitor("history")
    with pytest.raises(RuntimeError, match='Report named: "hottest" not found'):
        sim.get_report_manager().get_report("hottest")
    assert "level" not in [f.name for f in sim.get_coefficient_manager().list_functions()]
    assert sim.get_domain().get_mesh().get_total_number_cells() == cells
    assert vornel.VolumeAverageReport("mean", ALL, "Temperature").evaluate() == pytest.approx(550.0)


def views_of(roots):
    """Every object of the module reachable from `roots` through the calls that take no argument
    and read (get_..., list_...), each with the way it was reached; a getter that hands out a
    new object on each call (a copy) is left out."""
    found, queue = {}, [(root, name) for name, root in roots.items()]
    while queue:
        holder, path = queue.pop()
        if id(holder) in found:
            continue
        found[id(holder)] = (holder, path)
        for name in dir(type(holder)):
            if not name.startswith(("get_", "list_")):
                continue
            try:
                first, again = getattr(holder, name)(), getattr(holder, name)()
            except (RuntimeError, TypeError, ValueError, IndexError):
                continue
            pairs = zip(first, again) if isinstance(first, (list, tuple)) else [(first, again)]
            queue += [(item, f"{path}.{name}()") for item, same in pairs
                      if item is same and type(item).__module__.startswith("vornel") and not isinstance(item, type)
                      and not isinstance(item, enum.Enum)]
    return list(found.values())


def changes(view):
    """The calls on a view that do more than read what it holds: its methods, and its
    properties' setters (as a call that sets the property)."""
    reads = ("get_", "is_", "has_", "list_", "number_of_", "iter_", "_")
    found = []
    for name in dir(type(view)):
        member = getattr(type(view), name)
        if isinstance(member, property) and member.fset is not None:
            found.append((name, lambda v=view, n=name: setattr(v, n, None)))
        elif type(member).__name__ == "nb_method" and not name.startswith(reads):
            found.append((name, getattr(view, name)))
    return found


def test_everything_reached_from_an_ended_simulations_objects_refuses_all_but_reading(cube_mesh):
    sim = new_simulation(cube_mesh)
    roots = {"simulation": sim}
    for name, make in model_setups.FIELD_MODELS.items():
        [model], _ = make()
        sim.get_model_manager().add_model(model)
        roots[name] = model
    # Reached before its model is given to the simulation, it is that simulation's all the same.
    early = thermal.SolidTemperatureModel()
    roots["early"] = early.get_solver()
    sim.get_model_manager().add_model(early)
    views = [(view, path) for view, path in views_of(roots) if path != "simulation" and changes(view)]
    kinds = {type(view).__name__ for view, _ in views}
    assert {"SolidTemperatureSolver", "InitialCondition", "TimeHarmonicMagneticRefinement",
            "TimeDomainMagneticRefinement", "TimeHarmonicMagneticSolver"} <= kinds, kinds
    del sim, roots
    gc.collect()

    sim = new_simulation(cube_mesh)
    heated_to(sim, 550.0)
    accepted = []
    for view, path in views:
        for name, call in changes(view):
            # The refusal comes before the arguments are read.
            try:
                call()
            except RuntimeError as error:
                if str(error).endswith(ENDED):
                    continue
                accepted.append(f"{path}.{name}(): {error}")
            except Exception as error:  # noqa: BLE001 - any other outcome reached the call
                accepted.append(f"{path}.{name}(): {type(error).__name__}: {error}")
            else:
                accepted.append(f"{path}.{name}(): taken")
    assert not accepted, "\n".join(accepted)
    # Reading is still theirs, and what a script makes itself takes changes.
    assert all(view.get_name() for view, _ in views if hasattr(view, "get_name"))
    fresh = thermal.SolidTemperatureModel()
    fresh.get_solver().set_relative_tolerance(1e-3)
    fresh.get_initial_condition().set_constant(3.0)
    assert vornel.VolumeAverageReport("mean", ALL, "Temperature").evaluate() == pytest.approx(550.0)


def test_no_call_that_works_over_the_processes_is_made_before_the_simulation_starts_them():
    # A process of its own, where MPI was never started; without the job's launcher
    # variables it cannot join this job either.
    from test_console_output import single_process_only
    single_process_only()
    import subprocess
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("OMPI_", "PMIX_", "PRTE_"))}
    script = """
import vornel
from vornel.electromagnetics import timedomainmagnetic as tdm, timeharmonicmagnetic as thmag
for model in (tdm.TimeDomainMagneticModel(), thmag.TimeHarmonicMagneticModel(50.0)):
    try:
        model.get_refinement().compute_residual_error_indicator()
    except RuntimeError as error:
        print(error)
# Each call that works over the processes, whatever it is given, but the one that starts them.
for function in vornel._compared_calls:
    if function.__qualname__ != "Simulation.New":
        try:
            function()
        except RuntimeError as error:
            print(error)
        else:
            print(function.__qualname__, "ran")
"""
    result = subprocess.run([sys.executable, "-c", script], env=environment, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    before = ": cannot be called before the simulation is created (Simulation.New starts the processes)."
    assert lines[:2] == [f"{kind}Refinement.compute_residual_error_indicator{before}"
                         for kind in ("TimeDomainMagnetic", "TimeHarmonicMagnetic")]
    assert len(lines) == len(vornel._compared_calls) + 1 and all(line.endswith(before) for line in lines), lines


def test_what_a_load_restores_belongs_to_the_simulation_that_loaded_it(cube_mesh, shared_dir):
    sim = new_simulation(cube_mesh)
    sim.get_report_manager().add_report(vornel.VolumeAverageReport("mean", ALL, "Temperature"))
    sim.get_monitor_manager().add_monitor(vornel.ReportMonitor("history", "mean"))
    heated_to(sim, 350.0)
    record = os.path.join(str(shared_dir), "restored.json")
    sim._save(record)
    sim._load(record)
    # Handed out, not yet used: each is the loading simulation's all the same.
    reports = sim.get_report_manager()
    report, monitor = reports.get_report("mean"), sim.get_monitor_manager().get_monitor("history")
    model = sim.get_model_manager().get_model(thermal.SolidTemperatureModel().get_name())
    [material], [condition] = model.get_materials(), model.get_conditions()
    runner = sim.get_runner()
    sim.run()
    assert report.evaluate() == pytest.approx(350.0)
    del sim
    gc.collect()

    sim = new_simulation(cube_mesh)
    heated_to(sim, 550.0)
    calls = {
        "Report 'mean'": report.evaluate,
        "Monitor 'history'": lambda: monitor.evaluate(1.0),
        f"Model '{model.get_model_name()}'": model.clear_conditions,
        "The SteadyRunner": lambda: runner.advance(1),
    }
    for what, call in calls.items():
        with pytest.raises(RuntimeError, match=f"^{re.escape(what + ENDED)}$"):
            call()
    # A report the ended manager hands out now is that simulation's too.
    with pytest.raises(RuntimeError, match="^" + re.escape("Report 'mean'" + ENDED) + "$"):
        reports.get_report("mean").evaluate()
    fresh = thermal.SolidTemperatureModel()
    for what, give in {f"Material '{material.get_name()}'": lambda: fresh.add_material(material),
                       f"Condition '{condition.get_name()}'": lambda: fresh.add_condition(condition)}.items():
        with pytest.raises(RuntimeError, match=f"^{re.escape(what + EARLIER)}$"):
            give()


def test_a_field_is_read_on_faces_inside_the_mesh_as_on_the_volume_beside_them(interface_mesh):
    sim = new_simulation(interface_mesh)
    model = td.TimeDomainMaxwellModel()
    model.add_material(td.TimeDomainMaxwellGeneralMaterial("air", ALL))
    # A field of the discontinuous space that its order holds exactly, and a step far too short
    # to change it: the integral over the unit square z = 1/2 is its value there.
    model.set_initial_field(vornel.CffExpressionVector("[1 + {Position}.z, 2 * {Position}.x, 0]"))
    sim.get_model_manager().add_model(model)
    vornel.UnsteadyRunner(1e-18, 1e-18, 1)
    sim.run()
    inside = vornel.SurfaceIntegralReport("inside", 4 @ vornel.Bnd, "Electric Field").evaluate()
    assert [inside[i] for i in range(3)] == pytest.approx([1.5, 1.0, 0.0], abs=1e-9)


@pytest.mark.parametrize("name", model_setups.FIELD_MODELS)
def test_every_field_of_every_model_is_read_on_faces_inside_the_mesh(interface_mesh, name):
    sim = new_simulation(interface_mesh)
    model_setups.run(sim, model_setups.FIELD_MODELS[name])
    for function in (f.name for f in sim.get_coefficient_manager().list_functions()):
        for report in (vornel.SurfaceIntegralReport, vornel.SurfaceAverageReport):
            try:
                value = report("inside", 4 @ vornel.Bnd, function).evaluate()
            except RuntimeError:
                continue
            values = [value] if isinstance(value, (int, float, complex)) else [value[i] for i in range(3)]
            assert all(math.isfinite(abs(v)) for v in values), (function, value)


def report_groups():
    """Every report and sensor, with the models it reads, none of them run."""
    def thermal_reports():
        [model], _ = model_setups.thermal_model()
        return [model], [vornel.VolumeIntegralReport("volume", ALL, "Temperature"),
                         vornel.VolumeAverageReport("average", ALL, "Temperature"),
                         vornel.SurfaceIntegralReport("surface", 2 @ vornel.Bnd, "Temperature"),
                         vornel.SurfaceAverageReport("face average", 2 @ vornel.Bnd, "Temperature"),
                         vornel.MinMaxReport("extremes", ALL, "Temperature"),
                         vornel.ProbeReport.SinglePoint("probe", "Temperature", 0.5, 0.5, 0.5)]

    def magnetic_reports():
        [magnetic], _ = model_setups.td_magnetic_model()
        coils = coil.ExcitationCoilModel()
        # Driven by a voltage, so that its current too is a result.
        coils.add_coil_specification(coil.CoilSpecification(
            "winding", 1 @ vornel.Vol, coil.CoilTopologyOpen(1 @ vornel.Bnd, 2 @ vornel.Bnd), coil.CoilTypeSolid(),
            coil.CoilExcitationVoltage(1.0, 0.5)))
        return [magnetic, coils], [
            tdm.MagneticForceReport("force", 1 @ vornel.Vol), tdm.MagneticTorqueReport("torque", 1 @ vornel.Vol),
            coil.ExcitationCoilCurrentReport("current", 0), coil.ExcitationCoilVoltageReport("voltage", 0),
            coil.ResistanceReport("resistance", 0), coil.BackElectromotiveForceReport("emf", 0),
            coil.MagneticFluxLinkageReport("linkage", 0), coil.MagneticInductanceReport("inductance"),
            vornel.electromagnetics.module.optimization.UniformFieldObjective("objective", 1 @ vornel.Vol, 1.0)]

    def harmonic_reports():
        [magnetic], _ = model_setups.th_magnetic_model()
        return [magnetic], [coil.MagneticImpedanceReport("impedance"),
                            vornel.VolumeIntegralReport("current", ALL, "Current Density-Real")]

    def wave_reports():
        [model], _ = model_setups.th_maxwell_model()
        port = thmax.WaveguideInputPortCondition("in", 1 @ vornel.Bnd, 0)
        model.add_condition(port)
        return [model], [thmax.SParametersReport("s11", port, 1),
                         vornel.VolumeIntegralReport("field", ALL, "Electric Field-Real")]

    def transient_wave_reports():
        [model], _ = model_setups.td_maxwell_model()
        return [model], [vornel.VolumeIntegralReport("field", ALL, "Electric Field"),
                         td.FarFieldRadiationSensor("far", 2 @ vornel.Bnd, 1e9, 2e9, 1e9, 0, 90, 45, 0, 90, 45)]

    return {"thermal": thermal_reports, "magnetic": magnetic_reports, "harmonic": harmonic_reports,
            "wave": wave_reports, "transient_wave": transient_wave_reports}


def evaluate(report):
    if isinstance(report, td.FarFieldRadiationSensor):
        report.evaluate(0.0)
        return report.get_radiation_pattern(0)
    return report.evaluate()


@pytest.mark.parametrize("group", report_groups())
def test_no_report_or_sensor_answers_before_its_models_have_a_solution(simulation, group):
    models, reports = report_groups()[group]()
    for model in models:
        simulation.get_model_manager().add_model(model)
    for report in reports:
        # A voltage-driven coil's voltage is its input, known before any solve.
        if report.get_name() == "voltage":
            continue
        with pytest.raises(RuntimeError):
            evaluate(report)


@pytest.mark.parametrize("group", report_groups())
def test_no_report_or_sensor_answers_after_an_initialisation_that_failed(simulation, group):
    models, reports = report_groups()[group]()
    for model in models:
        simulation.get_model_manager().add_model(model)
    # A steady heat model that nothing anchors fails the initialisation of them all.
    broken = thermal.SolidTemperatureModel()
    broken.add_material(thermal.SolidTemperatureMaterial("steel", ALL, 45, 470, 7850))
    if group != "thermal":
        simulation.get_model_manager().add_model(broken)
    else:
        models[0].clear_conditions()
    vornel.SteadyRunner(1)
    with pytest.raises(RuntimeError):
        simulation.run()
    for report in reports:
        # A voltage-driven coil's voltage is its input, known whatever became of the run.
        if report.get_name() == "voltage":
            assert evaluate(report) == 1.0
            continue
        with pytest.raises(RuntimeError, match="the simulation's last initialisation failed, so its models hold no "
                                               "solution to read; mend what that error names and run again."):
            evaluate(report)


@pytest.mark.parametrize("coil_type", [lambda: coil.CoilTypeStranded(10), coil.CoilTypeSolid], ids=["stranded", "solid"])
def test_a_prescribed_coil_current_is_reported_after_an_initialisation_that_failed(simulation, coil_type):
    [magnetic], _ = model_setups.td_magnetic_model()
    coils = coil.ExcitationCoilModel()
    simulation.get_model_manager().add_model(magnetic)
    simulation.get_model_manager().add_model(coils)
    coils.add_coil_specification(coil.CoilSpecification(
        "winding", 1 @ vornel.Vol, coil.CoilTopologyOpen(1 @ vornel.Bnd, 2 @ vornel.Bnd), coil_type(),
        coil.CoilExcitationCurrent(2.5)))
    broken = thermal.SolidTemperatureModel()
    broken.add_material(thermal.SolidTemperatureMaterial("steel", 99 @ vornel.Vol, 45, 470, 7850))
    simulation.get_model_manager().add_model(broken)
    vornel.SteadyRunner(1)
    with pytest.raises(RuntimeError):
        simulation.run()
    assert coil.ExcitationCoilCurrentReport("current", 0).evaluate() == 2.5


def test_a_force_after_a_later_initialisation_failed_is_refused_not_read_from_the_run_before(simulation):
    [magnetic], runner = model_setups.td_magnetic_model()
    simulation.get_model_manager().add_model(magnetic)
    runner()
    simulation.run()
    tdm.MagneticForceReport("force", 1 @ vornel.Vol).evaluate()
    broken = thermal.SolidTemperatureModel()
    broken.add_material(thermal.SolidTemperatureMaterial("steel", 99 @ vornel.Vol, 45, 470, 7850))
    simulation.get_model_manager().add_model(broken)
    with pytest.raises(RuntimeError):
        simulation.run()
    for report in (tdm.MagneticForceReport("force", 1 @ vornel.Vol), tdm.MagneticTorqueReport("torque", 1 @ vornel.Vol)):
        with pytest.raises(RuntimeError, match="the simulation's last initialisation failed"):
            report.evaluate()


def test_a_report_after_a_model_failed_to_start_its_solution_raises(simulation):
    # The time-domain Maxwell model builds its fields, then refuses a steady runner: its fields
    # are zeros that no run made.
    [model], _ = model_setups.td_maxwell_model()
    simulation.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    with pytest.raises(RuntimeError, match="requires an UnsteadyRunner"):
        simulation.run()
    with pytest.raises(RuntimeError, match="^VolumeIntegralReport 'field': the simulation's last initialisation "
                                           "failed"):
        vornel.VolumeIntegralReport("field", ALL, "Electric Field").evaluate()
    # Mended, it runs and the reports read again.
    vornel.UnsteadyRunner(1e-12, 1e-12, 1)
    simulation.run()
    assert vornel.VolumeIntegralReport("field", ALL, "Electric Field").evaluate()[0] == 0.0


def test_an_outer_step_past_the_substep_limit_is_refused_naming_the_stable_step(simulation):
    [model], _ = model_setups.td_maxwell_model()
    simulation.get_model_manager().add_model(model)
    vornel.UnsteadyRunner(1.0, 1.0, 1)
    with pytest.raises(RuntimeError) as raised:
        simulation.run()
    found = re.fullmatch(r"TimeDomainMaxwellModel 'Time-Domain Maxwell': an outer step of 1\.000000e\+00 s needs "
                         r"(\S+) substeps of at most 0\.9 times the stable step (\S+) s, more than the 2147483647 one "
                         r"step may take; choose an outer step \(the runner's time step\) of at most (\S+) s\.",
                         str(raised.value))
    assert found, str(raised.value)
    needed, stable, largest = (float(x) for x in found.groups())
    # The cube's cells are half a metre: light crosses one in about a nanosecond.
    assert 1e-11 < stable < 1e-9
    assert needed == pytest.approx(1.0 / (0.9 * stable), rel=1e-5)
    assert largest == pytest.approx(2147483647 * 0.9 * stable, rel=1e-5)


# Every model whose solver settings can stop its solve short, driven so that it has
# something to solve: a run whose last solve stopped short of its tolerance has no answer,
# and ends with an error naming the model, however the model solves.
def stalled_thermal(sim):
    models, runner = model_setups.thermal_model()
    add(sim, models[0])
    runner()
    return models[0], "Temperature Model"


def stalled_td_magnetic(sim):
    model = tdm.TimeDomainMagneticModel()
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("copper", ALL, 1.0, 5.8e7))
    model.add_condition(tdm.TangentialMagneticFieldBoundaryCondition("h", [1, 2, 3] @ vornel.Bnd,
                                                                     vornel.CffConstantVector(1e3, 0.0, 0.0)))
    add(sim, model)
    vornel.UnsteadyRunner(1.0, 1.0, 1)
    return model, "Time-Domain Magnetic Model"


def stalled_th_magnetic(sim):
    model = thmag.TimeHarmonicMagneticModel(50.0)
    model.add_material(thmag.TimeHarmonicMagneticGeneralMaterial("copper", ALL, 1.0, 1e6))
    model.add_condition(thmag.TangentialMagneticFieldBoundaryCondition("h", [1, 2, 3] @ vornel.Bnd, (1e3, 0, 0),
                                                                       (0, 0, 0)))
    add(sim, model)
    vornel.SteadyRunner(1)
    return model, "Time-Harmonic Magnetic Model"


def stalled_th_magnetic_t_omega(sim):
    # The T-Omega block system, solved by GMRES rather than the vector potential's solver.
    model = thmag.TimeHarmonicMagneticModel(5e3, formulation=thmag.Formulation.TOmega)
    model.add_material(thmag.TimeHarmonicMagneticGeneralMaterial("copper", [1, 3] @ vornel.Vol, 1.0, 5.8e7))
    model.add_material(thmag.TimeHarmonicMagneticGeneralMaterial("gap", 2 @ vornel.Vol, 1.0, 0.0))
    model.add_condition(thmag.TangentialMagneticFluxBoundaryCondition("ends", [1, 2, 3, 4, 5, 6] @ vornel.Bnd))
    coils = coil.ExcitationCoilModel()
    add(sim, model)
    add(sim, coils)
    vornel.SteadyRunner(1)
    coils.add_coil_specification(coil.CoilSpecification(
        "cable", [1, 3] @ vornel.Vol, coil.CoilTopologyOpen([1, 2] @ vornel.Bnd, [3, 4] @ vornel.Bnd),
        coil.CoilTypeSolid(), coil.CoilExcitationCurrent((1.0, 0.0)), 3 @ vornel.Vol))
    return model, "Time-Harmonic Magnetic Model"


STALLED = [pytest.param(stalled_thermal, "cube", id="thermal"),
           pytest.param(stalled_td_magnetic, "cube", id="time-domain-magnetic"),
           pytest.param(stalled_th_magnetic, "cube", id="time-harmonic-magnetic"),
           pytest.param(stalled_th_magnetic_t_omega, "coax", id="time-harmonic-magnetic-t-omega")]


@pytest.mark.parametrize("limit", [1, 0])
@pytest.mark.parametrize("build, mesh", STALLED)
def test_a_run_whose_last_solve_stopped_short_ends_with_an_error(build, mesh, limit, shared_dir):
    path = os.path.join(str(shared_dir), f"{mesh}.mesh")
    if mesh == "coax":
        write_coax(path, 2, (1, 1, 1), nz=1)
    else:
        write_cube(path)
    sim = new_simulation(path)
    model, name = build(sim)
    solver = model.get_solver()
    solver.set_iteration_number(limit)
    solver.set_relative_tolerance(0.0)
    solver.set_absolute_tolerance(0.0)
    with pytest.raises(RuntimeError, match=f"^The last solve of '{name}' did not converge, so the run's results "
                                           "are not a solution") as raised:
        sim.run()
    # A limit of 0 is the whole cause, and said so; the T-Omega system's own solver takes at
    # least 1000 iterations whatever the limit.
    named = limit == 0 and "t-omega" not in build.__name__.replace("_", "-")
    assert (f"The solver of '{name}' may take 0 iterations (its iteration number is 0), so it stops before its "
            "first: raise its iteration number (set_iteration_number)." in str(raised.value)) == named


# Each model with one condition, and one more added after its first run: the run after a
# reset takes the added one in, as a simulation given both from the start does.
def later_thermal():
    model = thermal.SolidTemperatureModel()
    model.add_material(thermal.SolidTemperatureMaterial("steel", ALL, 1.0, 1.0, 1.0))
    model.add_condition(thermal.TemperatureCondition("wall", 1 @ vornel.Bnd, 300.0))
    return (model, lambda: vornel.UnsteadyRunner(0.2, 0.1, 1),
            lambda: thermal.ConvectionBoundaryCondition("air", 2 @ vornel.Bnd, 5.0, 400.0), "Temperature")


def later_passive_scalar():
    model = ps.PassiveScalarModel()
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", ALL, 1.0))
    model.add_condition(ps.PassiveScalarValueCondition.Constant("in", 1 @ vornel.Bnd, 1.0))
    return (model, lambda: vornel.UnsteadyRunner(0.1, 0.05, 1),
            lambda: ps.PassiveScalarAdvectionCondition.Constant("flow", ALL, 0, 0, 1), "PassiveScalar")


def later_electrostatics():
    model = es.ElectrostaticsModel()
    model.add_material(es.ElectrostaticMaterial("dielectric", ALL, 4))
    model.add_condition(es.ElectricPotentialCondition("ground", 1 @ vornel.Bnd, 0.0))
    return (model, lambda: vornel.SteadyRunner(1), lambda: es.ElectricPotentialCondition("plate", 2 @ vornel.Bnd, 1.0),
            "Electric Energy Density")


def later_structural():
    model = st.StructuralModel()
    model.add_material(st.LinearElasticMaterial("steel", ALL, 200.0, 0.3))
    model.add_condition(st.FixedDisplacementBoundaryCondition("clamp", 1 @ vornel.Bnd))
    return (model, lambda: vornel.SteadyRunner(1), lambda: st.TractionBoundaryCondition("load", 2 @ vornel.Bnd, (0, 0, 1)),
            "Von Mises Stress")


def later_wall_distance():
    model = wd.WallDistanceModel()
    model.add_condition(wd.WallCondition("floor", 1 @ vornel.Bnd))
    return model, lambda: vornel.SteadyRunner(2), lambda: wd.WallCondition("roof", 2 @ vornel.Bnd), "WallDistance"


def later_td_magnetic():
    model = tdm.TimeDomainMagneticModel()
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("copper", ALL, 1.0, 5.8e7))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("sides", 3 @ vornel.Bnd))
    return (model, lambda: vornel.UnsteadyRunner(2.0, 1.0, 1),
            lambda: tdm.TangentialMagneticFieldBoundaryCondition("h", [1, 2] @ vornel.Bnd,
                                                                 vornel.CffConstantVector(1e3, 0.0, 0.0)),
            "Magnetic Energy Density")


def later_th_magnetic():
    model = thmag.TimeHarmonicMagneticModel(50.0)
    model.add_material(thmag.TimeHarmonicMagneticGeneralMaterial("copper", ALL, 1.0, 1e6))
    model.add_condition(thmag.TangentialMagneticFluxBoundaryCondition("sides", 3 @ vornel.Bnd))
    return (model, lambda: vornel.SteadyRunner(1),
            lambda: thmag.TangentialMagneticFieldBoundaryCondition("h", [1, 2] @ vornel.Bnd, (1e3, 0, 0), (0, 0, 0)),
            "Ohmic Heating")


def later_td_maxwell():
    model = td.TimeDomainMaxwellModel(ALL, 1)
    model.add_material(td.TimeDomainMaxwellGeneralMaterial("air", ALL))
    model.add_condition(td.PerfectElectricConductorCondition("walls", 3 @ vornel.Bnd))
    model.set_initial_field(vornel.CffExpressionVector("[0, sin(pi * {Position}.x) * sin(pi * {Position}.z), 0]"))
    return (model, lambda: vornel.UnsteadyRunner(4e-10, 1e-10, 1),
            lambda: td.PerfectElectricConductorCondition("ends", [1, 2] @ vornel.Bnd), "Electric Field")


def later_th_maxwell():
    model = thmax.TimeHarmonicMaxwellModel(1.0e9)
    model.add_material(thmax.TimeHarmonicMaxwellGeneralMaterial.Constant("air", ALL))
    model.add_conditions([thmax.PerfectElectricConductorCondition("walls", 3 @ vornel.Bnd),
                          thmax.LumpedPortCondition("port", 1 @ vornel.Bnd, 50.0, (1, 0, 0))])
    return (model, lambda: vornel.SteadyRunner(1), lambda: thmax.AbsorbingBoundaryCondition("open", 2 @ vornel.Bnd),
            "Poynting Vector")


LATER = {"thermal": later_thermal, "structural": later_structural, "passive_scalar": later_passive_scalar,
         "electrostatics": later_electrostatics, "td_magnetic": later_td_magnetic, "th_magnetic": later_th_magnetic,
         "td_maxwell": later_td_maxwell, "th_maxwell": later_th_maxwell, "wall_distance": later_wall_distance}


@pytest.mark.parametrize("name", LATER)
def test_a_condition_added_after_a_run_takes_part_in_the_run_after_a_reset(cube_mesh, name):
    assert sorted(LATER) == sorted(model_setups.FIELD_MODELS)

    def answer():
        value = vornel.VolumeIntegralReport("r", cff_name=field).evaluate()
        return list(value.to_tuple()) if hasattr(value, "to_tuple") else [value]

    model, runner, later, field = LATER[name]()
    sim = new_simulation(cube_mesh)
    add(sim, model)
    runner()
    sim.run()
    without = answer()
    model.add_condition(later())
    sim.reset()
    sim.run()
    added = answer()
    del sim, model
    gc.collect()

    model, runner, later, field = LATER[name]()
    model.add_condition(later())
    sim = new_simulation(cube_mesh)
    add(sim, model)
    runner()
    sim.run()
    both = answer()
    assert without != pytest.approx(both, rel=1e-6)
    assert added == pytest.approx(both, rel=1e-10, abs=1e-12 * max(abs(v) for v in both))
