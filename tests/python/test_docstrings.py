"""Every bound class tells in its docstring what each physical argument means and, where its
wording is not fixed, its unit."""
import re

import vornel

from model_setups import bound_classes
from test_console_output import same_on_every_process

pytestmark = same_on_every_process

# Annotations of arguments that carry a physical quantity (a number, a field, a table of them).
PHYSICAL = re.compile(r"\b(float|complex|object|Cff\w+|FixedVector|FixedMatrix|ComplexFixedVector|Matrix|ComplexMatrix|"
                      r"Table2D|TemperatureTable|LinearTemperatureCoefficient|\w+MethodTrait)\b")
# Symbols a unit is written with; "[1]" stands for a ratio or a count.
SYMBOLS = {"m", "s", "kg", "A", "K", "V", "W", "J", "N", "T", "H", "F", "S", "Hz", "Pa", "C", "Wb", "ohm", "ohms",
           "rad", "deg", "degree", "degrees", "seconds", "sqrt"}
UNIT = r"(?:[A-Za-z]+|\d+)(?:[ /^*()-]*(?:[A-Za-z]+|\d+))*"
# Tried at every opening, so that "(theta) in degrees" is read from "in".
WRITTEN = re.compile(rf"(?=(?:\bin |\[|\(|, )({UNIT})(?:[\]),.;:\s]|$))")


def names_a_unit(text):
    """Whether `text` gives a unit ("[W/(m K)]", "in Hz", "(in kg)") or says the quantity has none."""
    if re.search(r"\bdimensionless\b|\bthe unit of\b|\bthe same unit\b|\[1\]", text):
        return True
    for match in WRITTEN.finditer(text):
        tokens = re.findall(r"[A-Za-z]+|\d+", match.group(1))
        words = [t for t in tokens if not t.isdigit()][1 if tokens[:1] == ["in"] else 0:]
        if words and all(t in SYMBOLS for t in words):
            return True
    return False


def signature_arguments(line):
    """(name, annotation) of the arguments of one "f(a: t, b: u = v) -> r" line, but self."""
    match = re.match(r"^\w+\((.*)\) -> .*$", line.strip())
    if not match:
        return {}
    depth, part, parts = 0, "", []
    for ch in match.group(1):
        depth += ch in "[(" and 1 or (ch in "])" and -1 or 0)
        if ch == "," and depth == 0:
            parts.append(part)
            part = ""
        else:
            part += ch
    parts.append(part)
    found = {}
    for argument in parts:
        name, _, rest = argument.strip().partition(":")
        if name and name != "self" and not name.startswith("*"):
            found.setdefault(name.strip(), rest.split("=")[0].strip())
    return found


def constructor_arguments(cls):
    """(name, annotation) of every argument of every constructor overload the binding shows."""
    doc = getattr(cls.__init__, "__doc__", None) or ""
    arguments = {}
    for line in doc.splitlines():
        if line.strip().startswith("__init__(self"):
            for name, annotation in signature_arguments(line).items():
                arguments.setdefault(name, annotation)
    return arguments


def documented(cls):
    """{argument name: description} of the class docstring's Parameters section."""
    doc = cls.__doc__ or ""
    section = re.search(r"Parameters\n-+\n(.*?)(?:\n\n[A-Z][A-Za-z ]+\n-+\n|\Z)", doc, re.S)
    entries = {}
    if not section:
        return entries
    current = None
    for line in section.group(1).splitlines():
        if line and not line.startswith(" "):
            names, _, kind = line.partition(" : ")
            current = [n.strip() for n in names.split(",")]
            for name in current:
                entries[name] = kind + " "
        elif current:
            for name in current:
                entries[name] += line.strip() + " "
    return entries


