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
from box_mesh import write_mesh  # noqa
from meshes import write_rotor_in_stator, write_touching_conductors  # noqa
from coaxial_inductance import INNER, LENGTH, SIGMA, TUBE, analytic_inductance, inductance, solve, write_coax  # noqa
from test_console_output import same_on_every_process  # noqa: E402

PHASOR = " must be CffScalarVariableInputTrait | float | int | complex | (magnitude, phase) tuple"


def exactly(message):
    return f"^{re.escape(message)}$"


@same_on_every_process
def test_excitation_value_forms():
    for value, current in [(5, 5.0), (True, 1.0), (2.5, 2.5), (3 + 4j, 3 + 4j),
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
    for wrong in ("abc", (1, 2, 3), None, {}, numpy.int64(5)):
        with pytest.raises(TypeError, match=exactly("current" + PHASOR)):
            coil.CoilExcitationCurrent(wrong)
    # A two-letter string is a pair whose items are no numbers.
    with pytest.raises(RuntimeError, match=exactly("CoilExcitationCurrent: current 'a' is not a number.")):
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


# Each method's docstring as the published interface words it (nanobind puts the signature
# line first).
METHOD_DOCS = {
    "CoilExcitationCurrent.get_current": "Retrieve the electric current.\n\nReturns\n-------\nValue\n"
                                         "    The value of the electric current.",
    "CoilExcitationCurrent.get_voltage": "Retrieve the voltage.\n\nReturns\n-------\nValue\n"
                                         "    The value of the voltage.",
    "CoilExcitationVoltage.get_current": "Return the electric current.",
    "CoilExcitationVoltage.get_voltage": "Return the voltage.",
    "CoilExcitationVoltage.get_resistance": "Return the resistance.",
    "StrandedWireSpecificationFillRatio.get_fill_ratio": "Retrieve the copper fill ratio (0 < f <= 1).",
    "StrandedWireSpecificationWireCrossSection.get_wire_cross_section":
        "Retrieve the physical wire cross-section area, in square metres.",
    "StrandedWireSpecificationWireDiameter.get_wire_diameter": "Retrieve the physical wire diameter, in metres.",
    "CoilTypeStranded.get_number_of_turns": "Retrieve the number of turns in the coil.",
    "CoilTypeStranded.get_wire_specification": "Retrieve the wire specification.\n\nReturns\n-------\n"
                                               "StrandedWireSpecification\n"
                                               "    The wire specification (subclass instance).",
    "CoilSpecification.get_marker": "Return the marker of the CoilSpecification.",
    "CoilSpecification.get_name": "Return the name of the CoilSpecification.",
    "ExcitationCoilModel.add_coil_specification": "Add a coil specification to the ExcitationCoilModel.",
}


@same_on_every_process
def test_method_docstrings():
    for qualified, doc in METHOD_DOCS.items():
        cls, method = qualified.split(".")
        assert getattr(getattr(coil, cls), method).__doc__.split("\n\n", 1)[1] == doc, qualified
    assert coil.CoilTypeSolid.drive_method.__doc__ == "Get or set the drive method."


@same_on_every_process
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
    # A count no unsigned number holds fits no signature; zero is taken.
    with pytest.raises(TypeError, match="number_of_turns"):
        coil.CoilTypeStranded(-1)
    assert coil.CoilTypeStranded(0).get_number_of_turns() == 0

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
    assert coils.get_name() == "electromagnetic.ExcitationCoilModel"
    # A failed evaluation leaves the report usable.
    for _ in range(2):
        with pytest.raises(RuntimeError, match=exactly("ExcitationCoilModel is not initialized.")):
            resistance.evaluate()
    for wrong in ((None,), ("x",)):
        with pytest.raises(TypeError):
            coils.add_coil_specification(*wrong)
    with pytest.raises(TypeError):
        coil.CoilSpecification("w", 1 @ vornel.Vol, topology, coil.CoilTypeStranded(1), None)


def test_a_coil_model_without_a_magnetic_model_is_refused_in_words(simulation):
    simulation.get_model_manager().add_model(coil.ExcitationCoilModel())
    vornel.SteadyRunner(1)
    with pytest.raises(RuntimeError, match=exactly(
            "ExcitationCoilModel::initialize: no coupled magnetic model found (TimeDomainMagneticModel or "
            "TimeHarmonicMagneticModel must be registered).")):
        simulation.run()


# The coil fields of a run stay on the mesh when a new coil model takes the old one's place;
# the new one has no spaces until the next run, and a coil output read before it is refused
# in words instead of reading spaces that are not there.
def test_a_coil_output_of_a_coil_model_not_yet_set_up_is_refused_in_words(simulation):
    def coil_model():
        coils = coil.ExcitationCoilModel()
        coils.add_coil_specification(coil.CoilSpecification(
            "winding", 1 @ vornel.Vol, coil.CoilTopologyOpen(1 @ vornel.Bnd, 2 @ vornel.Bnd), coil.CoilTypeSolid(),
            coil.CoilExcitationCurrent(1.0)))
        return coils

    model = tdm.TimeDomainMagneticModel()
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("iron", [1, 2] @ vornel.Vol, 1.0, 0.0))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("t", [1, 2, 3] @ vornel.Bnd))
    manager = simulation.get_model_manager()
    manager.add_model(model)
    manager.add_model(coil_model())
    vornel.SteadyRunner(1)
    simulation.run()
    direction = vornel.VolumeIntegralReport("d", 1 @ vornel.Vol, "Coil Direction")
    assert direction.evaluate()[2] > 0.0
    manager.add_model(coil_model())
    with pytest.raises(RuntimeError, match=exactly(
            "Model 'Excitation Coil' has not been set up yet, so its coils have no currents or fields; run the "
            "simulation (sim.run()) before evaluating what reads them.")):
        direction.evaluate()
    simulation.run()
    assert direction.evaluate()[2] > 0.0


REPORTS = [(coil.ResistanceReport, (0,)), (coil.MagneticInductanceReport, ()), (coil.ExcitationCoilCurrentReport, (0,)),
           (coil.ExcitationCoilVoltageReport, (0,)), (coil.MagneticFluxLinkageReport, (0,)),
           (coil.BackElectromotiveForceReport, (0,)), (coil.MagneticImpedanceReport, ())]


@same_on_every_process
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
    with pytest.raises(TypeError, match="coil_index"):
        coil.ResistanceReport("r", 2**31)
    assert coil.ResistanceReport("r", -1).get_name() == "r"
    for wrong in (5, None, "Total", coil.CoilTypeSolid.Source):
        with pytest.raises(TypeError):
            coil.ExcitationCoilVoltageReport("v", 0, wrong)


def test_an_impedance_asked_before_the_run_names_the_magnetic_models_space(simulation):
    for model in (thm.TimeHarmonicMagneticModel(50.0), coil.ExcitationCoilModel()):
        simulation.get_model_manager().add_model(model)
    with pytest.raises(RuntimeError, match=exactly(
            "TimeHarmonicMagneticModel::initialize() must be called before getFeSpace()")):
        coil.MagneticImpedanceReport("Z").evaluate()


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
        for index in (1, -1):
            report = cls("r", index)
            with pytest.raises(RuntimeError, match=exactly(f"Invalid coil index: {index} for 1 coils.")):
                report.evaluate()
    impedance = coil.MagneticImpedanceReport("Z")
    with pytest.raises(RuntimeError, match=exactly(
            "ModelManager: No model of type TimeHarmonicMagneticModel found.")):
        impedance.evaluate()

    record = os.path.join(str(shared_dir), "coax.json")
    sim._save(record)
    sim._load(record)
    vornel.SteadyRunner(1)
    sim.run()
    assert inductance() == pytest.approx(L, rel=1e-10)


# A coil's name only labels it: two coils of one name, or of none, are two coils, added and
# brought back from a record alike.
@pytest.mark.parametrize("names", [("inner", "tube"), ("conductor", "conductor"), ("", "")],
                         ids=["named", "one-name", "unnamed"])
def test_coax_as_two_coils_gives_the_inductance_matrix(shared_dir, names):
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
    for name, volume, bottom, top in ((names[0], 1, 1, 3), (names[1], 3, 2, 4)):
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
    record = os.path.join(str(shared_dir), "coax-two.json")
    sim._save(record)
    sim._load(record)
    vornel.SteadyRunner(1)
    sim.run()
    assert coil.MagneticInductanceReport("L").evaluate().to_numpy() == pytest.approx(L, rel=1e-10)


# The inductance is the flux linkage of one ampere at rest: a transient run, whose copper has
# eddy currents and whose system holds sigma/dt of its step, gives that of the steady run
# whatever step it takes.
def test_the_inductance_of_a_transient_run_does_not_depend_on_its_step(shared_dir):
    figures = []
    for make_runner in (lambda: vornel.SteadyRunner(1), lambda: vornel.UnsteadyRunner(1e-4, 5e-5, 1),
                        lambda: vornel.UnsteadyRunner(2e-5, 1e-5, 1)):
        gc.collect()
        sim, runner = coax_coil_run(shared_dir, "transient", coil.CoilExcitationCurrent(1.0), make_runner=make_runner)
        sim.run()
        figures.append(coil.MagneticInductanceReport("L").evaluate().to_numpy()[0, 0])
        del sim, runner
    assert figures[0] == pytest.approx(analytic_inductance(), rel=1e-3)
    assert figures[1:] == pytest.approx([figures[0]] * 2, rel=1e-8)


