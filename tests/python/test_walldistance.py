"""The wall-distance model from Python: the cube's potential, the condition lists and the
refusal of a model without a wall."""
import pytest

import vornel
from vornel import walldistance as wd


def test_cube_with_one_wall_solves_to_the_parabola(simulation):
    model = wd.WallDistanceModel()
    model.add_conditions([wd.WallCondition("floor", "inlet" @ vornel.Bnd),
                          wd.NoWallCondition("rest", [2, 3] @ vornel.Bnd)])
    simulation.get_model_manager().add_model(model)
    vornel.SteadyRunner(2)
    simulation.run()
    # Nodal values z^2/2 - z at z = 0, 1/2, 1, linear between them.
    average = vornel.VolumeAverageReport("r", cff_name="WallDistance").evaluate()
    assert average == pytest.approx(-0.3125, abs=1e-8)


def test_condition_lists():
    model = wd.WallDistanceModel()
    wall = wd.WallCondition("floor", 1 @ vornel.Bnd)
    model.add_condition(wall)
    model.add_conditions([wd.NoWallCondition("rest", 2 @ vornel.Bnd)])
    assert [c.get_name() for c in model.get_conditions()] == ["floor", "rest"]
    assert model.get_conditions()[0] is wall
    with pytest.raises(TypeError, match=r"^WallDistanceModel.add_conditions: conditions\[1\] is None; it must be a "
                                        "WallConditionTrait: the list takes no None, and nothing of it was added.$"):
        model.add_conditions([wall, None])
    assert len(model.get_conditions()) == 2
    with pytest.raises(TypeError):
        model.add_conditions([wall, "floor"])
    assert len(model.get_conditions()) == 2
    model.clear_conditions()
    assert model.get_conditions() == []
    with pytest.raises(TypeError):
        wd.WallDistanceModel(None)
    with pytest.raises(TypeError):
        wd.NoWallCondition("rest")
    for cls in (wd.NoWallCondition, wd.WallCondition):
        assert cls.get_name.__doc__.splitlines()[-1] == f"Return the name of the {cls.__name__}."


def test_model_without_a_wall_is_refused(simulation):
    model = wd.WallDistanceModel()
    model.add_condition(wd.NoWallCondition("rest", 3 @ vornel.Bnd))
    simulation.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    with pytest.raises(Exception, match="no WallCondition marks a wall"):
        simulation.run()
