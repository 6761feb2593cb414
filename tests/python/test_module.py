import importlib
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import vornel

from test_console_output import same_on_every_process, single_process_only


@same_on_every_process
def test_module_tree_and_docstrings():
    assert vornel.__doc__ == "vornel python bindings"
    assert not hasattr(vornel, "__version__")
    assert vornel.models.__doc__ == (
        "Bindings for vornel model modules such as passive scalar, thermal, and structural models.")
    for name in ["methods", "motion", "thermal", "structural", "walldistance", "models.passive_scalar",
                 "electromagnetics", "electromagnetics.timedomainmagnetic", "electromagnetics.coil",
                 "electromagnetics.core_loss", "electromagnetics.timedomainmaxwell",
                 "electromagnetics.timeharmonicmagnetic", "electromagnetics.timeharmonicmaxwell",
                 "electromagnetics.electrostatics", "electromagnetics.module",
                 "electromagnetics.module.special", "electromagnetics.module.superconductor",
                 "electromagnetics.module.lamination", "electromagnetics.module.implicit_geometry",
                 "electromagnetics.module.optimization"]:
        module = importlib.import_module("vornel." + name)
        assert module.__doc__ is None, name
        parent, _, leaf = ("vornel." + name).rpartition(".")
        assert getattr(importlib.import_module(parent), leaf) is module


@same_on_every_process
def test_exported_enumeration_members():
    assert vornel.DEBUG is vornel.Verbosity.DEBUG
    assert vornel.RK4 is vornel.TimeSteppingScheme.RK4 and vornel.RK4.value == 4
    for hidden in ["Boundary", "TimeStep", "Volume"]:
        assert not hasattr(vornel, hidden)
    with pytest.raises(ValueError):
        vornel.Verbosity(3)


@same_on_every_process
@pytest.mark.parametrize("member, text", [
    (vornel.Verbosity.DEFAULT, "Verbosity.DEFAULT"),
    (vornel.Verbosity.WARNING, "Verbosity.WARNING"),
    (vornel.Where.Boundary, "Where.Boundary"),
    (vornel.Event.Kind.TimeStep, "Event.Kind.TimeStep"),
    (vornel.MeshOrdering.GECKO, "MeshOrdering.GECKO"),
    (vornel.Partitioning.Contiguous, "Partitioning.Contiguous"),
    (vornel.TimeSteppingScheme.RK2, "TimeSteppingScheme.RK2"),
])
def test_enumeration_representation(member, text):
    assert repr(member) == text


@same_on_every_process
def test_argument_conversions():
    # float parameter: an int converts; int parameter: a float does not; bool: only True/False.
    assert vornel.FixedVector(1, 2, 3).to_tuple() == (1.0, 2.0, 3.0)
    with pytest.raises(TypeError):
        vornel.Matrix(3.0, 2)
    with pytest.raises(TypeError):
        vornel.NonConformingOption(1)
    # list[float] takes a tuple but not a str; a 3-array refuses two items.
    assert vornel.Table2D((0.0,), (1.0,), [(2.0,)]).get_values() == [2.0]
    with pytest.raises(TypeError):
        vornel.Table2D("ab", [1.0], [[1.0], [2.0]])
    with pytest.raises(TypeError):
        vornel.FixedVector([1.0, 2.0])


