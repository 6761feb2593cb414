"""Time-domain Maxwell bindings: the model, its conditions and materials, and the cavity
example against its analytic resonance."""
import gc
import json
import math
import os
import re
import subprocess
import sys

import numpy
import pytest
from mpi4py import MPI

import vornel
from vornel.electromagnetics import timedomainmaxwell as td

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
from cavity_resonance import ANALYTIC, cavity, resonance, write_cube  # noqa: E402
from test_console_output import job_environment, single_process_only  # noqa: E402

EPS0 = 8.8541878128e-12


def test_submodule_shares_its_classes():
    assert td.AngularGrid is vornel.electromagnetics.AngularGrid
    assert td.FixedVector is vornel.FixedVector
    with pytest.raises(TypeError):
        td.TimeDomainMaxwellConditionTrait()
    with pytest.raises(TypeError):
        td.TimeDomainMaxwellMaterialTrait()


def test_model_defaults_and_field_setters():
    model = td.TimeDomainMaxwellModel()
    assert not model.get_lumped_mass()
    with pytest.raises(TypeError):
        model.set_lumped_mass(1)
    model.set_lumped_mass(True)
    assert model.get_lumped_mass()
    td.TimeDomainMaxwellModel(order=3, time_stepping_scheme=vornel.TimeSteppingScheme.RK2)

    model.set_source_field([1.0, 0.0, 0.0])
    with pytest.raises(TypeError, match=r"^Expected vector sequence of length 3$"):
        model.set_source_field((1.0, 2.0))
    with pytest.raises(TypeError, match=r"^Expected CffVectorVariableInputTrait \| sequence\(len=3\) \| None$"):
        model.set_initial_field([0.0, 1.0, 0.0], "E")
    model.set_initial_field()


def test_a_refused_magnetic_field_leaves_the_electric_field_of_its_call_set(simulation, shared_dir):
    model = td.TimeDomainMaxwellModel()
    for setter in (model.set_initial_field, model.set_source_field):
        setter([0.0, 1.0, 0.0])
        with pytest.raises(TypeError, match=r"^Expected CffVectorVariableInputTrait \| sequence\(len=3\) \| None$"):
            setter([0.0, 5.0, 0.0], "H")
    simulation.get_model_manager().add_model(model)
    record = os.path.join(str(shared_dir), "fields.json")
    simulation._save(record)
    with open(record) as f:
        saved = json.load(f)

    def holder(node):
        if isinstance(node, dict):
            if "InitialElectricField" in node:
                return node
            node = list(node.values())
        for child in node if isinstance(node, list) else []:
            found = holder(child)
            if found is not None:
                return found
        return None

    fields = holder(saved)
    kept = {"ClassName": "CffConstantVector", "X": 0.0, "Y": 5.0, "Z": 0.0}
    assert fields["InitialElectricField"] == kept and fields["SourceElectricField"] == kept
    assert fields["InitialMagneticField"] is None and fields["SourceMagneticField"] is None