# A magnetostatic start is the field at DC: a voltage-driven coil starts with V over the
# resistance of its circuit, and with the flux of that current, whatever step the run takes.
@pytest.mark.parametrize("kind", ["stranded", "solid"])
def test_a_voltage_driven_coil_starts_from_its_dc_current(kind, shared_dir):
    if kind == "stranded":
        excitation, coil_type = coil.CoilExcitationVoltage(10.0, 0.5), coil.CoilTypeStranded(10)
        dc = 10.0 / 0.5
    else:
        excitation, coil_type = coil.CoilExcitationVoltage(1e-3, 0.0), coil.CoilTypeSolid()
        dc = 1e-3 / dc_resistance()
    for step in (5e-5, 1e-5):
        gc.collect()
        sim, runner = coax_coil_run(shared_dir, "transient", excitation, coil_type,
                                    lambda: vornel.UnsteadyRunner(2 * step, step, 1), magnetostatic_start=True)
        sim.initialize()
        current = coil.ExcitationCoilCurrentReport("I", 0).evaluate()
        assert current == pytest.approx(dc, rel=1e-9)
        inductance = coil.MagneticInductanceReport("L").evaluate().to_numpy()[0, 0]
        assert coil.MagneticFluxLinkageReport("psi", 0).evaluate() == pytest.approx(inductance * dc, rel=1e-6)
        del sim, runner


# The magnetostatic start is the DC state a voltage-driven circuit settles to: without a series
# resistance its current V / R is no number, and behind a negative one the circuit feeds energy in
# and never settles. Started from rest instead, that current runs away from V / R = -20 A, each step
# further than the one before, where behind +0.5 ohm it would come closer to 20 A with each step.
@pytest.mark.parametrize("resistance", [0.0, -0.5])
def test_a_voltage_driven_stranded_coil_without_a_positive_series_resistance_cannot_start_from_dc(resistance,
                                                                                                  shared_dir):
    def run(magnetostatic_start):
        gc.collect()
        return coax_coil_run(shared_dir, "transient", coil.CoilExcitationVoltage(10.0, resistance),
                             coil.CoilTypeStranded(10), lambda: vornel.UnsteadyRunner(1e-4, 2e-6, 1),
                             magnetostatic_start=magnetostatic_start)
    sim, runner = run(True)
    with pytest.raises(RuntimeError, match=exactly(
            f"Coil 'cable' is driven by a voltage behind a series resistance of {resistance:g} ohm, which leaves its "
            "circuit no DC state for the magnetostatic start of the time-domain magnetic model; give the resistance "
            "of its circuit, or start the model without magnetostatic_initialization.")):
        sim.initialize()
    del sim, runner
    if resistance == 0.0:
        return
    sim, runner = run(False)
    current = coil.ExcitationCoilCurrentReport("I", 0)
    currents = [0.0]
    for _ in range(4):
        runner.advance(1)
        currents.append(current.evaluate())
    steps = numpy.diff(currents)
    assert (steps > 0.0).all() and (numpy.diff(steps) > 0.0).all(), currents
    assert currents[-1] > 10.0 / abs(resistance), currents
    del sim, runner


# A steady run is at DC too: a voltage-driven stranded coil carries V over its series
# resistance, each of its turns through each conductor, with the flux of that current; without
# a positive resistance its circuit has no DC state.
@pytest.mark.parametrize("resistance", [0.5, 0.0, -0.5])
def test_a_voltage_driven_stranded_coil_in_a_steady_run_carries_v_over_r(resistance, shared_dir):
    sim, runner = coax_coil_run(shared_dir, "steady", coil.CoilExcitationVoltage(10.0, resistance),
                                coil.CoilTypeStranded(10))
    if resistance <= 0.0:
        with pytest.raises(RuntimeError, match=exactly(
                f"Coil 'cable' is driven by a voltage behind a series resistance of {resistance:g} ohm, which leaves "
                "its circuit no DC state for a steady run of the time-domain magnetic model; give the resistance of "
                "its circuit, or run the model in time with an UnsteadyRunner.")):
            sim.run()
        return
    sim.run()
    current = coil.ExcitationCoilCurrentReport("I", 0).evaluate()
    assert current == pytest.approx(10.0 / resistance, rel=1e-12)
    for volume, sign in PIECES["go-and-return"]:
        J = vornel.VolumeIntegralReport(f"J{volume}", volume @ vornel.Vol, "Electric Current Density").evaluate()
        assert J[2] == pytest.approx(sign * 10 * current * LENGTH, rel=1e-6)
    inductance = coil.MagneticInductanceReport("L").evaluate().to_numpy()[0, 0]
    assert coil.MagneticFluxLinkageReport("psi", 0).evaluate() == pytest.approx(inductance * current, rel=1e-6)
    del sim, runner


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


MU0 = 4e-7 * math.pi


BAR = 2e-3  # the side of each bar's square section [m]
BAR_LENGTH = 4e-3


def write_two_bars(path, in_air=False):
    """Two copper bars (1 and 3) along z, 2 mm square and 4 mm long, 1 mm of air (2) apart, in
    cells of 1 mm; the ends of the first bar are 7 (z = 0) and 9, of the second 8 and 10, those of
    the air 11 and 12, and its sides 13. The bars fill the box but for the air between them, or,
    `in_air`, have 1 mm of air on every side but their ends."""
    margin = 1 if in_air else 0
    n = (5 + 2 * margin, 2 + 2 * margin, 4)
    vertex = lambda i, j, k: i + (n[0] + 1) * (j + (n[1] + 1) * k)  # noqa: E731

    def attribute(i, j):
        i -= margin
        if not 0 <= j - margin < 2 or not 0 <= i < 5 or i == 2:
            return 2
        return 1 if i < 2 else 3
    elements, boundary = [], []
    for k in range(n[2]):
        for j in range(n[1]):
            for i in range(n[0]):
                corners = [vertex(i + a, j + b, k + c) for c in (0, 1) for a, b in ((0, 0), (1, 0), (1, 1), (0, 1))]
                elements.append(f"{attribute(i, j)} 5 " + " ".join(map(str, corners)))

    def face(number, corners):
        boundary.append(f"{number} 3 " + " ".join(str(vertex(*c)) for c in corners))
    for j in range(n[1]):
        for i in range(n[0]):
            bottom, top = {1: (7, 9), 2: (11, 12), 3: (8, 10)}[attribute(i, j)]
            face(bottom, [(i, j, 0), (i, j + 1, 0), (i + 1, j + 1, 0), (i + 1, j, 0)])
            face(top, [(i, j, n[2]), (i + 1, j, n[2]), (i + 1, j + 1, n[2]), (i, j + 1, n[2])])
    for k in range(n[2]):
        for i in range(n[0]):
            face(13, [(i, 0, k), (i + 1, 0, k), (i + 1, 0, k + 1), (i, 0, k + 1)])
            face(13, [(i, n[1], k), (i, n[1], k + 1), (i + 1, n[1], k + 1), (i + 1, n[1], k)])
        for j in range(n[1]):
            face(13, [(0, j, k), (0, j, k + 1), (0, j + 1, k + 1), (0, j + 1, k)])
            face(13, [(n[0], j, k), (n[0], j + 1, k), (n[0], j + 1, k + 1), (n[0], j, k + 1)])
    vertices = [f"{1e-3 * i} {1e-3 * j} {1e-3 * k}" for k in range(n[2] + 1) for j in range(n[1] + 1)
                for i in range(n[0] + 1)]
    return write_mesh(path, elements, boundary, vertices)


