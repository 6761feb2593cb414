"""Runs one example at two processes as a user would and checks what it prints.

    python3 tests/scripts/check_example.py NAME [MPIEXEC [FLAG...]]

NAME is the example's file name without ".py". Every figure the example prints as
"Label: value unit (reference-name reference unit)" is held against its printed reference;
an example whose figures have no printed reference lists them below with the value its
docstring promises. The docstring's "Expected output" block must be what the run prints: its
lines appear in the run's output in order, a run of lines between two "..." lines as
consecutive lines, and every number in them equals the run's to the last digit the docstring
shows. An example that writes ParaView output is given a fresh directory and must leave a
series file there. CTest runs this once per example, so an example without a row here, or
without a sample of its output, fails instead of going unchecked.
"""
import ast
import glob
import os
import re
import subprocess
import sys
import tempfile

# Per example: the labels of the lines to check and the tolerance of each, relative to the
# reference or, where a third number is given, to that scale (a figure whose reference may
# be zero); a number instead of None is the expected value of a line that prints no reference.
EXPECTED = {
    "attracting_magnets": {"Attraction": (None, 0.01)},
    "cantilever_beam": {"Tip deflection": (None, 1e-4)},
    "cavity_resonance": {"Resonance frequency": (None, 1e-3)},
    "channel_wall_distance": {"Distance at y = 0.5 m": (None, 1e-6), "Potential at mid-channel": (None, 1e-6)},
    "coaxial_inductance": {"Inductance": (None, 1e-4)},
    "diffusing_scalar": {"c(z = 0, t = 50 s)": (None, 1e-3)},
    "eddy_current_slab": {"Loss per face area": (None, 1e-4)},
    "gmsh_composite_bar": {"Mean temperature of the steel half": (None, 1e-8)},
    "heated_plate": {"Mean temperature": (None, 1e-8)},
    "laminated_core_loss": {"Computed in-sheet loss": (None, 1e-4)},
    "hello": {},
    "rotating_magnet": {f"Torque at {angle} deg": (None, 1e-3, 0.24873) for angle in range(30, 181, 30)},
    "surface_magnet_rotor": {f"Torque at {angle} deg": (None, 5e-3, 0.17411) for angle in range(30, 181, 30)},
    "parallel_plate_capacitor": {"Capacitance": (3.54167513e-09, 1e-8)},
    "waveguide_section": {"|S21| at 10 GHz": (None, 2e-3), "Phase of S21 at 10 GHz": (None, 2e-3)},
    "two_dielectric_capacitor": {"Capacitance": (1.3281282e-09, 1e-6)},
}

NUMBER = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?"
# What follows "Label: ": a value, its unit, and the reference in brackets after its name
# (the last number there that stands apart, so a name may hold numbers of its own).
FIGURE = re.compile(rf"^(?P<value>{NUMBER})(?: [^()]*?)?(?: \([^()]* (?P<reference>{NUMBER})(?: [^()]*)?\))?$")


def fail(message):
    print(f"check_example: {message}", file=sys.stderr)
    sys.exit(1)


LIBRARY_LINE = re.compile(r"^(GMRES|FGMRES|PCG|MINRES|BiCGSTAB|SLI)\b|^\s*(Pass|Iteration)\s*:")


def quiet_violations(source, lines):
    """Lines of an example run at Verbosity.ERROR that no solver may print there.

    Allowed are the iteration table, the lines the example prints itself (known by the literal
    start of each Machine.print in it and in the helpers it shares), the exporter's note of a
    written file and the finite-element library's own solver lines, which it writes to its own
    stream whatever the level.
    """
    texts = []
    for path in (source, os.path.join(os.path.dirname(source), "results.py")):
        with open(path) as f:
            texts.append(f.read())
    if "Verbosity.ERROR" not in texts[0]:
        return []
    own = [p for text in texts for p in re.findall(r'Machine\.print\(\s*f?"([^"{]+)', text)]
    own.append("FieldExporter: saved cycle ")
    return [line for line in lines
            if line.strip() and not line.endswith("|") and line != "  - No residuals available -  "
            and not LIBRARY_LINE.match(line) and not any(line.startswith(prefix) for prefix in own)]


