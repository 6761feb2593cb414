"""Excitation-coil bindings: excitations and their value forms, wire specifications, coil types,
the coil specification and the coil model, the coil reports, and the coaxial-cable example
against the closed-form inductance."""
import gc
import math
import os
import re
import sys

import numpy
import pytest

import vornel
from vornel.electromagnetics import coil
from vornel.electromagnetics import timedomainmagnetic as tdm
from vornel.electromagnetics import timeharmonicmagnetic as thm

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
from coaxial_inductance import INNER, LENGTH, SIGMA, TUBE, analytic_inductance, inductance, solve, write_coax  # noqa

PHASOR = ("; it must be a number, a complex number, a (magnitude, phase in degrees) pair of numbers or a "
          "CffScalarVariableInputTrait.")


def exactly(message):
    return f"^{re.escape(message)}$"


def test_excitation_value_forms():
    for value, current in [(5, 5.0), (numpy.int64(5), 5.0), (True, 1.0), (2.5, 2.5), (3 + 4j, 3 + 4j),
                           ([1, 0], 1 + 0j), ((2.0, 90.0), complex(2.0 * math.cos(math.pi / 2), 2.0))]:
        excitation = coil.CoilExcitationCurrent(value)
        assert excitation.get_current() == pytest.approx(current)
        assert type(excitation.get_current()) is type(current)
        # The stored voltage starts at zero of the excitation's kind.
        assert excitation.get_voltage() == 0 and type(excitation.get_voltage()) is type(current)
    shared = vornel.CffConstantScalar(2.0)
    excitation = coil.CoilExcitationCurrent(shared)
    shared.set_value(3.0)
    assert excitation.get_current() == 3.0
    # A two-letter string is no (magnitude, phase) pair.
    for wrong in ("abc", (1, 2, 3), None, {}, "ab"):
        with pytest.raises(TypeError, match=exactly(f"CoilExcitationCurrent: current is {wrong!r}" + PHASOR)):
            coil.CoilExcitationCurrent(wrong)

    harmonic = coil.CoilExcitationVoltage((230.0, 0.0), 0.5)
    assert harmonic.get_voltage() == 230 + 0j and harmonic.get_current() == 0j
    real = coil.CoilExcitationVoltage(12, 0.5)
    assert real.get_voltage() == 12.0 and real.get_resistance() == 0.5
    for resistance in (None, 1j, (1.0, 0.0)):
        with pytest.raises(TypeError, match=exactly(f"CoilExcitationVoltage: resistance is {resistance!r}; it must be a "
                                                    "number or a CffScalarVariableInputTrait.")):
            coil.CoilExcitationVoltage(10.0, resistance)
    with pytest.raises(TypeError, match=exactly("CoilExcitationVoltage: voltage is None" + PHASOR)):
        coil.CoilExcitationVoltage(None, None)
    for abstract in (coil.CoilTopology, coil.CoilExcitation, coil.CoilType, coil.StrandedWireSpecification):
        with pytest.raises(TypeError, match="no constructor defined"):
            abstract()


def test_types_and_wire_specifications():
    for stranded in (coil.CoilTypeStranded(100), coil.CoilTypeStranded(100, None)):
        wire = stranded.get_wire_specification()
        assert type(wire) is coil.StrandedWireSpecificationFillRatio and wire.get_fill_ratio() == 1.0
        assert stranded.get_number_of_turns() == 100
    assert coil.StrandedWireSpecificationFillRatio(0.5).get_fill_ratio() == 0.5
    diameter = coil.StrandedWireSpecificationWireDiameter(1e-3)
    assert coil.CoilTypeStranded(10, diameter).get_wire_specification() is diameter
    assert coil.StrandedWireSpecificationWireCrossSection(2e-6).get_wire_cross_section() == 2e-6
    for turns in (2.0, None):
        with pytest.raises(TypeError, match="number_of_turns"):
            coil.CoilTypeStranded(turns)
    for turns in (-1, 0):
        with pytest.raises(ValueError, match="number_of_turns"):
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
    resistance = coil.ResistanceReport("R", 0)
    with pytest.raises(RuntimeError, match=exactly("ExcitationCoilModel not found in ModelManager.")):
        resistance.evaluate()
    manager.add_model(coils)
    specification = coil.CoilSpecification("winding", 1 @ vornel.Vol, topology, coil.CoilTypeStranded(10),
                                           coil.CoilExcitationCurrent(2.0))
    assert specification.get_name() == "winding"
    assert repr(specification.get_marker()) == "[1] @Vol"
    coils.add_coil_specification(specification)
    coil.CoilSpecification("other", 2 @ vornel.Vol, closed, coil.CoilTypeStranded(1), coil.CoilExcitationCurrent(1.0),
                           1 @ vornel.Vol)
    with pytest.raises(ValueError, match=exactly(
            "CoilSpecification 'ring': Only open coils are supported for a solid coil; give it an open topology or a "
            "stranded type.")):
        coil.CoilSpecification("ring", 2 @ vornel.Vol, closed, coil.CoilTypeSolid(), coil.CoilExcitationCurrent(1.0))
    assert coils.get_name() == "electromagnetic.ExcitationCoilModel"
    # A failed evaluation leaves the report usable.
    for _ in range(2):
        with pytest.raises(RuntimeError, match=exactly("ResistanceReport: the coil model has not been set up yet; run the "
                                                       "simulation (sim.run()) before evaluating the report.")):
            resistance.evaluate()
    for wrong in ((None,), ("x",)):
        with pytest.raises(TypeError):
            coils.add_coil_specification(*wrong)
    with pytest.raises(TypeError):
        coil.CoilSpecification("w", 1 @ vornel.Vol, topology, coil.CoilTypeStranded(1), None)