@same_on_every_process
def test_values_converted_inside_a_call_follow_the_parameter_rules():
    from fractions import Fraction
    from vornel import structural as st

    # A table row comes back as a new list of floats: changing it leaves the table as it was.
    table = vornel.Table2D([0.0, 1.0], [0.0, 1.0, 2.0], [[1, 2, 3], [4, 5, 6]])
    row = table[1]
    assert row == [4.0, 5.0, 6.0] and all(type(v) is float for v in row)
    row[0] = 9.0
    assert table[1] == [4.0, 5.0, 6.0]
    # A vector: a sequence of exactly three items, never a string, each converting as a float.
    st.TractionBoundaryCondition("t", 2 @ vornel.Bnd, (0.5, 0, True))
    st.TractionBoundaryCondition("t", 2 @ vornel.Bnd, (Fraction(1, 3), 0, 0))
    for refused, error, message in [((0.5, 0), TypeError, "Expected vector sequence of length 3"),
                                    ((0, "1", 0), RuntimeError, "TractionBoundaryCondition 't': traction '1' is not a number."),
                                    ("abc", TypeError, "Expected CffVectorVariableInputTrait | sequence(len=3)")]:
        with pytest.raises(error) as raised:
            st.TractionBoundaryCondition("t", 2 @ vornel.Bnd, refused)
        assert str(raised.value) == message
    # Beside a factory, the argument-free __new__ only allocates an instance of the class.
    assert type(st.TractionBoundaryCondition.__new__(st.TractionBoundaryCondition)) is st.TractionBoundaryCondition


@same_on_every_process
def test_sequence_parameters_take_any_sequence_but_text_item_by_item():
    from vornel.electromagnetics.module import optimization as opt

    # list[int]: a tuple of bools converts item by item (the call goes on to want a simulation);
    # a float item, text, bytes and an iterator that is no sequence do not match.
    for given in ([0], (True,)):
        with pytest.raises(RuntimeError):
            opt.MeshMorpher(given)
    class Boundless:
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            return 0

    # A sequence claiming a length no list can hold is refused, not the end of the process.
    for given in ([0.5], "ab", b"ab", iter([0]), Boundless()):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            opt.MeshMorpher(given)
    # Three numbers: exactly three, each converting as a float.
    vornel.ProbeReport.Line("l", "T", (0, 0, 0), [1, 1, 1.0], 3)
    for given in ([0, 0], [0, 0, 0, 0], "abc", [0, 0, "1"]):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            vornel.ProbeReport.Line("l", "T", given, (1, 1, 1), 3)
    x = vornel.Table2D([0, 1], [0.0], [[1], [2]]).get_x()
    assert x == [0.0, 1.0] and all(type(v) is float for v in x)


