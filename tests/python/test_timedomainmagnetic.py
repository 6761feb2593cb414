"""Time-domain magnetic bindings: materials and their coercions, conditions, the model with its
solver, line search and refinement, the force reports, and the attracting-magnets example
against the dipole formula."""
import gc
import json
import math
import os
import re
import sys

import numpy
import pytest

import vornel
from vornel.electromagnetics import timedomainmagnetic as tdm

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
from attracting_magnets import attraction, dipole_force, solve  # noqa: E402

PERMEABILITY = "Expected MagneticPermeabilityMethodTrait | float | int | None"
CONDUCTIVITY = ("Expected ElectricConductivityMethodTrait | TemperatureTable | LinearTemperatureCoefficient | "
                "FixedMatrix | float | int | None")
MAGNETIZATION = "Expected MagnetizationPropertyTrait | FixedVector | (x,y,z) sequence | None"
VECTOR = "Expected CffVectorVariableInputTrait | sequence(len=3)"


def exactly(message):
    return f"^{re.escape(message)}$"


def material(**methods):
    return tdm.TimeDomainMagneticGeneralMaterial("m", 1 @ vornel.Vol, **methods)


def saved_material_methods(sim, shared_dir):
    record = os.path.join(str(shared_dir), "tdm-materials.json")
    sim._save(record)
    with open(record) as f:
        text = f.read()
    return record, text


def test_material_coercion_table(simulation):
    H, B = [0.0, 100.0, 1000.0], [0.0, 0.5, 1.2]
    accepted = {
        "magnetic_permeability": [None, 1000, 2.5, True, (H, B), [H, B], tdm.MagneticPermeabilityMethodBHCurve(H, B),
                                  tdm.MagneticPermeabilityMethodLinearAnisotropic(vornel.FixedMatrix.Orthotropic(2, 2, 1))],
        "electric_conductivity": [None, 5.8e7, 3, True, vornel.methods.LinearTemperatureCoefficient(5.8e7, -2e5, 293),
                                  vornel.methods.TemperatureTable([273.0, 373.0], [6e7, 4e7]), vornel.FixedMatrix(),
                                  tdm.ElectricConductivityMethodInsulating()],
        "remanent_flux_density": [None, (0, 0, 1.2), [0, 0, 1.2], vornel.FixedVector(0, 0, 1.2),
                                  tdm.MagnetizationMethodVariable(vornel.CffConstantVector(vornel.FixedVector(0, 0, 1))),
                                  tdm.MagnetizationMethodDirection(0, 0, 1)],
    }
    for argument, values in accepted.items():
        for value in values:
            assert isinstance(material(**{argument: value}), tdm.TimeDomainMagneticMaterialTrait)

    refused = [("magnetic_permeability", "abc", TypeError, PERMEABILITY),
               ("magnetic_permeability", ([1.0], [1.0], [1.0]), TypeError, PERMEABILITY),
               ("magnetic_permeability", 1j, TypeError, PERMEABILITY),
               ("electric_conductivity", [[1, 0, 0], [0, 1, 0], [0, 0, 1]], TypeError, CONDUCTIVITY),
               ("electric_conductivity", "abc", TypeError, CONDUCTIVITY),
               ("remanent_flux_density", 1.2, TypeError, MAGNETIZATION),
               ("remanent_flux_density", [0, 1.2], TypeError, MAGNETIZATION),
               ("remanent_flux_density", vornel.CffConstantVector(vornel.FixedVector(0, 0, 1)), TypeError,
                MAGNETIZATION),
               # A matrix looks like a sequence but has no length: the length query's own error.
               ("magnetic_permeability", vornel.FixedMatrix(), TypeError, "object of type 'vornel.FixedMatrix' has no len()"),
               ("remanent_flux_density", vornel.FixedMatrix(), TypeError, "object of type 'vornel.FixedMatrix' has no len()"),
               # A two-character string is a pair whose items are no tables, three characters no numbers.
               ("magnetic_permeability", "ab", RuntimeError,
                "TimeDomainMagneticGeneralMaterial 'm': magnetic_permeability 'a' is not a sequence of numbers."),
               ("remanent_flux_density", "abc", RuntimeError,
                "TimeDomainMagneticGeneralMaterial 'm': remanent_flux_density 'a' is not a number.")]
    for argument, value, error, message in refused:
        with pytest.raises(error, match=exactly(message)):
            material(**{argument: value})
    # The first invalid method in parameter order is the one reported; a wrong flag before all.
    with pytest.raises(TypeError, match=exactly(PERMEABILITY)):
        material(magnetic_permeability="x", electric_conductivity="y")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        material(magnetic_permeability="x", has_eddy_currents=1)
    with pytest.raises(RuntimeError, match=exactly("Table::Table: x and y must have the same size")):
        material(magnetic_permeability=([0.0, 1.0], [0.0]))
    # A table without points is taken; it has no value to give when the run reads it.
    material(electric_conductivity=vornel.methods.TemperatureTable([], []))
    tdm.ElectricConductivityMethodTemperatureTable(vornel.methods.TemperatureTable([], []))
    with pytest.raises(TypeError):
        tdm.MagnetizationMethodVariable(vornel.FixedVector(0, 0, 1))

    m = material()
    m.set_eddy_currents(False)
    marker = m.get_marker()
    del m
    gc.collect()
    assert repr(marker) == "[1] @Vol"  # the view keeps its material alive
    assert material().get_name() == "m"
    assert "Return the marker of the TimeDomainMagneticGeneralMaterial." in \
        tdm.TimeDomainMagneticGeneralMaterial.get_marker.__doc__


