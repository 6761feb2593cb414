import re

import numpy
import pytest

import vornel


def test_registry_lists_builtins_and_user_functions(simulation):
    manager = simulation.get_coefficient_manager()
    before = manager.list_functions()
    assert before and all(isinstance(p, vornel.CoefficientProperty) for p in before)
    manager.register_user("Custom", vornel.CffConstantScalar(2.0))
    after = manager.list_functions()
    assert len(after) == len(before) + 1
    assert [p.type for p in after if p.name == "Custom"] == [vornel.CffEngineValueType.Scalar]
    # The same name again replaces the record, whatever the kind.
    manager.register_user("Custom", vornel.CffConstantMatrix.Isotropic(1.0))
    again = manager.list_functions()
    assert len(again) == len(after)
    assert [p.type for p in again if p.name == "Custom"] == [vornel.CffEngineValueType.Matrix]
    with pytest.raises(TypeError):
        manager.register_user("Number", 1.0)
    with pytest.raises(TypeError):
        manager.register_user("None", None)
    with pytest.raises(TypeError):
        vornel.CoefficientFunctionManager()


def test_every_listed_kind_converts(simulation):
    # Complex-vector functions are listed too: their kind has a member of its own.
    types = {p.type for p in simulation.get_coefficient_manager().list_functions()}
    assert types <= set(vornel.CffEngineValueType.__members__.values())
    assert vornel.CffEngineValueType.ComplexVector.value == 4
    assert repr(vornel.CffEngineValueType.Vector) == "CffEngineValueType.Vector"


def test_coefficient_property_record():
    record = vornel.CoefficientProperty()
    assert (record.name, record.dimension, record.type) == ("", "", vornel.CffEngineValueType.Scalar)
    assert str(record) == repr(record) == " [] "
    for field in ("name", "type", "dimension"):
        with pytest.raises(AttributeError):
            setattr(record, field, None)


def test_interface_tree():
    assert isinstance(vornel.CffConstantScalar(1.0), vornel.CffScalarVariableInputTrait)
    assert isinstance(vornel.CffConstantScalar(1.0), vornel.CffScalarVariableTrait)
    matrix = vornel.CffConstantMatrix(1, 2, 3, 4, 5, 6)
    assert isinstance(matrix, vornel.CffMatrixVariableTrait)
    assert not isinstance(matrix, vornel.CffMatrixVariableInputTrait)
    for interface in (vornel.CffScalarVariableTrait, vornel.CffVectorVariableInputTrait):
        with pytest.raises(TypeError):
            interface()


def test_constant_scalar_value_round_trip():
    cff = vornel.CffConstantScalar(value=1.5)
    cff.set_value(3.0)
    assert cff.get_value() == 3.0


@pytest.mark.parametrize("argument", [[1, 2, 3], (1.0, 2.0, 3.0), numpy.array([1.0, 2.0, 3.0])])
def test_constant_vector_from_a_sequence(argument):
    assert isinstance(vornel.CffConstantVector(argument), vornel.CffConstantVector)


