"""The solid thermal area from Python: property coercion and its messages, the conditions'
coefficient arguments, the model's own objects, and a heated plate against its parabola."""
import math
import os
import sys

import re

import pytest

import vornel
from vornel import thermal
from vornel.methods import LinearTemperatureCoefficient, TemperatureTable

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
from capacitor_mesh import write_capacitor_mesh  # noqa: E402
from test_console_output import same_on_every_process  # noqa: E402

VOLUME = vornel.Vol.Everywhere
FACE = 1 @ vornel.Bnd

CONDUCTIVITY_ERROR = "Expected ThermalConductivityMethodTrait | TemperatureTable | LinearTemperatureCoefficient | float | int"
CAPACITY_ERROR = "Expected SpecificHeatCapacityMethodTrait | TemperatureTable | float | int"
DENSITY_ERROR = "Expected DensityMethodTrait | float | int"
SCALAR_ERROR = "Expected CffScalarVariableInputTrait | float | int | str"


class Half(float):
    pass


class Numeric:
    def __float__(self):
        return 2.0


def material(kappa=45, cp=470, rho=7850):
    return thermal.SolidTemperatureMaterial("steel", VOLUME, kappa, cp, rho)


@pytest.mark.parametrize("kappa, cp, rho, message", [
    ("45", 470, 7850, CONDUCTIVITY_ERROR),
    (Numeric(), 470, 7850, CONDUCTIVITY_ERROR),
    ("45", 470, "bad", CONDUCTIVITY_ERROR),  # the first bad property is named
    (45, [1, 2], 7850, CAPACITY_ERROR),
    (45, 470, LinearTemperatureCoefficient(1.0, 0.1, 300.0), DENSITY_ERROR),
    (45, 470, TemperatureTable([300.0], [1.0]), DENSITY_ERROR),
])
def test_material_refuses_unaccepted_properties(kappa, cp, rho, message):
    with pytest.raises(TypeError) as raised:
        material(kappa, cp, rho)
    assert str(raised.value) == message


@pytest.mark.parametrize("kappa, cp, rho", [
    (45, 470, 7850),
    (True, Half(0.5), 1.0),
    (LinearTemperatureCoefficient(10.0, 0.01, 300.0), LinearTemperatureCoefficient(400.0, 0.2, 300.0), 2),
    (TemperatureTable([300.0, 400.0], [10.0, 12.0]), TemperatureTable([300.0, 400.0], [1.0, 2.0]), 3),
    (thermal.ThermalConductivityMethodConstant(1.0), thermal.SpecificHeatCapacityPropertyMethodConstant(2.0),
     thermal.DensityMethodConstant(3.0)),
])
def test_material_takes_every_accepted_kind(kappa, cp, rho):
    made = material(kappa, cp, rho)
    assert made.get_name() == "steel"


def test_tables_are_checked_where_they_are_made():
    # A table record takes any columns; the method made from it refuses what it cannot interpolate.
    with pytest.raises(ValueError, match=r"^X values must be strictly increasing\.$"):
        material(TemperatureTable([300.0, 300.0], [1.0, 2.0]))
    with pytest.raises(ValueError, match=r"^X values must be strictly increasing\.$"):
        thermal.SpecificHeatCapacityPropertyMethodTemperatureTable(TemperatureTable([2.0, 1.0], [1.0, 2.0]))
    with pytest.raises(RuntimeError, match=r"^Table::Table: x and y must have the same size$"):
        thermal.ThermalConductivityMethodTemperatureTable(TemperatureTable([1.0, 2.0], [1.0]))
    material(45, TemperatureTable([], []))
    with pytest.raises(RuntimeError, match=r"^SolidTemperatureMaterial 'steel': thermal_conductivity 10{59}\.\.\. is not "
                                           r"a number a double holds\.$"):
        material(10**400)


# Numbers taken as given: signs and ranges are the user's (a negative heat-transfer
# coefficient is a source, an emissivity above 1 emits more, a reversed melting range is a
# step), and an order above 8 builds its space like any other.
TAKEN_AS_GIVEN = [
    lambda: thermal.ConvectionBoundaryCondition("air", FACE, -5.0, -300.0),
    lambda: thermal.RadiationBoundaryCondition("sky", FACE, 1.5, -10.0),
    lambda: thermal.MushyZoneCondition("melt", VOLUME, -1.0, -5.0, -10.0),
    lambda: thermal.TemperatureCondition("wall", FACE, -400.0),
    lambda: thermal.VolumetricHeatSourceCondition("sink", VOLUME, -1e9),
    lambda: material(45, 0.0, -1.0),
    lambda: material(45, TemperatureTable([-10.0, 0.0], [-1.0, 0.0]), 0.0),
    lambda: material(LinearTemperatureCoefficient(1.0, 0.5, -20.0), LinearTemperatureCoefficient(-1.0, 0.5, -20.0)),
    lambda: thermal.DensityMethodConstant(-7850.0),
    lambda: thermal.SpecificHeatCapacityPropertyMethodConstant(0.0),
    lambda: thermal.SolidTemperatureModel(order=9),
]


