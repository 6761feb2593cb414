"""Every number a bound class takes has a declared range (the class's `_admitted` rows): the
test walks every class of the module, requires a row for each number its constructors, static
factories, methods and properties take, and gives each row's argument NaN, the infinities and the
nearest values outside its range wherever the argument enters. Each must be refused naming the
class and the argument; a class without its declaration fails the walk."""
import math
import re
import types

import pytest
from mpi4py import MPI

import vornel
from vornel.electromagnetics import timeharmonicmaxwell as thmax
from vornel.electromagnetics.module import optimization as opt

from test_console_output import same_on_every_process

NAN, INF = math.nan, math.inf

# What a parameter annotation is when it carries numbers a script types: these need a row.
NUMERIC = {"float", "int", "complex", "object", "vornel.FixedVector", "vornel.FixedMatrix",
           "collections.abc.Sequence", "collections.abc.Sequence[float]", "collections.abc.Sequence[int]",
           "collections.abc.Sequence[collections.abc.Sequence[float]]"}
# Coefficient functions: a constant one is checked against the row where the class declares one.
FUNCTIONS = re.compile(r"^vornel\.Cff(Scalar|Vector|Matrix)Variable(Input)?Trait$")
# Parameters that take no number although their type would allow one, with the reason.
NOT_NUMBERS = {
    ("Machine", "print", "args"): "prints whatever it is given",
    ("PerformanceTracker", "print", "args"): "prints whatever it is given",
    # Attribute numbers and set names, which validation checks against the mesh.
    ("VolMarker", "__call__", "arg"): "mesh attributes",
    ("BndMarker", "__call__", "arg"): "mesh attributes",
    # This overload refuses whatever it is given, pointing to Constant, which takes the numbers.
    ("TimeHarmonicMaxwellGeneralMaterial", "__init__", "magnetic_permeability"): "refuses all",
    ("TimeHarmonicMaxwellGeneralMaterial", "__init__", "electric_permittivity"): "refuses all",
    ("TimeHarmonicMaxwellGeneralMaterial", "__init__", "electric_conductivity"): "refuses all",
    # Numbers whose refusals are the class's own fixed texts.
    ("TimeHarmonicMagneticRefinement", "set_marking_fraction", "fraction"): "its own runtime error",
    ("TimeDomainMagneticRefinement", "set_marking_fraction", "fraction"): "its own runtime error",
    ("MeshMotionClockedSlidingInterface", "__init__", "n_circle"): "its own runtime error",
    ("TimeHarmonicMaxwellModel", "__init__", "order"): "any value; the validation before the run names one below 1",
    ("TimeDomainMaxwellModel", "__init__", "order"): "any value; the library's spaces and kernels judge it when the "
                                                     "model is set up",
    ("TimeDomainMaxwellModel", "set_source_field", "cff_electric_field"):
        "a sequence becomes a constant, which judges its numbers",
    ("TimeDomainMaxwellModel", "set_source_field", "cff_magnetic_field"):
        "a sequence becomes a constant, which judges its numbers",
    ("TimeDomainMaxwellModel", "set_initial_field", "cff_electric_field"):
        "a sequence becomes a constant, which judges its numbers",
    ("TimeDomainMaxwellModel", "set_initial_field", "cff_magnetic_field"):
        "a sequence becomes a constant, which judges its numbers",
    ("StructuralModel", "__init__", "order"): "any value; the validation before the run names one below 1",
    ("ElectrostaticsModel", "__init__", "order"): "any value; the library's spaces judge it when they are built",
    ("ElectrostaticMaterial", "__new__", "electric_permittivity"): "any value but a non-finite number; the "
                                                                   "validation before the run names one of 0 or below",
    ("CffFicheraBoundary", "__init__", "lambda_"): "any exponent",
    # Parameters, control values and displacements are taken as given; NaN passes through.
    ("BSplineSurface", "basis", "u"): "any value",
    ("BSplineSurface", "basis", "v"): "any value",
    ("BSplineSurface", "evaluate", "u"): "any value",
    ("BSplineSurface", "evaluate", "v"): "any value",
    ("BSplineSurface", "evaluate", "control_points"): "any value",
    ("BSplineSurface", "sobolev_smooth", "g"): "any value",
    ("MeshMorpher", "morph", "design_displacements"): "any value; a NaN minimum Jacobian is no tangle",
    ("MeshMorpher", "morph_adjoint", "w_hat"): "any value",
    ("MeshMorpher", "max_feasible_scale", "design_displacements"): "any value",
}


