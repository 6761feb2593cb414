"""The motion bindings: where the classes live, what they refuse, and their motion laws."""

import gc
import json
import math
import os

import sys

import pytest
from mpi4py import MPI

import vornel
from vornel import motion, thermal
from vornel.electromagnetics import timedomainmagnetic as tdm
from vornel.electromagnetics import timedomainmaxwell as tdmax
from vornel.electromagnetics import timeharmonicmagnetic as thmag
from vornel.models import passive_scalar as ps

import model_setups
from meshes import write_cube, write_nested_boxes

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
from rotating_magnet import APPLIED, closed_form, solve  # noqa: E402


def test_module_placement():
    assert motion.FixedVector is vornel.FixedVector
    assert hasattr(vornel, "RigidBodyMotionModel")
    assert not hasattr(motion, "RigidBodyMotionModel")
    for name in ["Motion", "OscillatingMotion", "DynamicMotion", "RotatingMotion", "CffBodyFrameVector",
                 "MeshMotionStrategy", "MeshMotionPartialRemeshing", "MeshMotionMorphing",
                 "MeshMotionClockedSlidingInterface"]:
        assert hasattr(motion, name), name
    assert issubclass(motion.RotatingMotion, motion.Motion)
    assert issubclass(motion.MeshMotionMorphing, motion.MeshMotionStrategy)
    assert issubclass(motion.CffBodyFrameVector, vornel.CffVectorVariableInputTrait)
    assert issubclass(vornel.RigidBodyMotionModel, vornel.ModelTrait)
    with pytest.raises(TypeError):
        motion.Motion()
    with pytest.raises(TypeError):
        motion.MeshMotionStrategy()


def test_oscillation_defaults_profile_and_waveforms():
    marker = 1 @ vornel.Vol
    sine = motion.OscillatingMotion("shake", marker, (0, 0, 1), 2.0, 0.5)
    assert sine.get_name() == "shake"
    assert repr(sine.get_marker()) == repr(marker)
    assert sine.displacement_scalar(0.5) == pytest.approx(2.0)  # phase 0, no damping, sinusoidal
    assert repr(motion.OscillatingMotion.Profile.Triangular) == "OscillatingMotion.Profile.Triangular"
    assert motion.OscillatingMotion.Triangular is motion.OscillatingMotion.Profile.Triangular
    triangle = motion.OscillatingMotion("t", marker, (1, 0, 0), 1.0, 1.0, profile=motion.OscillatingMotion.Triangular)
    assert [triangle.displacement_scalar(t) for t in (0.25, 0.5, 0.75, -0.1)] == pytest.approx([1, 0, -1, -0.4])
    for amplitude, frequency in [(0.0, 1.0), (1.0, 0.0), (1.0, -1.0)]:
        still = motion.OscillatingMotion("s", marker, (1, 0, 0), amplitude, frequency)
        assert still.displacement_scalar(0.3) == 0.0
    undamped = motion.OscillatingMotion("s", marker, (1, 0, 0), 2.0, 0.5, damping_factor=-1.0)
    assert undamped.displacement_scalar(0.5) == pytest.approx(2.0)


def test_constructor_errors():
    marker = 1 @ vornel.Vol
    with pytest.raises(RuntimeError, match=r"^DynamicMotion: mass must be positive\.$"):
        motion.DynamicMotion("d", marker, (0, 0, 1), 0.0, "force")
    with pytest.raises(RuntimeError, match=r"^DynamicMotion: direction must be a non-zero vector\.$"):
        motion.DynamicMotion("d", marker, (0, 0, 0), 1.0, "force")
    with pytest.raises(RuntimeError, match=r"^RotatingMotion: rotation axis vector has zero length\.$"):
        motion.RotatingMotion("r", marker, (0, 0, 0), (0, 0, 0), 1.0)
    motion.RotatingMotion("r", marker, (0, 0, 0), (0, 0, 1), -1.0)  # a negative rate is a sense
    dynamic = motion.DynamicMotion("d", marker, (0, 0, 2), 1.0, "force", initial_velocity=0.5)
    assert dynamic.get_velocity() == 0.5
    assert dynamic.get_displacement() == 0.0
    with pytest.raises(TypeError):
        motion.MeshMotionPartialRemeshing(marker, None)
    motion.MeshMotionPartialRemeshing(marker)
    motion.MeshMotionMorphing(marker)
    sides = (11 @ vornel.Bnd, 12 @ vornel.Bnd)
    with pytest.raises(RuntimeError, match=r"^MeshMotionClockedSlidingInterface: n_circle must be >= 3 \(got 2\)\.$"):
        motion.MeshMotionClockedSlidingInterface(*sides, 2)
    motion.MeshMotionClockedSlidingInterface(*sides, 3)
    # A strip count below 1 asks for one derived from n_circle; grading and steps reach the mesher as given.
    motion.MeshMotionClockedSlidingInterface(*sides, 3, -7)
    motion.MeshMotionMorphing(marker, 0)
    motion.MeshMotionPartialRemeshing(marker, grading=1.5, volume_optimization_steps=-1)


