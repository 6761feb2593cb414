"""Saved simulations and resets, model by model: a run saved and loaded into a fresh
simulation runs to the answer of the original run, and reset() then run() repeats the first
run. Unsteady rows save half-way and continue, so that the loaded run has to end where the
original one did."""
import gc
import json
import math
import os
import pathlib
import re
import sys
import types
from dataclasses import dataclass
from typing import Callable, Optional

import pytest
from mpi4py import MPI

import vornel
from vornel import structural as st
from vornel import thermal
from vornel import walldistance as wd
from vornel.electromagnetics import coil, core_loss
from vornel.electromagnetics import electrostatics as es
from vornel.electromagnetics import timedomainmagnetic as tdm
from vornel.electromagnetics import timedomainmaxwell as tdmax
from vornel.electromagnetics import timeharmonicmagnetic as thmag
from vornel.electromagnetics import timeharmonicmaxwell as thmax
from vornel import motion
from vornel.models import passive_scalar as ps

from meshes import write_cube

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
from coaxial_inductance import SIGMA, write_coax  # noqa: E402

ALL = vornel.Vol.Everywhere


def integral(name, marker=None):
    report = vornel.VolumeIntegralReport("r", cff_name=name) if marker is None else \
        vornel.VolumeIntegralReport("r", marker, name)
    return report.evaluate()


def average(name):
    return vornel.VolumeAverageReport("r", cff_name=name).evaluate()


def add(sim, *models):
    for model in models:
        sim.get_model_manager().add_model(model)


def electrostatics(sim):
    model = es.ElectrostaticsModel()
    model.add_material(es.ElectrostaticMaterial("dielectric", [1, 2] @ vornel.Vol, 4))
    model.add_conditions([es.ElectricPotentialCondition("high", "outlet" @ vornel.Bnd, 1.0),
                          es.ElectricPotentialCondition("ground", "inlet" @ vornel.Bnd, 0)])
    add(sim, model)
    vornel.SteadyRunner(1)


def electrostatics_answer(sim):
    return [integral("Electric Energy Density")]


def solid_thermal(sim):
    model = thermal.SolidTemperatureModel()
    model.add_material(thermal.SolidTemperatureMaterial("steel", ALL, 1.0, 1.0, 1.0))
    model.add_conditions([thermal.TemperatureCondition("hot", "inlet" @ vornel.Bnd, 400.0),
                          thermal.ConvectionBoundaryCondition("air", "outlet" @ vornel.Bnd, 2.0, 300.0)])
    add(sim, model)
    vornel.UnsteadyRunner(0.02, 0.01, 2)


def solid_thermal_answer(sim):
    return [average("Temperature"), integral("Temperature", 1 @ vornel.Vol)]


def passive_scalar(sim):
    model = ps.PassiveScalarModel()
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", [1, 2] @ vornel.Vol, 1.0))
    model.add_conditions([ps.PassiveScalarValueCondition.Constant("in", "inlet" @ vornel.Bnd, 1.0),
                          ps.PassiveScalarAdvectionCondition.Constant("flow", [1, 2] @ vornel.Vol, 0, 0, 1)])
    add(sim, model)
    # Steps a binary fraction long end the run exactly: the last step, cut to end on the total
    # time, keeps the length of the others, and a run after a reset repeats the first.
    vornel.UnsteadyRunner(3 / 64, 1 / 64, 1)


def passive_scalar_answer(sim):
    return [average("PassiveScalar"), integral("PassiveScalar", 2 @ vornel.Vol)]


def structural(sim):
    model = st.StructuralModel(order=2)
    model.add_material(st.LinearElasticMaterial("steel", [1, 2] @ vornel.Vol, 200.0, 0.3))
    model.add_conditions([st.FixedDisplacementBoundaryCondition("clamp", "inlet" @ vornel.Bnd),
                          st.TractionBoundaryCondition("pull", "outlet" @ vornel.Bnd, [1.0, 0.0, 2.0])])
    add(sim, model)
    vornel.SteadyRunner(1)


def structural_answer(sim):
    return [average("Von Mises Stress")]


def wall_distance(sim):
    model = wd.WallDistanceModel()
    model.add_conditions([wd.WallCondition("floor", "inlet" @ vornel.Bnd),
                          wd.NoWallCondition("rest", [2, 3] @ vornel.Bnd)])
    add(sim, model)
    vornel.SteadyRunner(2)


def wall_distance_answer(sim):
    return [average("WallDistance")]


def harmonic_maxwell(sim):
    model = thmax.TimeHarmonicMaxwellModel(250e6, ALL, 1)
    model.add_material(thmax.TimeHarmonicMaxwellGeneralMaterial.Constant("air", ALL))
    model.add_condition(thmax.PerfectElectricConductorCondition("walls", 3 @ vornel.Bnd))
    port = thmax.WaveguideInputPortCondition("in", 1 @ vornel.Bnd, 0)
    model.add_conditions([port, thmax.WaveguideOutputPortCondition("out", 2 @ vornel.Bnd)])
    add(sim, model)
    vornel.SteadyRunner(1)


def harmonic_maxwell_answer(sim):
    model = sim.get_model_manager().get_model("electromagnetic.TimeHarmonicMaxwellModel")
    s = thmax.SParametersReport("S", model.get_conditions()[1], 2).evaluate()
    return [s.real()[0, k] for k in range(2)] + [s.imag()[0, k] for k in range(2)]


def coax_models(sim, magnetic, material):
    magnetic.add_material(material("copper", [1, 3] @ vornel.Vol, 1.0, SIGMA))
    magnetic.add_material(material("gap", 2 @ vornel.Vol, 1.0, 0.0))
    coils = coil.ExcitationCoilModel()
    add(sim, magnetic, coils)
    return coils


def cable(excitation):
    return coil.CoilSpecification("cable", [1, 3] @ vornel.Vol,
                                  coil.CoilTopologyOpen([1, 2] @ vornel.Bnd, [3, 4] @ vornel.Bnd),
                                  coil.CoilTypeSolid(), excitation, 3 @ vornel.Vol)


def time_domain_magnetic_coil(sim, magnetostatic_initialization=False):
    # A current switched on in the cable: eddy currents in the copper decay over tens of
    # microseconds (mu0 sigma a^2 = 7e-5 s). Started from the magnetostatic field instead,
    # the run has no eddy currents to decay, and a reset must make that start again.
    model = tdm.TimeDomainMagneticModel(order=1, magnetostatic_initialization=magnetostatic_initialization)
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("ends", [1, 2, 3, 4, 5, 6] @ vornel.Bnd))
    coils = coax_models(sim, model, tdm.TimeDomainMagneticGeneralMaterial)
    vornel.UnsteadyRunner(2e-5, 1e-5, 1)
    coils.add_coil_specification(cable(coil.CoilExcitationCurrent(1.0)))


def time_domain_magnetic_coil_answer(sim):
    return [integral("Magnetic Energy Density"), integral("Ohmic Heating")]


def time_harmonic_magnetic_coil(sim):
    model = thmag.TimeHarmonicMagneticModel(5e3, order=1)
    model.add_condition(thmag.TangentialMagneticFluxBoundaryCondition("ends", [1, 2, 3, 4, 5, 6] @ vornel.Bnd))
    coils = coax_models(sim, model, thmag.TimeHarmonicMagneticGeneralMaterial)
    vornel.SteadyRunner(1)
    coils.add_coil_specification(cable(coil.CoilExcitationCurrent((1.0, 0.0))))


def time_harmonic_magnetic_coil_answer(sim):
    return [integral("Ohmic Heating"), integral("Ohmic Heating", 3 @ vornel.Vol)]


def heated(sim):
    # Insulated but for one end held at 0 K: the coil's loss heats it from the first step on,
    # so the heat of that step tells whether the run started from the circuit's start.
    model = thermal.SolidTemperatureModel()
    model.add_material(thermal.SolidTemperatureMaterial("solid", ALL, 1.0, 1.0, 1.0))
    model.add_condition(thermal.TemperatureCondition("end", 1 @ vornel.Bnd, 0.0))
    add(sim, model)