def bound_classes():
    seen, found = set(), []

    def walk(scope):
        for obj in list(vars(scope).values()):
            if isinstance(obj, types.ModuleType) and obj.__name__.startswith("vornel") and obj.__name__ not in seen:
                seen.add(obj.__name__)
                walk(obj)
            elif isinstance(obj, type) and obj.__module__.startswith("vornel") and obj not in seen:
                seen.add(obj)
                if not issubclass(obj, (int, float)) and "enum" not in type(obj).__name__.lower():
                    found.append(obj)
                walk(obj)

    walk(vornel)
    return found


def split_top_level(text):
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        depth += c in "[(" and 1 or (c in "])" and -1 or 0)
        if c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def parameters(signature):
    """(name, annotation, has default) of each parameter but self and cls."""
    inner = signature[signature.index("(") + 1:signature.rindex(") ->") if ") ->" in signature else -1]
    result = []
    for part in split_top_level(inner):
        if part in ("/", "*") or part.startswith("*"):
            continue
        declaration, _, default = part.partition(" = ")
        name, _, annotation = declaration.partition(": ")
        if name not in ("self", "cls"):
            result.append((name.strip(), annotation.strip(), bool(default)))
    return result


def entry_points(cls, inherited=False):
    """Every way a number enters the class, (kind, name, parameter lists): its own, or with
    `inherited` those of the classes it extends too."""
    points = []
    own = vars(cls)
    for name in ("__new__", "__init__"):
        function = own.get(name)
        if function is not None and hasattr(function, "__nb_signature__"):
            lists = [parameters(s[0]) for s in function.__nb_signature__ if "(arg: object, /)" not in s[0]]
            if any(lists):
                points.append(("construct", name, lists))
                break
    for name in dir(cls):
        if name.startswith("_") and name != "__call__":
            continue
        attribute = getattr(cls, name, None)
        if isinstance(attribute, property):
            if attribute.fset is not None and (inherited or name in own):
                points.append(("property", name, [[(name, "property", False)]]))
            continue
        if hasattr(attribute, "__nb_signature__") and (inherited or name in own):
            kind = "method" if type(attribute).__name__ == "nb_method" else "static"
            points.append((kind, name, [parameters(s[0]) for s in attribute.__nb_signature__]))
    return points