def test_conditions_and_materials_round_trip():
    model = td.TimeDomainMaxwellModel()
    walls = td.PerfectElectricConductorCondition("walls", vornel.Bnd.Everywhere)
    sheet = td.PerfectMagneticConductorCondition("sheet", 2 @ vornel.Bnd)
    port = td.WaveguidePortCondition("port", 3 @ vornel.Bnd)
    # Each call hands out a marker of its own, with the condition's content.
    for condition in (walls, sheet, port):
        first, second = condition.get_marker(), condition.get_marker()
        assert first is not second and str(first) == str(second)
        name = type(condition).__name__
        assert type(condition).get_name.__doc__.splitlines()[-1] == f"Return the name of the {name}."
    assert str(port.get_marker()) == str(3 @ vornel.Bnd)
    assert td.WaveguidePortCondition.__doc__ == (
        "Waveguide-port condition - launches an eigensolver-computed port mode.\n\n"
        "The propagating mode of the port cross-section is computed by the eigensolver, normalised to\n"
        "unit time-averaged power and launched with the given waveform. The port is matched to its mode,\n"
        "with the medium wave impedance as termination impedance.\n\n"
        "Parameters\n"
        "----------\n"
        "name : str\n"
        "    Name of the condition.\n"
        "marker : Marker\n"
        "    Port boundary marker.\n"
        "mode_index : int, optional\n"
        "    Index of the launched mode, ordered from the fundamental (0). Default 0.\n"
        "frequency : float, optional\n"
        "    Mode frequency (Hz). Required for a driven port (waveform given); unused for a passive (absorbing) port.\n"
        "waveform : CffScalarVariableTrait, optional\n"
        "    Optional incident-field waveform w(t) in sqrt(W). If given, the port drives the mode (active);\n"
        "    if omitted, the port is a passive matched termination (no mode solve, no frequency needed).")
    model.add_conditions((walls, sheet))
    assert model.get_conditions() == [walls, sheet]
    assert sheet.get_name() == "sheet"
    with pytest.raises(TypeError):
        model.add_condition(None)
    with pytest.raises(TypeError):
        td.PerfectElectricConductorCondition(3, vornel.Bnd.Everywhere)

    air = td.TimeDomainMaxwellGeneralMaterial("air", vornel.Vol.Everywhere)
    glass = td.TimeDomainMaxwellGeneralMaterial("glass", 1 @ vornel.Vol, 4, 5.8e7)
    # The constants are stored as given, however large.
    td.TimeDomainMaxwellGeneralMaterial("dense", 1 @ vornel.Vol, 1e11, 1e13)
    assert air.get_name() == "air"
    model.add_materials([air, glass])
    assert model.get_materials() == [air, glass]
    model.clear_materials()
    assert model.get_materials() == []
    permittivity = r"^Expected ElectricPermittivityMethodTrait \| float \| int \|$"
    with pytest.raises(TypeError, match=permittivity):
        td.TimeDomainMaxwellGeneralMaterial("m", vornel.Vol.Everywhere, None)
    with pytest.raises(TypeError, match=permittivity):
        td.TimeDomainMaxwellGeneralMaterial("m", vornel.Vol.Everywhere,
                                            td.ElectricConductivityMethodLinearIsotropic(1.0))
    with pytest.raises(TypeError, match=r"^Expected ElectricConductivityMethodTrait \| float \| int \|$"):
        td.TimeDomainMaxwellGeneralMaterial("m", vornel.Vol.Everywhere, 1.0, "copper")
    td.TimeDomainMaxwellGeneralMaterial("m", vornel.Vol.Everywhere, td.ElectricPermittivityMethodLinearIsotropic(2),
                                        td.ElectricConductivityMethodLinearIsotropic(1.0))


def test_pml_material_takes_a_name_and_a_volume_only():
    model = td.TimeDomainMaxwellModel()
    layer = td.TimeDomainMaxwellPmlMaterial(name="layer", marker=2 @ vornel.Vol)
    assert isinstance(layer, td.TimeDomainMaxwellMaterialTrait)
    model.add_material(layer)
    assert model.get_materials() == [layer]
    assert not hasattr(layer, "get_name") and not hasattr(layer, "get_marker")
    assert td.TimeDomainMaxwellPmlMaterial.__doc__.startswith(
        "Perfectly matched layer (PML): an absorbing layer that damps outgoing waves without\n"
        "reflection, for open-domain and radiation problems.")
    for bad in ((None, 2 @ vornel.Vol), ("layer", None), ("layer", 2 @ vornel.Vol, 1.0)):
        with pytest.raises(TypeError):
            td.TimeDomainMaxwellPmlMaterial(*bad)

    class Named(td.TimeDomainMaxwellPmlMaterial):
        pass

    assert type(Named("sub", 2 @ vornel.Vol)) is Named


def test_cavity_resonance_matches_the_analytic_frequency(shared_dir):
    f = resonance(n=2, order=3, periods=2.0, samples_per_period=24, directory=str(shared_dir))
    assert ANALYTIC == pytest.approx(211.985e6, rel=1e-5)
    assert f == pytest.approx(ANALYTIC, rel=2e-4)
    assert math.isfinite(f)


