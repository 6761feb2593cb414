"""Conditions that hold or tie the field over a volume or a surface, at element orders 1 to 3,
on meshes refined locally, against closed forms.

The box of `write_capacitor_mesh` has its plates at x = 0 (1 V or 1 K) and x = GAP (0), and
eight cells across the gap. A slab of cells 2 and 3 (x in [2, 4] GAP/8) is a floating
conductor or is held at a value; one material fills the box, so that the field is uniform in
each gap beside the slab, which every order reproduces exactly.

The refinements: "slab" cuts cell 2 only, so that its neighbour in the gap stays coarse and the
hanging dofs of the slab's face x = 2 GAP/8 follow that coarse face, whose bubble (order 2
and above) no cell of the slab holds; "plates" cuts every cell across y = 0.3, which leaves
hanging edges on the plates, where values are held, and dofs inside the box that hang from them.
A value held on a whole volume holds the element interiors too, which a condensed system would
not.
"""
import gc
import os
import sys

import pytest

import vornel
from vornel import thermal
from vornel.electromagnetics import electrostatics as es

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
from capacitor_mesh import write_capacitor_mesh  # noqa: E402

GAP = 0.01
CELL = GAP / 8
EPS0 = 8.8541878128e-12
SLAB = 2 @ vornel.Vol
HELD = 0.25
REFINEMENTS = {
    "none": None,
    "slab": f"{{Position}}.x - {2.5 * CELL!r}",
    "plates": "{Position}.y - 0.3",
}


def box(shared_dir, name, refinement):
    path = write_capacitor_mesh(name, GAP, 8, lambda x: 2 if 2 * CELL < x < 4 * CELL else 1,
                                [("gap", [1]), ("slab", [2])], shared_dir)
    sim = vornel.Simulation.New(name, path, verbosity_level=vornel.Verbosity.ERROR)
    if REFINEMENTS[refinement] is not None:
        sim.get_domain().load_mesh(path, nonconforming=vornel.NonConformingOption(is_nonconforming=True))
        refiner = vornel.RefinementModel()
        sim.get_model_manager().add_model(refiner)
        refiner.refine_along_interface(vornel.CffExpressionScalar(REFINEMENTS[refinement]))
    return sim


def electrostatic(order):
    model = es.ElectrostaticsModel(order=order)
    model.add_material(es.ElectrostaticMaterial("all", [1, 2] @ vornel.Vol))
    model.add_conditions([es.ElectricPotentialCondition("high", 1 @ vornel.Bnd, 1.0),
                          es.ElectricPotentialCondition("ground", 2 @ vornel.Bnd, 0.0)])
    return model, "Electric Potential"


def conduction(order):
    model = thermal.SolidTemperatureModel(order=order)
    model.add_material(thermal.SolidTemperatureMaterial("all", [1, 2] @ vornel.Vol, 1.0, 1.0, 1.0))
    model.add_conditions([thermal.TemperatureCondition("hot", 1 @ vornel.Bnd, 1.0),
                          thermal.TemperatureCondition("cold", 2 @ vornel.Bnd, 0.0)])
    return model, "Temperature"


def floating(order):
    model, field = electrostatic(order)
    model.add_condition(es.FloatingPotentialCondition("slab", SLAB))
    # Uniform field 1 / (6 cells) in both gaps: the slab sits 4 cells of it above ground.
    return model, field, 2.0 / 3.0


def held_potential(order):
    model, field = electrostatic(order)
    model.add_condition(es.ElectricPotentialCondition("slab", SLAB, HELD))
    return model, field, HELD


def held_temperature(order):
    model, field = conduction(order)
    model.add_condition(thermal.TemperatureCondition("slab", SLAB, HELD))
    return model, field, HELD


KINDS = {"floating conductor": floating, "potential on a volume": held_potential,
         "temperature on a volume": held_temperature}


def extremes(field, marker):
    return tuple(vornel.MinMaxReport(f"r{mode}", marker, field, mode).evaluate()
                 for mode in (vornel.MinMaxReport.Mode.Minimum, vornel.MinMaxReport.Mode.Maximum))