def coax_coil_run(shared_dir, magnetic, excitation, coil_type=None, make_runner=None, reversed_part=3 @ vornel.Vol,
                  topology="go-and-return", magnetostatic_start=False, t_omega=False, eddy_currents=True, walls=None):
    """The coarse coax cable with one coil over both conductors, the tube reversed: the go and the
    return conductor are the coil's two pieces, in series. `magnetic` is "steady", "transient" or a
    frequency for the time-harmonic model. With `topology` "go" the coil is the inner conductor
    alone, and the tube a plain conductor around it; with "bars" the coil is two bars side by side
    (write_two_bars), the second reversed, in a box of air whose every face holds the flux in, so
    that nothing but the coil's circuit ties the bars' currents; "bars-in-air" has air between the
    bars and the box's sides, and "bar-in-air" is its first bar alone, the second a plain conductor.
    `walls`, the boundary attributes of the flux wall, replace its default faces. `t_omega` solves
    the T-Omega formulation, whose time-domain model
    needs ferromagnetic material for an open coil: there the gap is iron of relative permeability
    100. Without `eddy_currents` no material has any."""
    if topology.startswith("bar"):
        in_air = topology != "bars"
        path = write_two_bars(os.path.join(str(shared_dir), f"{topology}.mesh"), in_air)
        ends = [7, 8, 9, 10, 11, 12, 13] @ vornel.Bnd
    else:
        path = os.path.join(str(shared_dir), "coax-pieces.mesh")
        write_coax(path, 4, (1, 2, 1), nz=1)
        ends = [1, 2, 3, 4, 5, 6] @ vornel.Bnd
    if walls is not None:
        ends = walls @ vornel.Bnd
    sim = vornel.Simulation.New("coax-pieces", path, verbosity_level=vornel.Verbosity.ERROR)
    if isinstance(magnetic, str):
        formulation = tdm.Formulation.TOmega if t_omega else tdm.Formulation.A
        model = tdm.TimeDomainMagneticModel(order=2, magnetostatic_initialization=magnetostatic_start,
                                            formulation=formulation)
        model.add_material(tdm.TimeDomainMagneticGeneralMaterial("copper", [1, 3] @ vornel.Vol, 1.0, SIGMA,
                                                                 has_eddy_currents=eddy_currents))
        model.add_material(tdm.TimeDomainMagneticGeneralMaterial("gap", 2 @ vornel.Vol, 100.0 if t_omega else None,
                                                                 has_eddy_currents=False))
        model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("ends", ends))
    else:
        formulation = thm.Formulation.TOmega if t_omega else thm.Formulation.A
        model = thm.TimeHarmonicMagneticModel(magnetic, order=2, formulation=formulation)
        model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("copper", [1, 3] @ vornel.Vol, 1.0, SIGMA,
                                                                   has_eddy_currents=eddy_currents))
        model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("gap", 2 @ vornel.Vol, 1.0, 0.0,
                                                                   has_eddy_currents=eddy_currents))
        model.add_condition(thm.TangentialMagneticFluxBoundaryCondition("ends", ends))
    coils = coil.ExcitationCoilModel()
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    if make_runner is None:
        runner = vornel.UnsteadyRunner(2e-5, 1e-5, 1) if magnetic == "transient" else vornel.SteadyRunner(1)
    else:
        runner = make_runner()
    if topology == "go":
        coils.add_coil_specification(coil.CoilSpecification(
            "cable", 1 @ vornel.Vol, coil.CoilTopologyOpen(1 @ vornel.Bnd, 3 @ vornel.Bnd),
            coil_type or coil.CoilTypeSolid(), excitation))
    elif topology == "bar-in-air":
        coils.add_coil_specification(coil.CoilSpecification(
            "cable", 1 @ vornel.Vol, coil.CoilTopologyOpen(7 @ vornel.Bnd, 9 @ vornel.Bnd),
            coil_type or coil.CoilTypeSolid(), excitation))
    elif topology.startswith("bars"):
        coils.add_coil_specification(coil.CoilSpecification(
            "cable", [1, 3] @ vornel.Vol, coil.CoilTopologyOpen([7, 8] @ vornel.Bnd, [9, 10] @ vornel.Bnd),
            coil_type or coil.CoilTypeSolid(), excitation, reversed_part))
    else:
        coils.add_coil_specification(coil.CoilSpecification(
            "cable", [1, 3] @ vornel.Vol, coil.CoilTopologyOpen([1, 2] @ vornel.Bnd, [3, 4] @ vornel.Bnd),
            coil_type or coil.CoilTypeSolid(), excitation, reversed_part))
    return sim, runner


def dc_resistance(topology="go-and-return"):
    if topology.startswith("bars"):
        return 2 * BAR_LENGTH / (SIGMA * BAR**2)
    areas = [polygon_area(INNER, 16)]
    if topology != "go":
        areas.append(polygon_area(TUBE[1], 16) - polygon_area(TUBE[0], 16))
    return sum(LENGTH / (SIGMA * a) for a in areas)


# The conductors of each coil layout, with the sense in which they carry the coil's current.
PIECES = {"go-and-return": ((1, 1.0), (3, -1.0)), "go": ((1, 1.0),), "bars": ((1, 1.0), (3, -1.0)),
          "bars-in-air": ((1, 1.0), (3, -1.0))}
# The length of each layout's conductors, and a point inside its first one.
CONDUCTOR = {"go-and-return": (LENGTH, (0.9 * INNER, 0.0, 0.5 * LENGTH)),
             "go": (LENGTH, (0.9 * INNER, 0.0, 0.5 * LENGTH)), "bars": (BAR_LENGTH, (1e-3, 1e-3, 2e-3)),
             "bars-in-air": (BAR_LENGTH, (2e-3, 2e-3, 2e-3))}


def inner_current_phasor(points=24):
    """The inner conductor's current from Ampere's law: the flux density's circulation on a
    circle in the gap, halfway along the cable."""
    r = 0.5 * (INNER + TUBE[0])
    parts = []
    for half in ("Real", "Imag"):
        total = 0.0
        for k in range(points):
            angle = 2 * math.pi * (k + 0.5) / points
            B = vornel.ProbeReport.SinglePoint(f"B{k}", f"Magnetic Flux Density-{half}", r * math.cos(angle),
                                               r * math.sin(angle), 0.5 * LENGTH).evaluate()
            total += -B[0] * math.sin(angle) + B[1] * math.cos(angle)
        parts.append(2 * math.pi * r * total / points / MU0)
    return complex(*parts)


def source_drive():
    solid = coil.CoilTypeSolid()
    solid.drive_method = coil.CoilTypeSolid.Source
    return solid


# Every kind of current-driven coil, with the amp-turns its current makes.
KINDS = [pytest.param(coil.CoilTypeSolid, 1, id="solid"), pytest.param(source_drive, 1, id="solid-source"),
         pytest.param(lambda: coil.CoilTypeStranded(3), 3, id="stranded")]
# The solid coil driven by a voltage (no amp-turns given: the run finds its current).
VOLTAGE_DRIVEN = pytest.param(coil.CoilTypeSolid, None, id="solid-voltage")
TOPOLOGIES = ["go-and-return", "go", "bars", "bars-in-air"]
# A Source drive leaves the eddy currents to carry its current along the conductor: faces that
# fix n x A along the way short them.
SHORTED = ("ModelManager: validation errors\n[error] ExcitationCoilModel: coil 'cable' is driven as a Source, which "
           "impresses its current next to its In terminal only and leaves the eddy currents to carry it through the "
           "rest of the conductor, but that rest touches faces of a TangentialMagneticFluxBoundaryCondition away from "
           "its terminals, which short it: the current would leave through them. Drive the coil through its circuit "
           "(CoilTypeSolid.Circuit), or keep its conductor off those faces but at its terminals.")


# Refined once, the stranded winding's equilibration solves stop at their iteration limit;
# they only shape the coil conductivity, from which the coil potential is solved in full, so
# the run goes on, and its uniform current gives the closed form times the turns squared.
def test_a_stranded_coil_on_a_refined_mesh_runs_and_gives_the_closed_form_inductance(shared_dir):
    sim, runner = coax_coil_run(shared_dir, "steady", coil.CoilExcitationCurrent(1.0), coil.CoilTypeStranded(3))
    refinement = vornel.RefinementModel()
    sim.get_model_manager().add_model(refinement)
    sim.run()
    refinement.uniform_refinement()
    vornel.SteadyRunner(1)
    sim.run()
    assert inductance() == pytest.approx(9 * analytic_inductance(), rel=1e-3)


@pytest.mark.parametrize("topology", ["go-and-return", "go"])
@pytest.mark.parametrize("frequency", [100.0, 1e3, 1e4])
@pytest.mark.parametrize("kind, turns", KINDS + [VOLTAGE_DRIVEN])
def test_each_piece_of_a_coil_carries_its_current_with_eddy_currents(shared_dir, kind, turns, frequency, topology):
    current = 1.4
    voltage = 1e-3 + 0j
    excitation = coil.CoilExcitationCurrent((current, 0.0)) if turns else coil.CoilExcitationVoltage(voltage, 0.0)
    sim, _ = coax_coil_run(shared_dir, frequency, excitation, kind(), topology=topology)
    sim.run()
    loss = vornel.VolumeIntegralReport("loss", [1, 3] @ vornel.Vol, "Ohmic Heating").evaluate()
    # The go conductor carries the coil's current, in phase with the drive (the circulation on
    # this coarse cable reads 0.8 % high at DC too).
    inner = inner_current_phasor() / (turns or 1)
    if turns is None:
        found = coil.ExcitationCoilCurrentReport("I", 0).evaluate()
        # The power the drive feeds in is what the conductors dissipate, Re(V I*) / 2, and at
        # 100 Hz, where the skin depth is far beyond the conductors, the reactive part is the
        # cable's DC inductance at work: Im(V I*) = omega L |I|^2.
        power = voltage * found.conjugate()
        assert 0.5 * power.real == pytest.approx(loss, rel=1e-5)
        if frequency == 100.0 and topology == "go-and-return":
            assert power.imag == pytest.approx(2 * math.pi * frequency * analytic_inductance() * abs(found)**2,
                                               rel=0.01)
        # Below the DC current, and lagging the voltage as an inductive load does.
        assert 0.0 < abs(found) < abs(voltage) / dc_resistance(topology)
        assert -90.0 < math.degrees(math.atan2(found.imag, found.real)) < 0.0
        assert abs(inner - found) < 0.015 * abs(found)
        return
    assert abs(abs(inner) - current) < 0.015 * current
    assert abs(math.degrees(math.atan2(inner.imag, inner.real))) < 0.2
    # The skin effect crowds the current of both conductors: the loss of that current is never
    # below its DC loss, as it would be if either carried less.
    assert loss > 0.5 * (turns * current)**2 * dc_resistance(topology) * (1 - 1e-5)