def test_saved_cavity_runs_as_the_original_and_a_reset_run_repeats_the_first(shared_dir):
    """The walls and the initial field come back from the record, the user function of the
    report once the script registers it again; a reset returns the field to its initial
    condition."""
    path = write_cube(os.path.join(str(shared_dir), "saved-cube.mesh"), 2)
    sim, model, _ = cavity(path, "saved", 2)
    vornel.UnsteadyRunner(20 * 2e-11, 2e-11, 1)
    record = os.path.join(str(shared_dir), "saved-cavity.json")
    sim._save(record)

    def run():
        sim.run()
        return sim.get_report_manager().get_report("Ey integral").evaluate()

    first = run()
    assert abs(first) > 0.1
    sim.reset()
    assert run() == pytest.approx(first, rel=1e-12)
    sim._load(record)
    assert "Ey" not in [p.name for p in sim.get_coefficient_manager().list_functions()]
    sim.get_coefficient_manager().register_user("Ey", vornel.CffExpressionScalar("{Electric Field}.y"))
    assert run() == pytest.approx(first, rel=1e-10)


def test_a_step_of_two_inner_iterations_ends_where_one_of_one_does(shared_dir):
    """Every inner iteration steps from the step's start: a second one must not step on again."""
    path = write_cube(os.path.join(str(shared_dir), "inner-cube.mesh"), 2)

    def ey_after(inner):
        sim, model, report = cavity(path, "inner", 1)
        vornel.UnsteadyRunner(4e-10, 1e-10, inner)
        sim.run()
        value = report.evaluate()
        del sim, model, report
        gc.collect()
        return value

    one = ey_after(1)
    assert ey_after(2) == pytest.approx(one, rel=1e-12)


def test_far_field_sensor_arrays_and_index_errors(shared_dir):
    path = write_cube(os.path.join(str(shared_dir), "sensor-cube.mesh"), 2)
    sim = vornel.Simulation.New("sensor", path, verbosity_level=vornel.Verbosity.ERROR)
    model = td.TimeDomainMaxwellModel(order=1)
    model.add_material(td.TimeDomainMaxwellGeneralMaterial("vacuum", vornel.Vol.Everywhere))
    model.set_initial_field([0.0, 1.0, 0.0])
    sim.get_model_manager().add_model(model)
    sensor = td.FarFieldRadiationSensor("pattern", vornel.Bnd.Everywhere, 1.0e9, 3.0e9, 1.0e9,
                                        0.0, 180.0, 90.0, 0.0, 270.0, 90.0)
    assert sensor.get_name() == "pattern"
    assert sensor.get_frequencies() == pytest.approx([1.0e9, 2.0e9, 3.0e9])
    assert len(sensor.get_polar_angles()) == 3 and sensor.get_polar_angles()[-1] == pytest.approx(math.pi)
    runner = vornel.UnsteadyRunner(1e-9, 1e-11, 1)
    runner.advance(0)
    for step in range(3):
        runner.advance(1)
        sensor.evaluate((step + 1) * 1e-11)
    field = sensor.get_electric_field(0)
    assert field.get_values().shape == (3, 4, 3) and field.dtype == "complex128"
    pattern = sensor.get_radiation_pattern(0)
    assert pattern.get_values().shape == (3, 4) and pattern.dtype == "float64"
    # The grid's length counts the polar angles; numpy reads the very array the grid holds.
    assert len(field) == 3 and len(pattern) == 3
    assert numpy.asarray(field) is field.get_values() and numpy.asarray(pattern) is pattern.get_values()
    field.get_values()[0, 0, 0] = 1e9
    assert sensor.get_electric_field(0).get_values()[0, 0, 0] != 1e9
    with pytest.raises(RuntimeError, match=r'^FarFieldRadiationSensor "pattern": frequency index 3 is out of range '
                                           r'- the sensor transforms at 3 frequencies\.$'):
        sensor.get_electric_field(3)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        sensor.get_radiation_pattern(-1)
    # The image plane is optional, None meaning none; its checks wait for the first sample.
    td.FarFieldRadiationSensor("open", 1 @ vornel.Bnd, 1.0e9, 1.0e9, 0.0, 0.0, 90.0, 90.0, 0.0, 0.0, 0.0,
                               image_plane=None)
    grounded = td.FarFieldRadiationSensor("grounded", 1 @ vornel.Bnd, 1.0e9, 1.0e9, 0.0, 0.0, 90.0, 90.0,
                                          0.0, 0.0, 0.0, image_plane=2 @ vornel.Bnd)
    # No perfect electric conductor lies on 2, so it has no image.
    with pytest.raises(RuntimeError, match=r'^HuygensSurface "grounded": the image plane marker \[2\] @Bnd covers '
                                           r'boundary attribute 2, which carries no PerfectElectricConductorCondition\. '
                                           r'Only a perfect electric conductor has an image\.$'):
        grounded.evaluate(0.0)