@pytest.mark.parametrize("make", TAKEN_AS_GIVEN)
def test_numbers_are_taken_as_given(make):
    make()


def test_solver_settings_and_law_records_are_stored_unchecked():
    solver = thermal.SolidTemperatureModel().get_solver()
    for setting, value in [("iteration_number", -1), ("relative_tolerance", -1.0), ("absolute_tolerance", 0.0),
                           ("under_relaxation_factor", 3.0)]:
        getattr(solver, "set_" + setting)(value)
    # What the record could not hold (written as null) is refused.
    with pytest.raises(ValueError, match="absolute_tolerance is inf; it must be a finite number."):
        solver.set_absolute_tolerance(math.inf)
    law = LinearTemperatureCoefficient(math.nan, math.inf, -1.0)
    assert math.isnan(law.reference_value) and law.temperature_coefficient == math.inf
    law.reference_temperature = -math.inf
    assert law.reference_temperature == -math.inf
    table = TemperatureTable([2.0, 1.0], [3.0])
    table.temperature = [math.nan]
    assert math.isnan(table.temperature[0]) and table.values == [3.0]


# A method or condition saves its numbers in the simulation's record, where an infinity or a
# not-a-number would be written as null, which no load reads back: those are refused where
# they enter.
@pytest.mark.parametrize("make", [
    lambda: thermal.MushyZoneCondition("melt", VOLUME, math.nan, 1000.0, 1100.0),
    lambda: thermal.MushyZoneCondition("melt", VOLUME, 1.0, 1000.0, math.inf),
    lambda: material(45, 470, math.nan),
    lambda: material(45, math.inf, 7850),
    lambda: material(LinearTemperatureCoefficient(1.0, math.nan, 300.0)),
    lambda: material(45, LinearTemperatureCoefficient(1.0, 0.5, math.inf)),
    lambda: material(45, TemperatureTable([300.0, math.nan], [1.0, 2.0])),
    lambda: material(45, TemperatureTable([300.0, 400.0], [1.0, -math.inf])),
])
def test_a_number_no_record_can_hold_is_refused_where_it_enters(make):
    with pytest.raises(ValueError, match=r"(nan|inf)"):
        make()


# A conductivity of zero or below leaves the steady conduction system singular or indefinite,
# whichever method gives it: a constant, a table value or a linear law at its reference.
@pytest.mark.parametrize("kappa", [0.0, -45.0, TemperatureTable([300.0, 400.0], [1.0, 0.0]),
                                   LinearTemperatureCoefficient(0.0, 0.1, 300.0),
                                   LinearTemperatureCoefficient(-10.0, 0.01, 300.0)])
def test_a_conductivity_not_above_zero_is_refused(kappa):
    with pytest.raises(ValueError, match=r"it must be a finite number above zero"):
        material(kappa)


def test_a_model_runs_with_what_the_checks_used_to_refuse(simulation):
    # The material covers volume 1 only (volume 2 takes the first material's properties), and
    # one face is insulated and convects, with a negative coefficient, beside it.
    model = thermal.SolidTemperatureModel()
    model.add_material(thermal.SolidTemperatureMaterial("steel", 1 @ vornel.Vol, 45, 470, 7850))
    model.add_conditions([thermal.TemperatureCondition("wall", 1 @ vornel.Bnd, 300.0),
                          thermal.AdiabaticBoundaryCondition("insulated", 2 @ vornel.Bnd),
                          thermal.ConvectionBoundaryCondition("air", 2 @ vornel.Bnd, -1.0, 310.0)])
    simulation.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    simulation.run()
    assert vornel.VolumeAverageReport("k", 2 @ vornel.Vol, "Thermal Conductivity").evaluate() == pytest.approx(45.0)
    mean = vornel.VolumeAverageReport("mean", VOLUME, "Temperature").evaluate()
    assert math.isfinite(mean) and 250.0 < mean < 350.0


