import os
import pathlib
import subprocess
import sys

import pytest

# The check reads files alone: every process of a parallel run would do the same again.
pytestmark = pytest.mark.skipif(int(os.environ.get("OMPI_COMM_WORLD_SIZE", "1")) > 1,
                                reason="checks the repository's files, the same on any process count")

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers"


def check(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


def plant(root, path, text):
    target = root / path
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(text)


def test_repository_follows_the_layer_order():
    result = check(SCRIPT.parents[1])
    assert result.returncode == 0, result.stderr


def test_upward_and_peer_includes_fail_and_allowed_ones_pass(tmp_path):
    plant(tmp_path, "Core/Mesh/Fine.cpp", '#include "Core/Mesh/Mesh.hpp"\n#include "Core/Types/Value.hpp"\n')
    plant(tmp_path, "Core/Simulation/Simulation.cpp", '#include "Analysis/FieldExporter.hpp"\n')
    plant(tmp_path, "Models/Thermal/Model.cpp", '#include "Numerics/Solvers/Amg.hpp"\n')
    assert check(tmp_path).returncode == 0

    plant(tmp_path, "Core/Mesh/Marker.cpp", '#include <vector>\n\n #include "Core/Simulation/Simulation.hpp"\n')
    plant(tmp_path, "Core/Machine/Parallel.cpp", '#include "Core/Serialization/Properties.hpp"\n')
    result = check(tmp_path)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "Core/Machine/Parallel.cpp:1: includes Core/Serialization/Properties.hpp from a peer "
        "(Core/Serialization is not below Core/Machine)",
        "Core/Mesh/Marker.cpp:3: includes Core/Simulation/Simulation.hpp from a higher layer "
        "(Core/Simulation is not below Core/Mesh)",
        "check-layers: 2 include(s) against the layer order",
    ]


def test_a_model_including_another_model_fails(tmp_path):
    plant(tmp_path, "Models/Thermal/ThermalModel.cpp",
          '#include "Models/Common/FieldModel.hpp"\n#include "Models/Electromagnetics/Common/MagneticFormulation.hpp"\n')
    plant(tmp_path, "Models/Electromagnetics/Common/Ports.hpp", '#include "Models/Common/FieldModel.hpp"\n')
    plant(tmp_path, "Models/Electromagnetics/Electrostatics/conditions/Conditions.cpp",
          '#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"\n')
    assert check(tmp_path).returncode == 0

    plant(tmp_path, "Models/Electromagnetics/TimeHarmonicMagnetic/Model.cpp",
          '#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"\n')
    plant(tmp_path, "Models/Thermal/Coupling.cpp", '#include "Models/Electromagnetics/TimeHarmonicMagnetic/Model.hpp"\n')
    plant(tmp_path, "Models/Common/Kit.hpp", '#include "Models/Electromagnetics/Common/Ports.hpp"\n')
    result = check(tmp_path)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "Models/Common/Kit.hpp:1: includes Models/Electromagnetics/Common/Ports.hpp from a higher layer "
        "(Models/Electromagnetics/Common is not below Models/Common)",
        "Models/Electromagnetics/TimeHarmonicMagnetic/Model.cpp:1: includes "
        "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp from a peer "
        "(Models/Electromagnetics/Electrostatics is not below Models/Electromagnetics/TimeHarmonicMagnetic)",
        "Models/Thermal/Coupling.cpp:1: includes Models/Electromagnetics/TimeHarmonicMagnetic/Model.hpp from a peer "
        "(Models/Electromagnetics/TimeHarmonicMagnetic is not below Models/Thermal)",
        "check-layers: 3 include(s) against the layer order",
    ]
