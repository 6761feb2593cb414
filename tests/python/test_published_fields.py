"""The tables of docs/fields.md are the fields the models publish, as the code registers them.

    python3 tests/python/test_published_fields.py --write

rewrites the file from the code (with vornel importable, e.g. through scripts/python). A model
that publishes a field this file does not describe fails the test, so that no field reaches
the tables without a meaning.
"""
import gc
import pathlib
import sys

import vornel
from vornel import structural, thermal, walldistance
from vornel.electromagnetics import coil, core_loss, electrostatics, timedomainmagnetic, timedomainmaxwell
from vornel.electromagnetics import timeharmonicmagnetic, timeharmonicmaxwell
from vornel.models import passive_scalar

FIELDS = pathlib.Path(__file__).resolve().parents[2] / "docs" / "fields.md"
TOMEGA = vornel.electromagnetics.Formulation.TOmega

# (title, class, variants): a variant is a label (empty for the only one) and a factory.
MODELS = [
    ("Electrostatics", electrostatics.ElectrostaticsModel, [("", electrostatics.ElectrostaticsModel)]),
    ("Time-harmonic magnetics", timeharmonicmagnetic.TimeHarmonicMagneticModel,
     [("A", lambda: timeharmonicmagnetic.TimeHarmonicMagneticModel(50.0)),
      ("T-Omega", lambda: timeharmonicmagnetic.TimeHarmonicMagneticModel(50.0, formulation=TOMEGA))]),
    ("Time-domain magnetics", timedomainmagnetic.TimeDomainMagneticModel,
     [("A", timedomainmagnetic.TimeDomainMagneticModel),
      ("T-Omega", lambda: timedomainmagnetic.TimeDomainMagneticModel(formulation=TOMEGA))]),
    ("Excitation coils", coil.ExcitationCoilModel, [("", coil.ExcitationCoilModel)]),
    ("Core losses", core_loss.CoreLossModel, [("", core_loss.CoreLossModel)]),
    ("Time-domain Maxwell", timedomainmaxwell.TimeDomainMaxwellModel,
     [("", timedomainmaxwell.TimeDomainMaxwellModel)]),
    ("Time-harmonic Maxwell", timeharmonicmaxwell.TimeHarmonicMaxwellModel,
     [("", lambda: timeharmonicmaxwell.TimeHarmonicMaxwellModel(1.0e9))]),
    ("Heat transfer in solids", thermal.SolidTemperatureModel, [("", thermal.SolidTemperatureModel)]),
    ("Linear elasticity", structural.StructuralModel, [("", structural.StructuralModel)]),
    ("Passive scalar", passive_scalar.PassiveScalarModel, [("", passive_scalar.PassiveScalarModel)]),
    ("Wall distance", walldistance.WallDistanceModel, [("", walldistance.WallDistanceModel)]),
    ("Rigid-body motion", vornel.RigidBodyMotionModel, [("", vornel.RigidBodyMotionModel)]),
    ("Refinement", vornel.RefinementModel, [("", vornel.RefinementModel)]),
    ("Partition", vornel.PartitionModel, [("", vornel.PartitionModel)]),
]

