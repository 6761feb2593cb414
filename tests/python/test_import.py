import pathlib
import re

import vornel


def project_version():
    cmake = (pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    return re.search(r"project\(vornel VERSION (\S+)", cmake).group(1)


def test_module_exposes_version_and_areas():
    assert vornel.__version__ == project_version()
    assert vornel.core.Name("Wall").getName() == "Wall"
    assert str(vornel.types.Dimension(m=1, kg=1, s=-2)) == "kg·m·s⁻²"


def test_name_round_trips_through_json():
    text = vornel.core.Name("Wall").toJson()
    assert text == '{"Name":"Wall"}'
    assert vornel.core.Name.fromJson(text).getName() == "Wall"
