"""Mistakes a user makes when setting up a model, refused where the number enters or at
validation with a message that names the object, the value and the fix: one table of bad inputs per model, on the cube of
meshes.py (volume attributes 1 and 2, boundary attributes 1, 2 and 3)."""
import math
import os
import re
import subprocess
import sys

import pytest

import vornel
from vornel import motion
from vornel import structural as st
from vornel import thermal
from vornel.electromagnetics import coil
from vornel.electromagnetics import core_loss
from vornel.electromagnetics import electrostatics as es
from vornel.electromagnetics import timedomainmagnetic as tdm
from vornel.electromagnetics import timedomainmaxwell as td
from vornel.electromagnetics import timeharmonicmagnetic as thmag
from vornel.electromagnetics import timeharmonicmaxwell as thmax
from vornel.electromagnetics.module import special
from vornel.models import passive_scalar as ps

NAN = math.nan
ALL = [1, 2] @ vornel.Vol
PREFIX = "ModelManager: validation errors\n[error] "


def run_refused(sim, model, message, runner=None):
    sim.get_model_manager().add_model(model)
    runner() if runner else vornel.SteadyRunner(1)
    with pytest.raises(RuntimeError) as raised:
        sim.run()
    assert str(raised.value) == PREFIX + message


def thermal_model(material=None, condition=None, wall=1):
    model = thermal.SolidTemperatureModel()
    model.add_material(material or thermal.SolidTemperatureMaterial("steel", ALL, 45, 470, 7850))
    model.add_condition(thermal.TemperatureCondition("wall", wall @ vornel.Bnd, 300))
    if condition is not None:
        model.add_condition(condition)
    return model


def structural_model(load):
    model = st.StructuralModel()
    model.add_material(st.LinearElasticMaterial("steel", ALL, 200.0, 0.3))
    model.add_conditions([st.FixedDisplacementBoundaryCondition("clamp", 1 @ vornel.Bnd), load])
    return model


def passive_scalar_model(diffusivity):
    model = ps.PassiveScalarModel()
    model.add_material(ps.PassiveScalarMaterial("fluid", ALL, ps.DiffusivityPropertyMethodConstant(diffusivity)))
    return model


def electrostatics_model(marker, *conditions, model=None):
    model = model or es.ElectrostaticsModel()
    model.add_material(es.ElectrostaticMaterial("dielectric", marker, 4))
    model.add_conditions([es.ElectricPotentialCondition("ground", 1 @ vornel.Bnd, 0.0), *conditions])
    return model


ELECTROSTATICS = [
    (lambda: electrostatics_model([1, 2, 5] @ vornel.Vol),
     "ModelManager: Model 'Electrostatics' has inconsistent domain and material definitions.", None),
    (lambda: electrostatics_model(ALL, es.ElectricDisplacementFieldBoundaryCondition("d", 1 @ vornel.Vol, vornel.CffConstantVector(0, 0, 1))),
     "The marker is not supported by the condition d", None),
]


def td_magnetic_model(permeability=1.0, conductivity=0.0, formulation=tdm.Formulation.A):
    model = tdm.TimeDomainMagneticModel(formulation=formulation)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("iron", ALL, permeability, conductivity))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("t", [1, 2, 3] @ vornel.Bnd))
    return model


def td_maxwell_model(materials, condition=None):
    model = td.TimeDomainMaxwellModel()
    for material in materials:
        model.add_material(material)
    if condition is not None:
        model.add_condition(condition)
    return model


def td_maxwell_runner():
    vornel.UnsteadyRunner(1e-10, 1e-10, 1)


def th_maxwell_model(permittivity):
    model = thmax.TimeHarmonicMaxwellModel(1.0e9)
    model.add_material(thmax.TimeHarmonicMaxwellGeneralMaterial.Constant("air", ALL, 1.0, permittivity))
    return model


def th_magnetic_model(permeability=1.0, conductivity=0.0, formulation=thmag.Formulation.A):
    model = thmag.TimeHarmonicMagneticModel(50.0, formulation=formulation)
    model.add_material(thmag.TimeHarmonicMagneticGeneralMaterial("copper", ALL, permeability, conductivity))
    return model


def motion_model(marker, rate):
    model = vornel.RigidBodyMotionModel()
    model.add_motion(motion.RotatingMotion("spin", marker, (0, 0, 0), (0, 0, 1), rate))
    return model


def motion_runner():
    vornel.UnsteadyRunner(0.1, 0.1, 1)


def coil_models(magnetic, excitation):
    coils = coil.ExcitationCoilModel()
    coils.add_coil_specification(coil.CoilSpecification(
        "winding", 1 @ vornel.Vol, coil.CoilTopologyOpen(1 @ vornel.Bnd, 2 @ vornel.Bnd), coil.CoilTypeSolid(),
        excitation))
    return magnetic, coils


def terminals_covered(model):
    model.add_condition(thmag.TangentialMagneticFluxBoundaryCondition("t", [1, 2] @ vornel.Bnd))
    return model


