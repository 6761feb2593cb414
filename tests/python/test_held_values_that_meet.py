"""Two conditions that hold different values on faces that meet: the dofs of the edges they
share take the later condition's value, on any number of processes (docs/models.md), but a
ground inside an electrode held at another potential is refused. The T-Omega formulation's
normal-field faces, held otherwise, are tested with hanging faces."""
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


@pytest.mark.parametrize("face,volts,ground_first,refused", [
    (1, 1.0, True, True),
    (1, 1.0, False, True),
    (1, 0.0, False, False),
    (2, 1.0, False, False),
])
def test_a_ground_inside_an_electrode_at_another_potential_is_refused(shared_dir, face, volts, ground_first, refused):
    # The ground holds the vertex at the origin, on the face x = 0, at 0; a plate held there at
    # 1 V would be pulled to 0 at that point if the ground came later (on 4 cells a side the
    # potential 0.1 from the plate was 0.38 V for 0.9 V), and holds nothing if it came first.
    path = write_split_box(os.path.join(shared_dir, "held-edges.mesh"), 4, False)
    sim = vornel.Simulation.New("ground", path, verbosity_level=vornel.Verbosity.ERROR)
    model = es.ElectrostaticsModel(EVERYWHERE)
    model.add_material(es.ElectrostaticMaterial("vacuum", EVERYWHERE, 1.0))
    held = [es.ElectricPotentialCondition("plate", face @ Bnd, volts),
            es.ElectricPotentialCondition("far", (3 - face) @ Bnd, 0.0)]
    ground = es.SinglePointGroundedCondition("ground")
    model.add_conditions([ground] + held if ground_first else held + [ground])
    sim.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    if refused:
        with pytest.raises(RuntimeError, match="SinglePointGroundedCondition 'ground' holds the potential at 0 at "
                                               "the origin, where ElectricPotentialCondition 'plate' holds it at "
                                               "another value"):
            sim.run()
    else:
        sim.run()
        probe = vornel.ProbeReport.SinglePoint("p", "Electric Potential", 0.1, 0.02, 0.02).evaluate()
        assert probe == pytest.approx(0.1 * volts if face == 2 else volts, abs=1e-6)