def test_model_holds_its_motions():
    marker = 1 @ vornel.Vol
    assert vornel.RigidBodyMotionModel().get_motions() == []
    model = vornel.RigidBodyMotionModel(None)
    first = motion.RotatingMotion("a", marker, (0, 0, 0), (0, 0, 1), 1.0)
    second = motion.OscillatingMotion("b", marker, (1, 0, 0), 1.0, 1.0)
    model.add_motion(first)
    model.add_motion(second)
    motions = model.get_motions()
    assert motions[0] is first and motions[1] is second
    motions.clear()
    assert len(model.get_motions()) == 2
    assert model.get_name() == "vornel.Models.RigidBodyMotionModel"


def _body_frame_value(simulation, vector):
    simulation.get_coefficient_manager().register_user("Remanence", vector)
    simulation.get_report_manager().add_report(vornel.VolumeAverageReport("remanence", cff_name="Remanence"))
    return simulation.get_report_manager().get_report("remanence").evaluate()


# A quarter turn per second about z: after one second of rotation the body's x axis points
# along y, and the moved mesh keeps its volume.
def test_rotation_turns_the_body_frame_vector(simulation):
    everything = vornel.Everywhere @ vornel.Vol
    rotor = motion.RotatingMotion("rotor", everything, (0.5, 0.5, 0), (0, 0, 1), 0.25)
    model = vornel.RigidBodyMotionModel()
    model.add_motion(rotor)
    simulation.get_model_manager().add_model(model)
    vornel.UnsteadyRunner(1.0, 0.5, 1)
    vector = motion.CffBodyFrameVector((1, 0, 0), rotor)
    simulation.run()
    value = _body_frame_value(simulation, vector)
    assert value.to_tuple() == pytest.approx((0.0, 1.0, 0.0), abs=1e-12)


def test_body_frame_vector_needs_a_pose(simulation):
    shaking = motion.OscillatingMotion("o", vornel.Everywhere @ vornel.Vol, (1, 0, 0), 1.0, 1.0)
    vornel.UnsteadyRunner(0.1, 0.1, 1)
    simulation.run()
    with pytest.raises(RuntimeError, match=r"^MotionTrait::pose\(t\): not implemented for this motion type\. Override "
                                           r"in the concrete subclass\.$"):
        _body_frame_value(simulation, motion.CffBodyFrameVector((1, 0, 0), shaking))


# An eighth of a turn about the z axis through the origin takes the cube's centroid from
# (0.5, 0.5) to (0, 0.5 sqrt 2). Saved before the run and loaded again, the simulation turns
# the cube as the original run did, and a body-frame vector on the loaded model's motion
# turns with it. The file keeps the reports but not the script's own functions.
def test_saved_rotation_moves_the_loaded_simulation(simulation, shared_dir):
    everything = vornel.Everywhere @ vornel.Vol
    model = vornel.RigidBodyMotionModel()
    model.add_motion(motion.RotatingMotion("rotor", everything, (0, 0, 0), (0, 0, 1), 0.125))
    simulation.get_model_manager().add_model(model)
    vornel.UnsteadyRunner(1.0, 0.5, 1)
    reports = simulation.get_report_manager()
    reports.add_report(vornel.VolumeIntegralReport("x", cff_name="x"))
    reports.add_report(vornel.VolumeIntegralReport("y", cff_name="y"))
    reports.add_report(vornel.VolumeAverageReport("remanence", cff_name="Remanence"))
    record = os.path.join(str(shared_dir), "turned.json")
    simulation._save(record)

    def answers():
        functions = simulation.get_coefficient_manager()
        rotor = simulation.get_model_manager().get_model("vornel.Models.RigidBodyMotionModel").get_motions()[0]
        functions.register_user("Remanence", motion.CffBodyFrameVector((1, 0, 0), rotor))
        functions.register_user("x", vornel.CffExpressionScalar("{Position}.x"))
        functions.register_user("y", vornel.CffExpressionScalar("{Position}.y"))
        simulation.run()
        return [reports.get_report(name).evaluate() for name in ("x", "y")] + \
            list(reports.get_report("remanence").evaluate().to_tuple())

    original = answers()
    half = math.sqrt(0.5)
    assert original == pytest.approx([0.0, half, half, half, 0.0], abs=1e-12)
    simulation._load(record)
    reports = simulation.get_report_manager()
    assert answers() == pytest.approx(original, rel=1e-10, abs=1e-12)
    with open(record) as f:
        saved = json.load(f)
    rigid = [m for m in saved["ModelManager"]["Models"] if m["ClassName"] == "vornel.Models.RigidBodyMotionModel"]
    assert rigid[0]["Motions"][0]["RotationRate"] == 0.125


