"""The refusals the documentation shows (the input-checks page, and any other page that shows one in
the same form) are what the calls raise."""
import pathlib
import re

import pytest

import vornel
from vornel import thermal

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGE = ROOT / "docs" / "input-checks.md"
# "- `CALL` raises `TypeName: text`", one a line.
EXAMPLE = re.compile(r"^- `(?P<call>[^`]+)` raises `(?P<kind>\w+): (?P<text>[^`]+)`$", re.M)


def test_every_refusal_the_documentation_shows_is_raised_with_its_text(simulation):
    # The page's calls are a script's, made once its simulation exists.
    assert EXAMPLE.findall(PAGE.read_text()), "the page shows no refusal in the form the test reads"
    pages = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
    examples = [example for page in pages for example in EXAMPLE.findall(page.read_text())]
    names = {"vornel": vornel, "thermal": thermal, "thm": vornel.electromagnetics.timeharmonicmaxwell,
             "thmag": vornel.electromagnetics.timeharmonicmagnetic}
    wrong = []
    for call, kind, text in examples:
        try:
            eval(call, dict(names))  # noqa: S307 - the page's own calls
        except Exception as error:  # noqa: BLE001 - compared below, whatever it is
            if type(error).__name__ != kind or str(error) != text:
                wrong.append(f"{call}: raised {type(error).__name__}: {error}")
        else:
            wrong.append(f"{call}: raised nothing")
    assert not wrong, "\n".join(wrong)


def test_a_run_start_refuses_an_expression_that_does_not_compile_and_a_part_without_material(simulation):
    # The page's two refusals at the start of a run, with the texts it quotes.
    es = vornel.electromagnetics.electrostatics
    model = es.ElectrostaticsModel(order=1)
    model.add_material(es.ElectrostaticMaterial("left", 1 @ vornel.Vol, 2.0))
    model.add_condition(es.ElectricPotentialCondition("high", 1 @ vornel.Bnd, "300K"))
    simulation.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    with pytest.raises(RuntimeError) as raised:
        simulation.run()
    text = str(raised.value)
    assert text == ("ModelManager: validation errors\n[error] ModelManager: Model 'Electrostatics' has inconsistent "
                    "domain and material definitions."), text

    model.add_material(es.ElectrostaticMaterial("right", 2 @ vornel.Vol, 1.0))
    with pytest.raises(RuntimeError) as raised:
        simulation.run()
    text = str(raised.value)
    assert "Failed to compile scalar expression." in text, text
    assert text.endswith("---- expression ----\n300K") or text.endswith("---- expression ----\n300K\n"), text
