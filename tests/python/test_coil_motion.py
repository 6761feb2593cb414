"""Coils and magnetic heat sources on a mesh that moves: a rotor turning in a stator, its mesh
kept together by morphing, by partial remeshing or by a clocked sliding interface, with every
coil still carrying its current and every heat source still reaching the thermal model."""
import gc
import math
import os
import re

import pytest
from mpi4py import MPI

import vornel
from vornel import motion, thermal
from vornel.electromagnetics import coil
from vornel.electromagnetics import timedomainmagnetic as tdm

from meshes import write_rotor_in_stator

DT = 1e-3
SIGMA = 5.8e7
SERIAL = int(os.environ.get("OMPI_COMM_WORLD_SIZE", "1")) == 1
# Each strategy with the turn of one step that it follows: the clocked interface takes whole
# clock steps (24 round the circle).
STRATEGIES = {
    "morph": (lambda: motion.MeshMotionMorphing(2 @ vornel.Vol, 50), 5.0),
    "remesh": (lambda: motion.MeshMotionPartialRemeshing(2 @ vornel.Vol), 5.0),
    "clocked": (lambda: motion.MeshMotionClockedSlidingInterface(11 @ vornel.Bnd, 12 @ vornel.Bnd, 24), 15.0),
}


def strategy_cases():
    for name in STRATEGIES:
        marks = [] if name != "morph" or SERIAL else [pytest.mark.skip(reason="morphing runs on one process")]
        for moving in (False, True):
            yield pytest.param(name, moving, id=f"{name}-{'turning' if moving else 'still'}", marks=marks)


def new_run(shared_dir, strategy, degrees, make_motion=None, rotor=None, stator_conductor=False, heat=False):
    """The rotor-in-stator mesh with the time-domain model, a coil model and the rigid-body
    model turning the rotor (the ring 1, and the air round it with a sliding interface) by
    `degrees` a step. `rotor` is "conductor", "magnet" or None (air)."""
    gc.collect()
    if MPI.Is_initialized():
        MPI.COMM_WORLD.Barrier()
    clocked = strategy == "clocked"
    path = write_rotor_in_stator(os.path.join(str(shared_dir), f"rotor-{strategy}.mesh"), slide=clocked)
    sim = vornel.Simulation.New("coil-motion", path, verbosity_level=vornel.Verbosity.ERROR)
    model = tdm.TimeDomainMagneticModel(order=1)
    conductors = [4, 7] if stator_conductor or not heat else [7]
    air = [2, 3]
    if rotor == "conductor":
        conductors.append(1)
    elif rotor is None:
        air.append(1)
    if not stator_conductor and heat:
        air.append(4)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("copper", conductors @ vornel.Vol, 1.0, SIGMA))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("air", air @ vornel.Vol, has_eddy_currents=False))
    if rotor == "magnet":
        rotation = motion.RotatingMotion("rotor", ([1, 2] if clocked else [1]) @ vornel.Vol, (0, 0, 0), (0, 0, 1),
                                         degrees / 360.0 / DT)
        remanence = tdm.MagnetizationMethodVariable(motion.CffBodyFrameVector((1.0, 0, 0), rotation))
        model.add_material(tdm.TimeDomainMagneticGeneralMaterial("magnet", 1 @ vornel.Vol, 1.0, SIGMA, remanence))
    else:
        rotation = motion.RotatingMotion("rotor", ([1, 2] if clocked else [1]) @ vornel.Vol, (0, 0, 0), (0, 0, 1),
                                         degrees / 360.0 / DT)
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("outside", [1, 2, 3, 8, 9] @ vornel.Bnd))
    if clocked:
        model.add_condition(tdm.MatchingInterfaceCondition("gap", 12 @ vornel.Bnd, 11 @ vornel.Bnd))
    model.get_solver().set_relative_tolerance(1e-10)
    rigid = vornel.RigidBodyMotionModel(STRATEGIES[strategy][0]() if strategy else None)
    rigid.add_motion(make_motion() if make_motion else rotation)
    manager = sim.get_model_manager()
    manager.add_model(rigid)
    manager.add_model(model)
    if heat:
        # Heat that stays where it is made: each step's energy is the heat it was given.
        temperature = thermal.SolidTemperatureModel(order=1)
        temperature.add_material(thermal.SolidTemperatureMaterial("all", vornel.Everywhere @ vornel.Vol, 1e-9, 1.0, 1.0))
        temperature.get_initial_condition().set(vornel.CffConstantScalar(300.0))
        manager.add_model(temperature)
    coils = coil.ExcitationCoilModel()
    manager.add_model(coils)
    runner = vornel.UnsteadyRunner(10 * DT, DT, 1)
    return sim, model, coils, runner