# Numbers a class stores as given, with the reason.
STORED_AS_GIVEN = {
    # Every window and threshold is one the search can follow: a window that ends before it
    # starts never runs it, a threshold of zero or below never skips.
    ("LineSearch", "set_iteration_window", "min_iter"): "any window",
    ("LineSearch", "set_iteration_window", "max_iter"): "any window",
    ("LineSearch", "set_residual_skip_threshold", "threshold"): "any threshold",
    ("LineSearch", "set_max_alpha", "max_alpha"): "any bound",
    # Thermal conditions take any function; a constant one refuses what it cannot hold itself.
    ("TemperatureCondition", "__new__", "temperature"): "any function",
    ("VolumetricHeatSourceCondition", "__new__", "heat_power_density"): "any function",
    ("ConvectionBoundaryCondition", "__new__", "convection_efficiency"): "any function",
    ("ConvectionBoundaryCondition", "__new__", "temperature_medium"): "any function",
    ("RadiationBoundaryCondition", "__new__", "emissivity"): "any function",
    ("RadiationBoundaryCondition", "__new__", "ambient_temperature"): "any function",
    # Plain records: the methods made from them refuse the numbers a saved record cannot hold.
    ("LinearTemperatureCoefficient", "__init__", "reference_value"): "a plain record",
    ("LinearTemperatureCoefficient", "__init__", "temperature_coefficient"): "a plain record",
    ("LinearTemperatureCoefficient", "__init__", "reference_temperature"): "a plain record",
    ("TemperatureTable", "__init__", "temperature"): "a plain record",
    ("TemperatureTable", "__init__", "values"): "a plain record",
    # A port takes any mode index; a negative one is refused where the port reads its mode.
    ("WaveguideInputPortCondition", "__init__", "mode_index"): "refused by initialize",
    ("WaveguideOutputPortCondition", "__init__", "mode_index"): "refused by initialize",
    # Value types: what holds them checks what it needs.
    ("FixedVector", "__init__", "x"): "a value type",
    ("FixedVector", "__init__", "y"): "a value type",
    ("FixedVector", "__init__", "z"): "a value type",
    ("FixedVector", "__init__", "iterable"): "a value type",
    ("ComplexFixedVector", "__new__", "x"): "a value type",
    ("ComplexFixedVector", "__new__", "y"): "a value type",
    ("ComplexFixedVector", "__new__", "z"): "a value type",
    ("Table2D", "__new__", "x"): "a value type",
    ("Table2D", "__new__", "y"): "a value type",
    ("Table2D", "__new__", "values"): "a value type",
    ("FixedMatrix", "Isotropic", "isotropic_value"): "a value type",
    ("FixedMatrix", "Orthotropic", "xx"): "a value type",
    ("FixedMatrix", "Orthotropic", "yy"): "a value type",
    ("FixedMatrix", "Orthotropic", "zz"): "a value type",
    ("FixedMatrix", "SymmetricTensor", "xx"): "a value type",
    ("FixedMatrix", "SymmetricTensor", "yy"): "a value type",
    ("FixedMatrix", "SymmetricTensor", "zz"): "a value type",
    ("FixedMatrix", "SymmetricTensor", "xy"): "a value type",
    ("FixedMatrix", "SymmetricTensor", "xz"): "a value type",
    ("FixedMatrix", "SymmetricTensor", "yz"): "a value type",
    # The window holds only the values inside it: NaN and the infinities add nothing.
    ("AverageMonitor", "evaluate", "event_value"): "any value; outside the window it adds nothing",
    # The sweep's own checks judge the ranges, in their words; a NaN fails the order of the values.
    ("FarFieldRadiationSensor", "__init__", "frequency_start"): "the sweep's checks",
    ("FarFieldRadiationSensor", "__init__", "frequency_stop"): "the sweep's checks",
    ("FarFieldRadiationSensor", "__init__", "frequency_step"): "the sweep's checks",
    ("FarFieldRadiationSensor", "__init__", "polar_start"): "the sweep's checks",
    ("FarFieldRadiationSensor", "__init__", "polar_stop"): "the sweep's checks",
    ("FarFieldRadiationSensor", "__init__", "polar_step"): "the sweep's checks",
    ("FarFieldRadiationSensor", "__init__", "azimuthal_start"): "the sweep's checks",
    ("FarFieldRadiationSensor", "__init__", "azimuthal_stop"): "the sweep's checks",
    ("FarFieldRadiationSensor", "__init__", "azimuthal_step"): "the sweep's checks",
    # A time is read into the running transform: NaN gives NaN.
    ("FarFieldRadiationSensor", "evaluate", "event_value"): "any time",
    # A cap of zero, below zero or NaN is none; any order samples; any contrast is kept.
    ("RefinementModel", "refine_mesh", "max_relative_increase"): "any cap",
    ("RefinementModel", "refine_along_interface", "sample_ir_order"): "any order",
    ("RefinementModel", "refine_along_interface", "max_refinement_contrast"): "any contrast",
    ("RefinementModel", "equilibrate_refinement", "max_refinement_contrast"): "any contrast",
    # Any traction loads the faces: NaN gives NaN.
    ("TractionBoundaryCondition", "__new__", "traction"): "any traction",
    # The surface impedance's constants meet in the complex arithmetic of its admittance; the
    # constant functions they become refuse what they cannot hold.
    ("SurfaceImpedanceCondition", "Constant", "relative_magnetic_permeability"): "any constant",
    ("SurfaceImpedanceCondition", "Constant", "relative_electric_permittivity"): "any constant",
    ("SurfaceImpedanceCondition", "Constant", "electric_conductivity"): "any constant",
    # A start value becomes a constant function, which refuses what it cannot hold itself.
    ("InitialCondition", "__init__", "uniform_value"): "the constant function's checks",
    ("InitialCondition", "set_constant", "value"): "the constant function's checks",
    # A time is read, not kept: NaN gives NaN.
    ("OscillatingMotion", "displacement_scalar", "time"): "any time",
    # Sorted targets: a number that is not finite, which has no place among them or in the
    # record, is refused by the event itself.
    ("Event", "AtTimes", "times"): "any finite numbers",
    ("AtTimesEvent", "__init__", "times"): "any finite numbers",
    # Values no record holds, which their classes store or compute with as given.
    ("Mesh", "scale", "scale_factor"): "any factor: 0 collapses the mesh, -1 mirrors it",
    ("BSplineSurface", "sobolev_smooth", "length"): "any length",
    ("MeshMorpher", "set_tolerance", "tol"): "any tolerance",
    ("MeshMorpher", "max_feasible_scale", "j_min_fraction"): "any fraction",
    ("AdjointSolver", "set_relative_tolerance", "tol"): "any tolerance",
    ("AdjointSolver", "set_absolute_tolerance", "tol"): "any tolerance",
    ("ShapeOptimizationDriver", "__init__", "design_direction"): "any direction",
    ("ShapeOptimizationDriver", "optimize", "x0"): "any start, which the optimiser projects onto its box",
    ("AdjointSolver", "node_fd_check", "eps"): "any step; the vertex is put back where it was",
    ("TimeDomainMagneticImplicitGeometryMaterial", "__init__", "phi"): "any level set",
    ("TimeDomainMagneticImplicitGeometryMaterial", "__init__", "relative_permeability_iron"): "any permeability",
}


