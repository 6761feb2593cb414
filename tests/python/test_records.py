"""Saved simulations and resets, model by model: a run saved and loaded into a fresh
simulation runs to the answer of the original run, and reset() then run() repeats the first
run. Unsteady rows save half-way and continue, so that the loaded run has to end where the
original one did."""
import gc
import os
import sys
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
    # Steps of 0.02 end the run at 0.05 with a shortened step, which must not become the
    # step of the continued run.
    vornel.UnsteadyRunner(0.05, 0.02, 1)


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
    pytest.param(Row(passive_scalar, passive_scalar_answer, continue_to=0.1), id="passive-scalar"),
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
    pytest.param(Row(rigid_body_motion, rigid_body_motion_answer, continue_to=0.1), id="rigid-body-motion"),
]


def fresh(path, name):
    # The previous simulation's collective destructors run on every process first.
    gc.collect()
    if MPI.Is_initialized():
        MPI.COMM_WORLD.Barrier()
    return vornel.Simulation.New(name, path, verbosity_level=vornel.Verbosity.ERROR)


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
    # Saved at the end of the first leg: a loaded run must repeat it and continue as the
    # original did.
    sim._save(record)
    sim.reset()
    original = legs(sim, row)
    seen = watched(sim)
    assert original[0] == pytest.approx(first, rel=1e-10, abs=0.0)
    assert all(value != 0.0 for answer in original for value in answer)
    assert seen[0] and seen[1] is not None

    sim.reset()
    assert legs(sim, row) == [pytest.approx(answer, rel=1e-10, abs=0.0) for answer in original]
    assert watched(sim) == seen

    del sim
    sim = fresh(path, "loaded")
    sim._load(record)
    assert legs(sim, row) == [pytest.approx(answer, rel=1e-10, abs=0.0) for answer in original]
    assert watched(sim) == seen