REPORTS = [(coil.ResistanceReport, (0,)), (coil.MagneticInductanceReport, ()), (coil.ExcitationCoilCurrentReport, (0,)),
           (coil.ExcitationCoilVoltageReport, (0,)), (coil.MagneticFluxLinkageReport, (0,)),
           (coil.BackElectromotiveForceReport, (0,)), (coil.MagneticImpedanceReport, ())]


def test_report_construction():
    Contribution = coil.ExcitationCoilVoltageReport.Contribution
    assert repr(Contribution.Ohmic) == "ExcitationCoilVoltageReport.Contribution.Ohmic"
    assert [c.value for c in (Contribution.Total, Contribution.Induced, Contribution.Ohmic)] == [0, 1, 2]
    assert not hasattr(coil.ExcitationCoilVoltageReport, "Ohmic")
    assert "contribution: vornel.electromagnetics.coil.ExcitationCoilVoltageReport.Contribution = " \
           "ExcitationCoilVoltageReport.Contribution.Total" in coil.ExcitationCoilVoltageReport.__init__.__doc__
    for cls, arguments in REPORTS:
        report = cls("my report", *arguments)
        assert isinstance(report, vornel.ReportTrait) and report.get_name() == "my report"
        with pytest.raises(TypeError):
            cls(None, *arguments)
        with pytest.raises(TypeError):
            cls(1, *arguments)
    coil.ExcitationCoilVoltageReport(name="v", coil_index=0, contribution=Contribution.Induced)
    coil.ExcitationCoilVoltageReport("v", 0, 2)
    for wrong in ((2.0,), (None,)):
        with pytest.raises(TypeError, match="coil_index"):
            coil.ResistanceReport("r", *wrong)
    for wrong in ((-1,), (2**31,)):
        with pytest.raises(ValueError, match="coil_index"):
            coil.ResistanceReport("r", *wrong)
    for wrong in (5, None, "Total", coil.CoilTypeSolid.Source):
        with pytest.raises(TypeError):
            coil.ExcitationCoilVoltageReport("v", 0, wrong)


def polygon_area(radius, sides=32):
    return sides / 2 * radius**2 * math.sin(2 * math.pi / sides)