# The current round the axis through a ring, (J x r) . z / (2 pi r^2) integrated over it, and
# along z through the bar, J . z over its height.
def register_currents(sim):
    manager = sim.get_coefficient_manager()
    manager.register_user("Around", vornel.CffExpressionScalar(
        "({Electric Current Density}.y * {Position}.x - {Electric Current Density}.x * {Position}.y) / "
        "(2 * pi * ({Position}.x * {Position}.x + {Position}.y * {Position}.y))"))
    manager.register_user("Along", vornel.CffExpressionScalar("{Electric Current Density}.z / 0.6"))


def currents():
    return [vornel.VolumeIntegralReport("ring", 4 @ vornel.Vol, "Around").evaluate(),
            vornel.VolumeIntegralReport("rotor", 1 @ vornel.Vol, "Around").evaluate(),
            vornel.VolumeIntegralReport("bar", 7 @ vornel.Vol, "Along").evaluate()]


def add_coils(coils, strategy):
    coils.add_coil_specification(coil.CoilSpecification(
        "ring", 4 @ vornel.Vol, coil.CoilTopologyClosed(1.125, 0.01, 0.3, 0, 1, 0), coil.CoilTypeStranded(3),
        coil.CoilExcitationCurrent(2.0)))
    coils.add_coil_specification(coil.CoilSpecification(
        "rotor", 1 @ vornel.Vol, coil.CoilTopologyClosed(0.375, 0.01, 0.3, 0, 1, 0), coil.CoilTypeStranded(5),
        coil.CoilExcitationCurrent(1.5)))
    # A circuit cannot couple to the field tied across the sliding interface: the clocked mesh
    # takes a stranded bar, the others a solid one driven through its circuit.
    bar_type = coil.CoilTypeStranded(4) if strategy == "clocked" else coil.CoilTypeSolid()
    coils.add_coil_specification(coil.CoilSpecification(
        "bar", 7 @ vornel.Vol, coil.CoilTopologyOpen(8 @ vornel.Bnd, 9 @ vornel.Bnd), bar_type,
        coil.CoilExcitationCurrent(3.0)))
    return [3 * 2.0, 5 * 1.5, (4 if strategy == "clocked" else 1) * 3.0]


@pytest.mark.parametrize("strategy, moving", strategy_cases())
def test_every_coil_carries_its_current_as_the_mesh_strategy_follows_the_rotor(strategy, moving, shared_dir):
    figures = {}
    for name in (None, strategy):
        sim, model, coils, runner = new_run(shared_dir, name, STRATEGIES[strategy][1] if moving else 0.0)
        expected = add_coils(coils, strategy)
        register_currents(sim)
        figures[name] = []
        for _ in range(2):
            runner.advance(1)
            figures[name].append(currents())
            assert [coil.ExcitationCoilCurrentReport("I", k).evaluate() for k in range(3)] == \
                   pytest.approx([2.0, 1.5, 3.0], rel=1e-12)
        del sim, model, coils, runner
    # N I through each conductor on the polygon rings, and the same after every step of the
    # strategy as on the mesh that only turns.
    for step in figures[None]:
        assert step == pytest.approx(expected, rel=0.02)
    assert figures[strategy] == [pytest.approx(step, rel=1e-6) for step in figures[None]]


# The clocked interface ties the field across the gap, and the model solves for the reduced set
# of its dofs, to which a coil's circuit rows cannot couple: such a coil is refused with the
# other set-up errors, before any model is built. A voltage-driven solid bar of one piece takes
# its voltage across its terminals without a circuit, and runs.
@pytest.mark.parametrize("kind, excitation, refused", [
    (coil.CoilTypeSolid, lambda: coil.CoilExcitationCurrent(3.0), True),
    (lambda: coil.CoilTypeStranded(4), lambda: coil.CoilExcitationVoltage(1e-3, 0.1), True),
    (coil.CoilTypeSolid, lambda: coil.CoilExcitationVoltage(1e-3, 0.0), False),
], ids=["solid-current", "stranded-voltage", "solid-voltage"])
def test_a_circuit_the_tied_field_cannot_take_is_refused_before_anything_is_built(kind, excitation, refused,
                                                                                  shared_dir):
    sim, model, coils, runner = new_run(shared_dir, "clocked", 0.0)
    coils.add_coil_specification(coil.CoilSpecification(
        "bar", 7 @ vornel.Vol, coil.CoilTopologyOpen(8 @ vornel.Bnd, 9 @ vornel.Bnd), kind(), excitation()))
    if not refused:
        runner.advance(1)
        assert coil.ExcitationCoilCurrentReport("I", 0).evaluate() > 0.0
        return
    with pytest.raises(RuntimeError, match="^" + re.escape(
            "ModelManager: validation errors\n[error] Coil 'bar': its circuit cannot couple to a field block whose "
            "degrees of freedom are reduced by tied constraints.") + "$"):
        runner.advance(1)
    assert not model.is_initialized() and not coils.is_initialized()


