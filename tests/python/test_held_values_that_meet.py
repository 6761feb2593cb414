"""Two conditions that hold different values on faces that meet: the dofs of the edges they
share take the later condition's value, on any number of processes (docs/models.md). The
T-Omega formulation's normal-field faces, held otherwise, are tested with hanging faces."""
import os

import pytest

import vornel
from vornel import Bnd, thermal
from vornel.electromagnetics import electrostatics as es

from meshes import write_split_box

EVERYWHERE = [1, 2] @ vornel.Vol


def heat(first, second):
    model = thermal.SolidTemperatureModel(EVERYWHERE)
    model.add_material(thermal.SolidTemperatureMaterial("steel", EVERYWHERE, 10.0, 470.0, 7850.0))
    model.add_conditions([thermal.TemperatureCondition(name, marker, value) for name, marker, value in (first, second)])
    return model, "Temperature"


def potential(first, second):
    model = es.ElectrostaticsModel(EVERYWHERE)
    model.add_material(es.ElectrostaticMaterial("vacuum", EVERYWHERE, 1.0))
    model.add_conditions([es.ElectricPotentialCondition(name, marker, value) for name, marker, value in (first, second)])
    return model, "Electric Potential"


@pytest.mark.parametrize("make", (heat, potential), ids=("heat", "electrostatics"))
@pytest.mark.parametrize("later", ("end", "sides"))
def test_the_later_of_two_held_values_holds_the_edges_their_faces_share(shared_dir, make, later):
    # The face x = 0 at 400 meets the four sides at 300 along its edges.
    path = write_split_box(os.path.join(shared_dir, "held-edges.mesh"), 4, False)
    sim = vornel.Simulation.New("held-edges", path, verbosity_level=vornel.Verbosity.ERROR)
    end, sides = ("end", 1 @ Bnd, 400.0), ("sides", 3 @ Bnd, 300.0)
    model, field = make(*((sides, end) if later == "end" else (end, sides)))
    sim.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    sim.run()
    edge = vornel.ProbeReport.SinglePoint("edge", field, 0.0, 0.0, 0.3).evaluate()
    assert edge == pytest.approx(400.0 if later == "end" else 300.0, abs=1e-9)