def takes_numbers(cls, callable_name, parameter, annotation):
    key = (cls.__name__, callable_name, parameter)
    if key in NOT_NUMBERS or key in STORED_AS_GIVEN:
        return False
    bare = annotation.replace(" | None", "")
    return bare in NUMERIC and bare != f"{cls.__module__}.{cls.__qualname__}"


def rows_of(cls):
    return {row[0]: row for row in getattr(cls, "_admitted", ())}


# Counters a saved record carries and no script sets: their rows check records alone.
RECORD_ONLY = {"accumulated_count", "skipped_count", "current_time", "current_time_step", "iteration_count"}


@same_on_every_process
def test_every_number_a_bound_class_takes_has_a_declared_range():
    missing, dead = [], []
    for cls in bound_classes():
        rows = rows_of(cls)
        named = set()
        for kind, name, lists in entry_points(cls):
            for params in lists:
                for parameter, annotation, _ in params:
                    named.add(parameter)
                    if kind == "property":
                        continue
                    if takes_numbers(cls, name, parameter, annotation) and parameter not in rows:
                        missing.append(f"{cls.__qualname__}.{name}({parameter}: {annotation})")
        for _, _, lists in entry_points(cls, inherited=True):
            named.update(p[0] for params in lists for p in params)
        for argument in rows:
            parts = argument.strip("()").split(", ")
            if argument in RECORD_ONLY and rows[argument][1]:
                continue
            if not all(part in named for part in parts):
                dead.append(f"{cls.__qualname__}: {argument}")
    assert not missing, "numbers without a declared range:\n" + "\n".join(missing)
    assert not dead, "ranges declared for no argument:\n" + "\n".join(dead)


# ---- the values each range refuses ------------------------------------------------------

def below(x):
    return math.nextafter(x, -INF)


def above(x):
    return math.nextafter(x, INF)


def valid_number(row, given):
    argument, key, kind, lower, upper, other, words = row
    if kind in ("NotBelow", "Above"):
        base = given.get(other, 1.0)
        value = base + 1.0
        return min(value, upper)
    if kind == "Whole":
        return int(max(lower, min(upper, 2)))
    if kind in ("Within", "Open"):
        return lower + 0.5 * (min(upper, lower + 2.0) - lower)
    if kind in ("Positive", "NonNegative"):
        return min(1.0, upper)
    return min(1.0, upper)


def refused_numbers(row, given):
    argument, key, kind, lower, upper, other, words = row
    if kind == "Whole":
        bad = [int(lower) - 1]
        if upper < 2**63:
            bad.append(int(upper) + 1)
        return bad + [NAN]
    bad = [NAN, INF, -INF]
    if kind == "NonNegative":
        bad.append(below(0.0))
    if kind == "Positive":
        bad += [0.0, below(0.0)]
    if kind == "NonZero":
        bad.append(0.0)
    if kind == "Within":
        bad += [below(lower), above(upper)]
    if kind == "Open":
        bad += [lower, upper]
    if kind == "NotBelow":
        bad.append(below(given[other]) if other in given else -INF)
    if kind == "Above" and other in given:
        bad.append(given[other])
    if kind in ("Finite", "NonNegative", "Positive", "NotBelow", "Above") and upper < INF:
        bad.append(above(upper))
    return bad