# The rotating-machine example: a quarter turn in one step of nine clock steps, where the
# torque on the magnet is -m B0 by the closed form.
def test_rotating_magnet_example_against_the_closed_form(shared_dir):
    sim, moment, curve = solve(str(shared_dir), steps=1, degrees_per_step=90.0)
    (theta, torque), = curve
    assert theta == pytest.approx(math.pi / 2)
    assert torque == pytest.approx(closed_form(moment, theta), abs=1e-3 * moment * APPLIED)
    del sim


# A reset puts the rotor back where the first run started, on the mesh the clocked build
# made then, so the next run repeats the torques of the first. The solves are converged far
# enough that their different starts (the first run's magnetostatic start is not made again
# after a reset) do not show.
def test_reset_repeats_the_rotating_magnet_run(shared_dir):
    sim, moment, curve = solve(str(shared_dir), steps=2, degrees_per_step=30.0, order=1,
                               tolerance=1e-12)
    history = vornel.ReportMonitor("torque history", "torque")
    sim.get_monitor_manager().add_monitor(history)
    sim.reset()
    sim.run()
    again = [value[2] for _, value in history.get_values()[1:]]
    assert again == pytest.approx([torque for _, torque in curve], rel=1e-10)
    del sim


# Morphing smooths on one process only; on more the run says so.
def test_morphing_runs_on_one_process_and_is_refused_on_more(simulation):
    model = vornel.RigidBodyMotionModel(motion.MeshMotionMorphing(vornel.Everywhere @ vornel.Vol))
    simulation.get_model_manager().add_model(model)
    vornel.UnsteadyRunner(0.1, 0.1, 1)
    if MPI.COMM_WORLD.Get_size() == 1:
        simulation.run()
        return
    with pytest.raises(RuntimeError, match=r"^MeshMotionMorphing::apply: only serial \(single-rank\) execution is "
                                           r"currently supported\.$"):
        simulation.run()


# Each model's run of one step in which the right half of the cube (volume 2) slides up by a
# tenth, shearing the cells beside it, against the same step on a mesh written where the
# motion leaves it. On several processes the faces between them read the neighbouring
# process's cells, which must have moved too; the lumped port of the time-harmonic Maxwell
# model covers the floor, whose cells beside the slide tilt and grow.
def sheared_passive_scalar():
    model = ps.PassiveScalarModel()
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", model_setups.ALL, 1.0))
    model.add_conditions([ps.PassiveScalarValueCondition.Constant("in", 1 @ vornel.Bnd, 1.0),
                          ps.PassiveScalarAdvectionCondition.Constant("flow", model_setups.ALL, 0, 0, 1)])
    return model, 0.05, "PassiveScalar"


def sheared_td_magnetic():
    model = tdm.TimeDomainMagneticModel()
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("copper", model_setups.ALL, 1.0, 5.8e7))
    model.add_condition(tdm.TangentialMagneticFieldBoundaryCondition("h", [1, 2, 3] @ vornel.Bnd,
                                                                     vornel.CffConstantVector(1e3, 0.0, 0.0)))
    return model, 1.0, "Magnetic Energy Density"