def time_domain_magnetic_coil_heating(sim):
    time_domain_magnetic_coil(sim)
    heated(sim)


def time_harmonic_magnetic_coil_heating(sim):
    model = thmag.TimeHarmonicMagneticModel(5e3, order=1)
    model.add_condition(thmag.TangentialMagneticFluxBoundaryCondition("ends", [1, 2, 3, 4, 5, 6] @ vornel.Bnd))
    coils = coax_models(sim, model, thmag.TimeHarmonicMagneticGeneralMaterial)
    heated(sim)
    vornel.UnsteadyRunner(2e-5, 1e-5, 1)
    coils.add_coil_specification(cable(coil.CoilExcitationCurrent((1.0, 0.0))))


def heating_answer(magnetic_answer):
    return lambda sim: magnetic_answer(sim) + [average("Temperature")]


def magnetic_core_loss(sim):
    model = thmag.TimeHarmonicMagneticModel(50.0, order=1)
    model.add_material(thmag.TimeHarmonicMagneticGeneralMaterial("iron", ALL, 100.0, 0.0))
    model.add_condition(thmag.TangentialMagneticFieldBoundaryCondition("H0", vornel.Bnd.Everywhere, (0, 0, 1e3),
                                                                       (0, 0, 0)))
    losses = core_loss.CoreLossModel()
    losses.add_materials([core_loss.SteinmetzModelMaterial("iron", 1 @ vornel.Vol, 2.0, 1.5, 2.0, 7650.0),
                          core_loss.SteinmetzModelMaterial("soft", 2 @ vornel.Vol, 1.0, 1.2, 1.8, 7650.0)])
    add(sim, model, losses)
    vornel.SteadyRunner(1)


def magnetic_core_loss_answer(sim):
    return [integral("Core Loss Density"), integral("Core Loss Density", 2 @ vornel.Vol)]


def time_domain_maxwell(sim):
    model = tdmax.TimeDomainMaxwellModel(ALL, 1)
    model.add_material(tdmax.TimeDomainMaxwellGeneralMaterial("air", ALL))
    model.add_condition(tdmax.PerfectElectricConductorCondition("walls", vornel.Bnd.Everywhere))
    model.set_initial_field(vornel.CffExpressionVector("[0, sin(pi * {Position}.x) * sin(pi * {Position}.z), 0]"))
    add(sim, model)
    vornel.UnsteadyRunner(2e-10, 1e-10, 1)


def time_domain_maxwell_answer(sim):
    return [integral("Electric Field")[1]]


def rigid_body_motion(sim):
    passive_scalar(sim)
    model = vornel.RigidBodyMotionModel()
    model.add_motion(motion.OscillatingMotion("shake", 2 @ vornel.Vol, (0, 0, 1), 0.05, 5.0))
    add(sim, model)


def rigid_body_motion_answer(sim):
    return passive_scalar_answer(sim) + [integral("PassiveScalar", 1 @ vornel.Vol)]


@dataclass
class Row:
    build: Callable
    answer: Callable
    mesh: str = "cube"
    # Unsteady rows: saved at the runner's total time, then continued to this time.
    continue_to: Optional[float] = None


ROWS = [
    pytest.param(Row(electrostatics, electrostatics_answer), id="electrostatics"),
    pytest.param(Row(solid_thermal, solid_thermal_answer, continue_to=0.04), id="thermal"),
    pytest.param(Row(passive_scalar, passive_scalar_answer, continue_to=6 / 64), id="passive-scalar"),
    pytest.param(Row(structural, structural_answer), id="structural"),
    pytest.param(Row(wall_distance, wall_distance_answer), id="wall-distance"),
    pytest.param(Row(harmonic_maxwell, harmonic_maxwell_answer), id="time-harmonic-maxwell"),
    pytest.param(Row(time_domain_magnetic_coil, time_domain_magnetic_coil_answer, "coax", continue_to=4e-5), id="time-domain-magnetic-coil"),
    pytest.param(Row(lambda sim: time_domain_magnetic_coil(sim, True), time_domain_magnetic_coil_answer, "coax",
                     continue_to=4e-5), id="time-domain-magnetic-from-magnetostatics"),
    pytest.param(Row(time_harmonic_magnetic_coil, time_harmonic_magnetic_coil_answer, "coax"), id="time-harmonic-magnetic-coil"),
    # A coil's solved voltage is in the record, but the loaded run starts again from the
    # initial fields, and the circuit with them.
    pytest.param(Row(time_domain_magnetic_coil_heating, heating_answer(time_domain_magnetic_coil_answer), "coax",
                     continue_to=4e-5), id="time-domain-magnetic-coil-heating"),
    pytest.param(Row(time_harmonic_magnetic_coil_heating, heating_answer(time_harmonic_magnetic_coil_answer), "coax",
                     continue_to=4e-5), id="time-harmonic-magnetic-coil-heating"),
    pytest.param(Row(magnetic_core_loss, magnetic_core_loss_answer), id="core-loss"),
    pytest.param(Row(time_domain_maxwell, time_domain_maxwell_answer, continue_to=4e-10), id="time-domain-maxwell"),
    pytest.param(Row(rigid_body_motion, rigid_body_motion_answer, continue_to=6 / 64), id="rigid-body-motion"),
]


def fresh(path, name, verbosity=vornel.Verbosity.ERROR):
    # The previous simulation's collective destructors run on every process first.
    gc.collect()
    if MPI.Is_initialized():
        MPI.COMM_WORLD.Barrier()
    return vornel.Simulation.New(name, path, verbosity_level=verbosity)


def legs(sim, row):
    """The answers at the runner's total time and, for an unsteady row, after continuing."""
    sim.run()
    answers = [row.answer(sim)]
    if row.continue_to is not None:
        total = sim.get_runner().get_total_time()
        sim.get_runner().set_total_time(row.continue_to)
        sim.run()
        answers.append(row.answer(sim))
        sim.get_runner().set_total_time(total)
    return answers


def watch(sim):
    """Monitors of a counter every run has: what they saw belongs to the run they saw."""
    sim.get_report_manager().add_report(vornel.VolumeIntegralReport("watched", cff_name="Iteration"))
    for monitor in (vornel.ReportMonitor("history", "watched"), vornel.AverageMonitor("average", "watched", 0.0, 1e9),
                    vornel.TimeIntegrationMonitor("integral", "watched", 0.0, 1e9)):
        sim.get_monitor_manager().add_monitor(monitor)


def watched(sim):
    monitors = sim.get_monitor_manager()
    return (monitors.get_monitor("history").get_values(), monitors.get_monitor("average").get_value(),
            monitors.get_monitor("integral").get_value())


@pytest.mark.parametrize("row", ROWS)
def test_a_saved_or_reset_run_repeats_the_original_answer(row, shared_dir):
    if row.mesh == "coax":
        path = os.path.join(str(shared_dir), "records-coax.mesh")
        write_coax(path, 2, (1, 1, 1), nz=1)
    else:
        path = write_cube(os.path.join(str(shared_dir), "records-cube.mesh"))
    record = os.path.join(str(shared_dir), "record.json")

    sim = fresh(path, "original")
    row.build(sim)
    watch(sim)
    sim.run()
    first = row.answer(sim)
    first_seen = watched(sim)[0]
    # Saved at the end of the first leg: a loaded run must repeat it and continue as the
    # original did.
    sim._save(record)
    sim.reset()
    original = legs(sim, row)
    # A reset leaves the monitors as they were: the run after it adds its samples to the first's.
    history = watched(sim)[0]
    assert history[:len(first_seen)] == first_seen and len(history) > len(first_seen)
    seen = [history[len(first_seen):]]
    assert original[0] == pytest.approx(first, rel=1e-10, abs=0.0)
    assert all(value != 0.0 for answer in original for value in answer)
    assert seen[0]

    sim.reset()
    assert legs(sim, row) == [pytest.approx(answer, rel=1e-10, abs=0.0) for answer in original]
    again = watched(sim)[0]
    assert again[:len(history)] == history and len(again) > len(history)

    del sim
    sim = fresh(path, "loaded")
    sim._load(record)
    assert legs(sim, row) == [pytest.approx(answer, rel=1e-10, abs=0.0) for answer in original]
    seen = watched(sim)
    # A loaded run that starts again samples as the run after a reset did; one whose record
    # keeps its state goes on from the saved samples.
    assert seen[0] == history[len(first_seen):] or seen[0][:len(first_seen)] == first_seen

    # Loaded again into the simulation that has just run: the monitors take their first
    # sample as in a fresh one.
    sim._load(record)
    assert legs(sim, row) == [pytest.approx(answer, rel=1e-10, abs=0.0) for answer in original]
    assert watched(sim) == seen