def valid_vector(row):
    return (0.0, 0.0, 1.0) if row[2] == "Direction" else (1.0, 2.0, 3.0)


def refused_vectors(row):
    if row[2] == "Direction":
        return [(0.0, 0.0, 0.0), (NAN, 0.0, 1.0), (INF, 0.0, 0.0)]
    return [(NAN, 0.0, 0.0), (0.0, INF, 0.0)]


IDENTITY = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]


def wrappable(annotation):
    """A type that the test builds around a number."""
    return annotation in ("vornel.FixedMatrix", "vornel.methods.TemperatureTable") or bool(FUNCTIONS.match(annotation))


def make_value(annotation, row, number):
    """The argument a parameter of `annotation` takes, carrying `number` where the row lies."""
    bare = annotation.replace(" | None", "")
    if bare.startswith("collections.abc.Sequence[collections.abc.Sequence"):
        return [[number] * 3 for _ in range(3)]
    if bare.startswith("collections.abc.Sequence[int"):
        return [number]
    if bare.startswith("collections.abc.Sequence") or bare == "vornel.FixedVector":
        return number
    if bare == "vornel.FixedMatrix":
        return vornel.FixedMatrix.Isotropic(number)
    if FUNCTIONS.match(bare):
        return (vornel.CffConstantVector(*number) if isinstance(number, tuple) else vornel.CffConstantScalar(number))
    if bare == "vornel.methods.TemperatureTable":
        return vornel.methods.TemperatureTable([300.0, 400.0], [number, number])
    if bare == "complex":
        return complex(number, 0.0)
    return number


# Parameters typed `object` or as a sequence that take three numbers.
# Arguments that take a 3x3 nested sequence of finite numbers, any matrix.
MATRICES = {"rotation"}
VECTORS = {"translation", "traction", "tangential_magnetic_field", "tangential_magnetic_field_real",
           "tangential_magnetic_field_imag", "cff_electric_field", "cff_magnetic_field", "remanent_flux_density",
           "iterable", "vec", "start", "end", "design_direction", "sampling_direction"}
# Tables whose abscissae must rise from zero, or that are read as a grid.
TABLES = {"magnetic_field_strength": [0.0, 100.0, 1000.0], "magnetic_flux_density": [0.0, 0.5, 1.0],
          "temperature": [300.0, 400.0, 500.0], "susceptibility": [10.0, 5.0, 1.0], "time": [0.0, 1.0, 2.0],
          "x": [0.0, 1.0, 2.0], "y": [0.0, 1.0, 2.0], "design_vertex_ids": [0], "outer_vertex_ids": [1]}


def fixtures(sim):
    """What a parameter of a bound class type is given; None where the class cannot be made here."""
    from vornel import motion
    from vornel.electromagnetics import timedomainmagnetic as tdm

    def attempt(make):
        try:
            return make()
        except (RuntimeError, ValueError, TypeError):
            return None

    spline = opt.BSplineSurface(4, 4)
    magnetic = tdm.TimeDomainMagneticModel()
    objective = opt.UniformFieldObjective("f", 1 @ vornel.Vol, 1.0)
    made = {
        "str": "x", "collections.abc.Sequence[str]": ["x"], "vornel.Marker": 1 @ vornel.Bnd,
        # A number without a row (one its class refuses in its own words) is given one it takes.
        "float": 1.0,
        # A list taken as given (a B-spline's control values, a morpher's displacements).
        "collections.abc.Sequence[float]": [0.0] * 16,
        "vornel.motion.Motion": motion.RotatingMotion("m", 1 @ vornel.Vol, (0, 0, 0), (0, 0, 1), 1.0),
        "vornel.electromagnetics.timeharmonicmaxwell.WaveguideInputPortCondition":
            thmax.WaveguideInputPortCondition("in", 1 @ vornel.Bnd, 0),
        "vornel.electromagnetics.timeharmonicmaxwell.WaveguideOutputPortCondition":
            thmax.WaveguideOutputPortCondition("out", 2 @ vornel.Bnd),
        "vornel.electromagnetics.module.optimization.BSplineSurface": spline,
        "vornel.ModelTrait": magnetic,
        "vornel.electromagnetics.module.optimization.UniformFieldObjective": objective,
        "vornel.CffVectorVariableInputTrait": vornel.CffConstantVector(1.0, 0.0, 0.0),
        "vornel.electromagnetics.module.optimization.ShapeOptimizationOptions": opt.ShapeOptimizationOptions(),
        "vornel.Probe": None, "object": None,
        # Property methods that Python cannot make: the material's Constant takes the numbers.
        "vornel.electromagnetics.timeharmonicmagnetic.ComplexMagneticPermeabilityPropertyTrait": None,
        "vornel.electromagnetics.timeharmonicmaxwell.ComplexElectricPermittivityPropertyTrait": None,
        "vornel.electromagnetics.timeharmonicmagnetic.ComplexElectricConductivityPropertyTrait": None,
    }
    made["vornel.electromagnetics.module.optimization.MeshMorpher"] = attempt(lambda: opt.MeshMorpher([0], [1]))
    made["vornel.electromagnetics.module.optimization.DesignSurface"] = attempt(
        lambda: opt.DesignSurface(1 @ vornel.Bnd, spline))
    made["vornel.electromagnetics.module.optimization.AdjointSolver"] = attempt(
        lambda: opt.AdjointSolver(magnetic, objective))
    return made