def sheared_th_magnetic():
    model = thmag.TimeHarmonicMagneticModel(50.0)
    model.add_material(thmag.TimeHarmonicMagneticGeneralMaterial("copper", model_setups.ALL, 1.0, 1e6))
    model.add_condition(thmag.TangentialMagneticFieldBoundaryCondition("h", [1, 2, 3] @ vornel.Bnd, (1e3, 0, 0),
                                                                       (0, 0, 0)))
    return model, 1.0, "Ohmic Heating"


def sheared_td_maxwell():
    model = tdmax.TimeDomainMaxwellModel(model_setups.ALL, 1)
    model.add_material(tdmax.TimeDomainMaxwellGeneralMaterial("air", model_setups.ALL))
    model.add_condition(tdmax.PerfectElectricConductorCondition("walls", vornel.Bnd.Everywhere))
    model.set_initial_field(vornel.CffExpressionVector("[0, sin(pi * {Position}.x) * sin(pi * {Position}.z), 0]"))
    return model, 1e-11, "Electric Field"


def sheared_setup(name, field):
    def make():
        models, _ = model_setups.FIELD_MODELS[name]()
        return models[0], 0.1, field
    return make


SHEARED = {"thermal": sheared_setup("thermal", "Temperature"),
           "structural": sheared_setup("structural", "Von Mises Stress"),
           "passive_scalar": sheared_passive_scalar,
           "electrostatics": sheared_setup("electrostatics", "Electric Energy Density"),
           "td_magnetic": sheared_td_magnetic,
           "th_magnetic": sheared_th_magnetic,
           "td_maxwell": sheared_td_maxwell,
           "th_maxwell": sheared_setup("th_maxwell", "Poynting Vector"),
           "wall_distance": sheared_setup("wall_distance", "WallDistance")}


# Models whose operator keeps the cells where they stood refuse a mesh that moved under them,
# rather than step on without it.
FIXED_MESH = {"td_maxwell": "^TimeDomainMaxwellModel: the mesh moved since the model was set up"}


@pytest.mark.parametrize("name", SHEARED)
def test_every_model_solves_on_the_mesh_a_motion_moved_as_on_that_mesh_standing(name, shared_dir):
    assert sorted(SHEARED) == sorted(model_setups.FIELD_MODELS)
    lift = 0.1
    flat = write_cube(os.path.join(str(shared_dir), "flat.mesh"))
    with open(flat) as f:
        lines = f.read().split("\n")
    start = lines.index("vertices") + 3
    for k in range(start, start + 27):
        x, y, z = map(float, lines[k].split())
        if x >= 0.5:
            lines[k] = f"{x!r} {y!r} {z + lift!r}"
    # Every process writes the same text and renames it into place, as write_cube does.
    sheared = os.path.join(str(shared_dir), "sheared.mesh")
    with open(f"{sheared}.{os.getpid()}", "w") as f:
        f.write("\n".join(lines))
    os.replace(f"{sheared}.{os.getpid()}", sheared)

    answers = []
    for path, moving in ((flat, True), (sheared, False)):
        gc.collect()
        if MPI.Is_initialized():
            MPI.COMM_WORLD.Barrier()
        sim = vornel.Simulation.New("shear", path, verbosity_level=vornel.Verbosity.ERROR)
        model, dt, field = SHEARED[name]()
        sim.get_model_manager().add_model(model)
        if moving:
            # A quarter period in the step: the slide is the amplitude, sin(pi/2) = 1 exactly.
            rigid = vornel.RigidBodyMotionModel()
            rigid.add_motion(motion.OscillatingMotion("slide", 2 @ vornel.Vol, (0, 0, 1), lift, 0.25 / dt))
            sim.get_model_manager().add_model(rigid)
        vornel.UnsteadyRunner(dt, dt, 1)
        if moving and name in FIXED_MESH:
            with pytest.raises(RuntimeError, match=FIXED_MESH[name]):
                sim.run()
            return
        sim.run()
        value = vornel.VolumeIntegralReport("r", cff_name=field).evaluate()
        answers.append(list(value.to_tuple()) if hasattr(value, "to_tuple") else [value])
        del sim
    assert any(abs(v) > 0.0 for v in answers[0])
    assert answers[0] == pytest.approx(answers[1], rel=1e-9, abs=1e-12 * max(abs(v) for v in answers[1]))