# Classes whose docstrings are worded as the published interface fixes them: a description there
# may give no unit, and a class given no docstring describes nothing.
FIXED_WORDING = {
    "AverageMonitor", "CffConstantMatrix", "CffCylindricalCoordinate", "ComplexFixedVector", "ComplexMatrix",
    "FixedMatrix", "FixedVector", "InitialCondition", "Table2D", "TimeIntegrationMonitor", "UnsteadyRunner",
    "electromagnetics.coil.CoilExcitationVoltage", "electromagnetics.coil.CoilTopologyClosed",
    "electromagnetics.coil.StrandedWireSpecificationFillRatio",
    "electromagnetics.coil.StrandedWireSpecificationWireCrossSection",
    "electromagnetics.coil.StrandedWireSpecificationWireDiameter",
    "electromagnetics.core_loss.SteinmetzModelMaterial", "electromagnetics.electrostatics.CffFicheraBoundary",
    "electromagnetics.electrostatics.ChargeDensityCondition",
    "electromagnetics.electrostatics.ElectricDisplacementFieldBoundaryCondition",
    "electromagnetics.electrostatics.ElectricPermittivityMethodRelativeConstant",
    "electromagnetics.electrostatics.ElectricPotentialCondition",
    "electromagnetics.electrostatics.ElectrostaticMaterial", "electromagnetics.electrostatics.PotentialJumpCondition",
    "electromagnetics.module.implicit_geometry.TimeDomainMagneticImplicitGeometryMaterial",
    "electromagnetics.module.lamination.TimeDomainMagneticLaminationMaterial",
    "electromagnetics.module.lamination.TimeHarmonicMagneticLaminationMaterial",
    "electromagnetics.module.optimization.DesignSurface",
    "electromagnetics.module.optimization.ShapeOptimizationDriver",
    "electromagnetics.module.optimization.UniformFieldObjective",
    "electromagnetics.module.special.VirtualAirGapCondition",
    "electromagnetics.module.superconductor.SuperconductorMagneticMaterial",
    "electromagnetics.timedomainmagnetic.ElectricConductivityMethodLinearAnisotropic",
    "electromagnetics.timedomainmagnetic.ElectricConductivityMethodLinearIsotropic",
    "electromagnetics.timedomainmagnetic.ElectricConductivityMethodLinearTemperatureCoefficient",
    "electromagnetics.timedomainmagnetic.ElectricConductivityMethodTemperatureTable",
    "electromagnetics.timedomainmagnetic.MagneticPermeabilityMethodBHCurve",
    "electromagnetics.timedomainmagnetic.MagneticPermeabilityMethodLinearAnisotropic",
    "electromagnetics.timedomainmagnetic.MagneticPermeabilityMethodLinearIsotropic",
    "electromagnetics.timedomainmagnetic.MagnetizationMethodDirection",
    "electromagnetics.timedomainmagnetic.MagnetizationMethodVariable",
    "electromagnetics.timedomainmagnetic.MatchingInterfaceCondition",
    "electromagnetics.timedomainmagnetic.TangentialMagneticFieldBoundaryCondition",
    "electromagnetics.timedomainmagnetic.TimeDomainMagneticGeneralMaterial",
    "electromagnetics.timedomainmaxwell.ElectricPermittivityMethodLinearIsotropic",
    "electromagnetics.timedomainmaxwell.TimeDomainMaxwellGeneralMaterial",
    "electromagnetics.timeharmonicmagnetic.ElectricConductivityMethodTemperatureTable",
    "electromagnetics.timeharmonicmagnetic.ElectricConductivityPropertyMethodConstant",
    "electromagnetics.timeharmonicmagnetic.MagneticPermeabilityMethodNonlinearIsotropic",
    "electromagnetics.timeharmonicmagnetic.MagneticPermeabilityMethodTemperatureTableSusceptibility",
    "electromagnetics.timeharmonicmagnetic.MagneticPermeabilityPropertyMethodConstant",
    "electromagnetics.timeharmonicmagnetic.SurfaceImpedanceBoundaryCondition",
    "electromagnetics.timeharmonicmagnetic.TangentialMagneticFieldBoundaryCondition",
    "electromagnetics.timeharmonicmagnetic.TimeHarmonicMagneticGeneralMaterial",
    "electromagnetics.timeharmonicmaxwell.RadiationBoundaryCondition",
    "electromagnetics.timeharmonicmaxwell.SParametersReport",
    "electromagnetics.timeharmonicmaxwell.SurfaceImpedanceCondition", "methods.LinearTemperatureCoefficient",
    "methods.TemperatureTable", "models.passive_scalar.DiffusivityPropertyMethodConstant",
    "models.passive_scalar.PassiveScalarAdvectionCondition", "models.passive_scalar.PassiveScalarMaterial",
    "models.passive_scalar.PassiveScalarSourceCondition", "models.passive_scalar.PassiveScalarValueCondition",
    "motion.CffBodyFrameVector", "motion.DynamicMotion", "motion.MeshMotionPartialRemeshing",
    "motion.OscillatingMotion", "motion.RotatingMotion", "structural.LinearElasticMaterial",
    "structural.TractionBoundaryCondition", "thermal.ConvectionBoundaryCondition", "thermal.DensityMethodConstant",
    "thermal.HeatFluxBoundaryCondition", "thermal.MushyZoneCondition", "thermal.RadiationBoundaryCondition",
    "thermal.SolidTemperatureMaterial", "thermal.SpecificHeatCapacityPropertyMethodConstant",
    "thermal.SpecificHeatCapacityPropertyMethodTemperatureTable", "thermal.TemperatureCondition",
    "thermal.ThermalConductivityMethodConstant", "thermal.ThermalConductivityMethodLinearTemperatureCoefficient",
    "thermal.ThermalConductivityMethodTemperatureTable", "thermal.VolumetricHeatSourceCondition",
}
UNDOCUMENTED = {"electromagnetics.electrostatics.CffFicheraBoundary"}


def test_every_physical_argument_has_a_meaning_and_a_unit():
    problems = []
    for cls in bound_classes():
        arguments = {name: kind for name, kind in constructor_arguments(cls).items() if PHYSICAL.search(kind)}
        qualified = f"{cls.__module__}.{cls.__qualname__}".replace("vornel.", "", 1)
        if not arguments or qualified in UNDOCUMENTED:
            continue
        entries = documented(cls)
        for name, kind in arguments.items():
            where = f"{cls.__module__}.{cls.__qualname__}({name}: {kind})"
            text = entries.get(name)
            if qualified in FIXED_WORDING:
                continue
            if text is None:
                problems.append(f"{where}: not described")
            elif not names_a_unit(text):
                problems.append(f"{where}: no unit in {text.strip()!r}")
            elif re.search(r"permeab|permittiv", name + " " + text, re.I) and not re.search(r"relative|absolute", text, re.I):
                problems.append(f"{where}: says neither relative nor absolute")
    assert not problems, f"{len(problems)} arguments:\n" + "\n".join(problems)