def instances(sim, made):
    """An object of each class whose methods or properties take numbers."""
    from vornel import motion, thermal
    from vornel.electromagnetics import electrostatics as es
    from vornel.electromagnetics import timedomainmagnetic as tdm
    from vornel.electromagnetics import timedomainmaxwell as tdmax
    from vornel.electromagnetics import timeharmonicmagnetic as thmag

    harmonic = thmag.TimeHarmonicMagneticModel(50.0)
    transient = tdm.TimeDomainMagneticModel()
    for report in ("r", "x"):
        sim.get_report_manager().add_report(vornel.VolumeIntegralReport(report))
    return {
        "Mesh": sim.get_domain().get_mesh(), "FieldExporter": sim.get_field_exporter(),
        "Point": vornel.Point(0, 0, 0), "Event": vornel.Event(vornel.Event.Kind.TimeStep),
        "ReportMonitor": vornel.ReportMonitor("m", "r"),
        "AverageMonitor": vornel.AverageMonitor("m", "r", 0.0, 1.0),
        "TimeIntegrationMonitor": vornel.TimeIntegrationMonitor("m", "r", 0.0, 1.0),
        "CffConstantScalar": vornel.CffConstantScalar(1.0), "InitialCondition": vornel.InitialCondition(),
        "LinearTemperatureCoefficient": vornel.methods.LinearTemperatureCoefficient(1.0, 0.0, 300.0),
        "TemperatureTable": vornel.methods.TemperatureTable([300.0], [1.0]),
        "UnsteadyRunner": vornel.UnsteadyRunner(1.0, 0.5, 1), "SteadyRunner": vornel.SteadyRunner(1),
        "RefinementModel": vornel.RefinementModel(),
        "OscillatingMotion": motion.OscillatingMotion("o", 1 @ vornel.Vol, (0, 0, 1), 1.0, 1.0),
        "RotatingMotion": made["vornel.motion.Motion"],
        "SolidTemperatureSolver": thermal.SolidTemperatureModel().get_solver(),
        "TimeHarmonicMagneticSolver": harmonic.get_solver(), "TimeDomainMagneticSolver": transient.get_solver(),
        "LineSearch": transient.get_solver().get_line_search(),
        "TimeDomainMagneticRefinement": transient.get_refinement(),
        "TimeHarmonicMagneticRefinement": harmonic.get_refinement(), "TimeHarmonicMagneticModel": harmonic,
        "TimeHarmonicMaxwellModel": thmax.TimeHarmonicMaxwellModel(1e9),
        "TimeDomainMaxwellModel": tdmax.TimeDomainMaxwellModel(),
        "FarFieldRadiationSensor": tdmax.FarFieldRadiationSensor("s", 1 @ vornel.Bnd, 1e9, 2e9, 1e9, 0.0, 90.0, 45.0,
                                                                 0.0, 90.0, 45.0),
        "ElectrostaticsMeshRefiner": es.ElectrostaticsModel().get_mesh_refiner(),
        "BSplineSurface": made["vornel.electromagnetics.module.optimization.BSplineSurface"],
        "DesignSurface": made["vornel.electromagnetics.module.optimization.DesignSurface"],
        "MeshMorpher": made["vornel.electromagnetics.module.optimization.MeshMorpher"],
        "AdjointSolver": made["vornel.electromagnetics.module.optimization.AdjointSolver"],
        "ShapeOptimizationOptions": opt.ShapeOptimizationOptions(),
    }