def test_a_run_advanced_past_its_total_time_saves_reloads_and_continues(shared_dir):
    path = write_cube(os.path.join(str(shared_dir), "advanced.mesh"))
    record = os.path.join(str(shared_dir), "advanced.json")
    sim = fresh(path, "advanced")
    solid_thermal(sim)
    runner = sim.get_runner()
    runner.advance(3)  # one step beyond the total time of 0.02
    sim._save(record)
    runner.advance(2)
    expected = solid_thermal_answer(sim)
    # A total below the clock is where advance() leaves a run: run() then takes no step.
    runner.set_total_time(0.01)
    sim.run()
    assert solid_thermal_answer(sim) == expected
    del runner, sim

    # The record keeps no temperature, so the loaded run starts again at 0 (as it says) and
    # reaches the same state by the same steps.
    sim = fresh(path, "reloaded")
    sim._load(record)
    sim.get_runner().advance(5)
    assert sim.get_runner().get_time() == pytest.approx(0.05, rel=1e-12)
    assert solid_thermal_answer(sim) == pytest.approx(expected, rel=1e-10, abs=0.0)


def probe(sim):
    """A probe monitor and a stride-driven monitor beside the watched ones: every kind of
    monitor record and event record is in the walked documents."""
    report = vornel.ProbeReport.Line("line", "Iteration", (0.1, 0.5, 0.5), (0.9, 0.5, 0.5), 2)
    sim.get_monitor_manager().add_monitor(vornel.ProbeMonitor("probe", report))
    sim.get_monitor_manager().add_monitor(
        vornel.ReportMonitor("strided", "watched", [vornel.Event.TimeStep(2), vornel.Event.AtTimes([0.01, 0.5])]))


def write_shared(path, text):
    if MPI.COMM_WORLD.rank == 0:
        with open(path, "wb" if isinstance(text, bytes) else "w") as out:
            out.write(text)
    MPI.COMM_WORLD.Barrier()


def records_of(node, path=()):
    """Every record (JSON object) of a document with the keys and indices leading to it."""
    if isinstance(node, dict):
        yield path, node
        for key, value in node.items():
            yield from records_of(value, path + (key,))
    elif isinstance(node, list):
        for index, value in enumerate(node):
            yield from records_of(value, path + (index,))


def kind_of(record, path):
    """A record's class, or for a nested record the class holding it and the key: each kind is
    walked once."""
    if "ClassName" in record:
        return record["ClassName"]
    return (path[-2] if path and isinstance(path[-1], int) else path[-1] if path else "", tuple(sorted(record)))


def mistyped(value):
    """A value of another JSON kind."""
    if isinstance(value, str) or isinstance(value, dict):
        return 7
    return "x"


# Keys a record may lack: each was added after records were first written, and an older
# record without it loads as it did then.
OPTIONAL = {
    "ReportMonitor": {"Values"},
    "ProbeMonitor": {"Samples"},
    "RigidBodyMotionModel": {"Motions", "MeshMotionStrategy", "MovedTo"},
    "CoreLossModel": {"Materials"},
    "MinMaxReport": {"Mode"},
    "UniformFieldObjective": {"SamplingDirection"},
    "CffBodyFrameVector": {"BodyVector", "Motion"},
    "MagneticPermeabilityMethodNonlinearIsotropic": {"AveragingMethod"},
    "DynamicMotion": {"InitialVelocity"},
    "WaveguidePortCondition": {"ModeIndex", "Frequency", "Waveform"},
    "Domain": {"MatchingInterfaces", "MergedInterfaces"},
    "TimeDomainMaxwellModel": {"Materials", "Conditions", "TimeSteppingScheme", "LumpedMass", "InitialElectricField",
                               "InitialMagneticField", "SourceElectricField", "SourceMagneticField"},
}


# The declared ranges of a class no script builds, which the module therefore does not publish.
UNBOUND_RANGES = {}

# Records whose class key ends in the name of another area's bound class: the module and name
# of the bound class whose ranges they have.
BOUND_AS = {"Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityPropertyMethodConstant":
            ("vornel.electromagnetics.timedomainmagnetic", "ElectricConductivityMethodLinearIsotropic")}


def optional(record, path, key):
    if not path:
        # The simulation keeps the name it was made with.
        return key == "Name"
    short = record.get("ClassName", "").rsplit(".", 1)[-1]
    if short.endswith("Monitor") and key in ("Events", "InitializationSampled"):
        return True
    # A value's status, written after its type and content.
    if key == "Status" and "Type" in record:
        return True
    return key in OPTIONAL.get(short, ())


def unread(record, path, key):
    """Keys a record carries that no load requires: the simulation keeps the name it was made
    with, an initial condition is restored from its function alone, and the solid
    temperature, passive-scalar and time-domain magnetic models' "Name" repeats their class name."""
    return ((not path and key == "Name") or (key == "ClassName" and record.get(key) == "InitialCondition")
            or (key == "Name" and record.get("ClassName") in ("thermal.SolidTemperatureModel",
                                                              "Models.PassiveScalar.PassiveScalarModel",
                                                              "electromagnetic.TimeDomainMagneticModel")))


ROWS_WALKED = ["electrostatics", "thermal", "passive-scalar", "structural", "wall-distance", "time-harmonic-maxwell",
               "time-domain-magnetic-coil", "time-harmonic-magnetic-coil-heating", "core-loss", "time-domain-maxwell",
               "rigid-body-motion"]


def saved_documents(shared_dir):
    """The record of each row's simulation after its run, with its mesh."""
    cube = write_cube(os.path.join(str(shared_dir), "walk-cube.mesh"))
    coax = os.path.join(str(shared_dir), "walk-coax.mesh")
    write_coax(coax, 2, (1, 1, 1), nz=1)
    saved = []
    rows = {param.id: param.values[0] for param in ROWS}
    for name in ROWS_WALKED:
        row = rows[name]
        sim = fresh(coax if row.mesh == "coax" else cube, "walked")
        row.build(sim)
        watch(sim)
        probe(sim)
        sim.run()
        path = os.path.join(str(shared_dir), f"walk-{name}.json")
        sim._save(path)
        MPI.COMM_WORLD.Barrier()
        with open(path) as saved_file:
            saved.append((name, json.load(saved_file)))
        del sim
    return saved, cube


def admitted_rows():
    """The declared ranges of every bound class that has them, by class."""
    found, seen = {}, set()

    def walk(scope):
        for obj in list(vars(scope).values()):
            if isinstance(obj, types.ModuleType) and obj.__name__.startswith("vornel") and obj.__name__ not in seen:
                seen.add(obj.__name__)
                walk(obj)
            elif isinstance(obj, type) and obj not in seen and obj.__module__.startswith("vornel"):
                seen.add(obj)
                if "_admitted" in vars(obj):
                    found[obj] = obj._admitted
                walk(obj)

    walk(vornel)
    return found


def outside(row, value):
    """A value of the row's record key just outside its range, or None where JSON cannot hold
    one (a finite number's range has no outside but the infinities)."""
    _, _, kind, lower, upper, _, _ = row
    if isinstance(value, list):
        return [0.0] * len(value) if kind == "Direction" and len(value) == 3 else None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    if kind in ("NonNegative", "Positive"):
        return -1.0
    if kind == "Whole":
        return int(lower) - 1
    if kind in ("Within", "Open"):
        return upper + 1.0
    return None


