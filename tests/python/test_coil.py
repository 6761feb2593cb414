"""Excitation-coil bindings: excitations and their value forms, wire specifications, coil types,
the coil specification and the coil model."""
import math
import re

import numpy
import pytest

import vornel
from vornel.electromagnetics import coil
from vornel.electromagnetics import timedomainmagnetic as tdm

PHASOR = " must be CffScalarVariableInputTrait | float | int | complex | (magnitude, phase) tuple"


def exactly(message):
    return f"^{re.escape(message)}$"


def test_excitation_value_forms():
    for value, current in [(5, 5.0), (True, 1.0), (2.5, 2.5), (3 + 4j, 3 + 4j), ([1, 0], 1 + 0j),
                           ((2.0, 90.0), complex(2.0 * math.cos(math.pi / 2), 2.0))]:
        excitation = coil.CoilExcitationCurrent(value)
        assert excitation.get_current() == pytest.approx(current)
        assert type(excitation.get_current()) is type(current)
        # The stored voltage starts at zero of the excitation's kind.
        assert excitation.get_voltage() == 0 and type(excitation.get_voltage()) is type(current)
    shared = vornel.CffConstantScalar(2.0)
    excitation = coil.CoilExcitationCurrent(shared)
    shared.set_value(3.0)
    assert excitation.get_current() == 3.0
    for wrong in ("abc", (1, 2, 3), None, {}, numpy.int64(3)):
        with pytest.raises(TypeError, match=exactly("current" + PHASOR)):
            coil.CoilExcitationCurrent(wrong)
    with pytest.raises(RuntimeError, match=exactly("std::bad_cast")):
        coil.CoilExcitationCurrent("ab")

    harmonic = coil.CoilExcitationVoltage((230.0, 0.0), 0.5)
    assert harmonic.get_voltage() == 230 + 0j and harmonic.get_current() == 0j
    real = coil.CoilExcitationVoltage(12, 0.5)
    assert real.get_voltage() == 12.0 and real.get_resistance() == 0.5
    for resistance in (None, 1j, (1.0, 0.0)):
        with pytest.raises(TypeError, match=exactly("resistance must be CffScalarVariableInputTrait | float | int")):
            coil.CoilExcitationVoltage(10.0, resistance)
    with pytest.raises(TypeError, match=exactly("voltage" + PHASOR)):
        coil.CoilExcitationVoltage(None, None)
    for abstract in (coil.CoilTopology, coil.CoilExcitation, coil.CoilType, coil.StrandedWireSpecification):
        with pytest.raises(TypeError, match="no constructor defined"):
            abstract()


def test_types_and_wire_specifications():
    for stranded in (coil.CoilTypeStranded(100), coil.CoilTypeStranded(100, None)):
        wire = stranded.get_wire_specification()
        assert type(wire) is coil.StrandedWireSpecificationFillRatio and wire.get_fill_ratio() == 1.0
        assert stranded.get_number_of_turns() == 100
    assert coil.StrandedWireSpecificationFillRatio(1.5).get_fill_ratio() == 1.5
    diameter = coil.StrandedWireSpecificationWireDiameter(1e-3)
    assert coil.CoilTypeStranded(10, diameter).get_wire_specification() is diameter
    assert coil.StrandedWireSpecificationWireCrossSection(2e-6).get_wire_cross_section() == 2e-6
    for turns in (-1, 2.0, None):
        with pytest.raises(TypeError):
            coil.CoilTypeStranded(turns)

    solid = coil.CoilTypeSolid()
    assert solid.drive_method is coil.CoilTypeSolid.DriveMethod.Circuit is coil.CoilTypeSolid.Circuit
    assert repr(coil.CoilTypeSolid.Source) == "CoilTypeSolid.DriveMethod.Source"
    solid.drive_method = coil.CoilTypeSolid.Source
    assert solid.drive_method is coil.CoilTypeSolid.Source


def test_specification_and_model(simulation):
    topology = coil.CoilTopologyOpen(1 @ vornel.Bnd, 2 @ vornel.Bnd)
    closed = coil.CoilTopologyClosed(0.5, 0.5, 0.5, 0, 0, 1)
    model = tdm.TimeDomainMagneticModel()
    coils = coil.ExcitationCoilModel()
    manager = simulation.get_model_manager()
    manager.add_model(model)
    manager.add_model(coils)
    specification = coil.CoilSpecification("winding", 1 @ vornel.Vol, topology, coil.CoilTypeStranded(10),
                                           coil.CoilExcitationCurrent(2.0))
    assert specification.get_name() == "winding"
    assert repr(specification.get_marker()) == "[1] @Vol"
    coils.add_coil_specification(specification)
    coil.CoilSpecification("other", 2 @ vornel.Vol, closed, coil.CoilTypeSolid(), coil.CoilExcitationCurrent(1.0),
                           1 @ vornel.Vol)
    assert coils.get_name() == "electromagnetic.ExcitationCoilModel"
    for wrong in ((None,), ("x",)):
        with pytest.raises(TypeError):
            coils.add_coil_specification(*wrong)
    with pytest.raises(TypeError):
        coil.CoilSpecification("w", 1 @ vornel.Vol, topology, coil.CoilTypeStranded(1), None)