# A core in a gap in a sleeve (nested_boxes), the gap meshed again in every step while
# nothing moves. The temperature 10 - |x - c|^2 about the cube's centre c, with a source of 6
# and a conductivity of 1, is exact on quadratic elements whatever the mesh; with a heat
# capacity of almost nothing every step reaches it, whatever a remesh left in the gap, so
# every figure must come back as the unremeshed mesh gives it. Its heat flux into the cube
# is -1 on every outer face. The conditions sit on the outer faces, on every boundary, or on
# the interior faces (with the flux on the outer ones).
def _centred(expression):
    return expression.replace("X", "({Position}.x - 0.5)").replace("Y", "({Position}.y - 0.5)") \
        .replace("Z", "({Position}.z - 0.5)")


EXACT = _centred("10 - X * X - Y * Y - Z * Z")
CONDITIONS = {
    "outer": lambda: [thermal.TemperatureCondition("wall", 1 @ vornel.Bnd, vornel.CffExpressionScalar(EXACT))],
    "everywhere": lambda: [thermal.TemperatureCondition("wall", vornel.Bnd.Everywhere,
                                                        vornel.CffExpressionScalar(EXACT))],
    "interior": lambda: [thermal.TemperatureCondition("core", vornel.Bnd("core surface"),
                                                      vornel.CffExpressionScalar(EXACT)),
                         thermal.HeatFluxBoundaryCondition("out", vornel.Bnd("outside"), -1.0)],
}
BOUNDARIES = {"1": 1, "20": 20, "21": 21, "all": vornel.Everywhere, "outside": "outside",
              "core surface": "core surface", "sleeve surface": "sleeve surface"}


def _nested_figures(path, where, remesh):
    gc.collect()
    if MPI.Is_initialized():
        MPI.COMM_WORLD.Barrier()
    sim = vornel.Simulation.New("nested", path, verbosity_level=vornel.Verbosity.ERROR)
    model = thermal.SolidTemperatureModel(order=2)
    everything = vornel.Everywhere @ vornel.Vol
    model.add_material(thermal.SolidTemperatureMaterial("solid", everything, 1.0, 1e-6, 1e-6))
    model.add_conditions(CONDITIONS[where]() + [thermal.VolumetricHeatSourceCondition("heat", everything, 6.0)])
    model.get_initial_condition().set(vornel.CffExpressionScalar(EXACT))
    model.get_solver().set_relative_tolerance(1e-13)
    sim.get_model_manager().add_model(model)
    if remesh:
        rigid = vornel.RigidBodyMotionModel(motion.MeshMotionPartialRemeshing(2 @ vornel.Vol))
        rigid.add_motion(motion.RotatingMotion("still", 1 @ vornel.Vol, (0.5, 0.5, 0.5), (0, 0, 1), 0.0))
        sim.get_model_manager().add_model(rigid)
    vornel.UnsteadyRunner(0.2, 0.1, 1)
    sim.run()
    sim.get_coefficient_manager().register_user("One", vornel.CffConstantScalar(1.0))
    figures = {}
    for name, where in BOUNDARIES.items():
        marker = vornel.Bnd(where) if isinstance(where, str) else where @ vornel.Bnd
        figures[f"area {name}"] = vornel.SurfaceIntegralReport("a", marker, "One").evaluate()
        figures[f"T on {name}"] = vornel.SurfaceIntegralReport("t", marker, "Temperature").evaluate()
    for volume in (1, 2, 3):
        figures[f"T in {volume}"] = vornel.VolumeIntegralReport("v", volume @ vornel.Vol, "Temperature").evaluate()
    del sim
    return figures


@pytest.mark.parametrize("where", CONDITIONS)
def test_remeshing_a_region_where_nothing_moves_keeps_the_boundaries_and_the_fields(where, shared_dir):
    path = write_nested_boxes(os.path.join(str(shared_dir), "nested.mesh"))
    before = _nested_figures(path, where, remesh=False)
    # The closed forms: the cube's faces, the core's (side 1/3) and the gap's outer ones (2/3),
    # and the exact temperature integrated over the whole cube.
    assert [before["area 1"], before["area 20"], before["area 21"]] == pytest.approx([6.0, 6 / 9, 6 * 4 / 9],
                                                                                      rel=1e-12)
    assert before["T in 1"] + before["T in 2"] + before["T in 3"] == pytest.approx(10.0 - 3 / 12, rel=1e-10)
    after = _nested_figures(path, where, remesh=True)
    assert after == pytest.approx(before, rel=1e-9, abs=1e-12)