def load_warnings(capfd, load):
    """The WARNING lines `load` prints (on the main process; none elsewhere)."""
    capfd.readouterr()
    load()
    return [line for line in capfd.readouterr().out.splitlines() if line.startswith("[WARNING]")]


def walk(documents, sim, target, seen, capfd):
    """Each record of each class (and each record nested in one) in turn, once a kind (`seen`
    holds the kinds walked before): a key removed, of another type or out of its declared range
    must be refused; a key no class reads is ignored. The documents themselves load, without a
    warning (`sim` says warnings).
    Returns the failures and the classes walked."""
    bound = admitted_rows()
    ranges = {cls.__name__: rows for cls, rows in bound.items()} | UNBOUND_RANGES
    ranges_of = {(cls.__module__, cls.__name__): rows for cls, rows in bound.items()}

    def refusal(document, text=None):
        write_shared(target, text if text is not None else json.dumps(document))
        try:
            sim._load(target)
        except Exception as error:  # noqa: BLE001 - the message is what is checked
            return str(error)
        return None

    failures, walked = [], set()
    for name, document in documents:
        loaded = []
        warned = load_warnings(capfd, lambda: loaded.append(refusal(document)))
        assert loaded == [None], (name, loaded)
        failures += [f"{name}: saved as it was built, the record loads with a warning: {line}" for line in warned]
        for path, record in list(records_of(document)):
            kind = kind_of(record, path)
            if kind in seen:
                continue
            seen.add(kind)
            if "ClassName" in record:
                walked.add(record["ClassName"])
            # A rigid transform is read by the JSON library's own conversion, and a monitor's
            # recorded sample by its access, which name the key they miss in their own words.
            transform = "Transform" in path
            sample = len(path) > 1 and (path[-2] in ("Values", "Samples")
                                        or (path[-2] == "Points" and "Samples" in path))

            def expect(changed, words, shown, text=None):
                """Refused, with every word (or one of a tuple of words) in the message."""
                message = refusal(document, text)
                if message is None or any(all(w not in message for w in (word if isinstance(word, tuple) else (word,)))
                            for word in words):
                    failures.append(f"{name} {'/'.join(map(str, path))}: {shown}: {message}")

            record["Bogus"] = 1
            if refusal(document) is not None:
                failures.append(f"{name} {'/'.join(map(str, path))}: unknown key refused: {refusal(document)}")
            del record["Bogus"]
            for key in list(record):
                value = record[key]
                if key != "ID" and not optional(record, path, key) and not unread(record, path, key):
                    del record[key]
                    if transform or sample:
                        expect(document, [f"key '{key}' not found"], f"{key} removed")
                    else:
                        expect(document, [f'Unknown key "{key}"'], f"{key} removed")
                    record[key] = value
                if key != "ID" and not unread(record, path, key):
                    record[key] = mistyped(value)
                    # A value of another JSON type, or a record or list that is none, which
                    # then holds none of its keys.
                    if transform or key == "Transform":
                        expect(document, ["json.exception.type_error"], f"{key} mistyped")
                    elif isinstance(value, (list, dict)):
                        # A list or a record is named with the JSON type that stands in its place.
                        held = "number" if isinstance(value, dict) else "string"
                        expect(document, [f'The record key "{key}" holds a JSON {held};'], f"{key} mistyped")
                    else:
                        expect(document, [("must be", "Unknown key")], f"{key} mistyped")
                    record[key] = value
            short = record.get("ClassName", "").rsplit(".", 1)[-1]
            rows = (ranges_of[BOUND_AS[record["ClassName"]]] if record.get("ClassName") in BOUND_AS
                    else ranges.get(short, ()))
            for row in rows:
                key = row[1]
                if key in record and outside(row, record[key]) is not None:
                    value = record[key]
                    record[key] = outside(row, value)
                    expect(document, [f'(record key "{key}")'], f"{key} = {record[key]!r}")
                    record[key] = value
    return failures, walked


def test_every_saved_record_is_checked_as_the_objects_are_when_built(shared_dir, capfd):
    documents, cube = saved_documents(shared_dir)
    sim = fresh(cube, "walker", vornel.Verbosity.WARNING)
    failures, walked = walk(documents, sim, os.path.join(str(shared_dir), "walk-changed.json"), set(), capfd)
    assert not failures, f"{len(failures)} changes were not refused as they should be:\n" + "\n".join(failures)
    # Every kind of saved object the rows make, models, conditions, monitors and events included.
    assert len(walked) > 40, sorted(walked)


class Unrun:
    """The simulation as a set-up sees it, but for run(): the objects are saved as built."""

    def __init__(self, sim):
        self._sim = sim

    def __getattr__(self, name):
        return (lambda: None) if name == "run" else getattr(self._sim, name)


def catalogue(shared_dir):
    """A record of each marker-holding class, built by the set-up that checks its marker, and of
    the objects those set-ups leave out (reports in the manager, coil kinds, property methods,
    coefficient kinds, runners): saved as built, before any run."""
    import test_marker_holders as holders

    cube = write_cube(os.path.join(str(shared_dir), "catalogue.mesh"))
    holders.MESH["path"] = cube
    documents, unsaved = [], []

    def saved(name, build, evaluates=False, rewrite=None):
        sim = fresh(cube, "catalogued")
        try:
            build(sim)
        except Exception:  # noqa: BLE001 - a holder set-up's own evaluation needs a run; its objects are built
            if not evaluates:
                raise
        path = os.path.join(str(shared_dir), f"catalogue-{len(documents) + len(unsaved)}.json")
        try:
            sim._save(path)
        except RuntimeError as refused:
            # What a record cannot hold is named when it is saved, not found missing at a load.
            assert "cannot be saved" in str(refused) and name in str(refused), str(refused)
            unsaved.append(name)
        else:
            MPI.COMM_WORLD.Barrier()
            with open(path) as saved_file:
                document = json.load(saved_file)
            if rewrite is not None:
                rewrite(document)
            documents.append((name, document))
        del sim
        gc.collect()

    marker = {holders.VOL: lambda: holders.ALL, holders.BND: lambda: 1 @ vornel.Bnd,
              holders.EITHER: lambda: 1 @ vornel.Bnd}
    for cls, (need, _, _, make) in holders.HOLDERS.items():
        saved(cls.__name__, lambda sim, make=make, need=need: make(marker[need]())(Unrun(sim)), evaluates=True)
    for name, entry in EXTRA_CATALOGUE.items():
        # A set-up and the change that puts into its record what only a record makes.
        build, rewrite = entry if isinstance(entry, tuple) else (entry, None)
        saved(name, build, rewrite=rewrite)
    assert unsaved == ["TimeDomainMagneticImplicitGeometryMaterial"], unsaved
    return documents, cube


def with_reports(*reports):
    def build(sim):
        holders_thermal(sim)
        for report in reports:
            sim.get_report_manager().add_report(report)
    return build


def holders_all():
    return [1, 2] @ vornel.Vol


def holders_thermal(sim):
    import test_marker_holders as holders
    holders.thermal_run()(Unrun(sim))


def coil_set_up(*specifications, reports=()):
    def build(sim):
        import test_marker_holders as holders
        coils = coil.ExcitationCoilModel()
        for specification in specifications:
            coils.add_coil_specification(specification)
        add(sim, holders.tdm_model(), coils)
        vornel.UnsteadyRunner(1e-3, 1e-3, 1)
        for report in reports:
            sim.get_report_manager().add_report(report)
    return build


def spec(name, marker, topology, kind, excitation):
    return coil.CoilSpecification(name, marker, topology, kind, excitation)