@pytest.mark.parametrize("t_omega", [False, True], ids=["A", "TOmega"])
@pytest.mark.parametrize("topology", TOPOLOGIES)
@pytest.mark.parametrize("magnetic", ["steady", "transient"])
@pytest.mark.parametrize("kind, turns", KINDS + [VOLTAGE_DRIVEN])
def test_each_piece_of_a_coil_carries_its_current_at_dc_and_in_time(shared_dir, kind, turns, magnetic, topology,
                                                                     t_omega):
    current = 1.4
    voltage = 3e-3
    excitation = coil.CoilExcitationCurrent(current) if turns else coil.CoilExcitationVoltage(voltage, 0.0)
    sim, runner = coax_coil_run(shared_dir, magnetic, excitation, kind(), topology=topology, t_omega=t_omega)
    if t_omega and (turns is None or (kind is source_drive and magnetic == "transient")):
        # No circuit finds a current from a voltage there, and its eddy currents carry none
        # along a conductor.
        with pytest.raises(RuntimeError, match=f"coil 'cable' is driven (by a voltage|as a Source), .*T-Omega"):
            sim.run()
        return
    if kind is source_drive and topology == "bars" and magnetic == "transient":
        # The bars run along the box's sides: at DC they carry the current themselves, but
        # the eddy currents that would carry it past the cells at the In terminal leave
        # through the sides.
        with pytest.raises(RuntimeError, match=exactly(SHORTED)):
            sim.run()
        return
    sim.run()
    length, inside = CONDUCTOR[topology]
    # The current density follows the coil's current to the solver's tolerance; a voltage's
    # source, the current of the unit potential's gradient, to about a millionth of it.
    tolerance = 1e-6 if turns else 5e-6
    if turns is None:
        turns = 1
        current = coil.ExcitationCoilCurrentReport("I", 0).evaluate()
        if magnetic == "steady":
            # The pieces in series take the voltage: I = V / (R_go + R_return).
            assert current == pytest.approx(voltage / dc_resistance(topology), rel=1e-6)
        else:
            # The inductance holds the current back from its DC value at first.
            assert 0.0 < current < 0.99 * voltage / dc_resistance(topology)
    # The current density's integral over a conductor is its current times its length, for any
    # distribution over its cross-section; the return conductor carries it back. Sideways it
    # is the shift of the current's centre from the In to the Out end: none, but where a
    # Source drive feeds it in evenly and eddy currents crowd it towards the return bar.
    # The T-Omega block solve stops at a relative residual of 1e-8: sideways its eddy currents
    # leave some millionths.
    shifts = kind is source_drive and magnetic == "transient"
    for volume, sign in PIECES[topology]:
        J = vornel.VolumeIntegralReport(f"J{volume}", volume @ vornel.Vol, "Electric Current Density").evaluate()
        assert J[2] == pytest.approx(sign * turns * current * length, rel=tolerance)
        assert abs(J[0]) + abs(J[1]) < (0.02 if shifts else 1e-5 if t_omega else tolerance) * current * length
    reports = [vornel.VolumeIntegralReport("loss", [1, 3] @ vornel.Vol, "Ohmic Heating"),
               vornel.ProbeReport.SinglePoint("J", "Electric Current Density", *inside)]
    if not t_omega:
        # The back EMF reads the vector potential, which the T-Omega formulation has not.
        reports.append(coil.BackElectromotiveForceReport("emf", 0))
    before = [numpy.asarray(report.evaluate(), dtype=float) for report in reports]
    # Never below the DC loss of that current; in the solid coil's circuit eddy currents crowd it.
    dc_loss = (turns * current)**2 * dc_resistance(topology)
    assert before[0] > dc_loss * (1 - 1e-6)
    if magnetic == "steady":
        return
    if kind is coil.CoilTypeSolid:
        # The T-Omega formulation's first-order T resolves less of the crowding on these
        # coarse conductors (0.3 % more than the DC loss on the cable, 1.2 % on the bars).
        assert before[0] > (1.002 if t_omega else 1.005) * dc_loss
    # The rates come from the step that produced the fields: a step size set for the next
    # step changes none of them.
    runner.set_time_step_size(3e-6)
    for report, value in zip(reports, before):
        assert numpy.asarray(report.evaluate(), dtype=float) == pytest.approx(value, rel=1e-12, abs=1e-30)


def bar_current_phasor(volume, per_side=16):
    """A bar's current from Ampere's law: the flux density's circulation on a square in the air
    1/2 mm around it, halfway along (bars-in-air)."""
    low = (0.5e-3 if volume == 1 else 3.5e-3, 0.5e-3)
    side = BAR + 1e-3
    parts = []
    for half in ("Real", "Imag"):
        total = 0.0
        for k in range(per_side):
            t = (k + 0.5) / per_side * side
            for x, y, tx, ty in ((low[0] + t, low[1], 1, 0), (low[0] + side, low[1] + t, 0, 1),
                                 (low[0] + side - t, low[1] + side, -1, 0), (low[0], low[1] + side - t, 0, -1)):
                B = vornel.ProbeReport.SinglePoint("B", f"Magnetic Flux Density-{half}", x, y,
                                                   0.5 * BAR_LENGTH).evaluate()
                total += (B[0] * tx + B[1] * ty) * side / per_side
        parts.append(total / MU0)
    return complex(*parts)


def bar_current_from_density(volume, in_air, z=0.5 * BAR_LENGTH, halves=("-Real", "-Imag")):
    """A bar's current phasor, the current density's flux through its section at `z` (halfway
    along), by three Gauss points a side in each of its four 1 mm cells; `halves` ("",) for a real
    current density."""
    low = (0.0 if volume == 1 else 3e-3) + (1e-3 if in_air else 0.0), 1e-3 if in_air else 0.0
    points = [(0.5 - 0.5 * math.sqrt(0.6), 5 / 18), (0.5, 8 / 18), (0.5 + 0.5 * math.sqrt(0.6), 5 / 18)]
    total = 0j
    for i, j in ((0, 0), (0, 1), (1, 0), (1, 1)):
        for a, wa in points:
            for b, wb in points:
                x, y = low[0] + (i + a) * 1e-3, low[1] + (j + b) * 1e-3
                Jz = [vornel.ProbeReport.SinglePoint("J", f"Electric Current Density{half}", x, y, z).evaluate()[2]
                      for half in halves]
                total += complex(*Jz) * wa * wb * 1e-6
    return total


# In the A formulation faces that fix n x A hold the tangential electric field at zero: each
# connected piece of them is a perfect conductor, which takes a solid coil's current in at one
# terminal and must pass it on. Held at the bars' ends alone, each end a piece of its own, the
# bars carried 1.9 A halfway and 0.78 A next to their ends for 1.4 A: refused, whatever drives
# the coil. Held over the box's two end planes, the coil's return bar joins them, or a plain
# bar does, which then carries the return current: every section carries it.
WALLS_APART = ("ModelManager: validation errors\n[error] ExcitationCoilModel: solid coil 'cable' computes eddy currents, "
               "and the faces of the TangentialMagneticFluxBoundaryCondition at its terminals, which join whatever "
               "touches them as a perfect conductor, fall apart into pieces through which its current would enter and "
               "not leave: the field cannot carry that current along the conductor. Join the faces at its In and Out "
               "terminals by faces of that condition (over the whole outer boundary, say), or give the coil's material "
               "no eddy currents.")
END_PLANES = [7, 8, 9, 10, 11, 12]


@pytest.mark.parametrize("magnetic", [1e4, "transient"])
@pytest.mark.parametrize("topology, walls, kind, eddy_currents, carried", [
    ("bars-in-air", [7, 8, 9, 10], coil.CoilTypeSolid, True, None),
    ("bars-in-air", [7, 8, 9, 10], source_drive, True, None),
    ("bar-in-air", [7, 9, 13], coil.CoilTypeSolid, True, None),
    ("bars-in-air", [7, 8, 9, 10], coil.CoilTypeSolid, False, (1.4, -1.4)),
    ("bars-in-air", END_PLANES, coil.CoilTypeSolid, True, (1.4, -1.4)),
    ("bar-in-air", END_PLANES, coil.CoilTypeSolid, True, (1.4, -1.4)),
], ids=["ends", "ends-source", "ends-and-sides", "ends-no-eddy", "end-planes", "end-planes-plain-return"])
def test_held_faces_at_a_solid_coil_s_terminals_pass_its_current_on(shared_dir, magnetic, topology, walls, kind,
                                                                      eddy_currents, carried):
    harmonic = magnetic != "transient"
    sim, _ = coax_coil_run(shared_dir, magnetic, coil.CoilExcitationCurrent((1.4, 0.0) if harmonic else 1.4), kind(),
                           topology=topology, eddy_currents=eddy_currents, walls=walls)
    if carried is None:
        with pytest.raises(RuntimeError, match=exactly(WALLS_APART)):
            sim.run()
        return
    sim.run()
    for volume, current in zip((1, 3), carried):
        for z in (0.25e-3, 0.5 * BAR_LENGTH):
            found = bar_current_from_density(volume, True, z, ("-Real", "-Imag") if harmonic else ("",))
            assert abs(found - current) < 1e-5 * abs(current), (volume, z, found)


