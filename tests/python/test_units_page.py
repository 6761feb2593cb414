"""docs/units.md gives every physical argument of every bound class, and of its factories
(`Constant`, `Isotropic`, ...), a unit and a meaning, and lists no argument that is not there."""
import inspect
import pathlib
import re

from model_setups import bound_classes
from test_console_output import same_on_every_process
from test_docstrings import PHYSICAL, constructor_arguments, names_a_unit, signature_arguments

pytestmark = same_on_every_process

PAGE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "units.md"


def physical_arguments():
    """{"module.Class" or "module.Class.Factory": [argument names]} of what the module binds."""
    wanted = {}
    for cls in bound_classes():
        qualified = f"{cls.__module__}.{cls.__qualname__}".replace("vornel.", "", 1)
        arguments = [name for name, kind in constructor_arguments(cls).items() if PHYSICAL.search(kind)]
        if arguments:
            wanted[qualified] = arguments
        for name, member in vars(cls).items():
            if not name[:1].isupper() or inspect.isclass(member) or not callable(member):
                continue
            found = {}
            for line in (getattr(member, "__doc__", None) or "").splitlines():
                if line.startswith(f"{name}("):
                    found.update(signature_arguments(line))
            arguments = [a for a, kind in found.items() if PHYSICAL.search(kind)]
            if arguments:
                wanted[f"{qualified}.{name}"] = arguments
    return wanted


def page_rows():
    """{heading: {argument: (unit, meaning)}} of the page's tables."""
    rows, heading = {}, None
    for line in PAGE.read_text().splitlines():
        title = re.match(r"^### `([\w.]+)`$", line)
        if title:
            heading = title.group(1)
            rows.setdefault(heading, {})
            continue
        row = re.match(r"^\| `(\w+)` \| (.*?) \| (.*?) \|$", line)
        if row and heading:
            rows[heading][row.group(1)] = (row.group(2).strip(), row.group(3).strip())
    return rows


def test_every_physical_argument_has_a_unit_and_a_meaning_on_the_page():
    wanted, rows = physical_arguments(), page_rows()
    assert wanted and rows
    problems = []
    for heading, arguments in wanted.items():
        for argument in arguments:
            unit, meaning = rows.get(heading, {}).get(argument, (None, None))
            where = f"{heading}({argument})"
            if unit is None:
                problems.append(f"{where}: not on the page")
            elif not meaning:
                problems.append(f"{where}: no meaning")
            elif unit not in ("1", "as the quantity") and not names_a_unit(f"[{unit}]"):
                problems.append(f"{where}: {unit!r} is no unit")
            elif re.search(r"permeab|permittiv", argument + " " + meaning, re.I) and not re.search(
                    r"relative|absolute", unit + " " + meaning, re.I):
                problems.append(f"{where}: says neither relative nor absolute")
    for heading, arguments in rows.items():
        for argument in arguments:
            if argument not in wanted.get(heading, []):
                problems.append(f"{heading}({argument}): on the page, but the module binds no such physical argument")
    assert not problems, f"{len(problems)} rows:\n" + "\n".join(problems)