def user_functions(sim):
    holders_thermal(sim)
    vector = vornel.CffConstantVector(0.0, 0.0, 1.0)
    for name, cff in [("expression", vornel.CffExpressionScalar("2 * {Position}.x")),
                      ("sinusoid", vornel.CffSinusoidal(2.0, frequency=60.0, phase=90.0)),
                      ("table", vornel.CffTimeTable([0.0, 1.0], [1.0, 2.0])),
                      ("pulse", vornel.CffGaussianPulse(2.0, 1.0e3, 1.0e-3)),
                      ("matrix", vornel.CffConstantMatrix(1, 2, 3, 4, 5, 6)),
                      ("components", vornel.CffVectorComponent(vornel.CffConstantScalar(1.0),
                                                               vornel.CffExpressionScalar("2"), vornel.CffSinusoidal(1.0))),
                      ("cylindrical", vornel.CffCylindricalCoordinate(vector, translation=[0, 0, 1]))]:
        sim.get_coefficient_manager().register_user(name, cff)


def magnetic_methods(sim):
    import test_marker_holders as holders
    H, B = [0.0, 100.0, 1000.0], [0.0, 0.5, 1.2]
    model = holders.tdm_model(tdm.TimeDomainMagneticGeneralMaterial(
        "iron", holders.ALL, tdm.MagneticPermeabilityMethodBHCurve(H, B), tdm.ElectricConductivityMethodInsulating()))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial(
        "copper", 1 @ vornel.Vol, None, vornel.methods.TemperatureTable([273.0, 373.0], [6e7, 4e7])))
    add(sim, model)
    vornel.UnsteadyRunner(1e-3, 1e-3, 1)


def magnetic_reports(sim):
    import test_marker_holders as holders
    add(sim, holders.tdm_model())
    vornel.SteadyRunner(1)
    for report in (tdm.MagneticForceReport("force", holders.ALL), tdm.MagneticTorqueReport("torque", holders.ALL)):
        sim.get_report_manager().add_report(report)


def electrostatic_parts(sim):
    import test_marker_holders as holders
    model = es.ElectrostaticsModel()
    model.add_material(es.ElectrostaticMaterial(
        "air", holders.ALL, es.ElectricPermittivityMethodFunction(vornel.CffConstantScalar(8.854e-12))))
    model.add_conditions([es.ElectricPotentialCondition("high", 1 @ vornel.Bnd, 1.0), es.SinglePointGroundedCondition("g")])
    add(sim, model)
    vornel.SteadyRunner(1)


def partition_and_refinement(sim):
    holders_thermal(sim)
    add(sim, vornel.PartitionModel(), vornel.RefinementModel())


def harmonic_magnetic_methods(sim):
    import test_marker_holders as holders
    model = thmag.TimeHarmonicMagneticModel(50.0)
    model.add_material(thmag.TimeHarmonicMagneticGeneralMaterial(
        "iron", 2 @ vornel.Vol, thmag.MagneticPermeabilityMethodNonlinearIsotropic([0.0, 100.0, 1000.0], [0.0, 0.5, 1.2]),
        thmag.ElectricConductivityMethodTemperatureTable(vornel.methods.TemperatureTable([273.0, 373.0], [6e7, 4e7]))))
    model.add_material(thmag.TimeHarmonicMagneticGeneralMaterial(
        "sheet", 1 @ vornel.Vol, 2.0, 0.0))
    model.add_condition(thmag.TangentialMagneticFluxBoundaryCondition("walls", 3 @ vornel.Bnd))
    add(sim, model)
    vornel.SteadyRunner(1)


def body_frame_function(sim):
    holders_thermal(sim)
    rotor = motion.RotatingMotion("rotor", holders_all(), (0.5, 0.5, 0), (0, 0, 1), 0.25)
    model = vornel.RigidBodyMotionModel()
    model.add_motion(rotor)
    add(sim, model)
    sim.get_coefficient_manager().register_user("frame", motion.CffBodyFrameVector((1, 0, 0), rotor))


def material_record(document, model_suffix, name):
    return next(m for m in model(document, model_suffix)["Materials"] if m["Name"] in (name, {"Name": name}))


def diagonal_tensor(value):
    """The record of value times the identity, as a constant tensor method writes its "Value"."""
    return {row + column: value if row == column else 0.0 for row in "XYZ" for column in "XYZ"}


HARMONIC_MAGNETIC = "Models.Electromagnetics.TimeHarmonicMagnetic."


def harmonic_magnetic_record_methods(sim):
    model = thmag.TimeHarmonicMagneticModel(50.0)
    model.add_material(thmag.TimeHarmonicMagneticGeneralMaterial("anisotropic", 2 @ vornel.Vol, 100.0, 1.0e6))
    model.add_material(thmag.TimeHarmonicMagneticGeneralMaterial("insulator", 1 @ vornel.Vol, 1.0, 0.0))
    add(sim, model)
    vornel.SteadyRunner(1)


def harmonic_magnetic_tensors_and_insulator(document):
    """The module builds no tensor or insulating method of its own for time-harmonic magnetics:
    a simulation holds them only as restored from a record, written here in their place."""
    anisotropic = material_record(document, "TimeHarmonicMagneticModel", "anisotropic")
    anisotropic["MagneticPermeabilityProperty"] = {
        "ClassName": HARMONIC_MAGNETIC + "MagneticPermeabilityPropertyMethodConstantTensor",
        "Value": diagonal_tensor(1.0e4)}
    anisotropic["ElectricConductivityProperty"] = {
        "ClassName": HARMONIC_MAGNETIC + "ElectricConductivityPropertyMethodConstantTensor",
        "Value": diagonal_tensor(1.0e6)}
    material_record(document, "TimeHarmonicMagneticModel", "insulator")["ElectricConductivityProperty"] = {
        "ClassName": HARMONIC_MAGNETIC + "ElectricConductivityPropertyMethodInsulating"}


def harmonic_maxwell_lossless(sim):
    model = thmax.TimeHarmonicMaxwellModel(250e6)
    model.add_material(thmax.TimeHarmonicMaxwellGeneralMaterial.Constant("lossless", holders_all(), 1.0, 2.0, 0.0))
    model.add_condition(thmax.PerfectElectricConductorCondition("walls", vornel.Bnd.Everywhere))
    add(sim, model)
    vornel.SteadyRunner(1)


def harmonic_maxwell_insulator(document):
    """A zero conductivity is built from a number; the insulating method only a record makes."""
    material_record(document, "TimeHarmonicMaxwellModel", "lossless")["ElectricConductivityProperty"] = {
        "ClassName": "Electromagnetics.TimeHarmonicMaxwell.ComplexElectricConductivityMethodInsulating"}


def uniform_field_objective(sim):
    from vornel.electromagnetics.module import optimization as opt
    holders_thermal(sim)
    sim.get_report_manager().add_report(opt.UniformFieldObjective("uniform", 1 @ vornel.Vol, 0.5, (0.0, 1.0, 0.0)))


def harmonic_maxwell_tensors(sim):
    model = thmax.TimeHarmonicMaxwellModel(250e6)
    model.add_material(thmax.TimeHarmonicMaxwellGeneralMaterial.Constant(
        "tensors", 2 @ vornel.Vol, vornel.FixedMatrix.Isotropic(2.0), vornel.FixedMatrix.Isotropic(3.0),
        vornel.FixedMatrix.Isotropic(1.0)))
    model.add_material(thmax.TimeHarmonicMaxwellGeneralMaterial.Constant("vacuum", 1 @ vornel.Vol))
    port = thmax.WaveguideInputPortCondition("in", 1 @ vornel.Bnd, 0)
    model.add_conditions([thmax.PerfectElectricConductorCondition("walls", 3 @ vornel.Bnd), port,
                          thmax.WaveguideOutputPortCondition("out", 2 @ vornel.Bnd)])
    add(sim, model)
    vornel.SteadyRunner(1)
    sim.get_report_manager().add_report(thmax.SParametersReport("S", port, 1))


def interface_mesh(layers, **declared):
    """A cube of `layers` cells a side loaded with interfaces declared: the domain's record holds
    them. (Merging its ends, two layers would make cells meet twice.)"""
    def build(sim):
        import test_marker_holders as holders
        path = os.path.join(os.path.dirname(holders.MESH["path"]), f"interfaces-{layers}.mesh")
        sim.get_domain().load_mesh(write_cube(path, n=layers), **declared)
        holders_thermal(sim)
    return build