# The T-Omega formulation impresses a coil's current through its source field and computes
# the eddy currents as the curl of a T held on the conductors' surfaces, the outer boundary's
# included: each piece carries the coil's current, and the loss is that of the whole current,
# the DC loss at 100 Hz, where the skin depth is far beyond the conductors, and more above it.
# A stranded winding's wires carry no eddy current: its loss is the DC loss at any frequency.
@pytest.mark.parametrize("topology", TOPOLOGIES)
@pytest.mark.parametrize("frequency", [100.0, 1e4])
@pytest.mark.parametrize("kind, turns", [KINDS[0], KINDS[2]])
def test_each_piece_of_a_coil_carries_its_current_in_the_t_omega_formulation(shared_dir, kind, turns, frequency,
                                                                             topology):
    current = 1.4
    sim, _ = coax_coil_run(shared_dir, frequency, coil.CoilExcitationCurrent((current, 0.0)), kind(),
                           topology=topology, t_omega=True)
    sim.run()
    coil_volumes = [volume for volume, _ in PIECES[topology]]
    dc_loss = 0.5 * (turns * current)**2 * dc_resistance(topology)
    loss = vornel.VolumeIntegralReport("loss", coil_volumes @ vornel.Vol, "Ohmic Heating").evaluate()
    if turns > 1 or frequency == 100.0:
        assert loss == pytest.approx(dc_loss, rel=1e-4)
    else:
        assert loss > 1.05 * dc_loss
    if topology.startswith("bars"):
        for volume, sign in PIECES[topology]:
            found = sign * bar_current_from_density(volume, topology == "bars-in-air")
            assert abs(found - turns * current) < 1e-3 * turns * current


# Where the coil's material computes no eddy currents, a circuit has no induced current to
# cancel and no eddy current carries a Source drive's current on: every kind of coil carries
# the current its report gives, in each regime and formulation; the solid coil driven by a
# voltage that of the bars' resistance.
@pytest.mark.parametrize("t_omega", [False, True], ids=["A", "TOmega"])
@pytest.mark.parametrize("magnetic", ["transient", 1e4])
@pytest.mark.parametrize("kind, turns", KINDS + [VOLTAGE_DRIVEN])
def test_a_coil_without_eddy_currents_carries_the_current_it_reports(shared_dir, kind, turns, magnetic, t_omega):
    current, voltage = 1.4, 3e-3
    harmonic = magnetic != "transient"
    drive = (current, 0.0) if harmonic else current
    if turns is None:
        excitation = coil.CoilExcitationVoltage((voltage, 0.0) if harmonic else voltage, 0.0)
    else:
        excitation = coil.CoilExcitationCurrent(drive)
    sim, _ = coax_coil_run(shared_dir, magnetic, excitation, kind(), topology="bars-in-air", t_omega=t_omega,
                           eddy_currents=False)
    if t_omega and turns is None:
        with pytest.raises(RuntimeError, match="coil 'cable' is driven by a voltage, .*T-Omega"):
            sim.run()
        return
    sim.run()
    reported = complex(coil.ExcitationCoilCurrentReport("I", 0).evaluate())
    expected = voltage / dc_resistance("bars-in-air") if turns is None else current
    assert abs(reported - expected) < 1e-6 * expected
    for volume, sign in PIECES["bars-in-air"]:
        if harmonic:
            found = bar_current_from_density(volume, True)
        else:
            J = vornel.VolumeIntegralReport(f"J{volume}", volume @ vornel.Vol, "Electric Current Density").evaluate()
            found = J[2] / BAR_LENGTH
        assert abs(sign * found - (turns or 1) * reported) < 1e-5 * (turns or 1) * expected


# A stranded winding's loss is I^2 R / 2 of its peak current, R of its wires, the bars' DC
# resistance over the fill ratio, whatever the formulation, and a thermal model coupled to the
# magnetic one takes that very heat: the winding's own current heats it even where no material
# has eddy currents. The sides of the box are held at 0 K.
def stranded_bars_heat(shared_dir, t_omega, eddy_currents, current, turns, fill):
    """The loss of the stranded bars and the temperature at the first one's centre."""
    from vornel import thermal
    kind = coil.CoilTypeStranded(turns, coil.StrandedWireSpecificationFillRatio(fill))
    sim, runner = coax_coil_run(shared_dir, 100.0, coil.CoilExcitationCurrent((current, 0.0)), kind, topology="bars",
                                t_omega=t_omega, eddy_currents=eddy_currents)
    del runner
    heat = thermal.SolidTemperatureModel()
    heat.add_material(thermal.SolidTemperatureMaterial("solid", [1, 2, 3] @ vornel.Vol, 1.0, 1.0, 1.0))
    heat.add_condition(thermal.TemperatureCondition("sides", 13 @ vornel.Bnd, 0.0))
    sim.get_model_manager().add_model(heat)
    # Whichever model solves first, the second iteration heats with the solved loss.
    vornel.SteadyRunner(2)
    sim.run()
    loss = vornel.VolumeIntegralReport("loss", [1, 3] @ vornel.Vol, "Ohmic Heating").evaluate()
    temperature = vornel.ProbeReport.SinglePoint("T", "Temperature", 1e-3, 1e-3, 2e-3).evaluate()
    del heat, sim
    gc.collect()
    return loss, temperature


@pytest.mark.parametrize("eddy_currents", [True, False], ids=["eddy", "no-eddy"])
def test_a_stranded_winding_heats_alike_in_either_formulation(shared_dir, eddy_currents):
    current, turns, fill = 1.4, 3, 0.5
    loss = 0.5 * (turns * current)**2 * dc_resistance("bars") / fill
    found = [stranded_bars_heat(shared_dir, t_omega, eddy_currents, current, turns, fill) for t_omega in (False, True)]
    for found_loss, _ in found:
        assert found_loss == pytest.approx(loss, rel=1e-6)
    assert found[0][1] > 0.0
    assert found[1][1] == pytest.approx(found[0][1], rel=1e-6)


# The Source drive impresses the current in the cells at the In terminal alone; along the rest
# of a conductor several cells long the eddy currents carry it, at any frequency, unless faces
# that fix n x A short it on the way.
@pytest.mark.parametrize("topology, frequency", [("bars-in-air", 100.0), ("bars-in-air", 1e4), ("bars", 1e3)])
def test_a_source_drive_carries_its_current_along_a_conductor_with_eddy_currents(shared_dir, topology, frequency):
    current = 1.4
    sim, _ = coax_coil_run(shared_dir, frequency, coil.CoilExcitationCurrent((current, 0.0)), source_drive(),
                           topology=topology)
    if topology == "bars":
        with pytest.raises(RuntimeError, match=exactly(SHORTED)):
            sim.run()
        return
    sim.run()
    # In phase with the drive, and the return bar carries it back (the circulation on these
    # 1 mm cells reads 3 % high: the circuit drive's reads the same).
    for volume, sign in PIECES[topology]:
        found = sign * bar_current_phasor(volume)
        assert abs(found - current) < 0.035 * current
        assert abs(math.degrees(math.atan2(found.imag, found.real))) < 0.2
    loss = vornel.VolumeIntegralReport("loss", [1, 3] @ vornel.Vol, "Ohmic Heating").evaluate()
    dc_loss = 0.5 * current**2 * dc_resistance(topology)
    if frequency == 100.0:
        # Far below the skin effect the current runs uniformly along the bars, as at DC.
        assert loss == pytest.approx(dc_loss, rel=1e-4)
    else:
        assert loss > 1.05 * dc_loss


# Started from its magnetostatic field, a Source-driven coil's current runs on as at DC: the
# start impresses it in the whole conductor, and the eddy currents of the first step carry the
# same distribution along it.
def test_a_source_driven_coil_started_from_its_magnetostatic_field_keeps_its_dc_current(shared_dir):
    current = 1.4
    sim, _ = coax_coil_run(shared_dir, "transient", coil.CoilExcitationCurrent(current), source_drive(),
                           topology="bars-in-air", magnetostatic_start=True)
    sim.run()
    for volume, sign in PIECES["bars-in-air"]:
        J = vornel.VolumeIntegralReport(f"J{volume}", volume @ vornel.Vol, "Electric Current Density").evaluate()
        assert J[2] == pytest.approx(sign * current * BAR_LENGTH, rel=1e-6)
    loss = vornel.VolumeIntegralReport("loss", [1, 3] @ vornel.Vol, "Ohmic Heating").evaluate()
    assert loss == pytest.approx(current**2 * dc_resistance("bars-in-air"), rel=1e-6)


