"""Time-harmonic magnetic bindings: materials and their coercions, the four conditions, the model
with its solver and refinement, and the eddy-current slab example against the skin-effect loss."""
import gc
import json
import math
import os
import re
import sys

import pytest

import vornel
from vornel.electromagnetics import timeharmonicmagnetic as thm

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
from eddy_current_slab import DELTA, analytic_loss, loss_per_area, solve  # noqa: E402

PERMEABILITY = "Expected ComplexMagneticPermeabilityPropertyTrait | float | int | None"
CONDUCTIVITY = "Expected ComplexElectricConductivityPropertyTrait | float | int | (T,sigma) | None"
SCALAR = "Expected CffScalarVariableInputTrait | float | int | str"
VECTOR = "Expected CffVectorVariableInputTrait | sequence(len=3)"


def exactly(message):
    return f"^{re.escape(message)}$"


MATERIAL = "TimeHarmonicMagneticGeneralMaterial 'm'"


def material(*methods, **flags):
    return thm.TimeHarmonicMagneticGeneralMaterial("m", 1 @ vornel.Vol, *methods, **flags)


def test_material_coercion_table():
    shared = thm.ElectricConductivityPropertyMethodConstant(5.8e7)
    for permeability in (None, 1000, 2.5, True, thm.MagneticPermeabilityPropertyMethodConstant(4.0),
                         thm.MagneticPermeabilityMethodNonlinearIsotropic((0.0, 100.0), (0.0, 1.0))):
        for conductivity in (None, 5.8e7, 3, True, shared, vornel.methods.LinearTemperatureCoefficient(5.8e7, -2.3e5, 293.15),
                             vornel.methods.TemperatureTable([273.0, 373.0], [6e7, 4e7])):
            assert material(permeability, conductivity).has_eddy_currents()
    for wrong in ("abc", [1.0], vornel.methods.TemperatureTable([1.0], [1.0]), 1j, (1, 2, 3)):
        with pytest.raises(TypeError, match=exactly(PERMEABILITY)):
            material(wrong)
    for wrong in ("abc", [1.0, 2.0], vornel.FixedMatrix(), 1j):
        with pytest.raises(TypeError, match=exactly(CONDUCTIVITY)):
            material(None, wrong)
    with pytest.raises(TypeError, match=exactly(PERMEABILITY)):
        material("x", "y")
    with pytest.raises(RuntimeError, match=exactly(f"TimeHarmonicMagneticGeneralMaterial 'm': magnetic_permeability "
                                                   f"{10**59}... is not a number a double holds.")):
        material(10**400)
    # A table of any shape is a record; the method built from it refuses what it cannot interpolate.
    material(None, vornel.methods.TemperatureTable([], []))
    with pytest.raises(RuntimeError, match=exactly("Table::Table: x and y must have the same size")):
        thm.ElectricConductivityMethodTemperatureTable(vornel.methods.TemperatureTable([1.0, 2.0], [1.0]))
    with pytest.raises(ValueError, match=exactly("X values must be strictly increasing.")):
        thm.ElectricConductivityMethodTemperatureTable(vornel.methods.TemperatureTable([2.0, 1.0], [1.0, 1.0]))
    with pytest.raises(TypeError):
        thm.MagneticPermeabilityMethodNonlinearIsotropic("ab", [0.0, 1.0])

    m = material(has_eddy_currents=True)
    with pytest.raises(TypeError):
        m.set_eddy_currents(1)
    m.set_eddy_currents(False)
    assert not m.has_eddy_currents() and m.get_name() == "m"

    class Mine(thm.TimeHarmonicMagneticGeneralMaterial):
        pass

    assert isinstance(Mine("x", 1 @ vornel.Vol), Mine)
    assert thm.SIMPLE_AVERAGE is thm.AveragingMethod.SIMPLE_AVERAGE is \
        thm.MagneticPermeabilityMethodNonlinearIsotropic.AveragingMethod.SIMPLE_AVERAGE
    assert repr(thm.EFFECTIVE_HARMONIC) == "AveragingMethod.EFFECTIVE_HARMONIC"
    for trait in (thm.ComplexMagneticPermeabilityPropertyTrait, thm.TimeHarmonicMagneticMaterialTrait):
        with pytest.raises(TypeError, match="no constructor defined"):
            trait()


def test_temperature_conductivities_restore_from_a_saved_simulation(simulation, shared_dir):
    model = thm.TimeHarmonicMagneticModel(50.0)
    model.add_materials([material(None, vornel.methods.LinearTemperatureCoefficient(5.8e7, -2.3e5, 293.15)),
                         material(None, vornel.methods.TemperatureTable([273.0, 373.0], [6e7, 4e7]))])
    simulation.get_model_manager().add_model(model)
    record = os.path.join(str(shared_dir), "thm-materials.json")

    def saved():
        simulation._save(record)
        with open(record) as f:
            models = json.load(f)["ModelManager"]["Models"]
        # A loaded model is a new object with an identifier of its own.
        return [{key: value for key, value in model.items() if key != "ID"} for model in models]

    before = saved()
    assert "ElectricConductivityMethodLinearTemperatureCoefficient" in json.dumps(before)
    simulation._load(record)
    assert saved() == before