def test_a_simulation_holding_a_far_field_sensor_saves_but_never_loads(shared_dir):
    """The running transforms are not saved: the record lists the sweeps alone, and loading it
    fails on every process alike, the simulation left as it was. A sensor added to a loaded
    record that holds none samples the loaded run from t = 0, to the first run's pattern, and
    so does one that sampled before the load."""
    sim = vornel.Simulation.New("sensor-record", write_cube(os.path.join(str(shared_dir), "sensor-record.mesh"), 2),
                                verbosity_level=vornel.Verbosity.ERROR)
    model = td.TimeDomainMaxwellModel(order=1)
    model.add_material(td.TimeDomainMaxwellGeneralMaterial("vacuum", vornel.Vol.Everywhere))
    model.set_initial_field([0.0, 1.0, 0.0])
    sim.get_model_manager().add_model(model)
    vornel.UnsteadyRunner(8e-11, 1e-11, 1)
    sim.run()
    unsensed = os.path.join(str(shared_dir), "sensor-record-none.json")
    sim._save(unsensed)
    sim.reset()

    def added():
        sensor = td.FarFieldRadiationSensor("pattern", vornel.Bnd.Everywhere, 1.0e9, 2.0e9, 1.0e9,
                                            0.0, 180.0, 90.0, 0.0, 270.0, 90.0)
        sensor.set_events([vornel.Event.Initialization, vornel.Event.TimeStep(2)])
        sim.get_monitor_manager().add_monitor(sensor)
        return sensor

    sensor = added()
    sim.run()
    built = sensor.get_radiation_pattern(1).get_values().copy()
    assert built.max() > 0.0
    record = os.path.join(str(shared_dir), "sensor-record.json")
    sim._save(record)
    MPI.COMM_WORLD.Barrier()
    with open(record) as saved:
        saved = json.load(saved)["MonitorManager"]["Monitors"]
    assert saved == [{"ClassName": "TimeDomainMaxwellFarFieldRadiationSensor", "Name": "pattern",
                      "Marker": saved[0]["Marker"], "ImagePlaneMarker": None, "Frequencies": [1.0e9, 2.0e9],
                      "Thetas": pytest.approx([0.0, math.pi / 2, math.pi]),
                      "Phis": pytest.approx([0.0, math.pi / 2, math.pi, 3 * math.pi / 2])}]
    with pytest.raises(RuntimeError, match=r'^FarFieldRadiationSensor "pattern": cannot be restored from a '
                                           r'checkpoint\. The running Fourier transform accumulates over the whole '
                                           r'run and is not serialized, so a continued run would report the '
                                           r'transform of the post-restart window only\. Run the far field from '
                                           r't = 0, or drop the sensor from the continuation\.$'):
        sim._load(record)
    assert sim.get_monitor_manager().get_monitor("pattern") is sensor
    numpy.testing.assert_array_equal(sensor.get_radiation_pattern(1).get_values(), built)

    sim._load(unsensed)
    later = added()
    sim.run()
    numpy.testing.assert_allclose(later.get_radiation_pattern(1).get_values(), built, rtol=1e-10,
                                  atol=1e-10 * built.max())
    # The same sensor, added again to the record loaded once more, follows the loaded run.
    sim._load(unsensed)
    sim.get_monitor_manager().add_monitor(later)
    sim.run()
    numpy.testing.assert_allclose(later.get_radiation_pattern(1).get_values(), built, rtol=1e-10,
                                  atol=1e-10 * built.max())