def test_a_refused_call_keeps_no_reference():
    single_process_only()
    # An argument of a class type, of a number type and of a sequence type that no signature
    # takes; a kept reference shows at exit as a leak.
    script = textwrap.dedent("""
        import vornel
        from vornel.electromagnetics import coil
        for call in (lambda: coil.ExcitationCoilModel().add_coil_specification(3),
                     lambda: coil.CoilSpecification("w", "x", None, None, None),
                     lambda: vornel.Table2D("ab", [1.0], [[1.0], [2.0]])):
            try:
                call()
            except TypeError as error:
                print(error)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("incompatible function arguments") == 3, result.stdout
    assert "it must be" not in result.stdout, result.stdout
    assert "leaked" not in result.stderr, result.stderr


REFUSED_CALLS = [
    "vornel.electromagnetics.timeharmonicmagnetic.TangentialMagneticFieldBoundaryCondition("
    "'t', 1 @ vornel.Bnd, (0, 0, 1.0))",
    "vornel.CffGaussianPulse(1.0)",
    "vornel.ComplexFixedVector(1.0)",
    "vornel.CffGaussianPulse(1, 2, 3, 4, 5, 6, 7)",
    # A type that takes itself, and one whose argument no conversion takes.
    "vornel.FixedMatrix([1, 2])",
    "vornel.electromagnetics.timedomainmagnetic.ElectricConductivityMethodLinearAnisotropic('x')",
    "vornel.Point(None, 0, 0)",
    "vornel.ProbeReport.Line('l', 'absent', (0, 0, 0), (1, 0, 0), -1)",
]
CALL_ENDED = "-- call ended --"


@pytest.fixture(scope="module")
def refused_calls():
    """The output of each of REFUSED_CALLS, made in turn in one process of its own: a call
    through a type that takes itself once nested without end and ended the process, which
    leaves the calls after it without their end line."""
    single_process_only()
    script = "import vornel\n" + "".join(textwrap.dedent(f"""
        try:
            {call}
        except TypeError as error:
            print(error)
        print({CALL_ENDED!r}, flush=True)
    """) for call in REFUSED_CALLS)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    outputs = result.stdout.split(CALL_ENDED + "\n")
    return dict(zip(REFUSED_CALLS, outputs[:-1])), result


@pytest.mark.parametrize("call", REFUSED_CALLS)
def test_a_refused_call_raises_the_binding_librarys_error_alone(refused_calls, call):
    outputs, result = refused_calls
    assert call in outputs and result.returncode == 0, result.stderr[-2000:]
    output = outputs[call]
    # The binding library's TypeError, its signatures listed and the types it was given, with
    # nothing after them.
    assert "(): incompatible function arguments. The following argument types are supported:" in output
    assert output.rstrip("\n").split("\n\n")[-1].startswith("Invoked with types:"), output


def test_every_class_refuses_calls_it_does_not_take_with_an_error():
    single_process_only()
    script = textwrap.dedent("""
        import sys
        sys.path.insert(0, sys.argv[1])
        from model_setups import bound_classes
        for cls in bound_classes():
            for arguments in [(), ("x",), ([1, 2],), ("x", [1.0]), (None, None, None)]:
                try:
                    cls(*arguments)
                except Exception:
                    pass
        print("all refused or taken")
    """)
    here = pathlib.Path(__file__).resolve().parent
    result = subprocess.run([sys.executable, "-c", script, str(here)], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.endswith("all refused or taken\n")


@same_on_every_process
def test_constants():
    c = vornel.Constants
    assert c.pi == 3.141592653589793
    assert c.vacuum_permeability * c.vacuum_reluctivity == pytest.approx(1.0, rel=1e-15)
    assert (c.vacuum_permittivity, c.stefan_boltzmann) == (8.8541878128e-12, 5.670374419e-08)


@same_on_every_process
def test_classes_without_constructor():
    for cls in [vornel.Machine, vornel.PerformanceData, vornel.RunnerTrait]:
        with pytest.raises(TypeError, match="no constructor defined"):
            cls()


def _documentation(obj):
    """The docstring of a class, or of a function without the signature line nanobind puts first."""
    doc = obj.__doc__ or ""
    return doc if isinstance(obj, type) else doc.partition("\n\n")[2]


@same_on_every_process
@pytest.mark.parametrize("obj, opening", [
    (vornel.Simulation, "Manages domain, runner, materials, reports, and coefficient functions for a vornel simulation."),
    (vornel.Simulation.New, "Create a new simulation instance."),
    (vornel.Simulation.initialize, "Initialize the simulation."),
    (vornel.Simulation.reset, "Reset the simulation."),
    (vornel.Simulation.run, "Execute the simulation."),
    (vornel.Simulation._save, "Save simulation properties to a file."),
    (vornel.Simulation._load, "Load simulation properties from a file."),
    (vornel.Simulation.get_runner, "Get the simulation runner."),
    (vornel.Machine.print, "Print a message if it's the main process."),
    (vornel.ModelTrait, "A base class representing a generic simulation model."),
])
def test_docstrings_begin_as_written(obj, opening):
    assert _documentation(obj).startswith(opening + "\n") or _documentation(obj) == opening


def test_failing_registration_is_an_import_error_with_its_cause(tmp_path):
    single_process_only()
    # A submodule whose docstring cannot be set makes one register function fail.
    script = textwrap.dedent("""
        import sys, types
        class Frozen(types.ModuleType):
            __doc__ = property(lambda self: None)
        sys.modules["vornel.models"] = Frozen("vornel.models")
        try:
            import vornel
        except ImportError as e:
            print(type(e).__name__, "|", e, "|", type(e.__cause__).__name__, "|", e.__context__ is e.__cause__)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.stdout.strip() == (
        "ImportError | Encountered an error while initializing the extension. | AttributeError | True")


def test_refused_in_a_second_interpreter():
    single_process_only()
    pytest.importorskip("_interpreters")
    script = textwrap.dedent("""
        import _interpreters
        failure = _interpreters.run_string(_interpreters.create(), "import vornel")
        print(failure.type.__name__, "|", failure.msg)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.stdout.strip() == "ImportError | module vornel does not support loading in subinterpreters"


@same_on_every_process
def test_documented_keywords_are_the_bindings():
    # Every `Class.method(..., keyword=...)` the README or a page under docs/ shows must be a
    # keyword the binding takes.
    root = pathlib.Path(__file__).resolve().parents[2]
    pages = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    calls = [call for page in pages for call in re.findall(r"`([A-Z]\w*(?:\.\w+)*)\(([^`]*)\)`", page.read_text())]
    assert any(keyword for _, keyword in calls if "=" in keyword)
    for name, arguments in calls:
        target = vornel
        for part in name.split("."):
            target = getattr(target, part)
        signature = target.__doc__.splitlines()[0]
        for keyword in re.findall(r"(\w+)=", arguments):
            assert re.search(rf"\b{keyword}:", signature), f"{name} takes no keyword {keyword}: {signature}"


@same_on_every_process
def test_help_on_the_simulation_lists_saving_and_loading():
    import pydoc
    text = pydoc.render_doc(vornel.Simulation, renderer=pydoc.plaintext)
    for call, summary in (("_save", "Save simulation properties to a file."),
                          ("_load", "Load simulation properties from a file.")):
        assert f"{call}(self, file_path: str | os.PathLike) -> None" in text, text
        assert summary in text, text


@same_on_every_process
def test_a_factory_names_its_class_as_what_it_returns():
    # Every overload of a bound __new__ that takes arguments returns the class (or a Python
    # subclass of it), and says so in its signature.
    from model_setups import bound_classes

    wrong = []
    for cls in bound_classes():
        new = cls.__dict__.get("__new__")
        for signature in getattr(new, "__nb_signature__", ()):
            text = signature[0]
            if "(cls" in text and not text.rstrip().endswith(f"-> {cls.__module__}.{cls.__qualname__}"):
                wrong.append(f"{cls.__module__}.{cls.__qualname__}: {text}")
    assert not wrong, "\n".join(wrong)
    lines = [line for line in vornel.MatchingInterfaceCondition.__new__.__doc__.splitlines()
             if line.startswith("__new__(cls")]
    assert len(lines) == 2 and all(line.endswith("-> vornel.MatchingInterfaceCondition") for line in lines), lines


@same_on_every_process
def test_docstrings_that_the_interface_words_read_as_written():
    maxwell = vornel.electromagnetics.timedomainmaxwell
    assert vornel.Simulation.__doc__ == (
        "Manages domain, runner, materials, reports, and coefficient functions for a vornel simulation.\n\n"
        "Parameters\n----------\nname : str\n    The name of the simulation.")
    for method, first in (("initialize", "Initialize the simulation."), ("reset", "Reset the simulation."),
                          ("run", "Execute the simulation."), ("_save", "Save simulation properties to a file."),
                          ("_load", "Load simulation properties from a file.")):
        assert getattr(vornel.Simulation, method).__doc__.split("\n\n", 1)[1] == first, method
    assert vornel.UnsteadyRunner.get_time_step_size.__doc__.endswith(
        "Get the current time step size.\n\nReturns\n-------\nfloat\n    The current time step size.")
    marker = maxwell.FarFieldRadiationSensor.__doc__.split("marker : Marker\n", 1)[1].split("\nfrequency_start", 1)[0]
    assert " ".join(marker.split()) == (
        "Marker of the Huygens surface to integrate over. It must be star-shaped about its own centroid (any convex "
        "surface qualifies) and closed unless `image_plane` closes it; both are checked when the surface is first "
        "walked.")