def test_condition_coercion_table():
    b = 1 @ vornel.Bnd
    thm.TangentialMagneticFieldBoundaryCondition("h", b, [0, 0, 1], (0, 0, 0))
    for real, message in (([0, 1], "Expected vector sequence of length 3"), ("xyz", VECTOR), ({}, VECTOR)):
        with pytest.raises(TypeError, match=exactly(message)):
            thm.TangentialMagneticFieldBoundaryCondition("h", b, real, (0, 0, 0))
    thm.SurfaceImpedanceBoundaryCondition("z", b, 1.2566e-6, "5.8e7 * (1 + 0 * {Time})")
    thm.SurfaceImpedanceBoundaryCondition("z", b, vornel.CffConstantScalar(1.0), True)
    for wrong in ([1.0], (1, 2, 3), (2, 90), 3 + 4j, vornel.CffConstantVector(vornel.FixedVector(1, 2, 3))):
        with pytest.raises(TypeError, match=exactly(SCALAR)):
            thm.SurfaceImpedanceBoundaryCondition("z", b, wrong, 1.0)
    for cls, args in ((thm.SurfaceImpedanceBoundaryCondition, (1.0, None)),
                      (thm.TangentialMagneticFieldBoundaryCondition, (None, (0, 0, 0))),
                      (thm.NormalMagneticFieldBoundaryCondition, ())):
        with pytest.raises(TypeError):
            cls("c", None, *args)

    class Mine(thm.SurfaceImpedanceBoundaryCondition):
        pass

    assert isinstance(Mine("z", b, 1.0, 1.0), Mine)
    # The normal condition's marker is its own; the flux condition hands out a copy.
    normal = thm.NormalMagneticFieldBoundaryCondition("n", b)
    assert repr(normal.get_marker()) == "[1] @Bnd"
    assert thm.TangentialMagneticFluxBoundaryCondition("t", b).get_name() == "t"


def test_model_defaults_settings_and_errors():
    model = thm.TimeHarmonicMagneticModel(50)
    assert model.get_frequency() == 50.0 and model.get_formulation() is thm.Formulation.A
    assert thm.Formulation is vornel.electromagnetics.Formulation
    assert model.get_name() == "electromagnetic.TimeHarmonicMagneticModel"
    for wrong in ({"order": 2.0}, {"marker": None}):
        with pytest.raises(TypeError):
            thm.TimeHarmonicMagneticModel(50.0, **wrong)
    # A negative frequency is accepted at construction and refused by the validation before the run.
    assert thm.TimeHarmonicMagneticModel(-5.0).get_frequency() == -5.0
    for value, shown in ((-5.0, "-5"), (-0.5, "-0.5")):
        with pytest.raises(ValueError, match=exactly(
                f"TimeHarmonicMagneticModel::setFrequency: frequency must be non-negative (got {shown})")):
            model.set_frequency(value)
    # A frequency that is no number is refused wherever it enters: the record could not hold it.
    for value, shown in ((math.nan, "nan"), (math.inf, "inf")):
        with pytest.raises(ValueError, match=exactly(
                f"TimeHarmonicMagneticModel::setFrequency: frequency must be finite (got {shown})")):
            model.set_frequency(value)
        with pytest.raises(ValueError, match=exactly(f"TimeHarmonicMagneticModel: frequency must be finite (got {shown})")):
            thm.TimeHarmonicMagneticModel(value)
    assert model.get_frequency() == 50.0
    model.set_frequency(0.0)
    assert model.get_frequency() == 0.0 and thm.TimeHarmonicMagneticModel(0.0).get_frequency() == 0.0
    model.set_frequency(60.0)

    solver = model.get_solver()
    solver.set_iteration_number(10)
    for flag in (1, 0):
        with pytest.raises(TypeError):
            solver.set_verbose(flag)
    alone = thm.TimeHarmonicMagneticSolver()
    assert alone.get_relaxation_type() is thm.RelaxationType.Constant and alone.get_residual_history() == []
    assert repr(thm.RelaxationType.Aitken) == "RelaxationType.Aitken"

    refinement = model.get_refinement()
    assert refinement.get_marking_fraction() == 0.3
    for fraction in (0.0, 1.5, math.nan):
        with pytest.raises(RuntimeError, match=exactly(
                "TimeHarmonicMagneticRefinement::setMarkingFraction: fraction must be in (0, 1].")):
            refinement.set_marking_fraction(fraction)
    assert refinement.get_marking_fraction() == 0.3
    assert refinement.get_refinement_criterion() is thm.RefinementCriterion.ErrorEstimate
    assert repr(thm.RefinementCriterion.MaterialContrast) == "RefinementCriterion.MaterialContrast"
    with pytest.raises(TypeError):
        refinement.set_refinement_marker(None)
    refinement.set_refinement_marker(1 @ vornel.Vol)
    refinement.clear_refinement_marker()
    with pytest.raises(RuntimeError, match=exactly(
            "TimeHarmonicMagneticRefinement::computeErrorEstimate: Zienkiewicz-Zhu flux recovery is only available "
            "for the A (vector-potential) formulation after a solve.")):
        refinement.compute_error_estimate()
    with pytest.raises(RuntimeError):
        model.number_of_dofs()

    a, b = material(), material()
    model.add_materials((a, b))
    assert model.get_materials() == [a, b] and model.get_materials()[0] is a
    with pytest.raises(TypeError):
        model.add_materials([a, 3])
    assert len(model.get_materials()) == 2
    del model
    gc.collect()
    assert refinement.get_marking_fraction() == 0.3  # the refinement keeps its model alive


def test_slab_loss_follows_the_skin_effect_and_a_restored_run_agrees(shared_dir):
    sim, area = solve(str(shared_dir), nx=8, ny=1)
    loss = loss_per_area(area)
    assert analytic_loss(DELTA) == pytest.approx(1.4983e-6, rel=1e-4)
    assert loss == pytest.approx(analytic_loss(DELTA), rel=0.02)
    record = os.path.join(str(shared_dir), "eddy-slab.json")
    sim._save(record)
    sim._load(record)
    vornel.SteadyRunner(1)
    sim.run()
    assert loss_per_area(area) == pytest.approx(loss, rel=1e-10)