# The eddy currents of the T-Omega formulation circulate within each conductor and carry no
# current along it: a Source drive is refused where they are computed; at DC the whole conductor
# carries its current.
@pytest.mark.parametrize("magnetic", ["steady", "transient"])
def test_the_t_omega_formulation_takes_a_source_drive_without_eddy_currents_alone(shared_dir, magnetic):
    current = 1.4
    sim, _ = coax_coil_run(shared_dir, magnetic, coil.CoilExcitationCurrent(current), source_drive(),
                           topology="bars-in-air", t_omega=True)
    if magnetic == "transient":
        with pytest.raises(RuntimeError, match=exactly(
                "ModelManager: validation errors\n[error] ExcitationCoilModel: coil 'cable' is driven as a Source, "
                "which impresses its current next to its In terminal only and leaves the eddy currents to carry it "
                "through the rest of the conductor, but the eddy currents of the T-Omega formulation carry no net "
                "current along a conductor. Drive the coil through its circuit (CoilTypeSolid.Circuit), or use "
                "Formulation.A.")):
            sim.run()
        return
    sim.run()
    for volume, sign in PIECES["bars-in-air"]:
        J = vornel.VolumeIntegralReport(f"J{volume}", volume @ vornel.Vol, "Electric Current Density").evaluate()
        assert J[2] == pytest.approx(sign * current * BAR_LENGTH, rel=1e-6)


# The cable with no eddy current in a whole region, a stranded winding driven by a voltage or a
# solid coil impressed as a source, gives one answer on any number of processes: that of one
# process to the solver's tolerance (the reference values), besides the closed forms.
@pytest.mark.parametrize("setup", ["stranded-voltage", "solid-source"])
def test_coils_without_eddy_regions_agree_on_every_process_count(shared_dir, setup):
    frequency = 1e3
    loss = vornel.VolumeIntegralReport("loss", [1, 3] @ vornel.Vol, "Ohmic Heating")
    if setup == "stranded-voltage":
        voltage, resistance, turns = 1e-3, 0.01, 3
        sim, _ = coax_coil_run(shared_dir, frequency, coil.CoilExcitationVoltage((voltage, 0.0), resistance),
                               coil.CoilTypeStranded(turns))
        sim.run()
        current = complex(coil.ExcitationCoilCurrentReport("I", 0).evaluate())
        # The winding's own resistance is the one given: V over R and the cable's inductance
        # N^2 L.
        impedance = resistance + 2j * math.pi * frequency * turns**2 * analytic_inductance()
        assert current == pytest.approx(voltage / impedance, rel=2e-3)
        assert current == pytest.approx(0.09702184954399704 - 0.016998402538147734j, rel=1e-6)
        assert loss.evaluate() == pytest.approx(3.11448873926857e-05, rel=1e-6)
    else:
        sim, _ = coax_coil_run(shared_dir, frequency, coil.CoilExcitationCurrent((1.4, 0.0)), source_drive())
        sim.run()
        assert inner_current_phasor() == pytest.approx(1.4, rel=0.015)
        assert loss.evaluate() == pytest.approx(0.000699086276049459, rel=1e-6)


# A time-harmonic circuit holds phasors: a coil whose circuit reads a drive or a stored value
# given without an imaginary part stops the run on every process, before any block is set.
@pytest.mark.parametrize("kind, excitation", [
    (coil.CoilTypeSolid, coil.CoilExcitationCurrent(1.4)),
    (lambda: coil.CoilTypeStranded(3), coil.CoilExcitationVoltage(1e-3, 0.5))], ids=["solid-current", "stranded-voltage"])
def test_a_time_harmonic_circuit_needs_an_excitation_with_an_imaginary_input(shared_dir, kind, excitation):
    sim, _ = coax_coil_run(shared_dir, 50.0, excitation, kind())
    with pytest.raises(RuntimeError, match=r"^Value is not a complex scalar or represents an error\.$"):
        sim.run()


# At frequency 0 a coil whose circuit equations scale with the frequency has none left: its
# singular circuit gives a correction that is no number, which stops the solve on every
# process; a coil without a circuit carries its current as at DC.
@pytest.mark.parametrize("kind, excitation, refused", [
    (coil.CoilTypeSolid, coil.CoilExcitationCurrent((1.4, 0.0)), True),
    (lambda: coil.CoilTypeStranded(3), coil.CoilExcitationVoltage((1e-3, 0.0), 0.5), True),
    (source_drive, coil.CoilExcitationCurrent((1.4, 0.0)), False),
    (lambda: coil.CoilTypeStranded(3), coil.CoilExcitationCurrent((1.4, 0.0)), False)])
def test_frequency_zero_refuses_only_a_coil_with_a_circuit(shared_dir, kind, excitation, refused):
    sim, _ = coax_coil_run(shared_dir, 0.0, excitation, kind())
    if refused:
        with pytest.raises(RuntimeError, match=r"^TimeHarmonicMagneticModel: the iterative solver ended with a "
                                               r"non-finite residual or correction "):
            sim.run()
        return
    sim.run()
    turns = 1 if kind is source_drive else 3
    # Uniform over each conductor as at DC, and no eddy current to crowd it: half the DC loss
    # of the amplitude.
    loss = vornel.VolumeIntegralReport("loss", [1, 3] @ vornel.Vol, "Ohmic Heating").evaluate()
    assert loss == pytest.approx(0.5 * (turns * 1.4)**2 * dc_resistance(), rel=1e-5)


# At frequency 0 the pieces of a voltage-driven solid coil in series share its voltage as at DC:
# they carry one current, the drive over their resistances, in the drive's phase.
@pytest.mark.parametrize("topology, voltage", [("go-and-return", 3e-3 + 0j), ("bars-in-air", 2e-3 - 1e-3j)])
def test_a_voltage_driven_solid_coil_of_several_pieces_carries_v_over_r_at_frequency_zero(shared_dir, topology,
                                                                                         voltage):
    sim, _ = coax_coil_run(shared_dir, 0.0, coil.CoilExcitationVoltage(voltage, 0.0), coil.CoilTypeSolid(),
                           topology=topology)
    sim.run()
    resistance = dc_resistance(topology)
    current = voltage / resistance
    assert complex(coil.ExcitationCoilCurrentReport("I", 0).evaluate()) == pytest.approx(current, rel=1e-6)
    # The field carries it through every piece: the bars' current density across their section,
    # and the circulation around the cable's go conductor (0.8 % high on this coarse cable).
    if topology == "bars-in-air":
        for volume, sign in PIECES[topology]:
            assert bar_current_from_density(volume, True) == pytest.approx(sign * current, rel=1e-6)
    else:
        assert inner_current_phasor() == pytest.approx(current, rel=0.01)
    loss = vornel.VolumeIntegralReport("loss", [1, 3] @ vornel.Vol, "Ohmic Heating").evaluate()
    assert loss == pytest.approx(0.5 * abs(current)**2 * resistance, rel=1e-6)


def open_solid(name, volumes, terminals=(1, 2), current=1.0):
    return coil.CoilSpecification(name, volumes @ vornel.Vol,
                                  coil.CoilTopologyOpen(terminals[0] @ vornel.Bnd, terminals[1] @ vornel.Bnd),
                                  coil.CoilTypeSolid(), coil.CoilExcitationCurrent(current))


# Layouts whose current would be lost without a word: they are refused naming the coils.
LOST_CURRENTS = [
    pytest.param(lambda: [open_solid("loop", [1, 2], (1, 1))],
                 "ExcitationCoilModel: open coil 'loop' has the boundary attributes (1) in both its In and its Out "
                 "terminal, so no current would flow through it; give In and Out the faces at the two ends of the "
                 "conductor.", id="in-and-out-on-the-same-faces"),
    pytest.param(lambda: [open_solid("first", [1, 2]), open_solid("second", 2, current=3.0)],
                 "ExcitationCoilModel: coils 'first' and 'second' share the volume attributes (2), but a solid coil's "
                 "conductor carries its own coil's current alone; give each conductor to one coil.",
                 id="two-solid-coils-on-one-conductor"),
    pytest.param(lambda: [coil.CoilSpecification("winding", 1 @ vornel.Vol,
                                                 coil.CoilTopologyOpen(1 @ vornel.Bnd, 2 @ vornel.Bnd),
                                                 coil.CoilTypeStranded(5), coil.CoilExcitationCurrent(1.0)),
                          open_solid("bar", [1, 2])],
                 "ExcitationCoilModel: coils 'winding' and 'bar' share the volume attributes (1), but a solid coil's "
                 "conductor carries its own coil's current alone; give each conductor to one coil.",
                 id="a-stranded-coil-inside-a-solid-one"),
]


@pytest.mark.parametrize("make_coils, message", LOST_CURRENTS)
def test_a_coil_layout_that_would_lose_its_current_is_refused_naming_the_coils(simulation, make_coils, message):
    model = tdm.TimeDomainMagneticModel()
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("copper", [1, 2] @ vornel.Vol, 1.0, SIGMA))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("t", [1, 2, 3] @ vornel.Bnd))
    coils = coil.ExcitationCoilModel()
    simulation.get_model_manager().add_model(model)
    simulation.get_model_manager().add_model(coils)
    vornel.SteadyRunner(1)
    # The coils come after the models and the runner, whose circuit they take.
    for specification in make_coils():
        coils.add_coil_specification(specification)
    with pytest.raises(RuntimeError, match=exactly("ModelManager: validation errors\n[error] " + message)):
        simulation.run()