def test_waveguide_port_arguments():
    from vornel.electromagnetics import timedomainmaxwell as td

    passive = td.WaveguidePortCondition("out", 2 @ vornel.Bnd)
    assert passive.get_name() == "out"
    td.WaveguidePortCondition("in", 1 @ vornel.Bnd, 1, 10e9, vornel.CffConstantScalar(1.0))
    with pytest.raises(ValueError, match=r"^WaveguidePortCondition 'in': mode_index is -1; it must be a whole number "
                                         r"from 0 to 2147483647\.$"):
        td.WaveguidePortCondition("in", 1 @ vornel.Bnd, -1)
    with pytest.raises(TypeError):
        td.WaveguidePortCondition("in", None)


def test_a_source_drives_the_field_rate_the_same_whatever_the_steps(shared_dir):
    """The electric source is the rate dE/dt gains (V/(m s)): the field at 1.2 ns is the same for
    outer steps that split into different numbers of substeps, and over the first step, before
    the walls are felt, the mean of E_y is the source's integral in time."""
    path = write_cube(os.path.join(str(shared_dir), "source-cube.mesh"), 2)
    rate, omega, end = 1e9, 2e9, 1.2e-9

    def mean_ey(dt, steps):
        sim = vornel.Simulation.New("source", path, verbosity_level=vornel.Verbosity.ERROR)
        model = td.TimeDomainMaxwellModel(order=1)
        model.add_material(td.TimeDomainMaxwellGeneralMaterial("vacuum", vornel.Vol.Everywhere))
        model.add_condition(td.PerfectElectricConductorCondition("walls", vornel.Bnd.Everywhere))
        model.set_source_field(vornel.CffExpressionVector(f"[0, {rate} * cos({omega} * {{Time}}), 0]"))
        sim.get_model_manager().add_model(model)
        sim.get_coefficient_manager().register_user("Ey", vornel.CffExpressionScalar("{Electric Field}.y"))
        report = vornel.VolumeIntegralReport("Ey integral", cff_name="Ey")
        sim.get_report_manager().add_report(report)
        runner = vornel.UnsteadyRunner(steps * dt, dt, 1)
        runner.advance(0)
        runner.advance(steps)
        value = report.evaluate()
        del sim, model, runner, report
        gc.collect()
        return value

    first = mean_ey(1e-12, 1)
    assert first == pytest.approx(rate * math.sin(omega * 1e-12) / omega, rel=1e-3)
    # Outer steps of one to five stable steps, split into substeps of different sizes.
    values = [mean_ey(dt, round(end / dt)) for dt in (6e-11, 1e-10, 1.2e-10, 3e-10)]
    assert abs(values[0]) > 0.05
    assert values == pytest.approx([values[0]] * 4, rel=2e-4)


def test_far_field_sensor_counts_a_plane_split_between_processes_once(shared_dir):
    """A sheet through its own centroid faces neither way: each of its faces is still counted
    once, shared ones too, so the open sheet is refused with its whole area."""
    from meshes import write_cube

    path = write_cube(os.path.join(str(shared_dir), "sheet-cube.mesh"), n=4, interior=True)
    sim = vornel.Simulation.New("sheet", path, verbosity_level=vornel.Verbosity.ERROR)
    model = td.TimeDomainMaxwellModel(order=1)
    model.add_material(td.TimeDomainMaxwellGeneralMaterial("vacuum", vornel.Vol.Everywhere))
    sim.get_model_manager().add_model(model)
    sensor = td.FarFieldRadiationSensor("sheet", 4 @ vornel.Bnd, 1.0e9, 1.0e9, 0.0, 0.0, 90.0, 90.0, 0.0, 0.0, 0.0)
    vornel.UnsteadyRunner(1e-9, 1e-11, 1).advance(0)
    with pytest.raises(RuntimeError, match=r"the marked surface is not closed - its vector area is .* m\^2 against "
                                           r"a total area of 1 m\^2"):
        sensor.evaluate(0.0)