def argument_values(cls, params, rows, made):
    """Valid arguments for one signature: every parameter that has a row, and every one without
    a default; None when a parameter of this signature cannot be given here."""
    given, values = {}, {}
    ordered = sorted(params, key=lambda p: list(rows).index(p[0]) if p[0] in rows else -1)
    for name, annotation, has_default in ordered:
        row = rows.get(name)
        bare = annotation.replace(" | None", "")
        if row is not None and bare not in NUMERIC and bare in made:
            row = None
        if row is None:
            if has_default:
                continue
            bare = annotation.replace(" | None", "")
            if bare not in made:
                raise AssertionError(f"{cls.__qualname__}: no fixture for {name}: {annotation}")
            if made[bare] is None:
                return None, None
            values[name] = made[bare]
            continue
        if name in MATRICES:
            values[name] = IDENTITY
        elif name in TABLES and bare.startswith("collections.abc.Sequence"):
            values[name] = list(TABLES[name])
        elif row[2] == "Direction" or name in VECTORS or bare == "vornel.FixedVector":
            values[name] = make_value(annotation, row, valid_vector(row))
        else:
            number = valid_number(row, given)
            given[name] = number
            if annotation.replace(" | None", "").startswith("collections.abc.Sequence[float"):
                values[name] = [number, number + 1.0, number + 2.0] if row[4] == INF else [number] * 3
            else:
                values[name] = make_value(annotation, row, int(number) if annotation == "int" else number)
    return values, given


def bad_values(name, annotation, row, valid, given):
    """(value, whether a wrapper made it) for each value the row refuses."""
    bare = annotation.replace(" | None", "")
    wrapped = bare == "vornel.FixedMatrix" or bool(FUNCTIONS.match(bare)) or bare == "vornel.methods.TemperatureTable"
    if name in MATRICES:
        return [([[1.0, 0.0, 0.0], [0.0, bad, 0.0], [0.0, 0.0, 1.0]], False) for bad in (NAN, INF, -INF)]
    if row[2] == "Direction" or name in VECTORS or bare == "vornel.FixedVector":
        return [(make_value(annotation, row, v), wrapped) for v in refused_vectors(row)
                if not (wrapped and any(map(math.isinf, v)) or wrapped and any(map(math.isnan, v)))]
    numbers = refused_numbers(row, given)
    if annotation == "int" and row[2] in ("NotBelow", "Above"):
        numbers = [NAN, int(given[row[5]]) - (1 if row[2] == "NotBelow" else 0)]
    if isinstance(valid, list):
        result = []
        for number in numbers:
            table = list(valid)
            table[-1] = number
            if bare == "collections.abc.Sequence[collections.abc.Sequence[float]]":
                table = [list(valid[0]), list(valid[1]), [valid[2][0], valid[2][1], number]]
            result.append((table, False))
        return result
    out = []
    for number in numbers:
        if wrapped and not math.isfinite(number):
            continue
        out.append((make_value(annotation, row, number), wrapped))
    return out


def refusal_cases(sim):
    made = fixtures(sim)
    objects = instances(sim, made)
    cases = []
    for cls in bound_classes():
        rows = rows_of(cls)
        if not rows or "_admitted" not in vars(cls):
            continue
        for kind, name, lists in entry_points(cls):
            target = objects.get(cls.__name__) if kind in ("method", "property") else None
            if kind in ("method", "property") and target is None:
                continue
            for params in lists:
                names = {p[0] for p in params}
                annotations = dict((p[0], p[1].replace(" | None", "")) for p in params)
                for argument, row in rows.items():
                    parts = argument.strip("()").split(", ")
                    if not set(parts) <= names:
                        continue
                    if kind != "property" and not all(takes_numbers(cls, name, part, annotations[part]) or
                                                      wrappable(annotations[part]) for part in parts):
                        continue
                    if kind == "property":
                        valid = getattr(target, name)
                        for value, _ in bad_values(name, "list" if isinstance(valid, list) else "float", row,
                                                   valid, {}):
                            cases.append((cls, f"{name} = {value!r}", argument,
                                          lambda t=target, n=name, v=value: setattr(t, n, v)))
                        continue
                    values, given = argument_values(cls, params, rows, made)
                    if values is None:
                        continue
                    call = getattr(target, name) if target is not None else (
                        cls if kind == "construct" else getattr(cls, name))
                    annotation = dict((p[0], p[1]) for p in params)
                    if len(parts) > 1:
                        bads = [dict.fromkeys(parts, 0.0)]
                    else:
                        bads = [{argument: value} for value, _ in
                                bad_values(argument, annotation[argument], row, values[argument], given)]
                    for bad in bads:
                        cases.append((cls, f"{name}({bad})", argument,
                                      lambda c=call, v=values, b=bad: c(**{**v, **b})))
    return cases