def test_temperature_and_variable_methods_restore_from_a_saved_simulation(simulation, shared_dir):
    model = tdm.TimeDomainMagneticModel()
    model.add_materials([
        tdm.TimeDomainMagneticGeneralMaterial("a", 1 @ vornel.Vol, None,
                                              vornel.methods.LinearTemperatureCoefficient(5.8e7, -2e5, 293.0)),
        tdm.TimeDomainMagneticGeneralMaterial("b", 2 @ vornel.Vol, None,
                                              vornel.methods.TemperatureTable([273.0, 373.0], [6e7, 4e7]),
                                              tdm.MagnetizationMethodVariable(vornel.CffExpressionVector("[0, 0, 1]")))])
    simulation.get_model_manager().add_model(model)
    record, before = saved_material_methods(simulation, shared_dir)
    for key in ("ElectricConductivityMethodLinearTemperatureCoefficient", "ElectricConductivityMethodTemperatureTable",
                "MagnetizationPropertyMethodVariable"):
        assert key in before
    simulation._load(record)
    _, after = saved_material_methods(simulation, shared_dir)

    def models(text):
        # Restored objects take fresh identifiers.
        return [{key: value for key, value in model.items() if key != "ID"}
                for model in json.loads(text)["ModelManager"]["Models"]]
    assert models(after) == models(before)


