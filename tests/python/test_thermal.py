"""The solid thermal area from Python: property coercion and its messages, the conditions'
coefficient arguments, the model's own objects, and a heated plate against its parabola."""
import os
import sys

import pytest

import vornel
from vornel import thermal
from vornel.methods import LinearTemperatureCoefficient, TemperatureTable

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
from capacitor_mesh import write_capacitor_mesh  # noqa: E402

VOLUME = vornel.Vol.Everywhere
FACE = 1 @ vornel.Bnd

CONDUCTIVITY_ERROR = "Expected ThermalConductivityMethodTrait | TemperatureTable | LinearTemperatureCoefficient | float | int"
CAPACITY_ERROR = "Expected SpecificHeatCapacityMethodTrait | TemperatureTable | float | int"
DENSITY_ERROR = "Expected DensityMethodTrait | float | int"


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
    with pytest.raises(TypeError, match=f"^{message.replace('|', '[|]')}$"):
        material(kappa, cp, rho)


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
    with pytest.raises(ValueError, match=r"^X values must be strictly increasing\.$"):
        material(TemperatureTable([300.0, 300.0], [1.0, 2.0]))
    with pytest.raises(ValueError, match=r"^X values must be strictly increasing\.$"):
        thermal.SpecificHeatCapacityPropertyMethodTemperatureTable(TemperatureTable([2.0, 1.0], [1.0, 2.0]))
    with pytest.raises(RuntimeError, match="^Table::Table: x and y must have the same size$"):
        thermal.ThermalConductivityMethodTemperatureTable(TemperatureTable([1.0, 2.0], [1.0]))
    with pytest.raises(ValueError, match="the temperature table has no points"):
        material(45, TemperatureTable([], []))
    with pytest.raises(RuntimeError):
        material(10**400)


def test_conditions_coerce_their_coefficients():
    assert thermal.HeatFluxBoundaryCondition("sun", FACE, 1000).get_name() == "sun"
    thermal.HeatFluxBoundaryCondition("sun", FACE, 1000, normal_heat_flux_linearization=None)
    thermal.ConvectionBoundaryCondition("air", FACE, 10, "300 + 0*x")
    with pytest.raises(TypeError, match=r"^Expected CffScalarVariableInputTrait [|] float [|] int [|] str$"):
        thermal.TemperatureCondition("wall", FACE, [300])
    with pytest.raises(TypeError, match=r"^Expected CffScalarVariableInputTrait [|] float [|] int [|] str [|] None$"):
        thermal.HeatFluxBoundaryCondition("sun", FACE, 1.0, [1])
    # The emissivity is refused before the ambient temperature is looked at.
    with pytest.raises(TypeError, match=r"^Expected CffScalarVariableInputTrait [|] float [|] int [|] str$"):
        thermal.RadiationBoundaryCondition("sky", FACE, {}, object())
    with pytest.raises(TypeError, match="incompatible function arguments"):
        thermal.TemperatureCondition("wall", FACE, None)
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