COILS = [
    # Without a circuit the T-Omega source field would carry no current at all.
    (lambda make=make: coil_models(make(), coil.CoilExcitationVoltage(voltage, 1.0)),
     "ExcitationCoilModel: coil 'winding' is driven by a voltage, but the magnetic model solves the T-Omega "
     "formulation, which impresses coil currents only; drive the coil with a CoilExcitationCurrent or use "
     "Formulation.A.")
    # Iron gives the time-domain source field its global support, which any coil can use.
    for make, voltage in [(lambda: td_magnetic_model(permeability=1000.0, formulation=tdm.Formulation.TOmega), 1.0),
                          (lambda: terminals_covered(th_magnetic_model(formulation=thmag.Formulation.TOmega)), 1 + 0j)]
] + [
    # Without iron the source field needs a cut through the air around the winding, and an open
    # winding's current leaves through the outer boundary: no closed cut goes round it.
    (lambda: coil_models(td_magnetic_model(formulation=tdm.Formulation.TOmega), coil.CoilExcitationCurrent(1.0)),
     "ExcitationCoilModel: open coil 'winding' cannot be impressed by the T-Omega formulation of the time-domain "
     "magnetic model without ferromagnetic material: its source field would need a cut through the air that ends "
     "on the outer boundary, which the cut computation cannot find; use Formulation.A, or model the winding as a "
     "closed coil (CoilTopologyClosed)."),
]


TABLES = {"electrostatics": ELECTROSTATICS}

# Numbers outside their range are refused where they enter, before any model is validated.
AT_ENTRY = [
    (lambda: thermal.SolidTemperatureMaterial("steel", ALL, NAN, 470, 7850),
     "SolidTemperatureMaterial 'steel': thermal_conductivity is nan; it must be a finite number above zero."),
    (lambda: thermal.SolidTemperatureMaterial("steel", ALL, 45, 470, NAN),
     "SolidTemperatureMaterial 'steel': density is nan; it must be a finite number."),
    (lambda: passive_scalar_model(math.inf),
     "DiffusivityPropertyMethodConstant: diffusivity is inf; it must be a finite number."),
    (lambda: td_magnetic_model(permeability=0.0),
     "TimeDomainMagneticGeneralMaterial 'iron': magnetic_permeability is 0; it must be a finite number above zero."),
    (lambda: td_magnetic_model(conductivity=-3.0),
     "TimeDomainMagneticGeneralMaterial 'iron': electric_conductivity is -3; it must be a finite number of zero or "
     "more."),
    (lambda: td.TimeDomainMaxwellGeneralMaterial("air", ALL, NAN),
     "TimeDomainMaxwellGeneralMaterial 'air': electric_permittivity is nan; it must be a finite number."),
    (lambda: th_maxwell_model(NAN),
     "TimeHarmonicMaxwellGeneralMaterial 'air': relative_electric_permittivity is nan; it must be a finite number."),
    (lambda: th_magnetic_model(conductivity=NAN),
     "TimeHarmonicMagneticGeneralMaterial 'copper': electric_conductivity is nan; it must be a finite number."),
    (lambda: motion_model(1 @ vornel.Vol, NAN), "RotatingMotion 'spin': rotation_rate is nan; it must be a finite number."),
    (lambda: coil.CoilExcitationCurrent(NAN), "CoilExcitationCurrent: current is nan; it must be a finite number."),
    # Any real coefficient is taken, but one that is no number could not be saved.
    (lambda: core_loss.SteinmetzModelMaterial("iron", 1 @ vornel.Vol, 2.0, 1.5, 2.0, NAN),
     "SteinmetzModelMaterial 'iron': rho is nan; it must be a finite number."),
]


# A table's shape is refused by what builds from it, in its words: the table itself for
# columns of different lengths given as lists, the interpolation for an abscissa out of order
# (or lengths that differ in a record), the B-H curve for too few points.
TABLE_SHAPES = [
    (lambda: vornel.CffTimeTable([0, 1, 1], [0, 1, 2]), ValueError, "X values must be strictly increasing."),
    (lambda: vornel.CffTimeTable([0, 1], [5]), RuntimeError, "Table::Table: x and y must have the same size"),
    (lambda: tdm.MagneticPermeabilityMethodBHCurve([0], [0]), RuntimeError,
     "All containers must have a minimum size of 2."),
    (lambda: tdm.MagneticPermeabilityMethodBHCurve([0, 100, 1000], [0, 1]), RuntimeError,
     "Table::Table: x and y must have the same size"),
    (lambda: tdm.MagneticPermeabilityMethodBHCurve([0, 100, 50], [0, 1, 1.5]), RuntimeError,
     "Container is not strictly monotonically increasing."),
    (lambda: thmag.MagneticPermeabilityMethodNonlinearIsotropic([0.0], [0.0]), RuntimeError,
     "All containers must have a minimum size of 2."),
    (lambda: thmag.MagneticPermeabilityMethodNonlinearIsotropic([0.0, 1.0, 2.0], [0.0, 1.0]), RuntimeError,
     "Table::Table: x and y must have the same size"),
    # A curve below zero is one that does not start at the origin.
    (lambda: thmag.MagneticPermeabilityMethodNonlinearIsotropic([-1.0, 100.0, 1000.0], [0.0, 0.5, 1.0]), RuntimeError,
     "MagneticPermeabilityMethodNonlinearIsotropic: the B-H table must start at (0, 0); it starts at H = -1 A/m, "
     "B = 0 T."),
    (lambda: thmag.MagneticPermeabilityMethodTemperatureTableSusceptibility([0.0, 1.0], [0.0], [300.0], [1.0]),
     RuntimeError, "Table::Table: x and y must have the same size"),
    (lambda: thmag.ElectricConductivityMethodTemperatureTable(vornel.methods.TemperatureTable([300, 300, 400],
                                                                                              [1, 2, 3])),
     ValueError, "X values must be strictly increasing."),
    (lambda: thmag.ElectricConductivityMethodTemperatureTable(vornel.methods.TemperatureTable([300, 400], [1])),
     RuntimeError, "Table::Table: x and y must have the same size"),
    # Through a material that builds the curve from a pair of columns.
    (lambda: tdm.TimeDomainMagneticGeneralMaterial("iron", ALL, ([0.0, 1.0], [0.0]), 0.0), RuntimeError,
     "Table::Table: x and y must have the same size"),
]