def t_omega_eddy(sim):
    """A conducting cube in the T-Omega formulation, stepped once: its eddy solve finds the
    loops of its conductors (a cube has none)."""
    import test_marker_holders as holders
    model = tdm.TimeDomainMagneticModel(holders.ALL, formulation=tdm.Formulation.TOmega)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("copper", holders.ALL, 1.0, 6e7))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", [1, 2, 3] @ vornel.Bnd))
    add(sim, model)
    vornel.UnsteadyRunner(1e-3, 1e-3, 1)


def loop_report(index):
    """No script makes a loop-current report; a record names one."""
    return {"ClassName": "electromagnetic.MagneticLoopCurrentReport", "Name": "loop", "LoopIndex": index}


def with_loop_report(sim, path, index=0):
    """The simulation saved, given a loop-current report by hand in its record, and loaded."""
    sim._save(path)
    MPI.COMM_WORLD.Barrier()
    with open(path) as saved_file:
        document = json.load(saved_file)
    document["ReportManager"]["Reports"].append(loop_report(index))
    write_shared(path, json.dumps(document))
    sim._load(path)


def loop_current_report(sim):
    import test_marker_holders as holders
    t_omega_eddy(sim)
    with_loop_report(sim, os.path.join(os.path.dirname(holders.MESH["path"]), "loop-report.json"))


EXTRA_CATALOGUE = {
    "matched mesh": interface_mesh(2, matching=[vornel.MatchingInterfaceCondition(
        "ends", "outlet", "inlet", translation=(0.0, 0.0, 1.0))]),
    "merged mesh": interface_mesh(3, merging=[vornel.MergedInterfaceCondition("ends", 1 @ vornel.Bnd, 2 @ vornel.Bnd)]),
    "loop current report": loop_current_report,
    "harmonic maxwell tensors": harmonic_maxwell_tensors,
    "harmonic magnetic methods": harmonic_magnetic_methods,
    "body frame function": body_frame_function,
    "fill ratio coil": lambda sim: coil_set_up(
        spec("ratio", 1 @ vornel.Vol, coil.CoilTopologyOpen(1 @ vornel.Bnd, 2 @ vornel.Bnd),
             coil.CoilTypeStranded(10, coil.StrandedWireSpecificationFillRatio(0.5)), coil.CoilExcitationCurrent(1.0)))(sim),
    "magnetic reports": magnetic_reports,
    "electrostatic parts": electrostatic_parts,
    "partition and refinement": partition_and_refinement,
    "reports": lambda sim: with_reports(vornel.VolumeAverageReport("average", holders_all(), "Temperature"),
                                        vornel.SurfaceIntegralReport("flux", 1 @ vornel.Bnd, "Temperature"),
                                        vornel.SurfaceAverageReport("mean", 1 @ vornel.Bnd, "Temperature"),
                                        vornel.MinMaxReport("extremes", 1 @ vornel.Bnd, "Temperature"))(sim),
    "user functions": user_functions,
    "magnetic methods": magnetic_methods,
    "coils": lambda sim: coil_set_up(
        spec("open", 1 @ vornel.Vol, coil.CoilTopologyOpen(1 @ vornel.Bnd, 2 @ vornel.Bnd),
             coil.CoilTypeStranded(10, coil.StrandedWireSpecificationWireDiameter(1e-3)),
             coil.CoilExcitationVoltage(1.0, 0.5)),
        spec("closed", 2 @ vornel.Vol, coil.CoilTopologyClosed(0.5, 0.5, 0.75, 0.0, 0.0, 1.0),
             coil.CoilTypeStranded(5, coil.StrandedWireSpecificationWireCrossSection(1e-6)),
             coil.CoilExcitationCurrent(1.0)),
        reports=[coil.ResistanceReport("resistance", 0), coil.MagneticInductanceReport("inductance"),
                 coil.ExcitationCoilCurrentReport("current", 0), coil.ExcitationCoilVoltageReport("voltage", 0),
                 coil.MagneticFluxLinkageReport("linkage", 0), coil.BackElectromotiveForceReport("emf", 0),
                 coil.MagneticImpedanceReport("impedance")])(sim),
    "harmonic magnetic record methods": (harmonic_magnetic_record_methods, harmonic_magnetic_tensors_and_insulator),
    "harmonic maxwell insulator": (harmonic_maxwell_lossless, harmonic_maxwell_insulator),
    "uniform field objective": uniform_field_objective,
}


def test_every_registered_class_the_set_ups_build_is_checked_when_loaded(shared_dir, capfd):
    """The classes the run rows leave out: conditions, materials, motions, strategies, reports,
    coil kinds, property methods and coefficients, each record built by hand and walked as the
    rows' records are."""
    documents, cube = catalogue(shared_dir)
    sim = fresh(cube, "walker", vornel.Verbosity.WARNING)
    failures, walked = walk(documents, sim, os.path.join(str(shared_dir), "catalogue-changed.json"), set(), capfd)
    assert not failures, f"{len(failures)} changes were not refused as they should be:\n" + "\n".join(failures)
    assert len(walked) > 80, sorted(walked)
    # Declared where the mesh is loaded, and a report only a record makes.
    assert {"Mesh.MatchingInterfaceCondition", "Mesh.MergedInterfaceCondition",
            "electromagnetic.MagneticLoopCurrentReport"} <= walked, sorted(walked)
    # Property methods only a record makes, and an objective.
    assert {HARMONIC_MAGNETIC + "MagneticPermeabilityPropertyMethodConstantTensor",
            HARMONIC_MAGNETIC + "ElectricConductivityPropertyMethodConstantTensor",
            HARMONIC_MAGNETIC + "ElectricConductivityPropertyMethodInsulating",
            "Electromagnetics.TimeHarmonicMaxwell.ComplexElectricConductivityMethodInsulating",
            "Optimization.UniformFieldObjective"} <= walked, sorted(walked)


def edit(path, change):
    """The saved record at `path` changed by `change` (which edits the document in place, or
    returns the text to write instead), written beside it."""
    with open(path) as saved:
        document = json.load(saved)
    text = change(document)
    changed = path.replace(".json", "-changed.json")
    write_shared(changed, text if isinstance(text, (str, bytes)) else json.dumps(document))
    return changed


def model(document, suffix):
    return next(m for m in document["ModelManager"]["Models"] if m["ClassName"].endswith(suffix))


def monitor(document, name):
    return next(m for m in document["MonitorManager"]["Monitors"] if m["Name"] == name)


def appended(document, *keys):
    target = document
    for key in keys:
        target = target[key]
    target.append(json.loads(json.dumps(target[0])))