def sample_output(source):
    """The docstring's "Expected output ...:" block, as runs of lines split at "..." lines.

    The block is the indented lines after that heading (which ends with a colon), up to the
    next line of prose."""
    with open(source) as f:
        lines = (ast.get_docstring(ast.parse(f.read())) or "").splitlines()
    starts = [i for i, line in enumerate(lines) if line.startswith("Expected output")]
    if len(starts) != 1:
        return None
    # The heading may run over several lines; it ends with a colon.
    ends = [i for i in range(starts[0], len(lines)) if lines[i].endswith(":") and not lines[i].startswith(" ")]
    if not ends:
        return None
    runs, block = [[]], []
    for line in lines[ends[0] + 1:]:
        if line.strip() and not line.startswith("    "):
            break
        if line.strip():
            block.append(line.strip())
    for line in block:
        if line == "...":
            runs.append([])
        else:
            runs[-1].append(line)
    return [run for run in runs if run] if block else None


def same_line(sample, printed):
    """Whether a printed line is the sample line: the same text between the numbers, and each
    number the sample's to its last digit (half a unit of it either way)."""
    expected, actual = re.split(f"({NUMBER})", sample), re.split(f"({NUMBER})", printed.strip())
    if len(expected) != len(actual):
        return False
    for k, (want, got) in enumerate(zip(expected, actual)):
        if k % 2 == 0:
            if want != got:
                return False
            continue
        mantissa, _, exponent = want.lower().partition("e")
        decimals = len(mantissa.partition(".")[2])
        half_unit = 0.5 * 10.0 ** (int(exponent or 0) - decimals)
        if abs(float(want) - float(got)) > half_unit * (1 + 1e-9):
            return False
    return True


def sample_mismatch(runs, lines):
    """None when every run of sample lines is found in the printed lines, in order; else the
    first run that is not."""
    start = 0
    for run in runs:
        found = next((i for i in range(start, len(lines) - len(run) + 1)
                      if all(same_line(want, got) for want, got in zip(run, lines[i:i + len(run)]))), None)
        if found is None:
            return run
        start = found + len(run)
    return None


def main(name, mpiexec):
    """mpiexec: the launcher and its flags, as a list."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", f"{name}.py")
    if name not in EXPECTED:
        fail(f"no expected figures for example '{name}': add a row to EXPECTED in {__file__}")
    runs = sample_output(source)
    if runs is None:
        fail(f"example '{name}' shows no single 'Expected output ...:' block of indented lines in its docstring")
    with open(source) as f:
        default = re.search(r'output_directory\("([^"]+)"\)', f.read())
    with tempfile.TemporaryDirectory(prefix=f"vornel-example-{name}-") as output:
        run = subprocess.run([mpiexec[0], "-np", "2", *mpiexec[1:], sys.executable, source, output], capture_output=True, text=True,
                             cwd=output, timeout=1200)
        if run.returncode != 0:
            fail(f"example '{name}' failed ({run.returncode}):\n{run.stdout}\n{run.stderr}")
        lines = run.stdout.splitlines()
        print(run.stdout)
        for label, (expected, tolerance, *scale) in EXPECTED[name].items():
            found = [FIGURE.match(line[len(label) + 2:]) for line in lines if line.startswith(label + ": ")]
            if len(found) != 1 or found[0] is None:
                fail(f"example '{name}' printed no single line '{label}: value (reference)'")
            value = float(found[0]["value"])
            reference = expected if expected is not None else found[0]["reference"]
            if reference is None:
                fail(f"example '{name}': '{label}' prints no reference to hold its value against")
            reference = float(reference)
            if abs(value - reference) > tolerance * (scale[0] if scale else abs(reference)):
                fail(f"example '{name}': {label} = {value!r}, not within {tolerance:g} of {reference!r}")
        # The docstring shows the output directory a run without arguments uses, and the
        # temporary directory as /tmp.
        shown = [line.replace(output, os.path.join("/tmp", default[1])) if default else line for line in lines]
        temporary = tempfile.gettempdir().rstrip("/") + "/"
        if temporary != "/tmp/":
            shown = [line.replace(temporary, "/tmp/") for line in shown]
        missing = sample_mismatch(runs, shown)
        if missing is not None:
            fail(f"example '{name}': its docstring's sample output is not what the run printed; these lines were not "
                 f"found in order:\n" + "\n".join(missing))
        quiet = quiet_violations(source, lines)
        if quiet:
            fail(f"example '{name}' runs at Verbosity.ERROR but printed lines that are neither the iteration "
                 f"table nor its own:\n" + "\n".join(quiet[:10]))
        if any(line.startswith("ParaView output: ") for line in lines) and not glob.glob(
                os.path.join(output, "**", "*.series"), recursive=True):
            fail(f"example '{name}' announced ParaView output but wrote no series file in {output}")
    print(f"check_example: {name} passed")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:] or ["mpirun"])