def test_conditions_coerce_their_coefficients():
    assert thermal.HeatFluxBoundaryCondition("sun", FACE, 1000).get_name() == "sun"
    thermal.HeatFluxBoundaryCondition("sun", FACE, 1000, normal_heat_flux_linearization=None)
    thermal.ConvectionBoundaryCondition("air", FACE, 10, "300 + 0*{Time}")
    # The emissivity is refused before the ambient temperature is looked at.
    for make, message in [(lambda: thermal.TemperatureCondition("wall", FACE, [300]), SCALAR_ERROR),
                          (lambda: thermal.HeatFluxBoundaryCondition("sun", FACE, 1.0, [1]), SCALAR_ERROR + " | None"),
                          (lambda: thermal.RadiationBoundaryCondition("sky", FACE, {}, object()), SCALAR_ERROR)]:
        with pytest.raises(TypeError) as raised:
            make()
        assert str(raised.value) == message
    with pytest.raises(TypeError, match=r"^__new__\(\): incompatible function arguments\."):
        thermal.TemperatureCondition("wall", FACE, None)
    # A text is taken unparsed: one that does not compile fails when the run builds it.
    thermal.TemperatureCondition("wall", FACE, "300K")
    thermal.MushyZoneCondition("melt", VOLUME, 1, 1000, 1100)
    assert not hasattr(thermal.MatchingInterfaceCondition("tie", FACE, 2 @ vornel.Bnd), "get_marker")

    class Source(thermal.VolumetricHeatSourceCondition):
        pass

    model = thermal.SolidTemperatureModel()
    source = Source("heat", VOLUME, 5.0)
    assert isinstance(source, Source)
    model.add_condition(source)
    wall = thermal.TemperatureCondition("wall", FACE, 300)
    with pytest.raises(TypeError):
        model.add_conditions([wall, 3])
    assert [c.get_name() for c in model.get_conditions()] == ["heat"]


@same_on_every_process
@pytest.mark.parametrize("cls", [
    thermal.AdiabaticBoundaryCondition, thermal.ConvectionBoundaryCondition, thermal.HeatFluxBoundaryCondition,
    thermal.RadiationBoundaryCondition, thermal.MushyZoneCondition, thermal.MatchingInterfaceCondition,
])
def test_condition_names_have_a_one_line_docstring(cls):
    assert cls.get_name.__doc__.splitlines()[-1] == f"Return the name of the {cls.__name__}."


def test_model_hands_out_its_own_objects():
    model = thermal.SolidTemperatureModel(order=2)
    assert model.get_name() == "thermal.SolidTemperatureModel"
    assert model.get_model_name() == "Temperature"
    assert model.get_materials() == []
    # Unlike the electrostatics model, it offers no count of degrees of freedom.
    assert not hasattr(model, "number_of_dofs")
    model.get_solver().set_linearization_type(thermal.LinearizationType.Unsymmetric)
    assert model.get_solver().get_linearization_type() == thermal.LinearizationType.Unsymmetric
    assert repr(thermal.LinearizationType.Unsymmetric) == "LinearizationType.Unsymmetric"
    assert thermal.RelaxationType.Aitken.value == 1
    # The members are attributes of the submodule too.
    assert thermal.Symmetric is thermal.LinearizationType.Symmetric
    assert thermal.Unsymmetric is thermal.LinearizationType.Unsymmetric
    assert thermal.Constant is thermal.RelaxationType.Constant and thermal.Aitken is thermal.RelaxationType.Aitken
    steel, copper = material(), material(400, 385, 8960)
    model.add_materials([steel, copper, steel])
    assert model.get_materials() == [steel, copper, steel]
    model.clear_materials()
    assert model.get_materials() == []


@same_on_every_process
@pytest.mark.parametrize("cls", [thermal.TemperatureCondition, thermal.ConvectionBoundaryCondition,
                                 thermal.VolumetricHeatSourceCondition, thermal.SolidTemperatureMaterial])
def test_help_lists_one_constructor(cls):
    assert cls.__init__.__doc__.count("__init__(") == 1, cls.__init__.__doc__


def test_objects_of_a_python_subclass_come_back_as_themselves():
    class Hot(thermal.TemperatureCondition):
        def kind(self):
            return "hot"

    class Steel(thermal.SolidTemperatureMaterial):
        pass

    model = thermal.SolidTemperatureModel()
    hot = Hot("hot", FACE, 300.0)
    steel = Steel("steel", VOLUME, 45, 470, 7850)
    model.add_condition(hot)
    model.add_material(steel)
    assert model.get_conditions()[0] is hot and model.get_materials()[0] is steel
    del hot
    assert model.get_conditions()[0].kind() == "hot"
    # An object of the bound class itself is as it was.
    plain = thermal.TemperatureCondition("plain", FACE, 300.0)
    model.add_condition(plain)
    assert model.get_conditions()[1] is plain and type(plain) is thermal.TemperatureCondition


