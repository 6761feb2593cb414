"""Runs the README's first script at two processes as a reader would and checks what it prints.

    python3 tests/scripts/check_readme_script.py [MPIEXEC [FLAG...]]

The script is the first ```python block of the README's "A first script" section; the output the
README shows is the block of indented lines after it. The run must print exactly those lines, in
that order and nothing else, every number equal to the README's to the last digit shown.
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_example import same_line  # noqa: E402 - beside this file

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def fail(message):
    print(f"check_readme_script: {message}", file=sys.stderr)
    sys.exit(1)


def script_and_output(text):
    """The section's script and the output lines it shows."""
    section = re.search(r"^## A first script\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    if not section:
        fail("the README has no section '## A first script'")
    body = section.group(1)
    script = re.search(r"^```python\n(.*?)^```\n", body, re.M | re.S)
    if not script:
        fail("the section shows no ```python block")
    shown = []
    for line in body[script.end():].splitlines():
        if line.startswith("    "):
            shown.append(line.strip())
        elif shown and line.strip():
            break
    if not shown:
        fail("the section shows no indented output after its script")
    return script.group(1), shown


def main(mpiexec):
    with open(README) as f:
        script, shown = script_and_output(f.read())
    with tempfile.TemporaryDirectory(prefix="vornel-readme-script-") as directory:
        path = os.path.join(directory, "first.py")
        with open(path, "w") as f:
            f.write(script)
        run = subprocess.run([mpiexec[0], "-np", "2", *mpiexec[1:], sys.executable, path], capture_output=True,
                             text=True, cwd=directory, timeout=600)
        if run.returncode != 0:
            fail(f"the script failed ({run.returncode}):\n{run.stdout}\n{run.stderr}")
    printed = [line for line in run.stdout.splitlines() if line.strip()]
    print(run.stdout)
    if len(printed) != len(shown) or not all(same_line(want, got) for want, got in zip(shown, printed)):
        fail("the script printed\n" + "\n".join(printed) + "\nwhere the README shows\n" + "\n".join(shown))
    print("check_readme_script: passed")


if __name__ == "__main__":
    main(sys.argv[1:] or ["mpirun"])