# What each field is; a (title, name) key is the meaning in that model where names repeat.
MEANINGS = {
    "Position": "the point's coordinates",
    "Cell Attribute": "the volume attribute of the cell",
    "Cell Volume": "the cell's volume",
    "Cell Aspect Ratio": "the cell's largest stretch over its smallest (of the Jacobian at its centre)",
    "Element Order": "the polynomial order of the cell's geometry (2 for a curved cell)",
    "Element Type": "the cell's shape: 4 tetrahedron, 5 hexahedron, 6 prism, 7 pyramid",
    "Local Cell Index": "the cell's number on its process",
    "Global Cell Index": "the cell's number over all processes",
    "Time": "the runner's time at the end of the step",
    "Time Step": "the number of the time step",
    "Iteration": "the number of the iteration, counted over the whole run",
    "Electric Potential": "the potential phi",
    "Electric Field": "E = -grad phi",
    "Electric Displacement Field": "D = eps E",
    "Electric Energy Density": "E . D / 2; its volume integral is the field energy",
    "Electric Permittivity": "the absolute permittivity eps of the material (eps_r eps0)",
    "Electrostatics Model Order": "the element order of the model's space",
    ("Time-harmonic magnetics", "Magnetic Vector Potential"): "the vector potential A, a peak phasor",
    ("Time-harmonic magnetics", "Magnetic Flux Density"): "B = curl A, a peak phasor",
    ("Time-harmonic magnetics", "Magnetic Field"): "H = nu B, a peak phasor",
    ("Time-harmonic magnetics", "Electric Current Density"):
        "the source current density plus the eddy current density, a peak phasor",
    ("Time-harmonic magnetics", "Ohmic Heating"): "the Joule loss density, averaged over a period",
    "Relative Magnetic Permeability": "mu / mu0 of the material",
    ("Time-domain magnetics", "Magnetic Flux Density"): "B = curl A",
    ("Time-domain magnetics", "Magnetic Field"): "H = nu (B - B_r) (T-Omega: T0 + T - grad Omega)",
    ("Time-domain magnetics", "Electric Current Density"): "the source current density plus the eddy current density",
    "Remanence Flux Density": "the permanent magnets' remanent flux density",
    ("Time-domain magnetics", "Ohmic Heating"): "the Joule loss density J . sigma^-1 J at this instant",
    "Electric Conductivity": "the conductivity sigma of the material",
    "Magnetic Energy Density": "the magnetic energy stored per volume",
    "Coil Cross Section": "the cross-section of the coil's bundle through the cell",
    "Coil Group": "the connected piece of its coil a cell belongs to (none outside coils)",
    "Coil Index": "the position of the cell's coil in the model (none outside coils)",
    "Coil Direction": "the unit vector along the coil's current path",
    "Coil Electromotive Force": "dA/dt . Ju, with Ju the coil's current density for 1 A in one turn",
    "Core Loss Density": ("the iron loss per volume of the core-loss materials, not a number in the magnetic region "
                          "outside them"),
    ("Time-domain Maxwell", "Electric Field"): "E",
    ("Time-domain Maxwell", "Magnetic Field"): "H",
    "Local Time Step": "the cell's stable step estimate h / ((p + 1)^2 c)",
    "Electric Field-Real": "the real half of the electric field's peak phasor",
    "Electric Field-Imag": "the imaginary half of the electric field's peak phasor",
    "Magnetic Field-Real": "the real half of the magnetic field's peak phasor",
    "Magnetic Field-Imag": "the imaginary half of the magnetic field's peak phasor",
    "Poynting Vector": "Re(E x H*) / 2, the power flow averaged over a period",
    "Temperature": "the temperature T",
    "Thermal Conductivity": "the conductivity k of the material",
    "Specific Heat Capacity": "the specific heat capacity c of the material",
    "Density": "the mass density rho of the material",
    "Displacement": "the displacement u",
    "Von Mises Stress": "the von Mises equivalent of the stress",
    "PassiveScalar": "the transported scalar c, in the unit of its initial and boundary values",
    "WallDistance": "the Poisson potential phi (laplace phi = 1, 0 on walls, negative inside); the distance "
                    "is sqrt(|grad phi|^2 - 2 phi) - |grad phi|",
    "Refinement Level": "how often the cell was refined",
    "Partition Index": "the process that holds the cell",
}