INCONSISTENT = [
    # Objects of one kind or name twice, as adding them by hand refuses.
    # A second motion of one name on the part the first moves: as add_motion refuses.
    ("two-motions-named-alike", lambda d: appended(model(d, "RigidBodyMotionModel"), "Motions"),
     "Motion 'shake': the model already holds a motion of that name; give each its own name"),
    # Values of the wrong shape or out of range.
    # An object where the list of models belongs.
    ("models-record", lambda d: d["ModelManager"].__setitem__("Models", d["ModelManager"]["Models"][0]),
     "The record key \"Models\" holds a JSON object; it must be a list of records (a JSON array)."),
    # A list or a record key holding another JSON type: named with the type it holds, not
    # taken for a missing key.
    ("values-object", lambda d: monitor(d, "history").__setitem__("Values", {}),
     "The record key \"Values\" holds a JSON object; it must be a list of records (a JSON array)."),
    ("events-number", lambda d: monitor(d, "history").__setitem__("Events", 3),
     "The record key \"Events\" holds a JSON number; it must be a list of records (a JSON array)."),
    ("material-number", lambda d: model(d, "PassiveScalarModel")["Materials"].__setitem__(0, 5),
     "The record key \"Materials\" holds a JSON number in its list; each element must be a record (a JSON "
     "object)."),
    ("sample-without-value", lambda d: monitor(d, "history")["Values"][0].pop("Value"),
     "[json.exception.out_of_range.403] key 'Value' not found"),
    ("count-beyond-int", lambda d: monitor(d, "average").__setitem__("AccumulatedCount", 2147483648),
     "AverageMonitor 'average': accumulated_count (record key "
     "\"AccumulatedCount\") is 2147483648; it must be a whole number from -2147483648 to 2147483647."),
    ("moved-back", lambda d: model(d, "RigidBodyMotionModel").__setitem__("MovedTo", -1.0),
     "RigidBodyMotionModel: moved_to (record key \"MovedTo\") is -1, but the runner's clock stands at time 0.04"),
    ("moved-ahead", lambda d: model(d, "RigidBodyMotionModel").__setitem__("MovedTo", 0.5),
     "RigidBodyMotionModel: moved_to (record key \"MovedTo\") is 0.5, but the runner's clock stands at time 0.04"),
    ("missing-key", lambda d: model(d, "PassiveScalarModel").pop("Order"),
     "Unknown key \"Order\" encountered during deserialization."),
    ("attributes-text", lambda d: model(d, "PassiveScalarModel")["Marker"].__setitem__("Attributes", "1"),
     "The record key \"Attributes\" holds a JSON string; it must be a list (a JSON array)."),
    ("marker-number", lambda d: model(d, "PassiveScalarModel").__setitem__("Marker", 7),
     "The record key \"Marker\" holds a JSON number; it must be a record (a JSON object)."),
    # The generic function method is a method of no material: a record holding one where a
    # material's method belongs names where it lies, and no saved simulation holds one.
    ("generic-function-method", lambda d: model(d, "PassiveScalarModel")["Materials"][0].__setitem__(
        "DiffusivityPropertyMethod", {"ClassName": "MethodScalarFunction", "Cff": None}),
     "Could not restore object of type \"MethodScalarFunction\"."),
    # A record of an object no simulation holds, put where another kind belongs.
    ("harmonic-sensor-as-report", lambda d: d["ReportManager"]["Reports"].append(
        {"ClassName": "FarFieldRadiationSensor", "Name": "far", "Thetas": [0.0], "Phis": [0.0],
         "Marker": model(d, "PassiveScalarModel")["Conditions"][0]["Marker"]}),
     'Could not restore object of type "FarFieldRadiationSensor".'),
    ("sample-status-out-of-range", lambda d: monitor(d, "history")["Values"][0]["Value"].__setitem__("Status", 7),
     "Value::load: invalid Status 7."),
    ("sample-type-out-of-range", lambda d: monitor(d, "integral")["PreviousValue"].__setitem__("Type", 9),
     "Value::load: invalid Type 9."),
    ("monitor-of-no-report", lambda d: monitor(d, "history").__setitem__("Report", "nosuch"),
     "Report named: \"nosuch\" not found"),
    # What the clock has not reached yet: the continued run would take those samples again.
    ("sample-ahead", lambda d: monitor(d, "history")["Values"].append(dict(monitor(d, "history")["Values"][-1],
                                                                        Time=0.5)),
     "Monitor 'history': record key \"Values\" holds a sample at time 0.5, past the runner's clock at time 0.04"),
    ("integral-ahead", lambda d: monitor(d, "integral").__setitem__("PreviousTime", 0.5),
     "Monitor 'integral': record key \"PreviousTime\" holds a sample at time 0.5, past the runner's clock"),
    ("event-ahead", lambda d: monitor(d, "history")["Events"].append(
        {"Kind": "TimeStep", "Type": "Time", "Times": [0.02, 0.5], "NextIndex": 2}),
     "Monitor 'history': the time event of its record key \"Events\" has fired at time 0.5 (\"NextIndex\" 2), past "
     "the runner's clock at time 0.04."),
    # A next index past the times: all of them have fired, the last one past the clock.
    ("event-index-past-its-times", lambda d: monitor(d, "history")["Events"].append(
        {"Kind": "TimeStep", "Type": "Time", "Times": [0.01, 0.5], "NextIndex": 1000000}),
     "Monitor 'history': the time event of its record key \"Events\" has fired at time 0.5 (\"NextIndex\" 1000000), "
     "past the runner's clock at time 0.04."),
    # Files no save leaves, in the JSON reader's words: cut short, empty, or with a number no double holds.
    ("truncated", lambda d: json.dumps(d, indent=4)[:200], "[json.exception.parse_error.101] parse error at line "),
    ("empty", lambda d: "", "[json.exception.parse_error.101] parse error at line 1, column 1: attempting to parse "
                            "an empty input"),
    ("overflow", lambda d: json.dumps(d).replace('"TotalInnerIterations": ', '"TotalInnerIterations": 1e999, "x": '),
     "[json.exception.out_of_range.406] number overflow parsing '1e999'"),
]


def saved_moving_run(shared_dir):
    """A watched moving run of 0.04 s and the record it saved at its end."""
    path = write_cube(os.path.join(str(shared_dir), "cube.mesh"))
    record = os.path.join(str(shared_dir), "moving.json")
    sim = fresh(path, "moving")
    rigid_body_motion(sim)
    watch(sim)
    sim.get_runner().set_total_time(0.04)
    sim.run()
    sim._save(record)
    return sim, record


@pytest.mark.parametrize("text", ["300K", "1e6 *"])
def test_a_record_text_that_does_not_compile_loads_as_a_scripts_does_and_fails_when_the_run_starts(shared_dir, text):
    # A text is kept as given, from a script or a record, and compiled when the run starts.
    sim, record = saved_moving_run(shared_dir)
    changed = edit(record, lambda d: model(d, "PassiveScalarModel")["Conditions"][0].__setitem__(
        "CffScalar", {"ClassName": "CffExpressionScalar", "Expression": text}))
    sim._load(changed)
    with pytest.raises(RuntimeError) as refused:
        sim.run()
    assert str(refused.value).startswith("Failed to compile scalar expression.\n"), str(refused.value)
    assert str(refused.value).endswith(f"---- expression ----\n{text}\n"), str(refused.value)


@pytest.mark.parametrize("manager, listed", [("ModelManager", "Models"), ("MonitorManager", "Monitors")])
def test_a_record_listing_a_model_kind_or_a_monitor_name_twice_loads_and_runs(shared_dir, manager, listed):
    # The later of the two takes the earlier one's place, as a record is read in order.
    sim, record = saved_moving_run(shared_dir)
    sim._load(edit(record, lambda d: appended(d[manager], listed)))
    sim.get_runner().set_total_time(0.05)
    sim.run()


@pytest.mark.parametrize("change, message", [pytest.param(c, m, id=i) for i, c, m in INCONSISTENT])
def test_a_record_no_save_could_have_written_is_refused_naming_what_and_where(shared_dir, change, message):
    sim, record = saved_moving_run(shared_dir)
    before = sim.get_model_manager()
    changed = edit(record, change)
    with pytest.raises((RuntimeError, ValueError)) as refused:
        sim._load(changed)
    assert message in str(refused.value)
    # Nothing of the simulation changed, and the record itself still loads.
    assert sim.get_model_manager() is before
    sim._load(record)


@pytest.mark.parametrize("plain, changed", [(b'"steel"', b'"st\xffeel"'), (b'"Order"', b'"Or\xffder"'),
                                             (b'"Thermal.TemperatureCondition"', b'"Thermal.\xffCondition"')],
                         ids=["name", "key", "value"])
def test_a_record_that_is_not_utf8_raises_the_loads_own_error(shared_dir, plain, changed):
    # The error quotes the bytes it stopped at; they reach Python replaced, in the error itself.
    path = write_cube(os.path.join(str(shared_dir), "cube.mesh"))
    record = os.path.join(str(shared_dir), "plain.json")
    sim = fresh(path, "plain")
    solid_thermal(sim)
    sim._save(record)
    with open(record, "rb") as saved:
        text = saved.read()
    assert plain in text
    broken = record.replace(".json", "-broken.json")
    write_shared(broken, text.replace(plain, changed, 1))
    before = sim.get_model_manager()
    with pytest.raises(RuntimeError) as refused:
        sim._load(broken)
    assert str(refused.value).startswith("[json.exception.parse_error.101]"), str(refused.value)
    assert "ill-formed UTF-8 byte" in str(refused.value) and "\ufffd" in str(refused.value), str(refused.value)
    assert sim.get_model_manager() is before