def test_a_closed_coil_carried_away_by_its_motion_is_cut_where_it_stands(shared_dir):
    # The ring slides by 0.15 along x in one step, more than half its width: its centre as given
    # then lies in the air of its hole, and only the moved one in the conductor.
    sim, model, coils, runner = new_run(
        shared_dir, "remesh", 0.0,
        make_motion=lambda: motion.OscillatingMotion("slide", 1 @ vornel.Vol, (1, 0, 0), 0.15, 1 / (4 * DT)))
    coils.add_coil_specification(coil.CoilSpecification(
        "rotor", 1 @ vornel.Vol, coil.CoilTopologyClosed(0.375, 0.01, 0.3, 0, 1, 0), coil.CoilTypeStranded(5),
        coil.CoilExcitationCurrent(1.5)))
    register_currents(sim)
    runner.advance(1)
    # The current round the moved ring's own centre.
    sim.get_coefficient_manager().register_user("Around moved", vornel.CffExpressionScalar(
        "({Electric Current Density}.y * ({Position}.x - 0.15) - {Electric Current Density}.x * {Position}.y) / "
        "(2 * pi * (({Position}.x - 0.15) * ({Position}.x - 0.15) + {Position}.y * {Position}.y))"))
    assert vornel.VolumeIntegralReport("moved", 1 @ vornel.Vol, "Around moved").evaluate() == \
           pytest.approx(7.5, rel=0.02)


def energy_and_heat(marker):
    heat = vornel.VolumeIntegralReport("Q", marker, "Ohmic Heating").evaluate()
    energy = vornel.VolumeIntegralReport("E", marker, "Temperature").evaluate()
    return energy - 300.0 * vornel.VolumeIntegralReport("V", marker, "One").evaluate(), heat


# Coil heating from the stator ring's alternating current, eddy heating in the conducting
# rotor it induces, and, turning, a magnet's heating of the conducting stator ring.
HEAT_SOURCES = {
    "coil and eddy currents": dict(rotor="conductor", stator_coil=True),
    "magnet": dict(rotor="magnet", stator_coil=False),
}


@pytest.mark.parametrize("strategy, moving", strategy_cases())
@pytest.mark.parametrize("sources", HEAT_SOURCES)
def test_the_heat_of_the_magnetic_model_reaches_the_thermal_model_through_every_mesh_change(strategy, moving, sources,
                                                                                             shared_dir):
    setup = HEAT_SOURCES[sources]
    if sources == "magnet" and not moving:
        pytest.skip("a magnet standing still heats nothing")
    sim, model, coils, runner = new_run(shared_dir, strategy, STRATEGIES[strategy][1] if moving else 0.0,
                                        rotor=setup["rotor"], stator_conductor=not setup["stator_coil"], heat=True)
    if setup["stator_coil"]:
        coils.add_coil_specification(coil.CoilSpecification(
            "ring", 4 @ vornel.Vol, coil.CoilTopologyClosed(1.125, 0.01, 0.3, 0, 1, 0), coil.CoilTypeStranded(3),
            coil.CoilExcitationCurrent(vornel.CffExpressionScalar("1e4 * sin(500 * {Time})"))))
    sim.get_coefficient_manager().register_user("One", vornel.CffConstantScalar(1.0))
    everywhere = vornel.Everywhere @ vornel.Vol
    runner.advance(1)
    before, heat = energy_and_heat(everywhere)
    assert heat > 0.0
    for _ in range(2):
        runner.advance(1)
        energy, next_heat = energy_and_heat(everywhere)
        # The thermal model heats with the heat the magnetic model gave as the last step
        # closed, carried over the mesh change: each step's energy is that heat. Turning, the
        # temperature that a remeshed gap takes over from where the rotor stood adds some.
        assert energy - before == pytest.approx(heat * DT, rel=0.5 if moving else 1e-8)
        before, heat = energy, next_heat