def test_coax_reports_inductance_and_a_restored_run_agrees(shared_dir):
    sim = solve(str(shared_dir), m=4, layers=(1, 2, 1))
    L = inductance()
    # Sixteen sides and a cell or two across each region still come within 0.1 % of the
    # closed form (the example's finer cable within 0.01 %).
    assert L == pytest.approx(analytic_inductance(), rel=1e-3)
    # One ampere: the flux linkage of the run is the inductance, and the DC resistance is that
    # of the two polygonal cross-sections in series.
    assert coil.MagneticFluxLinkageReport("psi", 0).evaluate() == pytest.approx(L, rel=1e-6)
    areas = (polygon_area(INNER, 16), polygon_area(TUBE[1], 16) - polygon_area(TUBE[0], 16))
    R = coil.ResistanceReport("R", 0).evaluate()
    assert R == pytest.approx(sum(LENGTH / (SIGMA * a) for a in areas), rel=1e-10)
    assert coil.ExcitationCoilCurrentReport("I", 0).evaluate() == 1.0
    Ohmic = coil.ExcitationCoilVoltageReport.Contribution.Ohmic
    assert coil.ExcitationCoilVoltageReport("V", 0, Ohmic).evaluate() == pytest.approx(R, rel=1e-12)
    for cls in (coil.ResistanceReport, coil.MagneticFluxLinkageReport, coil.BackElectromotiveForceReport,
                coil.ExcitationCoilVoltageReport):
        report = cls("r", 1)
        with pytest.raises(RuntimeError, match=exactly("Invalid coil index: 1 for 1 coils.")):
            report.evaluate()
    impedance = coil.MagneticImpedanceReport("Z")
    with pytest.raises(RuntimeError, match=exactly(
            "ModelManager: no TimeHarmonicMagneticModel has been added, and this needs one; add it with "
            "sim.get_model_manager().add_model(...).")):
        impedance.evaluate()

    record = os.path.join(str(shared_dir), "coax.json")
    sim._save(record)
    sim._load(record)
    vornel.SteadyRunner(1)
    sim.run()
    assert inductance() == pytest.approx(L, rel=1e-10)


def test_coax_as_two_coils_gives_the_inductance_matrix(shared_dir):
    path = os.path.join(str(shared_dir), "coax-two.mesh")
    write_coax(path, 4, (1, 2, 1))
    sim = vornel.Simulation.New("coax-two", path, verbosity_level=vornel.Verbosity.ERROR)
    model = tdm.TimeDomainMagneticModel(order=2)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("copper", [1, 3] @ vornel.Vol, 1.0, SIGMA))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("gap", 2 @ vornel.Vol, has_eddy_currents=False))
    # Each conductor alone has its field outside the tube: no normal flux through the outside
    # either, where the cable's own field is zero.
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("ends", [1, 2, 3, 4, 5, 6, 7] @ vornel.Bnd))
    coils = coil.ExcitationCoilModel()
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    vornel.SteadyRunner(1)
    for name, volume, bottom, top in (("inner", 1, 1, 3), ("tube", 3, 2, 4)):
        coils.add_coil_specification(coil.CoilSpecification(
            name, volume @ vornel.Vol, coil.CoilTopologyOpen(bottom @ vornel.Bnd, top @ vornel.Bnd),
            coil.CoilTypeSolid(), coil.CoilExcitationCurrent(1.0)))
    sim.run()
    value = coil.MagneticInductanceReport("L").evaluate()
    assert type(value).__name__ == "Matrix"
    L = value.to_numpy()
    assert L.shape == (2, 2)
    assert L[0, 1] == pytest.approx(L[1, 0], rel=1e-6)
    # Both conductors carry their ampere up: the cable, one up and one down, is the sum less
    # the mutual terms, within 0.1 % of the closed form as the single coil.
    assert L[0, 0] + L[1, 1] - L[0, 1] - L[1, 0] == pytest.approx(analytic_inductance(), rel=1e-3)


def test_a_coil_dropped_before_the_run_leaves_the_magnetic_system(cube_mesh, capfd):
    sim = vornel.Simulation.New("dropped-coil", cube_mesh, verbosity_level=vornel.Verbosity.WARNING)
    model = thm.TimeHarmonicMagneticModel(50.0)
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("copper", [1, 2] @ vornel.Vol, 1.0, SIGMA))
    sim.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    # Registered with the magnetic model, then gone with the coil model nobody added.
    coils = coil.ExcitationCoilModel()
    coils.add_coil_specification(coil.CoilSpecification(
        "stray", 1 @ vornel.Vol, coil.CoilTopologyOpen(1 @ vornel.Bnd, 2 @ vornel.Bnd), coil.CoilTypeSolid(),
        coil.CoilExcitationCurrent((1.0, 0.0))))
    del coils
    gc.collect()
    capfd.readouterr()
    sim.run()
    out = capfd.readouterr().out
    warning = ("[WARNING] TimeHarmonicMagneticModel: the block-system contribution 'stray' no longer exists; "
               "the solve goes on without its blocks.")
    assert out.count(warning) == (1 if vornel.Machine.is_main_process() else 0)
    # Without the coil nothing drives a current.
    assert vornel.VolumeIntegralReport("loss", cff_name="Ohmic Heating").evaluate() == 0.0