def test_heated_plate_matches_its_parabola(shared_dir):
    d, kappa, q = 0.02, 15.0, 1.0e6
    path = write_capacitor_mesh("heated-plate", d, 4, lambda x: 1, [("steel", [1])], shared_dir)
    sim = vornel.Simulation.New("heated-plate", path, verbosity_level=vornel.Verbosity.ERROR)
    model = thermal.SolidTemperatureModel(order=2)
    model.add_material(thermal.SolidTemperatureMaterial("steel", 1 @ vornel.Vol, kappa, 470.0, 7850.0))
    model.add_conditions([thermal.TemperatureCondition("faces", [1, 2] @ vornel.Bnd, 300),
                          thermal.VolumetricHeatSourceCondition("heating", 1 @ vornel.Vol, q)])
    sim.get_model_manager().add_model(model)
    vornel.SteadyRunner(2)
    sim.run()
    mean = vornel.VolumeAverageReport("mean", 1 @ vornel.Vol, "Temperature").evaluate()
    assert mean == pytest.approx(300.0 + q * d**2 / (12.0 * kappa), rel=1e-12)


def test_heating_follows_a_changed_and_a_cut_time_step(simulation):
    # rho c_p = 1 on an insulated cube: the temperature rises by Q t whatever the steps.
    q, start = 1.0e3, 300.0
    model = thermal.SolidTemperatureModel(order=1)
    model.add_material(thermal.SolidTemperatureMaterial("solid", VOLUME, 1.0, 0.5, 2.0))
    model.get_initial_condition().set_constant(start)
    model.add_condition(thermal.VolumetricHeatSourceCondition("heating", VOLUME, q))
    simulation.get_model_manager().add_model(model)
    model.get_solver().set_relative_tolerance(1e-12)
    runner = vornel.UnsteadyRunner(0.75, 0.1, 1)
    mean = vornel.VolumeAverageReport("mean", VOLUME, "Temperature")
    ratios = []
    runner.advance(2)
    ratios.append((mean.evaluate() - start) / (q * 0.2))
    runner.set_time_step_size(0.2)
    runner.advance(2)
    ratios.append((mean.evaluate() - start) / (q * 0.6))
    # 0.6 to 0.75: a step of 0.1, then one cut to 0.05.
    runner.set_time_step_size(0.1)
    simulation.run()
    ratios.append((mean.evaluate() - start) / (q * 0.75))
    assert ratios == pytest.approx([1.0, 1.0, 1.0], rel=1e-9)
    # The cut step is the step size from here on.
    assert runner.get_time_step_size() == pytest.approx(0.05, rel=1e-12)


def test_eddy_current_loss_heats_at_one_inner_iteration(simulation):
    # A conducting cube in a tangential field switched on at t = 0, and an insulated thermal
    # model of rho c_p = 1 from 0 K: the thermal model solves first in each iteration, so with
    # one inner iteration a step stores the step times the loss of the step before (none in
    # the first step, whose previous fields carry no current).
    from vornel.electromagnetics import timedomainmagnetic as tdm
    magnetic = tdm.TimeDomainMagneticModel(order=1)
    magnetic.add_material(tdm.TimeDomainMagneticGeneralMaterial("copper", VOLUME, 1, 1e6))
    magnetic.add_condition(tdm.TangentialMagneticFieldBoundaryCondition("applied", vornel.Bnd.Everywhere, (1e3, 0, 0)))
    heat = thermal.SolidTemperatureModel(order=1)
    heat.add_material(thermal.SolidTemperatureMaterial("solid", VOLUME, 1.0, 1.0, 1.0))
    heat.get_initial_condition().set_constant(0.0)
    heat.get_solver().set_relative_tolerance(1e-13)
    for model in (heat, magnetic):
        simulation.get_model_manager().add_model(model)
    dt = 0.01
    runner = vornel.UnsteadyRunner(1.0, dt, 1)
    loss = vornel.VolumeIntegralReport("loss", VOLUME, "Ohmic Heating")
    stored = vornel.VolumeIntegralReport("stored", VOLUME, "Temperature")
    runner.advance(0)
    losses, heats = [loss.evaluate()], []
    for _ in range(3):
        before = stored.evaluate()
        runner.advance(1)
        heats.append(stored.evaluate() - before)
        losses.append(loss.evaluate())
    assert heats[0] == pytest.approx(0.0, abs=1e-12 * dt * losses[1])
    assert all(h > 0.0 for h in heats[1:])
    assert heats[1:] == pytest.approx([dt * p for p in losses[1:3]], rel=1e-6)