# Refusals in a class's fixed words, which do not name the argument, with the reason.
STATED = {
    "BSplineSurface: need n >= degree + 1 control points per direction": "a net too small for its degree",
}
# Refusals whose text and exception type are both the class's own, with the reason.
STATED_RUNTIME = {
    "Number of points must be at least 2.": "a line of fewer than two points, refused by the line itself",
}


def test_every_declared_range_refuses_what_lies_outside_it(simulation):
    failures = []
    cases = refusal_cases(simulation)
    assert len(cases) > 500
    for cls, shown, argument, call in cases:
        try:
            call()
        except Exception as error:  # noqa: BLE001 - any other kind is a failure of its own
            text = str(error)
            # A value no signature takes raises the binding library's own TypeError.
            unfit = isinstance(error, TypeError) and "(): incompatible function arguments." in text
            named = (argument in text and any(base.__name__ in text for base in cls.__mro__) or text in STATED
                     or text in STATED_RUNTIME or unfit)
            kinds = RuntimeError if text in STATED_RUNTIME else (ValueError, TypeError, IndexError)
            if not named or not isinstance(error, kinds):
                failures.append(f"{cls.__qualname__}.{shown}: {type(error).__name__}: {text}")
            continue
        failures.append(f"{cls.__qualname__}.{shown}: accepted")
    assert not failures, f"{len(failures)} of {len(cases)} not refused as they should be:\n" + "\n".join(failures)


# The values a range would refuse, for a number the class takes as given.
def unranged_values(annotation, name, valid):
    bare = annotation.replace(" | None", "")
    numbers = (NAN, INF, -INF, -1.0, 0.0)
    if bare in ("float", "object"):
        return list(numbers)
    if bare.startswith("collections.abc.Sequence[float") or bare == "vornel.FixedVector":
        size = 3 if name in VECTORS else len(valid) if isinstance(valid, list) else 3
        return [[number] * size for number in numbers]
    return []


# Reasons of numbers that their class checks in its own words, not through a declared range.
OWN_CHECKS = ("the sweep's checks", "any finite numbers", "the constant function's checks")


def test_every_number_taken_as_given_is_taken(simulation):
    """No declared range stands where a class takes any value: each number listed as stored as
    given passes NaN, the infinities, -1 and 0 without a refusal naming it. Another failure
    (a solve or a check of the class's own) is not the range's."""
    made = fixtures(simulation)
    objects = instances(simulation, made)
    refused, walked = [], 0
    for cls in bound_classes():
        for kind, name, lists in entry_points(cls):
            target = objects.get(cls.__name__) if kind == "method" else None
            if kind == "property" or (kind == "method" and target is None):
                continue
            for params in lists:
                for parameter, annotation, _ in params:
                    if STORED_AS_GIVEN.get((cls.__name__, name, parameter)) in (None, *OWN_CHECKS):
                        continue
                    try:
                        values, _ = argument_values(cls, params, rows_of(cls), made)
                    except AssertionError:  # another argument of a kind no fixture gives
                        continue
                    if values is None:
                        continue
                    call = getattr(target, name) if target is not None else (
                        cls if kind == "construct" else getattr(cls, name))
                    for value in unranged_values(annotation, parameter, values.get(parameter)):
                        walked += 1
                        try:
                            call(**{**values, parameter: value})
                        except ValueError as error:
                            if re.search(rf"\b{re.escape(parameter)}\b[^:]* is .*; it must be", str(error)):
                                refused.append(f"{cls.__qualname__}.{name}({parameter}={value!r}): {error}")
                        except Exception:  # noqa: BLE001 - not a range's refusal
                            pass
    assert walked > 50
    assert not refused, "refused where the class takes any value:\n" + "\n".join(refused)