STEPPED_CAVITY = """
import sys
import mpi4py
mpi4py.rc.initialize = False
mpi4py.rc.finalize = False
import vornel
from vornel.electromagnetics import timedomainmaxwell as td
sim = vornel.Simulation.New("partition", sys.argv[1], verbosity_level=vornel.Verbosity.DEBUG)
model = td.TimeDomainMaxwellModel(order=2)
model.add_material(td.TimeDomainMaxwellGeneralMaterial("vacuum", vornel.Vol.Everywhere))
model.add_condition(td.PerfectElectricConductorCondition("walls", vornel.Bnd.Everywhere))
model.set_initial_field(vornel.CffExpressionVector("[0, sin(pi * {Position}.x) * sin(pi * {Position}.z), 0]"))
sim.get_model_manager().add_model(model)
sim.get_coefficient_manager().register_user("Ey", vornel.CffExpressionScalar("{Electric Field}.y"))
integral = vornel.VolumeIntegralReport("Ey integral", cff_name="Ey")
sim.get_report_manager().add_report(integral)
probe = vornel.ProbeReport.SinglePoint("probe", "Ey", 0.3, 0.4, 0.6)
sim.get_report_manager().add_report(probe)
vornel.UnsteadyRunner(4 * 1.64e-10, 1.64e-10, 1)
sim.run()
vornel.Machine.print("values %r %r" % (integral.evaluate(), probe.evaluate()))
"""


def test_the_stable_step_and_the_field_are_those_of_one_process_at_two_and_three(tmp_path):
    """The stable step comes from an eigenvalue estimate whose start must not depend on how the
    state is distributed: at 1, 2 and 3 processes the step, the substep count and the field
    agree. The outer step lies within 0.5 % of two stable substeps, where a start drawn per
    process took two substeps on one process and three on more."""
    single_process_only()
    path = write_cube(str(tmp_path / "cube.mesh"), 3)
    script = tmp_path / "stepped.py"
    script.write_text(STEPPED_CAVITY)
    runs = []
    for processes in (1, 2, 3):
        done = subprocess.run(["mpirun", "--oversubscribe", "-np", str(processes), sys.executable, str(script), path],
                              capture_output=True, text=True, timeout=300, env=job_environment())
        assert done.returncode == 0, done.stderr
        step = re.search(r"CFL-stable dt = (\S+) s; outer dt = \S+ s -> (\d+) substep", done.stdout)
        values = re.search(r"^values (\S+) (\S+)$", done.stdout, re.MULTILINE)
        assert step and values, done.stdout
        runs.append((float(step[1]), int(step[2]), float(values[1]), float(values[2])))
    (stable, substeps, integral, probe), *others = runs
    assert substeps == 2
    assert abs(integral) > 0.1 and abs(probe) > 0.1
    for other in others:
        assert other[:2] == (stable, substeps)
        assert other[2:] == pytest.approx((integral, probe), rel=1e-10)


@pytest.mark.library_words
def test_a_mesh_of_tetrahedra_ends_the_run_with_the_library_error(shared_dir):
    """The operator maps the faces of hexahedra only: on tetrahedra the library's face mapping
    fails, and its error reaches the script."""
    from meshes import write_cut_cube
    gc.collect()
    path = write_cut_cube(os.path.join(str(shared_dir), "tets.mesh"), tets=True)
    sim = vornel.Simulation.New("tets", path, verbosity_level=vornel.Verbosity.ERROR)
    model = td.TimeDomainMaxwellModel()
    model.add_material(td.TimeDomainMaxwellGeneralMaterial("air", vornel.Vol.Everywhere))
    model.add_condition(td.PerfectElectricConductorCondition("walls", vornel.Bnd.Everywhere))
    sim.get_model_manager().add_model(model)
    vornel.UnsteadyRunner(1e-10, 1e-10, 1)
    with pytest.raises(RuntimeError, match=r"method is not implemented for this element"):
        sim.run()
    del sim
    gc.collect()