# Names for the SI dimensions the fields carry; a dimension without one shows in base units.
UNITS = {
    "1": "1", "m": "m", "m²": "m^2", "m³": "m^3", "s": "s", "K": "K",
    "kg·m²·s⁻³·A⁻¹": "V", "kg·m·s⁻³·A⁻¹": "V/m", "kg·m⁻¹·s⁻³·A⁻¹": "V/m^3", "m⁻²·s·A": "C/m^2",
    "kg⁻¹·m⁻³·s⁴·A²": "F/m", "kg⁻¹·m⁻³·s³·A²": "S/m", "kg·m⁻¹·s⁻²": "J/m^3", "kg·m⁻¹·s⁻³": "W/m^3",
    "kg·s⁻³": "W/m^2", "kg·s⁻²·A⁻¹": "T", "kg·m·s⁻²·A⁻¹": "Wb/m", "m⁻¹·A": "A/m", "m⁻²·A": "A/m^2",
    "kg·m·s⁻³·K⁻¹": "W/(m K)", "m²·s⁻²·K⁻¹": "J/(kg K)", "kg·m⁻³": "kg/m^3",
}
# A dimension two quantities share, named as the field means it; the temperature, the
# displacement, the stress, the wall-distance potential, the time-harmonic vector potential
# and flux density and the fields of both Maxwell models are registered without a dimension
# and are in kelvin, metres, pascals, square metres, Wb/m, tesla and the units given here.
UNIT_OF = {"PassiveScalar": "that of c", "Temperature": "K", "Displacement": "m", "Von Mises Stress": "Pa",
           "WallDistance": "m^2", "Magnetic Vector Potential": "Wb/m", "Magnetic Flux Density": "T",
           "Electric Field": "V/m", "Magnetic Field": "A/m", "Electric Permittivity": "F/m",
           "Electric Conductivity": "S/m", "Local Time Step": "s", "Electric Field-Real": "V/m",
           "Electric Field-Imag": "V/m", "Magnetic Field-Real": "A/m", "Magnetic Field-Imag": "A/m",
           "Poynting Vector": "W/m^2"}

KINDS = {"Scalar": "scalar", "Vector": "vector", "Matrix": "tensor",
         "ComplexVector": "complex vector (read as its -Real and -Imag halves)"}

HEAD = """# Fields each model publishes

Reports, probes, monitors, the field exporter and expressions (`{Temperature}`) read a field by
its name. A model publishes its fields when it is added to the model manager; the names below
are exactly those, with their unit (SI; 1 for a count or a ratio). A complex field is read as its
two halves, `"<name>-Real"` and `"<name>-Imag"`, by probes, `MinMaxReport` and the exporter;
integrals, averages and expressions read neither the field nor halves formed so; they read a
half that a model publishes as a vector field of its own (`Electric Field-Real` below). A tensor field is
written by the exporter only. Asking a report for a name that does not exist raises an error
naming it (a probe or a `MinMaxReport` warns and answers None). The units below are not what
`list_functions()` prints: its label is the dimension a model registers the field with, which
for several fields is not their unit (`Temperature`, in K, is labelled "[1]").

This file is generated from the code by `tests/python/test_published_fields.py --write`, and the
test fails when the two differ.

## What the exporter writes

The field exporter does not copy a model's unknowns: at every save it evaluates each field cell
by cell and writes, for every cell of a body, the values at the cell's own points (its corners
at export order 1, the points of a Lagrange cell of the export order above that). How a field
is evaluated there depends on what the field is, not on the model's element order:

- A continuous field (every field below except those named next) is interpolated in each cell
  at the nodes of a continuous space of the export order. A node shared by several cells takes
  the value from one of them, the last in the process's numbering; nothing is averaged, and the
  processes do not reconcile the nodes on their borders. Where the quantity itself jumps
  between cells (a gradient, a flux, a current density, a material property), a node on such a
  face therefore carries one cell's value: at the corners along a coil's straight side the
  current density can read far from its value inside the cells. A probe reads the field
  itself at a point: compare it with exported values at points inside a cell (an export order
  of 2 or more writes such points), not at nodes on faces where the quantity jumps.
- A discontinuous field (the electrostatic potential in the discontinuous formulation) is
  interpolated in each cell at the Gauss-Legendre points of a
  discontinuous space of the export order and written cell by cell; at the corners the cell's
  polynomial is extrapolated there. Exported at the model's element order this polynomial is
  the model's own; at a lower order the corner values differ from a probe's by the
  interpolation error.
- A field with one value per cell (the mesh's fields but `Position`, `Partition Index`,
  `Refinement Level`, `Electrostatics Model Order`, `Local Time Step` and the coils'
  `Coil Cross Section`, `Coil Group` and `Coil Index`) and one without
  spatial dependency (the runner's counters) is written as one value per cell.
- The halves of a complex field are interpolated as continuous fields whatever the field is; a
  tensor is written as its six components xx, yy, zz, yz, xz, xy.
"""