def test_condition_coercion_and_matching_transforms():
    for field in ([0, 1000, 0], (0.0, 1000.0, 0.0), vornel.FixedVector(0, 1000, 0), numpy.array([0.0, 1000.0, 0.0]),
                  vornel.CffExpressionVector("[0,1,0]")):
        condition = tdm.TangentialMagneticFieldBoundaryCondition("h", 1 @ vornel.Bnd, field)
        assert condition.get_name() == "h"
    for field, error, message in [([0, 1000], TypeError, "Expected vector sequence of length 3"),
                                  ((2, 90), TypeError, "Expected vector sequence of length 3"),
                                  ("abc", TypeError, VECTOR), (5.0, TypeError, VECTOR), (3 + 4j, TypeError, VECTOR),
                                  (True, TypeError, VECTOR), (vornel.CffConstantScalar(1.0), TypeError, VECTOR),
                                  ([0, "x", 0], RuntimeError,
                                   "TangentialMagneticFieldBoundaryCondition 'h': tangential_magnetic_field 'x' is not "
                                   "a number.")]:
        with pytest.raises(error, match=exactly(message)):
            tdm.TangentialMagneticFieldBoundaryCondition("h", 1 @ vornel.Bnd, field)
    with pytest.raises(TypeError):
        tdm.TangentialMagneticFieldBoundaryCondition("h", 1 @ vornel.Bnd, None)
    with pytest.raises(TypeError):
        tdm.NormalMagneticFieldBoundaryCondition(1 @ vornel.Bnd, "n")

    marker0, marker1 = 1 @ vornel.Bnd, 2 @ vornel.Bnd
    matching = tdm.MatchingInterfaceCondition("p", marker0, marker1)
    assert repr(matching.get_marker()) == "[1] @Bnd"
    assert tdm.PERIODIC is tdm.InterfaceSymmetry.PERIODIC and repr(tdm.ANTI_PERIODIC) == "InterfaceSymmetry.ANTI_PERIODIC"
    half_turn = [[-1, 0, 0], [0, -1, 0], [0, 0, 1]]
    tdm.MatchingInterfaceCondition("p", marker0, marker1, tdm.ANTI_PERIODIC, (1, 0, 0), half_turn)
    for translation, rotation, error, message in [
            ((1, 2), None, ValueError, "translation must be a length-3 sequence (x, y, z) or None"),
            (None, [[1, 0, 0], [0, 1, 0]], ValueError,
             "rotation must be a 3x3 nested sequence (3 rows of 3 entries) or None"),
            (None, [[1, 0, 0], [0, 1], [0, 0, 1]], ValueError,
             "rotation must be a 3x3 nested sequence (3 rows of 3 entries) or None"),
            (5, None, RuntimeError, "translation must be a length-3 sequence (x, y, z) or None, and 5 is not."),
            # A translation or rotation that a saved record could not hold back.
            ((1, math.nan, 0), None, ValueError,
             "MatchingInterfaceCondition 'p': translation is (1, nan, 0); it must be a finite number."),
            (None, [[1, 0, 0], [0, math.inf, 0], [0, 0, 1]], ValueError,
             "MatchingInterfaceCondition 'p': rotation[4] is inf; it must be a finite number.")]:
        with pytest.raises(error, match=exactly(message)):
            tdm.MatchingInterfaceCondition("p", marker0, marker1, tdm.PERIODIC, translation, rotation)
    # The rotation is used as given: one that is not orthogonal is kept.
    stretched = [[2, 0, 0], [0, 1, 0], [0, 0, 1]]
    tdm.MatchingInterfaceCondition("p", marker0, marker1, tdm.PERIODIC, None, stretched)