# The same nested boxes, now with every model that steps a field in time. The field rises
# at a rate of 1 everywhere while keeping a shape its elements hold exactly (linear on
# linear elements, 10 - |x - c|^2 on quadratic ones), which the equation with a matching
# source and its implicit step keep on any mesh: the gap is meshed again in every step
# with nothing moving, and the field it carried over from the last step is the next step's
# start. The figures must come back as the unremeshed mesh gives them and as the closed
# forms say: a cube of side s about c holds s^3 (10 + t) - s^5 / 4 of the quadratic field.
LINEAR = "(1 + {Position}.x + 2 * {Position}.y + 3 * {Position}.z + {Time})"
QUADRATIC = _centred("(10 - X * X - Y * Y - Z * Z + {Time})")


def _heated_thermal(order, profile, source):
    def make():
        everything = vornel.Everywhere @ vornel.Vol
        model = thermal.SolidTemperatureModel(order=order)
        model.add_material(thermal.SolidTemperatureMaterial("solid", everything, 1.0, 1.0, 1.0))
        model.add_conditions([thermal.TemperatureCondition("wall", 1 @ vornel.Bnd, vornel.CffExpressionScalar(profile)),
                              thermal.VolumetricHeatSourceCondition("heat", everything, source)])
        model.get_initial_condition().set(vornel.CffExpressionScalar(profile))
        model.get_solver().set_relative_tolerance(1e-13)
        return model, "Temperature"
    return make


def _rising_passive_scalar():
    everything = vornel.Everywhere @ vornel.Vol
    model = ps.PassiveScalarModel()
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", everything, 1.0))
    model.add_conditions([ps.PassiveScalarValueCondition("wall", 1 @ vornel.Bnd, vornel.CffExpressionScalar(LINEAR)),
                          ps.PassiveScalarSourceCondition.Constant("rise", everything, 1.0)])
    model.get_initial_condition().set(vornel.CffExpressionScalar(LINEAR))
    return model, "PassiveScalar"


STATEFUL = {"thermal, linear": (_heated_thermal(1, LINEAR, 1.0), "linear"),
            "thermal, quadratic": (_heated_thermal(2, QUADRATIC, 7.0), "quadratic"),
            "passive scalar": (_rising_passive_scalar, "linear")}


def _closed_forms(shape, t):
    def cube(s):
        if shape == "linear":  # the mean is the value at the centre, 1 + 0.5 + 1 + 1.5 + t
            return s ** 3 * (4.0 + t)
        return s ** 3 * (10.0 + t) - s ** 5 / 4
    return [cube(1 / 3), cube(2 / 3) - cube(1 / 3), cube(1.0) - cube(2 / 3)]


def _stateful_figures(path, name, remesh, motion_first=False):
    gc.collect()
    if MPI.Is_initialized():
        MPI.COMM_WORLD.Barrier()
    sim = vornel.Simulation.New("nested", path, verbosity_level=vornel.Verbosity.ERROR)
    model, field = STATEFUL[name][0]()
    if remesh:
        rigid = vornel.RigidBodyMotionModel(motion.MeshMotionPartialRemeshing(2 @ vornel.Vol))
        rigid.add_motion(motion.RotatingMotion("still", 1 @ vornel.Vol, (0.5, 0.5, 0.5), (0, 0, 1), 0.0))
        if motion_first:
            sim.get_model_manager().add_model(rigid)
    sim.get_model_manager().add_model(model)
    if remesh and not motion_first:
        sim.get_model_manager().add_model(rigid)
    vornel.UnsteadyRunner(0.3, 0.1, 1)
    sim.run()
    figures = [vornel.VolumeIntegralReport("v", volume @ vornel.Vol, field).evaluate() for volume in (1, 2, 3)]
    del sim
    return figures


@pytest.mark.parametrize("name", STATEFUL)
def test_every_stepped_field_goes_on_from_its_last_step_in_a_remeshed_region(name, shared_dir):
    path = write_nested_boxes(os.path.join(str(shared_dir), "nested.mesh"))
    exact = _closed_forms(STATEFUL[name][1], 0.3)
    before = _stateful_figures(path, name, remesh=False)
    assert before == pytest.approx(exact, rel=1e-9)
    # Whether the region is meshed again before or after the field's step within a step.
    for motion_first in (False, True):
        after = _stateful_figures(path, name, remesh=True, motion_first=motion_first)
        assert after == pytest.approx(before, rel=1e-9), motion_first