def average(field, marker):
    return vornel.VolumeAverageReport("r", marker, field).evaluate()


@pytest.mark.parametrize("refinement", REFINEMENTS)
@pytest.mark.parametrize("order", [1, 2, 3])
@pytest.mark.parametrize("kind", KINDS)
def test_a_slab_held_or_floating_takes_its_closed_form_on_refined_meshes(shared_dir, kind, order, refinement):
    sim = box(shared_dir, f"slab-{order}-{refinement}", refinement)
    model, field, value = KINDS[kind](order)
    sim.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    sim.run()
    # The slab at one value, and the gaps linear between it and the plates.
    assert extremes(field, SLAB) == pytest.approx((value, value), abs=1e-7)
    left, right = (x * CELL for x in (2, 4))
    gaps = [((1.0 + value) / 2, left), (value / 2, GAP - right)]
    assert average(field, 1 @ vornel.Vol) == pytest.approx(
        sum(mean * width for mean, width in gaps) / (GAP - 2 * CELL), abs=1e-7)
    if field == "Electric Potential":
        # The energy of the gaps' uniform fields: a field that is not one potential on the
        # slab would store less (the conductor's constraint relaxed) or more.
        energy = 0.5 * EPS0 * ((1.0 - value) ** 2 / left + value ** 2 / (GAP - right))
        total = vornel.VolumeIntegralReport("w", cff_name="Electric Energy Density").evaluate()
        assert total == pytest.approx(energy, rel=1e-6)
    del sim, model
    gc.collect()


@pytest.mark.parametrize("refinement", ["none", "plates"])
@pytest.mark.parametrize("order", [1, 2, 3])
@pytest.mark.parametrize("kind", ["potential", "temperature"])
def test_a_whole_volume_held_against_a_source_stays_at_its_value(shared_dir, kind, order, refinement):
    sim = box(shared_dir, f"whole-{order}-{refinement}", refinement)
    everywhere = vornel.Vol.Everywhere
    if kind == "potential":
        model = es.ElectrostaticsModel(order=order)
        model.add_material(es.ElectrostaticMaterial("all", [1, 2] @ vornel.Vol))
        model.add_conditions([es.ElectricPotentialCondition("held", everywhere, 300.0),
                              es.ChargeDensityCondition("charge", everywhere, 1e-3)])
        field = "Electric Potential"
    else:
        model = thermal.SolidTemperatureModel(order=order)
        model.add_material(thermal.SolidTemperatureMaterial("all", [1, 2] @ vornel.Vol, 1.0, 1.0, 1.0))
        model.add_conditions([thermal.TemperatureCondition("held", everywhere, 300.0),
                              thermal.VolumetricHeatSourceCondition("heating", everywhere, 1e6)])
        field = "Temperature"
    sim.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    sim.run()
    assert extremes(field, everywhere) == pytest.approx((300.0, 300.0), abs=1e-7)
    assert average(field, everywhere) == pytest.approx(300.0, abs=1e-7)
    del sim, model
    gc.collect()


@pytest.mark.parametrize("make, late, message", [
    (electrostatic, lambda: es.ElectricPotentialCondition("late", SLAB, HELD),
     "Condition 'late' holds the potential on a volume, whose element interiors the condensed system of the "
     "electrostatics model, chosen when it was initialised, no longer holds; add it before the model is "
     "initialised."),
    (conduction, lambda: thermal.TemperatureCondition("late", SLAB, HELD),
     "Condition 'late' needs the full system of the solid temperature model, which was condensed when it was "
     "initialised; add it before the model is initialised."),
], ids=["potential", "temperature"])
def test_a_volume_held_after_the_system_was_condensed_is_refused(shared_dir, make, late, message):
    sim = box(shared_dir, "late", "none")
    model, field = make(2)
    sim.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    sim.run()
    model.add_condition(late())
    vornel.SteadyRunner(1)
    with pytest.raises(RuntimeError) as raised:
        sim.run()
    assert str(raised.value) == message
    del sim, model
    gc.collect()