@pytest.mark.parametrize("make, error, message", TABLE_SHAPES)
def test_a_table_of_the_wrong_shape_is_refused_in_the_words_of_what_builds_from_it(simulation, make, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        make()


# Numbers given to a constructor that takes functions only.
NUMBER_FOR_A_FUNCTION = [
    lambda: ps.PassiveScalarValueCondition("v", 1 @ vornel.Bnd, 1.0),
    lambda: ps.PassiveScalarSourceCondition("s", ALL, 2),
    lambda: ps.PassiveScalarMaterial("f", ALL, 2.0),
    lambda: ps.PassiveScalarAdvectionCondition("a", ALL, (1, 0, 0)),
    lambda: special.VirtualAirGapCondition("g", 1 @ vornel.Bnd, 1e-3),
    lambda: thmax.SurfaceImpedanceCondition("z", 1 @ vornel.Bnd, 1.0, 1.0, 1.0),
]


@pytest.mark.parametrize("make", NUMBER_FOR_A_FUNCTION)
def test_a_number_where_a_function_goes_fits_no_signature(make):
    # The binding library's TypeError, its signatures listed and the types it was given, alone.
    with pytest.raises(TypeError) as raised:
        make()
    text = str(raised.value)
    assert "(): incompatible function arguments. The following argument types are supported:" in text, text
    assert text.rstrip("\n").split("\n\n")[-1].startswith("Invoked with types:"), text


@pytest.mark.parametrize("make, message", AT_ENTRY)
def test_a_number_outside_its_range_is_refused_where_it_enters(simulation, make, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        make()


@pytest.mark.parametrize("make, message, runner", [
    pytest.param(*case, id=f"{model}-{i}") for model, table in TABLES.items() for i, case in enumerate(table)])
def test_a_bad_input_is_refused_naming_the_object_and_the_value(simulation, make, message, runner):
    run_refused(simulation, make(), message, runner)


# Markers that name attributes the mesh lacks are checked only where a model's own checks look
# at them; elsewhere they select what they select, and a step that cannot take them says so in
# its own words. A condition's or a material's marker of a kind it does not take is refused by
# every model: it would act on the attributes of that number of the other kind.
REFUSED = "ModelManager: validation errors\n[error] "
TAKEN = [
    ("thermal material on faces", lambda: thermal_model(
        thermal.SolidTemperatureMaterial("steel", [1, 2] @ vornel.Bnd, 45, 470, 7850)), None,
     REFUSED + "Material 'steel' is given a Boundary marker; it lies on volume attributes, so give it a volume "
     "marker (@ vornel.Vol)."),
    ("thermal material beyond the mesh", lambda: thermal_model(
        thermal.SolidTemperatureMaterial("steel", [1, 2, 9] @ vornel.Vol, 45, 470, 7850)), None, None),
    ("traction on a volume", lambda: structural_model(st.TractionBoundaryCondition("load", 1 @ vornel.Vol, (0, 0, 1))),
     None, REFUSED + "The marker is not supported by the condition load"),
    ("electrostatics beyond the mesh", lambda: electrostatics_model(
        [1, 2, 9] @ vornel.Vol, es.ElectricPotentialCondition("plate", 2 @ vornel.Bnd, 1.0),
        model=es.ElectrostaticsModel([1, 2, 9] @ vornel.Vol)), None, None),
    ("harmonic Maxwell beyond the mesh", lambda: model_of(
        thmax.TimeHarmonicMaxwellModel(1e9, [1, 2, 9] @ vornel.Vol),
        thmax.TimeHarmonicMaxwellGeneralMaterial.Constant("air", [1, 2, 9] @ vornel.Vol)), None, None),
    ("harmonic Maxwell negative permeability", lambda: model_of(
        thmax.TimeHarmonicMaxwellModel(1e9), thmax.TimeHarmonicMaxwellGeneralMaterial.Constant("resonant", ALL, -2.0)),
     None, None),
    # The transient model's cells without a material of their own take its first material's.
    ("transient Maxwell material on part of the mesh", lambda: td_maxwell_model(
        [td.TimeDomainMaxwellGeneralMaterial("air", 1 @ vornel.Vol)]), td_maxwell_runner, None),
    ("transient Maxwell without a material", lambda: td_maxwell_model([]), td_maxwell_runner,
     REFUSED + "Model 'Time-Domain Maxwell' has no material on any cell of the mesh, so it has no equation to solve "
     "anywhere and its run would give no answer; add a material on the volumes it is to solve on (add_material). The "
     "mesh has volume attributes 1, 2 (sets: left, right)."),
    ("transient Maxwell wall beyond the mesh", lambda: td_maxwell_model(
        [td.TimeDomainMaxwellGeneralMaterial("air", ALL)], td.PerfectElectricConductorCondition("walls", 8 @ vornel.Bnd)),
     td_maxwell_runner, None),
    ("transient Maxwell wall on a volume", lambda: td_maxwell_model(
        [td.TimeDomainMaxwellGeneralMaterial("air", ALL)], td.PerfectElectricConductorCondition("walls", 1 @ vornel.Vol)),
     td_maxwell_runner, REFUSED + "The marker is not supported by the condition walls"),
    ("motion beyond the mesh", lambda: motion_model(99 @ vornel.Vol, 1.0), motion_runner, None),
    ("motion on faces", lambda: motion_model(1 @ vornel.Bnd, 1.0), motion_runner,
     "MeshIteratorCell: Marker must be defined on volume elements."),
]


def model_of(model, material):
    model.add_material(material)
    return model


@pytest.mark.parametrize("make, runner, failure", [pytest.param(*case[1:], id=case[0]) for case in TAKEN])
def test_a_marker_is_checked_only_where_its_models_checks_look(simulation, make, runner, failure):
    simulation.get_model_manager().add_model(make())
    runner() if runner else vornel.SteadyRunner(1)
    if failure is None:
        simulation.run()
        return
    with pytest.raises(RuntimeError) as raised:
        simulation.run()
    assert str(raised.value) == failure


def laminated(permeability, direction, fill):
    from vornel.electromagnetics.module import lamination
    model = thmag.TimeHarmonicMagneticModel(50.0)
    model.add_material(lamination.TimeHarmonicMagneticLaminationMaterial(
        "stack", ALL, vornel.CffConstantScalar(permeability), vornel.CffConstantScalar(1e6),
        vornel.CffConstantVector(*direction), vornel.CffConstantScalar(fill), vornel.CffConstantScalar(1e-3)))
    return model


# A saved material takes any finite number and writes it to the record, which loads back: a
# negative diffusivity or conductivity (a gain medium), a permeability of 0 or below, a stack
# filled twice over along no direction, a wave permittivity of 0 or below.
@pytest.mark.parametrize("make", [
    lambda: passive_scalar_model(-1.0),
    lambda: th_magnetic_model(permeability=0.0, conductivity=-1.0),
    lambda: td_maxwell_model([td.TimeDomainMaxwellGeneralMaterial("air", ALL, 1.0, -1.0)]),
    lambda: td_maxwell_model([td.TimeDomainMaxwellGeneralMaterial("air", 1 @ vornel.Vol, 0.0),
                              td.TimeDomainMaxwellGeneralMaterial(
                                  "glass", 2 @ vornel.Vol, td.ElectricPermittivityMethodLinearIsotropic(-1.0))]),
    lambda: laminated(-1.0, (0.0, 0.0, 0.0), 2.0),
], ids=["diffusivity", "harmonic-magnetic", "maxwell-conductivity", "maxwell-permittivity", "lamination"])
def test_a_finite_number_a_saved_material_holds_is_taken_and_loads(simulation, shared_dir, make):
    simulation.get_model_manager().add_model(make())
    record = os.path.join(str(shared_dir), "taken.json")
    simulation._save(record)
    simulation._load(record)


def electrostatics_with(permittivity):
    model = es.ElectrostaticsModel()
    model.add_material(es.ElectrostaticMaterial("dielectric", ALL, es.ElectricPermittivityMethodFunction(permittivity)))
    model.add_condition(es.ElectricPotentialCondition("ground", 1 @ vornel.Bnd, 0.0))
    return model


def th_magnetic_with_skin(conductivity):
    model = th_magnetic_model()
    model.add_condition(thmag.SurfaceImpedanceBoundaryCondition("skin", 3 @ vornel.Bnd, 1.0, conductivity))
    return model


def formula(text):
    return vornel.CffExpressionScalar(text)


def steady():
    return vornel.SteadyRunner(1)


# A property that must be positive (or not negative, or a fraction) given as a formula of the
# position, or of the time at the run's start, that leaves its range inside its part of the
# unit cube: (model, the refusal before the value, the formula in Python, its value furthest
# outside the range, the runner). The value named is that one, on every process alike.
FORMULAS = [
    pytest.param(lambda: electrostatics_with(formula("8.854e-12 * (1 - 4 * {Position}.x)")),
                 "Material 'dielectric' of the electrostatics model has the permittivity",
                 lambda x, y, z: 8.854e-12 * (1 - 4 * x), -3 * 8.854e-12, steady, id="electrostatic-permittivity"),
    pytest.param(lambda: th_magnetic_with_skin(formula("5.8e7 * (1 - 4 * {Position}.x)")),
                 "SurfaceImpedanceBoundaryCondition 'skin' has the electric conductivity",
                 lambda x, y, z: 5.8e7 * (1 - 4 * x), -3 * 5.8e7, steady, id="impedance-conductivity"),
]


@pytest.mark.parametrize("make, head, value_at, extreme, runner", FORMULAS)
def test_a_formula_that_leaves_its_range_inside_the_domain_is_refused_naming_the_value_and_a_point(
        simulation, make, head, value_at, extreme, runner):
    # Every process raises the one refusal, whichever of them holds the cells it names.
    simulation.get_model_manager().add_model(make())
    runner()
    with pytest.raises(RuntimeError) as raised:
        simulation.run()
    number = r"([-+0-9.e]+|nan|inf)"
    found = re.match(rf"^{re.escape(PREFIX + head)} {number} at \({number}, {number}, {number}\): it must .+\.$",
                     str(raised.value))
    assert found, str(raised.value)
    value, x, y, z = (float(g) for g in found.groups())
    assert value == pytest.approx(extreme, rel=1e-9)
    assert all(-1e-9 <= c <= 1 + 1e-9 for c in (x, y, z))
    assert value == pytest.approx(value_at(x, y, z), rel=1e-5, abs=1e-12)


@pytest.mark.parametrize("make", [
    # Within its range everywhere.
    lambda: electrostatics_with(formula("8.854e-12 * (1 + {Position}.x)")),
    # A formula of the temperature is read only where the model evaluates it.
    lambda: thermal_model(condition=thermal.ConvectionBoundaryCondition(
        "air", 2 @ vornel.Bnd, formula("5 + 0 * {Temperature}"), 300)),
], ids=["in-range", "reads-a-field"])
def test_a_formula_within_its_range_or_of_a_field_runs(simulation, make):
    simulation.get_model_manager().add_model(make())
    vornel.SteadyRunner(1)
    simulation.run()


@pytest.mark.parametrize("make, message", COILS,
                         ids=["t-omega-voltage-td", "t-omega-voltage-th",
                              "t-omega-open-coil-without-iron"])
def test_a_bad_coil_drive_is_refused_naming_the_coil(simulation, make, message):
    magnetic, coils = make()
    simulation.get_model_manager().add_model(magnetic)
    run_refused(simulation, coils, message)


def with_order(model, *parts):
    for part in parts:
        (model.add_material if "Material" in type(part).__name__ else model.add_condition)(part)
    return model


# An order or a count asks for memory in proportion; one far beyond any machine is refused as
# its allocation would be, naming the object and the value. Every model's space is of its order.
FAR_BEYOND = 1000
BEYOND_MEMORY = [
    (lambda: with_order(thermal.SolidTemperatureModel(order=FAR_BEYOND),
                        thermal.SolidTemperatureMaterial("steel", ALL, 45, 470, 7850),
                        thermal.TemperatureCondition("wall", 1 @ vornel.Bnd, 300)), None, "Temperature"),
    (lambda: electrostatics_model(ALL, model=es.ElectrostaticsModel(order=FAR_BEYOND)), None, "Electrostatics"),
    (lambda: with_order(ps.PassiveScalarModel(order=FAR_BEYOND),
                        ps.PassiveScalarMaterial.Constant("fluid", ALL, 1.0)), motion_runner, "PassiveScalar"),
    (lambda: with_order(st.StructuralModel(order=FAR_BEYOND), st.LinearElasticMaterial("steel", ALL, 200.0, 0.3),
                        st.FixedDisplacementBoundaryCondition("clamp", 1 @ vornel.Bnd)), None, "Structural"),
    (lambda: with_order(tdm.TimeDomainMagneticModel(order=FAR_BEYOND),
                        tdm.TimeDomainMagneticGeneralMaterial("iron", ALL, 1.0, 0.0),
                        tdm.TangentialMagneticFluxBoundaryCondition("t", [1, 2, 3] @ vornel.Bnd)), None,
     "TimeDomainMagnetic"),
    (lambda: with_order(thmag.TimeHarmonicMagneticModel(50.0, order=FAR_BEYOND),
                        thmag.TimeHarmonicMagneticGeneralMaterial("copper", ALL, 1.0, 1.0e6),
                        thmag.TangentialMagneticFluxBoundaryCondition("t", [1, 2, 3] @ vornel.Bnd)), None,
     "TimeHarmonicMagnetic"),
    (lambda: with_order(td.TimeDomainMaxwellModel(order=FAR_BEYOND), td.TimeDomainMaxwellGeneralMaterial("air", ALL)),
     td_maxwell_runner, "TimeDomainMaxwell"),
]


@pytest.mark.parametrize("make, runner, name", BEYOND_MEMORY, ids=[case[2] for case in BEYOND_MEMORY])
def test_an_order_beyond_the_machine_is_refused_naming_the_model_and_the_order(simulation, make, runner, name):
    model = make()
    simulation.get_model_manager().add_model(model)
    runner() if runner else vornel.SteadyRunner(1)
    with pytest.raises(MemoryError) as raised:
        simulation.run()
    assert str(raised.value) == (f"Model '{model.get_model_name()}': order {FAR_BEYOND} needs more memory than this "
                                 "machine holds.")


def test_an_export_order_or_a_probe_count_beyond_the_machine_is_refused_naming_the_object(simulation, shared_dir):
    simulation.get_model_manager().add_model(thermal_model())
    vornel.SteadyRunner(1)
    simulation.run()
    exporter = simulation.get_field_exporter()
    exporter.set_output_directory(str(shared_dir))
    exporter.add_field_output("Temperature")
    with pytest.raises(MemoryError, match=f"^FieldExporter: order {FAR_BEYOND} needs more memory than this machine "
                                          "holds.$"):
        exporter.save(FAR_BEYOND)
    count = 4_000_000_000
    with pytest.raises(MemoryError, match=f"^ProbeReport 'line': a line of {count} points needs more memory than "
                                          "this machine holds.$"):
        vornel.ProbeReport.Line("line", "Temperature", [0.1, 0.1, 0.1], [0.9, 0.9, 0.9], count)
    # A sweep's step far below its span: the allocator's bare failure said only "std::bad_alloc".
    with pytest.raises(MemoryError, match="^FarFieldRadiationSensor frequency: a sweep of 1098511627777 values needs "
                                          "more memory than this machine holds.$"):
        td.FarFieldRadiationSensor("far", 1 @ vornel.Bnd, 1e9, 2**40, 1.0, 0, 90, 45, 0, 90, 45)
    # What an order the machine holds asks for is built as before.
    exporter.save(2)


def test_a_probe_of_a_missing_field_warns_once_and_gives_no_value(simulation, capfd):
    simulation.get_model_manager().add_model(thermal_model())
    simulation.get_monitor_manager().add_monitor(vornel.ProbeMonitor("m", _probe()))
    vornel.SteadyRunner(1)
    capfd.readouterr()
    simulation.run()
    probe = _probe()
    assert [probe.evaluate(), probe.evaluate()] == [None, None]
    warning = "Warning: ProbeReport 'p': coefficient function \"Temprature\" not found."
    lines = capfd.readouterr().out.splitlines()
    # Once for the monitor's report, once for the one made here.
    assert lines.count(warning) == (2 if vornel.Machine.is_main_process() else 0), lines


def _probe(name="p"):
    return vornel.ProbeReport.SinglePoint(name, "Temprature", 0.5, 0.5, 0.5)


def test_a_report_on_a_complex_field_reads_only_its_halves(simulation):
    simulation.get_model_manager().add_model(th_magnetic_model())
    field = "Magnetic Flux Density"
    assert vornel.ProbeReport.SinglePoint("p", field, 0.5, 0.5, 0.5).evaluate() is None
    with pytest.raises(RuntimeError) as raised:
        vornel.VolumeIntegralReport("flux", cff_name=field).evaluate()
    assert str(raised.value) == f"Coefficient function \"{field}\" not found."


SCRIPT = """
import sys
import mpi4py
mpi4py.rc.initialize = False
mpi4py.rc.finalize = False
import vornel
from vornel import thermal
sim = vornel.Simulation.New("abort", sys.argv[1], verbosity_level=vornel.Verbosity.ERROR)
from mpi4py import MPI
rank = MPI.COMM_WORLD.rank
if sys.argv[2] == "raise":
    if rank == 1:
        raise RuntimeError("only on process 1")
    # The others wait where a collective call of the script would.
    MPI.COMM_WORLD.Barrier()
else:
    model = thermal.SolidTemperatureModel()
    conductivity = float("nan") if rank == 1 else 45.0
    model.add_material(thermal.SolidTemperatureMaterial("steel", [1, 2] @ vornel.Vol, conductivity, 470, 7850))
    model.add_condition(thermal.TemperatureCondition("wall", 1 @ vornel.Bnd, 300))
    sim.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    sim.run()
"""


@pytest.mark.parametrize("case, shown", [
    ("raise", "RuntimeError: only on process 1"),
    ("validate", "thermal_conductivity is nan; it must be a finite number above zero."),
])
def test_a_failure_on_one_process_ends_the_whole_job_with_its_traceback(cube_mesh, shared_dir, case, shown):
    # Asked of MPI only once it has started: run alone, the test reaches here before any
    # simulation did, and a question to MPI not yet started ends the process.
    from test_console_output import job_environment, single_process_only
    single_process_only()
    script = os.path.join(shared_dir, "abort.py")
    with open(script, "w") as f:
        f.write(SCRIPT)
    done = subprocess.run(["mpirun", "--oversubscribe", "-np", "3", sys.executable, script, cube_mesh, case],
                          capture_output=True, text=True, timeout=120, env=job_environment())
    assert done.returncode != 0
    assert "Traceback" in done.stderr
    assert shown in done.stderr


# Values of a kind that no argument takes where they are given: None, a number with its unit
# typed as a string, a complex number and vectors one component short and one over.
# A text that is no UTF-8 (a lone surrogate, as os.fsdecode makes of a byte that is not) and a
# number beyond 32 bits reach the conversions in the bodies, which once said only "std::bad_cast".
WRONG_KINDS = [None, "300K", 1 + 2j, [1.0, 2.0], [1.0, 2.0, 3.0, 4.0], "a\udcff", [1, 2**40]]
# Refusals in the fixed words of what refuses them, which name neither the class nor the argument.
STATED_REFUSALS = {
    "Table::Table: x and y must have the same size": "columns of different lengths, refused by the table they make",
    "values must have one row per x entry.": "a two-dimensional table whose values do not match its first axis",
    "every row of values must have one entry per y entry.": "a two-dimensional table whose rows do not match its "
                                                            "second axis",
}
# Calls the walk leaves out, with the reason.
NOT_WALKED = {
    ("Simulation", "New"): "makes the one simulation of the process, which the test holds",
    ("Simulation", "__init__"): "made by New only",
}


def wrong_kind_calls(sim):
    """(class, call shown, argument, call) for each argument of every constructor, static
    factory, method and property setter the walk can reach, given each value of WRONG_KINDS
    that its annotation does not name."""
    from test_admitted_ranges import argument_values, bound_classes, entry_points, fixtures, instances, rows_of

    made = fixtures(sim)
    objects = instances(sim, made)
    calls = []

    def valid(cls, params):
        try:
            values, _ = argument_values(cls, params, rows_of(cls), made)
        except AssertionError:  # a parameter of a type the walk cannot make
            return None
        return values

    def invoke(function, values, params):
        # Unnamed parameters ("arg") are positional only.
        positional = [values[name] for name, _, _ in params if re.fullmatch(r"arg\d*", name) and name in values]
        keywords = {k: v for k, v in values.items() if not re.fullmatch(r"arg\d*", k)}
        return function(*positional, **keywords)

    for cls in bound_classes():
        points = entry_points(cls)
        target = objects.get(cls.__name__)
        if not isinstance(target, cls):  # a class of the same name in another module
            target = None
        if target is None:
            # Made here from the values its constructor takes, for its methods.
            for kind, name, lists in points:
                if kind == "construct" and (cls.__name__, name) not in NOT_WALKED:
                    for params in lists:
                        values = valid(cls, params)
                        try:
                            target = invoke(cls, values, params) if values is not None else None
                        except Exception:  # noqa: BLE001 - a class that needs more than the fixtures
                            target = None
                        if target is not None:
                            break
        for kind, name, lists in points:
            if (cls.__name__, name) in NOT_WALKED:
                continue
            if kind in ("method", "property") and target is None:
                continue
            if kind == "property":
                for wrong in WRONG_KINDS:
                    calls.append((cls, f"{name} = {wrong!r}", name,
                                  lambda t=target, n=name, w=wrong: setattr(t, n, w), None))
                continue
            function = getattr(target, name) if kind == "method" else (cls if kind == "construct" else
                                                                      getattr(cls, name))
            for params in lists:
                values = valid(cls, params)
                if values is None:
                    continue
                baseline = (lambda f=function, v=values, p=params: invoke(f, v, p))
                for parameter, annotation, _ in params:
                    for wrong in WRONG_KINDS:
                        if wrong == "300K" and "str" in annotation:
                            continue
                        calls.append((cls, f"{name}({parameter}={wrong!r})", parameter,
                                      lambda f=function, v={**values, parameter: wrong}, p=params: invoke(f, v, p),
                                      baseline))
    return calls


def outcome(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - compared, not judged
        return type(error), str(error)
    return None


def test_every_argument_given_a_value_of_the_wrong_kind_is_refused_naming_the_class_and_the_argument(simulation):
    failures = []
    calls = wrong_kind_calls(simulation)
    assert len(calls) > 1000
    for cls, shown, argument, call, baseline in calls:
        result = outcome(call)
        if result is None:
            continue  # a value the argument takes (None where it is optional)
        kind, text = result
        # A call that fits no signature raises the binding library's TypeError listing them. A
        # conversion in the body has its own fixed words: the forms it expected, or the argument
        # or the class with what it takes; a value it cannot convert is the cast error (a
        # RuntimeError) naming both.
        if kind is TypeError and "(): incompatible function arguments." in text:
            continue
        named_class = any(re.search(rf"\b{base.__name__}\b", text) for base in cls.__mro__)
        named_argument = re.search(rf"\b{re.escape(argument)}\b", text)
        fixed = text.startswith("Expected ") or text.startswith(f"{argument} must be") or text.startswith(
            f"{cls.__name__}: ")
        if ((named_class and named_argument) or fixed) and issubclass(kind, (TypeError, ValueError, IndexError)):
            continue
        if kind is RuntimeError and ((named_class and named_argument) or fixed) and " is not" in text:
            continue
        if text in STATED_REFUSALS:
            continue
        # The valid values alone may be refused for what they are together (one set on both sides
        # of an interface): the wrong value was taken, and the call refused as it would be anyway.
        if baseline is not None and outcome(baseline) == result:
            continue
        failures.append(f"{cls.__qualname__}.{shown}: {kind.__name__}: {text}")
    assert not failures, f"{len(failures)} of {len(calls)} not refused as they should be:\n" + "\n".join(failures)


# Malformed expressions: (the text, the reason in words, the place echoed with a caret).
MALFORMED = [
    ("2 * (", "unbalanced bracket: this '(' is never closed", ", at column 5:\n  2 * (\n      ^"),
    ("", "the expression is empty", "."),
    ("foo(2) * 1e5", "unknown function 'foo'", ", at column 1:\n  foo(2) * 1e5\n  ^"),
    ("300K", "a number followed by letters ('300K'): write the number alone, without a unit",
     ", at column 1:\n  300K\n  ^"),
    ("1 +* 2", "a stray operator: '+' followed by '*'", ", at column 3:\n  1 +* 2\n    ^"),
    ("{Position}.x +* 2", "a stray operator: '+' followed by '*'", ", at column 14:\n  {Position}.x +* 2\n               ^"),
    ("{Temprature} * 2", "Unknown name 'Temprature' in expression (no registered coefficient with that name)", ""),
]


def heat_flux(value):
    return thermal_model(condition=thermal.HeatFluxBoundaryCondition("flux", 2 @ vornel.Bnd, value))


def run_failure(simulation, models, runner=steady):
    for model in models:
        simulation.get_model_manager().add_model(model)
    if runner is not None:
        runner()
    with pytest.raises(RuntimeError) as raised:
        simulation.run()
    return str(raised.value)


@pytest.mark.parametrize("as_text", [False, True], ids=["object", "text"])
@pytest.mark.parametrize("text, reason, place", MALFORMED, ids=[m[0] or "empty" for m in MALFORMED])
def test_a_malformed_expression_fails_in_the_compilers_words(simulation, text, reason, place, as_text):
    # Held as an object or given as text, it is taken unparsed and compiles when the run starts.
    found = run_failure(simulation, [heat_flux(text if as_text else vornel.CffExpressionScalar(text))])
    if text.startswith("{Temprature}"):
        assert found == reason, found
        return
    # Where the run builds it, the compiler's report; where it is given, the reason in words.
    assert found.startswith("Failed to compile scalar expression.\nexprtk errors: "), found
    # The report shows the text the compiler was given: a reference is its variable there.
    compiled = text.replace("{Position}.x", "cev_v0[0]")
    assert found.endswith(f"---- expression ----\n{compiled}\n"), found


def scalar(text="1 +* 2"):
    return vornel.CffExpressionScalar(text)


def coil_current(simulation, current):
    # A coil is built once the simulation holds its magnetic model and runner.
    simulation.get_model_manager().add_model(td_magnetic_model(conductivity=1.0))
    steady()
    return [coil_models(None, coil.CoilExcitationCurrent(current))[1]]


def unsteady_thermal(initial):
    model = thermal_model()
    model.get_initial_condition().set(initial)
    return [model]


def th_maxwell_impedance(conductivity):
    model = th_maxwell_model(1.0)
    model.add_condition(thmax.SurfaceImpedanceCondition("wall", 3 @ vornel.Bnd, formula("1.25663706212e-6"),
                                                        formula("8.8541878128e-12"), conductivity))
    return [model]


def with_condition(model, condition):
    model.add_condition(condition)
    return model


def with_source(model, field):
    model.set_source_field(field)
    return model


# Every way an object takes an expression and keeps it: (the models it is given to, what the
# error begins with before the compiler's words, the runner). The compiler's words come alone.
OWNERS = [
    pytest.param(lambda sim: [thermal_model(condition=thermal.ConvectionBoundaryCondition(
                     "air", 2 @ vornel.Bnd, 10.0, scalar()))],
                 "", steady, id="condition"),
    # Given as text naming a function, it compiles when the run starts.
    pytest.param(lambda sim: [thermal_model(condition=thermal.RadiationBoundaryCondition(
                     "sky", 2 @ vornel.Bnd, 0.5, "{Position}.x +* 2"))],
                 "", steady, id="text-with-a-function"),
    pytest.param(lambda sim: [electrostatics_with(scalar())],
                 "", steady, id="property-method"),
    pytest.param(lambda sim: [with_condition(with_condition(passive_scalar_model(1.0), ps.PassiveScalarValueCondition.
                                                            Constant("inlet", 1 @ vornel.Bnd, 0.0)),
                                             ps.PassiveScalarSourceCondition("heat", ALL, scalar()))],
                 "", steady, id="volume-condition"),
    pytest.param(lambda sim: coil_current(sim, scalar()), "", None,
                 id="coil"),
    pytest.param(lambda sim: th_maxwell_impedance(scalar()), "",
                 steady, id="impedance"),
    pytest.param(lambda sim: [structural_model(st.TractionBoundaryCondition(
                     "load", 2 @ vornel.Bnd, vornel.CffExpressionVector("[1, 2]")))],
                 "", steady, id="vector-of-two"),
    pytest.param(lambda sim: [structural_model(st.TractionBoundaryCondition(
                     "load", 2 @ vornel.Bnd, vornel.CffExpressionVector("[1, 2, 3] +* 2")))],
                 "", steady, id="vector"),
    pytest.param(lambda sim: unsteady_thermal(scalar()), "",
                 lambda: vornel.UnsteadyRunner(1.0, 0.5, 1), id="initial-condition"),
    pytest.param(lambda sim: [with_source(td_maxwell_model([td.TimeDomainMaxwellGeneralMaterial("air", ALL)]),
                                          vornel.CffExpressionVector("[1, 2, 3] +* 2"))],
                 "", td_maxwell_runner, id="model-setting"),
]


@pytest.mark.parametrize("make, prefix, runner", OWNERS)
def test_every_holder_of_an_expression_raises_the_compilers_words(simulation, make, prefix, runner):
    found = run_failure(simulation, make(simulation), runner)
    reason = ("Vector literal must have exactly 3 components: [1, 2]" if "[1, 2]" in found
              else "Failed to compile vector expression.\nexprtk errors: " if "vector" in found
              else "Failed to compile scalar expression.\nexprtk errors: ")
    assert found.startswith(prefix + reason), found


def test_an_expression_that_compiles_on_some_processes_only_stops_them_all(simulation):
    from mpi4py import MPI
    comm = MPI.COMM_WORLD
    if comm.size < 2:
        pytest.skip("needs two processes")
    # A script that reads its input per process: the others must not wait for the one that fails.
    text = "1 +* 2" if comm.rank == 1 else "1 + 2"
    found = run_failure(simulation, [heat_flux(vornel.CffExpressionScalar(text))])
    # The texts differ, which the run finds before it compiles either.
    assert found.startswith("The set-up differs between processes at \"ModelManager/Models/0/Conditions/"), found
    assert found.endswith("(\"1 + 2\" on the main process, \"1 +* 2\" on process 1): every process must run the "
                          "same script."), found