def published(make_runner=None, make_model=None):
    """The fields a fresh simulation publishes beyond the built-in ones, as {name: (kind, unit)}."""
    sim = vornel.Simulation.New("fields", verbosity_level=vornel.Verbosity.ERROR)
    try:
        functions = sim.get_coefficient_manager()
        before = {p.name for p in functions.list_functions()} if make_runner or make_model else set()
        keep = []
        if make_runner:
            keep.append(make_runner())
        if make_model:
            keep.append(make_model())
            sim.get_model_manager().add_model(keep[-1])
        return {p.name: (str(p.type).rsplit(".", 1)[-1], p.dimension)
                for p in functions.list_functions() if p.name not in before}
    finally:
        del sim
        gc.collect()


def meaning(title, name):
    text = MEANINGS.get((title, name), MEANINGS.get(name))
    if text is None:
        raise KeyError(f"{title}: the field \"{name}\" has no meaning in {__file__}; add one to MEANINGS")
    return text


def table(title, fields, notes=None):
    lines = ["| field | kind | unit | meaning |", "|---|---|---|---|"]
    for name in sorted(fields):
        kind, dimension = fields[name]
        unit = UNIT_OF.get(name, UNITS.get(dimension, dimension))
        note = f" ({notes[name]})" if notes and notes.get(name) else ""
        text = (meaning(title, name) + note).replace("|", "\\|")
        lines.append(f"| `{name}` | {KINDS[kind]} | {unit} | {text} |")
    return lines


def generate():
    out = [HEAD, "## Every simulation", "",
           "The mesh's fields, there before any model is added:", ""]
    out += table("", published())
    out += ["", "The runner's counters (a steady runner publishes `Iteration` only):", ""]
    out += table("", published(make_runner=lambda: vornel.UnsteadyRunner(1.0, 0.1, 1)))
    for title, cls, variants in MODELS:
        out += ["", f"## {title}", "", f"`{cls.__module__}.{cls.__name__}`", ""]
        by_variant = [(label, published(make_model=make)) for label, make in variants]
        fields = {}
        for _, found in by_variant:
            fields.update(found)
        notes = {}
        if len(by_variant) > 1:
            for name in fields:
                having = [label for label, found in by_variant if name in found]
                if len(having) < len(by_variant):
                    notes[name] = " and ".join(having) + " formulation only"
        if not fields:
            out.append("Publishes no field of its own.")
            continue
        out += table(title, fields, notes)
    return "\n".join(out) + "\n"


def test_the_tables_of_published_fields_are_the_code():
    expected = generate()
    written = FIELDS.read_text() if FIELDS.exists() else ""
    assert written == expected, (f"{FIELDS} differs from what the models publish; rewrite it with "
                                 f"`python3 tests/python/test_published_fields.py --write`")


def test_every_model_class_has_a_table():
    from test_models import model_classes
    assert {cls for _, cls, _ in MODELS} == set(model_classes())


if __name__ == "__main__":
    if sys.argv[1:] != ["--write"]:
        sys.exit(__doc__)
    FIELDS.write_text(generate())
    print(f"wrote {FIELDS}")