@pytest.mark.parametrize("argument, error, message", [
    ([1.0, 2.0], ValueError, "CffConstantVector: sequence must have length 3"),
    ([1, 2, 3, 4], ValueError, "CffConstantVector: sequence must have length 3"),
    ("ab", ValueError, "CffConstantVector: sequence must have length 3"),
    ("abc", TypeError, "must be real number, not str"),
])
def test_constant_vector_of_the_wrong_length_or_items(argument, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        vornel.CffConstantVector(argument)


def test_constant_vector_forms():
    vornel.CffConstantVector(1, 2, 3)
    with pytest.raises((TypeError, ValueError, RuntimeError)):
        vornel.CffConstantVector("abc")
    factories = [vornel.CffConstantVector.Zero, vornel.CffConstantVector.X, vornel.CffConstantVector.Y,
                 vornel.CffConstantVector.Z]
    made = [make() for make in factories]
    assert len({id(v) for v in made}) == 4 and made[1] is not vornel.CffConstantVector.X()


def test_vector_component_takes_scalar_inputs_only():
    vornel.CffVectorComponent(vornel.CffConstantScalar(1.0), vornel.CffExpressionScalar("2"),
                              vornel.CffSinusoidal(1.0))
    with pytest.raises(TypeError):
        vornel.CffVectorComponent(1.0, 2.0, 3.0)


def test_signals_and_tables_construct_with_their_defaults():
    vornel.CffSinusoidal(2.0)
    vornel.CffSinusoidal(2.0, frequency=60.0, phase=90.0)
    vornel.CffExpressionScalar("")
    vornel.CffExpressionVector("[1, 2")
    with pytest.raises(TypeError):
        vornel.CffExpressionScalar(1.0)


@pytest.mark.parametrize("time, value, error, message", [
    ([0.0, 1.0], [1.0], RuntimeError, "Table::Table: x and y must have the same size"),
    ([0.0, 0.0], [1.0, 2.0], ValueError, "X values must be strictly increasing."),
    ([1.0, 0.0], [1.0, 2.0], ValueError, "X values must be strictly increasing."),
])
def test_time_table_errors(time, value, error, message):
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        vornel.CffTimeTable(time, value)


def _pulse_value(simulation, pulse, time):
    # The pulse answers for the runner's current time: evaluate it through a report.
    simulation.get_coefficient_manager().register_user("Pulse", pulse)
    simulation.get_report_manager().add_report(vornel.VolumeAverageReport("pulse", cff_name="Pulse"))
    runner = vornel.UnsteadyRunner(time, time, 1)
    simulation.run()
    assert runner.get_time() == pytest.approx(time)
    return simulation.get_report_manager().get_report("pulse").evaluate()


@pytest.mark.parametrize("delay", ["default", None])
def test_gaussian_pulse_delays_by_four_widths(simulation, delay):
    # At t = 4 tau the pulse peaks: A cos(phase) with phase 0.
    kwargs = {} if delay == "default" else {"delay": delay}
    pulse = vornel.CffGaussianPulse(2.0, 1.0e3, 1.0e-3, **kwargs)
    assert _pulse_value(simulation, pulse, 4.0e-3) == pytest.approx(2.0)


def test_gaussian_pulse_zero_delay_is_kept(simulation):
    pulse = vornel.CffGaussianPulse(amplitude=2.0, frequency=1.0e3, pulse_width=1.0e-3, delay=0.0)
    assert _pulse_value(simulation, pulse, 4.0e-3) == pytest.approx(2.0 * numpy.exp(-16.0) * numpy.cos(8 * numpy.pi))


def test_cylindrical_coordinate_frames():
    vec = vornel.CffConstantVector(1.0, 0.0, 0.0)
    vornel.CffCylindricalCoordinate(vec)
    vornel.CffCylindricalCoordinate(vec, translation=[0, 0, 1], rotation=[[1, 0, 0], [0, 1, 0], [0, 0, 1]])
    with pytest.raises(ValueError, match=r"^translation must be a length-3 sequence \(x, y, z\) or None$"):
        vornel.CffCylindricalCoordinate(vec, translation=[0, 0])
    with pytest.raises(TypeError):
        vornel.CffCylindricalCoordinate(1.0)


def test_initial_condition():
    condition = vornel.InitialCondition()
    vornel.InitialCondition(300.0)
    condition.set(vornel.CffExpressionScalar("1 + 1"))
    condition.set_constant(2.0)
    with pytest.raises(TypeError):
        condition.set(1.0)


def test_temperature_laws():
    law = vornel.methods.LinearTemperatureCoefficient(1.0, 0.004, 293.15)
    assert (law.reference_value, law.temperature_coefficient, law.reference_temperature) == (1.0, 0.004, 293.15)
    law.reference_temperature = 300
    assert isinstance(law.reference_temperature, float) and law.reference_temperature == 300.0
    with pytest.raises(TypeError):
        vornel.methods.LinearTemperatureCoefficient()
    table = vornel.methods.TemperatureTable((0, 100), (1.0, 2.0))
    assert table.temperature == [0.0, 100.0]
    table.temperature.append(200.0)
    assert table.temperature == [0.0, 100.0]
    table.temperature = [1.0, 2.0, 3.0]
    assert table.temperature == [1.0, 2.0, 3.0]
    # A record of any shape: what builds a table from it refuses one it cannot interpolate.
    assert vornel.methods.TemperatureTable([1.0, 2.0], [3.0]).values == [3.0]
    with pytest.raises(TypeError):
        table.values = "abc"