# Cells refined beside a coil's surface but not across it leave the dofs of the finer cells'
# faces hanging on the coarser neighbour's dofs, outside the coil and, in parallel, on another
# process. The pre-solves leave those free with the coil's own dofs: held at zero, they would
# pin the coil's surface and drain its current. Either way round, uniform refinement first and
# then the magnetic model's own marks, both bars carry the coil's amp-turns, and the
# inductance stays that of the mesh refined everywhere.
@pytest.mark.parametrize("kind, turns", [pytest.param(coil.CoilTypeSolid, 1, id="solid"),
                                         pytest.param(lambda: coil.CoilTypeStranded(3), 3, id="stranded")])
def test_a_coil_on_a_locally_refined_mesh_carries_its_current(shared_dir, kind, turns):
    gc.collect()
    path = write_two_bars(os.path.join(str(shared_dir), "bars-local.mesh"))
    sim = vornel.Simulation.New("bars-local", path, verbosity_level=vornel.Verbosity.ERROR)
    sim.get_domain().load_mesh(path, nonconforming=vornel.NonConformingOption(True))
    model = tdm.TimeDomainMagneticModel(order=2)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("copper", [1, 3] @ vornel.Vol, 1.0, SIGMA))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("gap", 2 @ vornel.Vol, has_eddy_currents=False))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("ends", [7, 8, 9, 10, 11, 12, 13] @ vornel.Bnd))
    coils = coil.ExcitationCoilModel()
    refinement = vornel.RefinementModel()
    for added in (model, coils, refinement):
        sim.get_model_manager().add_model(added)
    vornel.SteadyRunner(1)
    current = 100.0
    coils.add_coil_specification(coil.CoilSpecification(
        "bars", [1, 3] @ vornel.Vol, coil.CoilTopologyOpen([7, 8] @ vornel.Bnd, [9, 10] @ vornel.Bnd), kind(),
        coil.CoilExcitationCurrent(current), 3 @ vornel.Vol))
    sim.run()
    refinement.uniform_refinement()
    vornel.SteadyRunner(1)
    sim.run()
    conforming = coil.MagneticInductanceReport("L").evaluate().to_numpy()[0, 0]
    refinement.refine_mesh(0.3)
    assert 320 < sim.get_domain().get_mesh().get_total_number_cells() < 8 * 320
    vornel.SteadyRunner(1)
    sim.run()
    for volume, sign in PIECES["bars"]:
        J = vornel.VolumeIntegralReport(f"J{volume}", volume @ vornel.Vol, "Electric Current Density").evaluate()
        assert J[2] / BAR_LENGTH == pytest.approx(sign * turns * current, rel=1e-6)
    # The finer cells resolve a little more of the field between the bars.
    assert coil.MagneticInductanceReport("L").evaluate().to_numpy()[0, 0] == pytest.approx(conforming, rel=1e-3)


# A time-harmonic system on a mesh loaded nonconforming, split over processes, takes the
# elimination of its fixed dofs on a matrix of its own product; its imaginary part holds
# nothing in the air. The winding's impedance is j omega L before and after a local
# refinement, with the inductance of the time-domain run of the same bars.
def test_a_time_harmonic_coil_on_a_nonconforming_mesh_carries_its_current(shared_dir):
    gc.collect()
    path = write_two_bars(os.path.join(str(shared_dir), "bars-harmonic.mesh"), in_air=True)
    sim = vornel.Simulation.New("bars-harmonic", path, verbosity_level=vornel.Verbosity.ERROR)
    sim.get_domain().load_mesh(path, nonconforming=vornel.NonConformingOption(True))
    frequency, turns, current = 50.0, 3, 100.0
    model = thm.TimeHarmonicMagneticModel(frequency, order=2)
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("copper", [1, 3] @ vornel.Vol, 1.0, SIGMA))
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("air", 2 @ vornel.Vol, 1.0, 0.0))
    model.add_condition(thm.TangentialMagneticFluxBoundaryCondition("outside", [7, 8, 9, 10, 11, 12, 13] @ vornel.Bnd))
    coils = coil.ExcitationCoilModel()
    refinement = vornel.RefinementModel()
    for added in (model, coils, refinement):
        sim.get_model_manager().add_model(added)
    vornel.SteadyRunner(1)
    coils.add_coil_specification(coil.CoilSpecification(
        "bars", [1, 3] @ vornel.Vol, coil.CoilTopologyOpen([7, 8] @ vornel.Bnd, [9, 10] @ vornel.Bnd),
        coil.CoilTypeStranded(turns), coil.CoilExcitationCurrent(current), 3 @ vornel.Vol))
    impedances = []
    for refine in (False, True):
        if refine:
            refinement.refine_mesh(0.3)
            vornel.SteadyRunner(1)
        sim.run()
        assert complex(coil.ExcitationCoilCurrentReport("I", 0).evaluate()) == current
        impedances.append(coil.MagneticImpedanceReport("Z").evaluate().to_numpy()[0, 0])
    assert sim.get_domain().get_mesh().get_total_number_cells() > 140
    # 1.1359e-8 H: the magnetostatic inductance of the three turns on the same meshes.
    for Z in impedances:
        assert abs(Z.real) < 1e-9 * abs(Z)
        assert Z.imag / (2 * math.pi * frequency) == pytest.approx(1.1359e-8, rel=2e-3)
    del sim


# The conductors of write_touching_conductors as coils, with the amp-turns each carries: the
# rings stranded and cut in their left legs (where they run +y), the bars from their lower to
# their upper ends. Each conductor's section: the straight stretch of a ring's right leg, where
# its current comes back down, with its length; a bar whole.
def touching_coil(name):
    mm = 1e-3
    turns, current, volumes, topology = {
        "inner ring": (3, 1.5, [1, 11], coil.CoilTopologyClosed(4.5 * mm, 7.5 * mm, 2 * mm, 0, 1, 0)),
        "outer ring": (2, 2.0, [5, 15], coil.CoilTopologyClosed(1.5 * mm, 7.5 * mm, 2 * mm, 0, 1, 0)),
        "left bar": (1, 1.2, [3], coil.CoilTopologyOpen(7 @ vornel.Bnd, 9 @ vornel.Bnd)),
        "left winding": (4, 1.2, [3], coil.CoilTopologyOpen(7 @ vornel.Bnd, 9 @ vornel.Bnd)),
        "right bar": (1, 0.8, [4], coil.CoilTopologyOpen(8 @ vornel.Bnd, 10 @ vornel.Bnd)),
        "right winding": (5, 0.8, [4], coil.CoilTopologyOpen(8 @ vornel.Bnd, 10 @ vornel.Bnd)),
    }[name]
    kind = coil.CoilTypeSolid() if name.endswith("bar") else coil.CoilTypeStranded(turns)
    section, component, length = {1: (11, 1, -3 * mm), 5: (15, 1, -9 * mm)}.get(volumes[0], (volumes[0], 2, 4 * mm))
    specification = coil.CoilSpecification(name, volumes @ vornel.Vol, topology, kind,
                                           coil.CoilExcitationCurrent(current))
    return specification, turns * current, section, component, length


# Every pair of coil kinds (a closed stranded ring, an open solid bar, an open stranded winding)
# on conductors that share faces: each carries its own amp-turns through its sections, in the
# magnetic model's current density, as it would alone. The T-Omega formulation's air is iron,
# which its open coils need.
@pytest.mark.parametrize("formulation", ["A", "TOmega"])
@pytest.mark.parametrize("names", [("inner ring", "outer ring"), ("inner ring", "right bar"),
                                   ("right winding", "inner ring"), ("left bar", "right bar"),
                                   ("right winding", "left bar"), ("left winding", "right winding")],
                         ids=lambda names: " and ".join(names).replace(" ", "-"))
def test_touching_coils_each_carry_their_own_current(names, formulation, shared_dir):
    gc.collect()
    path = write_touching_conductors(os.path.join(str(shared_dir), "touching.mesh"))
    sim = vornel.Simulation.New("touching", path, verbosity_level=vornel.Verbosity.ERROR)
    t_omega = formulation == "TOmega"
    model = tdm.TimeDomainMagneticModel(formulation=tdm.Formulation.TOmega if t_omega else tdm.Formulation.A)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("copper", [1, 3, 4, 5, 11, 15] @ vornel.Vol, 1.0, SIGMA))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("air", 2 @ vornel.Vol, 100.0 if t_omega else None,
                                                             has_eddy_currents=False))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("outside", [1, 2, 3, 7, 8, 9, 10] @ vornel.Bnd))
    coils = coil.ExcitationCoilModel()
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    vornel.SteadyRunner(1)
    measured = []
    for name in names:
        specification, amp_turns, section, component, length = touching_coil(name)
        coils.add_coil_specification(specification)
        measured.append((section, component, length, amp_turns))
    sim.run()
    for section, component, length, amp_turns in measured:
        J = vornel.VolumeIntegralReport("J", section @ vornel.Vol, "Electric Current Density").evaluate()
        assert J[component] / length == pytest.approx(amp_turns, rel=1e-6)