def test_model_defaults_settings_and_lists():
    model = tdm.TimeDomainMagneticModel()
    assert model.get_name() == "electromagnetic.TimeDomainMagneticModel"
    assert model.get_model_name() == "Time-Domain Magnetic"
    assert not model.is_initialized()
    solver = model.get_solver()
    line_search = solver.get_line_search()
    assert not line_search.is_active() and line_search.get_max_alpha() == 2.0
    assert line_search.get_strategy() is tdm.TwoPointLinear is tdm.LineSearchStrategy.TwoPointLinear
    assert solver.get_preconditioner_caching() is tdm.PreconditionerCaching.Geometry
    assert solver.get_cg_iteration_counts() == []
    refinement = model.get_refinement()
    assert refinement.get_marking_fraction() == 0.3
    line_search.set_active(True)
    line_search.set_max_alpha(1)
    assert model.get_solver().get_line_search().is_active() and line_search.get_max_alpha() == 1.0
    assert not hasattr(tdm, "Geometry")
    assert tdm.Formulation is vornel.electromagnetics.Formulation
    assert repr(tdm.ThreePointQuadratic) == "LineSearchStrategy.ThreePointQuadratic"

    for wrong in ({"order": 2.0}, {"magnetostatic_initialization": 1}, {"formulation": 2}, {"marker": None}):
        with pytest.raises(TypeError):
            tdm.TimeDomainMagneticModel(**wrong)
    assert tdm.TimeDomainMagneticModel(formulation=1) is not None
    for fraction in (0.0, 1.5, math.nan):
        with pytest.raises(RuntimeError, match=exactly(
                "TimeDomainMagneticRefinement::setMarkingFraction: fraction must be in (0, 1].")):
            refinement.set_marking_fraction(fraction)
    refinement.set_marking_fraction(1.0)
    assert refinement.get_marking_fraction() == 1.0
    with pytest.raises(RuntimeError, match="the space exists only after initialize"):
        model.number_of_dofs()
    omega = tdm.TimeDomainMagneticModel(formulation=tdm.Formulation.TOmega)
    with pytest.raises(RuntimeError, match=exactly(
            "TimeDomainMagneticRefinement::computeErrorEstimate: Zienkiewicz-Zhu flux recovery is only available "
            "for the A (vector-potential) formulation after a solve.")):
        omega.get_refinement().compute_error_estimate()
    assert omega.get_refinement().compute_residual_error_indicator() == 0.0

    flux = tdm.TangentialMagneticFluxBoundaryCondition("t", 1 @ vornel.Bnd)
    normal = tdm.NormalMagneticFieldBoundaryCondition("n", 2 @ vornel.Bnd)
    model.add_conditions((flux, normal))
    assert model.get_conditions() == [flux, normal] and model.get_conditions()[0] is flux
    with pytest.raises(TypeError):
        model.add_conditions([tdm.NormalMagneticFieldBoundaryCondition("m", 3 @ vornel.Bnd), "x"])
    assert len(model.get_conditions()) == 2
    model.add_materials([])
    model.clear_conditions()
    assert model.get_conditions() == [] and model.get_materials() == []
    del model
    gc.collect()
    solver.set_iteration_number(10)  # the solver keeps its model alive


def test_a_t_omega_material_given_a_reluctivity_tensor_is_refused_naming_it(simulation):
    # The T-Omega formulation weighs grad Omega by the permeability, which a reluctivity tensor
    # does not give.
    model = tdm.TimeDomainMagneticModel(formulation=tdm.Formulation.TOmega)
    reluctivity = tdm.MagneticPermeabilityMethodLinearAnisotropic(vornel.FixedMatrix.Orthotropic(2, 2, 1))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("core", [1, 2] @ vornel.Vol, reluctivity))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("t", [1, 2, 3] @ vornel.Bnd))
    simulation.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    with pytest.raises(RuntimeError, match=re.escape(
            "TimeDomainMagneticGeneralMaterial::registerWeakForms: the permeability method does not implement "
            "getPermeability(); the Magnetic (T-Ω) formulation requires it.")):
        simulation.run()


def test_force_report_needs_the_model(simulation):
    report = tdm.MagneticForceReport("f", 1 @ vornel.Vol)
    assert report.get_name() == "f" and isinstance(report, vornel.ReportTrait)
    with pytest.raises(RuntimeError, match=exactly(
            "ModelManager: No model of type TimeDomainMagneticModel found.")):
        report.evaluate()
    marker = tdm.MagneticTorqueReport("t", 2 @ vornel.Vol).get_marker()
    gc.collect()
    assert repr(marker) == "[2] @Vol"


def test_magnets_attract_as_dipoles_and_a_restored_run_agrees(shared_dir):
    sim, volumes = solve(str(shared_dir), inner=2, outer=2)
    force = attraction()
    # Magnets of few cells, each cell side R/2, still attract within 3 % as dipoles of their
    # own volume (the example's finer cells come within 1 %).
    assert force == pytest.approx(dipole_force(volumes), rel=0.03)
    model = sim.get_model_manager().get_model("electromagnetic.TimeDomainMagneticModel")
    flux = vornel.VolumeAverageReport("b", 1 @ vornel.Vol, "Magnetic Flux Density")
    assert flux.evaluate()[2] > 0.5
    model.reset()
    assert list(flux.evaluate()) == [0.0, 0.0, 0.0]
    record = os.path.join(str(shared_dir), "magnets.json")
    sim._save(record)
    sim._load(record)
    vornel.UnsteadyRunner(1e-3, 1e-3, 1)
    sim.run()
    assert attraction() == pytest.approx(force, rel=1e-10)