def test_a_loop_current_report_from_a_record_is_checked_as_a_built_one(shared_dir):
    sim = fresh(write_cube(os.path.join(str(shared_dir), "cube.mesh")), "loops")
    t_omega_eddy(sim)
    path = os.path.join(str(shared_dir), "loops.json")
    # Any index loads: it reads 0 until the model has found its loops, and is refused by the model then.
    with_loop_report(sim, path, -1)
    sim.get_monitor_manager().add_monitor(vornel.ReportMonitor("currents", "loop"))
    # The step's eddy solve finds the cube's loops, none, so the index names no loop.
    with pytest.raises(RuntimeError) as refused:
        sim.run()
    assert str(refused.value) == (
        "TimeDomainMagneticModel::getLoopCurrent: loop index -1 out of range - 0 conductor "
        "loop(s) detected (loops are found at the first eddy T-\u03a9 solve; simply connected conductors have none).")


def test_a_save_and_a_load_say_nothing_of_their_own(shared_dir, capfd):
    """A step changed mid-run, a solver setting and a field output set-up that no record holds,
    and models the load replaces: the save and the load write no line of their own."""
    mesh = write_cube(os.path.join(str(shared_dir), "unsaved.mesh"))
    record = os.path.join(str(shared_dir), "unsaved.json")
    directory = os.path.join(str(shared_dir), "unsaved-fields")
    sim = fresh(mesh, "steps", vornel.Verbosity.WARNING)
    solid_thermal(sim)
    sim.run()
    sim.get_runner().set_time_step_size(0.005)
    sim.get_runner().set_total_time(0.04)
    sim.get_model_manager().get_model("thermal.SolidTemperatureModel").get_solver().set_relaxation_type(
        thermal.RelaxationType.Aitken)
    exporter = sim.get_field_exporter()
    exporter.set_output_directory(pathlib.Path(directory))
    exporter.add_field_output("Temperature")
    exporter.set_events([vornel.Event.TimeStep])
    sim.run()
    capfd.readouterr()
    sim._save(record)
    sim._load(record)
    MPI.COMM_WORLD.Barrier()
    assert [line for line in capfd.readouterr().out.splitlines() if "Simulation._" in line] == []
    del sim, exporter


def test_a_nonconforming_mesh_is_loaded_nonconforming(shared_dir):
    mesh = write_cube(os.path.join(str(shared_dir), "nc.mesh"))
    record = os.path.join(str(shared_dir), "nc.json")
    sim = fresh(mesh, "nc")
    sim.get_domain().load_mesh(mesh, nonconforming=vornel.NonConformingOption(is_nonconforming=True))
    solid_thermal(sim)
    sim._save(record)
    del sim
    sim = fresh(mesh, "nc-loaded")
    sim._load(record)
    # A conforming mesh of hexahedra refuses single cells; the loaded one takes them.
    refinement = vornel.RefinementModel()
    sim.get_model_manager().add_model(refinement)
    refinement.refine_along_interface(vornel.CffExpressionScalar("{Position}.x - 0.3"))
    assert sim.get_domain().get_mesh().get_total_number_cells() == 8 + 4 * 7


def test_a_misspelt_key_is_ignored_without_a_word(shared_dir, capfd):
    mesh = write_cube(os.path.join(str(shared_dir), "misspelt.mesh"))
    record = os.path.join(str(shared_dir), "misspelt.json")
    sim = fresh(mesh, "misspelt", vornel.Verbosity.WARNING)
    solid_thermal(sim)
    sim.run()
    answer = solid_thermal_answer(sim)
    sim._save(record)
    changed = edit(record, lambda d: model(d, "SolidTemperatureModel")["Materials"][0].__setitem__("Conductivty", 5.0))
    capfd.readouterr()
    sim._load(changed)
    out = capfd.readouterr().out
    assert "Conductivty" not in out, out
    sim.run()
    assert solid_thermal_answer(sim) == pytest.approx(answer, rel=1e-10, abs=0.0)


def test_the_last_registration_of_a_name_wins_and_a_load_leaves_the_models_field(shared_dir):
    """A user function and a model's field of one name: whichever is registered last is read.
    A saved simulation holds no user function: after the load the model's field holds the
    name until the script registers its function again."""
    mesh = write_cube(os.path.join(str(shared_dir), "names.mesh"))
    record = os.path.join(str(shared_dir), "names.json")
    sim = fresh(mesh, "names")
    functions = sim.get_coefficient_manager()
    functions.register_user("Temperature", vornel.CffConstantScalar(7.0))
    solid_thermal(sim)
    sim.run()
    field = average("Temperature")
    assert field != pytest.approx(7.0)

    functions.register_user("Temperature", vornel.CffConstantScalar(7.0))
    assert average("Temperature") == pytest.approx(7.0)
    sim._save(record)
    sim._load(record)
    sim.run()
    assert average("Temperature") == pytest.approx(field)
    sim.get_coefficient_manager().register_user("Temperature", vornel.CffConstantScalar(7.0))
    assert average("Temperature") == pytest.approx(7.0)
    del sim
    gc.collect()


SOLVER_SETTINGS = ("set_relative_tolerance", "set_absolute_tolerance", "set_under_relaxation_factor")


# A record writes a number that is not finite as null, which no load reads back: the solvers'
# settings and the time-harmonic frequency are saved, so whatever a script gives them, the
# simulation saved afterwards loads again.
@pytest.mark.parametrize("make, setters", [
    (lambda: thermal.SolidTemperatureModel(), lambda m: [getattr(m.get_solver(), s) for s in SOLVER_SETTINGS]),
    (lambda: thmag.TimeHarmonicMagneticModel(50.0),
     lambda m: [getattr(m.get_solver(), s) for s in SOLVER_SETTINGS] + [m.set_frequency]),
    (lambda: tdm.TimeDomainMagneticModel(), lambda m: [getattr(m.get_solver(), s) for s in SOLVER_SETTINGS]),
], ids=["thermal", "time-harmonic", "time-domain"])
def test_a_saved_setting_given_a_number_no_record_holds_still_loads(shared_dir, make, setters):
    mesh = write_cube(os.path.join(str(shared_dir), "settings.mesh"))
    record = os.path.join(str(shared_dir), "settings.json")
    sim = fresh(mesh, "settings")
    model = make()
    sim.get_model_manager().add_model(model)
    for setter in setters(model):
        for value in (math.nan, math.inf):
            try:
                setter(value)
            except ValueError:
                pass
    sim._save(record)
    sim._load(record)
    del sim, model


@pytest.mark.parametrize("edit, kind", [
    (lambda conditions: {str(k): c for k, c in enumerate(conditions)}, "object"),
    (lambda conditions: conditions[0], "object"),
    (lambda conditions: "hot", "string"),
], ids=["keyed by name", "one record", "a text"])
def test_a_list_of_records_edited_into_another_json_type_is_refused_naming_its_key(shared_dir, edit, kind):
    # Taken value by value, an object ran with conditions that were not those of the record.
    path = write_cube(os.path.join(str(shared_dir), "edited.mesh"))
    record = os.path.join(str(shared_dir), "edited.json")
    sim = fresh(path, "edited")
    solid_thermal(sim)
    sim._save(record)
    del sim
    edited = os.path.join(str(shared_dir), "edited-by-hand.json")
    if MPI.COMM_WORLD.rank == 0:
        with open(record) as f:
            saved = json.load(f)
        models = saved["ModelManager"]["Models"]
        model = next(m for m in models if m["ClassName"] == "thermal.SolidTemperatureModel")
        model["Conditions"] = edit(model["Conditions"])
        with open(edited, "w") as f:
            json.dump(saved, f)
    MPI.COMM_WORLD.Barrier()
    sim = fresh(path, "edited-loaded")
    with pytest.raises(RuntimeError, match=re.escape(
            f'The record key "Conditions" holds a JSON {kind}; it must be a list of records (a JSON array).')):
        sim._load(edited)