# Two disjoint loops (the rotor's ring and the stator's) as one closed coil: its cut runs
# through the loop that holds the centre, and the other would carry nothing, whichever holds it.
@pytest.mark.parametrize("centre", [(1.125, 0.01, 0.3), (0.375, 0.01, 0.3)], ids=["outer", "inner"])
def test_a_closed_coil_of_two_loops_is_refused_naming_it(centre, shared_dir):
    gc.collect()
    path = write_rotor_in_stator(os.path.join(str(shared_dir), "two-loops.mesh"))
    sim = vornel.Simulation.New("two-loops", path, verbosity_level=vornel.Verbosity.ERROR)
    model = tdm.TimeDomainMagneticModel()
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("copper", [1, 4, 7] @ vornel.Vol, 1.0, SIGMA))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("air", [2, 3] @ vornel.Vol, has_eddy_currents=False))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("outside", [1, 2, 3, 8, 9] @ vornel.Bnd))
    coils = coil.ExcitationCoilModel()
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    vornel.SteadyRunner(1)
    coils.add_coil_specification(coil.CoilSpecification(
        "loops", [1, 4] @ vornel.Vol, coil.CoilTopologyClosed(*centre, 0, 1, 0), coil.CoilTypeStranded(2),
        coil.CoilExcitationCurrent(1.0)))
    with pytest.raises(RuntimeError, match=exactly(
            "ModelManager: validation errors\n[error] ExcitationCoilModel: closed coil 'loops' has 2 disjoint pieces, "
            "but only the piece that holds its centre is cut and carries its current; give each loop a closed coil "
            "of its own.")):
        sim.run()
    del sim


def test_the_induced_voltage_of_a_voltage_driven_stranded_coil_is_its_back_emf(shared_dir):
    voltage, resistance = 10.0, 0.5
    # Ten turns: about 3 microhenry, a time constant of about 6 microseconds behind 0.5 ohm.
    sim, runner = coax_coil_run(shared_dir, "transient", coil.CoilExcitationVoltage(voltage, resistance),
                                coil.CoilTypeStranded(10), lambda: vornel.UnsteadyRunner(1e-5, 2e-6, 1))
    Contribution = coil.ExcitationCoilVoltageReport.Contribution
    current = coil.ExcitationCoilCurrentReport("I", 0)
    parts = {c: coil.ExcitationCoilVoltageReport(str(c), 0, c) for c in Contribution}
    emf = coil.BackElectromotiveForceReport("emf", 0)
    for _ in range(3):
        runner.advance(1)
        I = current.evaluate()
        assert 0.0 < I < voltage / resistance
        # The circuit is V = Rs I + dPsi/dt: what Rs does not take is induced, and the field's
        # rate of linkage says the same.
        assert parts[Contribution.Ohmic].evaluate() == pytest.approx(resistance * I, rel=1e-12)
        assert parts[Contribution.Induced].evaluate() == pytest.approx(voltage - resistance * I, rel=1e-12)
        assert emf.evaluate() == pytest.approx(voltage - resistance * I, rel=1e-6)
        assert parts[Contribution.Total].evaluate() == voltage


def coax_harmonic_run(path, name, frequency):
    """A simulation of the coax at `frequency`: copper conductors, a gap without conductivity,
    zero tangential flux on the outer faces, and a coil model to hold its coils, one step."""
    sim = vornel.Simulation.New(name, path, verbosity_level=vornel.Verbosity.ERROR)
    model = thm.TimeHarmonicMagneticModel(frequency, order=2)
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("copper", [1, 3] @ vornel.Vol, 1.0, SIGMA))
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("gap", 2 @ vornel.Vol, 1.0, 0.0))
    model.add_condition(thm.TangentialMagneticFluxBoundaryCondition("ends", [1, 2, 3, 4, 5, 6] @ vornel.Bnd))
    coils = coil.ExcitationCoilModel()
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    vornel.SteadyRunner(1)
    return sim, coils


def coax_winding_run(shared_dir, excitation):
    """A ten-turn winding in the coax's inner conductor at 100 kHz, the tube a plain conductor
    around it, driven by `excitation` and run once; the simulation is returned."""
    path = os.path.join(str(shared_dir), "coax-winding.mesh")
    write_coax(path, 4, (1, 2, 1), nz=1)
    sim, coils = coax_harmonic_run(path, "coax-winding", 1e5)
    coils.add_coil_specification(coil.CoilSpecification(
        "winding", 1 @ vornel.Vol, coil.CoilTopologyOpen(1 @ vornel.Bnd, 3 @ vornel.Bnd), coil.CoilTypeStranded(10),
        excitation))
    sim.run()
    return sim


def test_the_induced_voltage_of_a_voltage_driven_stranded_coil_is_its_back_emf_at_a_frequency(shared_dir):
    voltage, resistance = 10.0 + 0j, 0.5
    sim = coax_winding_run(shared_dir, coil.CoilExcitationVoltage((10.0, 0.0), resistance))
    Contribution = coil.ExcitationCoilVoltageReport.Contribution
    I = coil.ExcitationCoilCurrentReport("I", 0).evaluate()
    # The reactance exceeds the 0.5 ohm: the current lags by more than 45 degrees.
    assert I.imag < -I.real < 0.0
    induced = coil.ExcitationCoilVoltageReport("V", 0, Contribution.Induced).evaluate()
    assert induced == pytest.approx(voltage - resistance * I, rel=1e-12)
    assert coil.BackElectromotiveForceReport("emf", 0).evaluate() == pytest.approx(induced, rel=1e-6)
    assert coil.ExcitationCoilVoltageReport("V", 0, Contribution.Ohmic).evaluate() == pytest.approx(resistance * I)


def test_a_current_driven_winding_at_a_frequency_induces_what_its_impedance_says(shared_dir):
    # The winding of the coax above driven by a real current of 1 A: the induced part of its
    # voltage is the field's impedance times the current (the linkage's rate and the tube's
    # eddy loss), not nothing, and the total adds the winding's real ohmic part to it.
    sim = coax_winding_run(shared_dir, coil.CoilExcitationCurrent(1.0))
    Contribution = coil.ExcitationCoilVoltageReport.Contribution
    induced = coil.ExcitationCoilVoltageReport("V", 0, Contribution.Induced).evaluate()
    impedance = coil.MagneticImpedanceReport("Z").evaluate().to_numpy()[0, 0]
    # Inductive: mostly reactance, with the tube's eddy loss as a small resistance.
    assert 0.0 < impedance.real < 0.05 * impedance.imag
    assert induced == pytest.approx(impedance, rel=1e-6)
    assert coil.BackElectromotiveForceReport("emf", 0).evaluate() == pytest.approx(induced, rel=1e-6)
    ohmic = coil.ExcitationCoilVoltageReport("V", 0, Contribution.Ohmic).evaluate()
    assert ohmic == pytest.approx(coil.ResistanceReport("R", 0).evaluate(), rel=1e-12)
    assert coil.ExcitationCoilVoltageReport("V", 0, Contribution.Total).evaluate() == pytest.approx(ohmic + induced,
                                                                                                  rel=1e-12)


# Far below the frequency where the skin depth reaches the conductors (some 20 mm at 10 Hz
# against 1 mm), the eddy term sigma omega of the copper is small beside its curl-curl on
# these long cells, and every application of the block preconditioner needs many more
# multigrid-preconditioned steps to reach its own tolerance than at a kilohertz. A solid
# coil's solve still converges there, and its impedance is the cable's DC resistance with
# the reactance of its closed-form inductance.
@pytest.mark.parametrize("frequency", [1.0, 10.0])
def test_a_solid_coil_at_a_low_frequency_converges_to_its_dc_resistance(shared_dir, frequency):
    gc.collect()
    path = os.path.join(str(shared_dir), "coax-low.mesh")
    write_coax(path)
    sim, coils = coax_harmonic_run(path, "coax-low", frequency)
    coils.add_coil_specification(coil.CoilSpecification(
        "cable", [1, 3] @ vornel.Vol, coil.CoilTopologyOpen([1, 2] @ vornel.Bnd, [3, 4] @ vornel.Bnd),
        coil.CoilTypeSolid(), coil.CoilExcitationCurrent((1.0, 0.0)), 3 @ vornel.Vol))
    sim.run()
    Z = complex(coil.ExcitationCoilVoltageReport("V", 0).evaluate()) / complex(
        coil.ExcitationCoilCurrentReport("I", 0).evaluate())
    # The conductors' sections are polygons of 32 sides.
    resistance = LENGTH / (SIGMA * polygon_area(INNER)) + LENGTH / (
        SIGMA * (polygon_area(TUBE[1]) - polygon_area(TUBE[0])))
    assert Z.real == pytest.approx(resistance, rel=2e-5)
    assert Z.imag / (2 * math.pi * frequency) == pytest.approx(analytic_inductance(), rel=1e-3)
    del sim
