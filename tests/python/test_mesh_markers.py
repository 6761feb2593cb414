import gc
import math
import os

import numpy as np
import pytest

import vornel
from meshes import write_cut_cube
from vornel import Bnd, BndMarker, Everywhere, MatchingInterfaceCondition, MergedInterfaceCondition, Vol, VolMarker


@pytest.mark.parametrize("make, text", [
    (lambda: 3 @ Vol, "[3] @Vol"),
    (lambda: True @ Bnd, "[1] @Bnd"),
    (lambda: [1, 2, 2] @ Vol, "[1, 2, 2] @Vol"),
    (lambda: [] @ Vol, "[] @Vol"),
    (lambda: Vol([]), "[] @Vol"),
    (lambda: Everywhere @ Vol, "Everywhere@Vol"),
    (lambda: Vol.Everywhere, "Everywhere@Vol"),
    (lambda: VolMarker.Everywhere, "Everywhere@Vol"),
    (lambda: Everywhere @ Bnd, "Everywhere@Bnd"),
    (lambda: (1 @ Vol) + (2 @ Vol), "[1, 2] @Vol"),
    (lambda: type(Everywhere)() @ BndMarker(), "Everywhere@Bnd"),
])
def test_markers_without_mesh(make, text):
    marker = make()
    assert repr(marker) == text and marker.iter_names() == []


@pytest.mark.parametrize("make, error, text", [
    (lambda: 1.5 @ Vol, ValueError, "Unsupported operand for @ Vol. Only integers or strings are supported."),
    (lambda: None @ Vol, ValueError, "Unsupported operand for @ Vol. Only integers or strings are supported."),
    (lambda: Vol @ Bnd, ValueError, "Unsupported operand for @ Bnd. Only integers or strings are supported."),
    (lambda: [1, "a"] @ Bnd, ValueError, "Unsupported operand for @ Bnd. A list containing only integers or strings "
                                         "is supported. For example, [1, 2, 3] or ['Bnd1', 'Bnd2']"),
    (lambda: Vol(5), ValueError, "Unsupported pattern type for Vol()"),
    (lambda: Bnd(None), ValueError, "Unsupported pattern type for Bnd()"),
    (lambda: Everywhere @ None, ValueError, "Everywhere @ ..."),
    (lambda: Everywhere @ 1, ValueError, "Everywhere @ ... only supports VolMarker or BndMarker as right operand"),
    (lambda: (1 @ Vol) + (1 @ Bnd), ValueError, "Markers must be defined on the same Where."),
    # Attribute numbers are Python ints: an integer of another kind is not one.
    (lambda: np.int64(3) @ Vol, ValueError, "Unsupported operand for @ Vol. Only integers or strings are supported."),
    # An array on the left of @ multiplies by its own rules first, and refuses a tag as no matrix.
    (lambda: np.array([1, 2]) @ Bnd, ValueError, "matmul: Input operand 1 does not have enough dimensions"),
    (lambda: np.array([1.0, 2.0]) @ Bnd, ValueError, "matmul: Input operand 1 does not have enough dimensions"),
    # What does not convert is the cast error, naming the form and the value.
    (lambda: 2**31 @ Vol, RuntimeError, "2147483648 @ Vol: 2147483648 is not an int of 32 bits (-2147483648 to "
                                        "2147483647)."),
    (lambda: [1, -2**40] @ Bnd, RuntimeError, "[1, -1099511627776] @ Bnd: -1099511627776 is not an int of 32 bits "
                                              "(-2147483648 to 2147483647)."),
    (lambda: Vol([5]), RuntimeError, "Vol([5]): 5 is not a text in UTF-8."),
    (lambda: "a\udcff" @ Vol, RuntimeError, "'a\\udcff' @ Vol: 'a\\udcff' is not a text in UTF-8."),
    (lambda: Vol(["In.*", "b\udcff"]), RuntimeError, "Vol(['In.*', 'b\\udcff']): 'b\\udcff' is not a text in UTF-8."),
    (lambda: Vol @ 1, TypeError, ""),
    (lambda: (1 @ Vol) + 1, TypeError, ""),
])
def test_marker_errors(make, error, text):
    with pytest.raises(error) as caught:
        make()
    assert str(caught.value).startswith(text)


def test_named_markers_on_the_mesh(simulation):
    both = ["left", "right"] @ Vol
    assert repr(both) == "[1, 2 (left right )] @Vol" and both.iter_names() == ["left", "right"]
    assert repr("inlet" @ Bnd) == "[1 (inlet )] @Bnd"
    assert repr(Bnd(["in.*", "out.*"])) == repr(Bnd("in.*") + Bnd("out.*"))
    with pytest.raises(ValueError, match="attribute set 'nowhere' does not exist on the mesh"):
        "nowhere" @ Vol


def test_mesh_and_domain(simulation, cube_mesh):
    domain = simulation.get_domain()
    mesh = domain.get_mesh()
    assert mesh.get_total_number_cells() == 8
    domain.load_mesh(cube_mesh, ordering=1)
    assert domain.get_mesh().get_total_number_cells() == 8
    mesh.scale(2)
    with pytest.raises(TypeError):
        domain.load_mesh(cube_mesh, ordering=5)
    with pytest.raises(TypeError):
        domain.load_mesh(cube_mesh, matching=[MergedInterfaceCondition("m", 1 @ Bnd, 2 @ Bnd)])
    standalone = vornel.Mesh(cube_mesh, partitioning=vornel.Partitioning.Contiguous)
    assert standalone.get_total_number_cells() == 8


def test_non_conforming_option():
    default = "NonConformingOption(is_nonconforming=False, simplicies_nonconforming=False)"
    assert repr(vornel.NonConformingOption()) == repr(vornel.NonConformingOption.defaultOption()) == default
    assert repr(vornel.NonConformingOption(True)) == (
        "NonConformingOption(is_nonconforming=True, simplicies_nonconforming=False)")
    with pytest.raises(TypeError):
        vornel.NonConformingOption(1)


def test_interface_conditions():
    plain = MatchingInterfaceCondition("touch", "a", "b", None, None)
    turned = MatchingInterfaceCondition("sector", ["a"], ["b", "c"], translation=[1, 2, 3],
                                        rotation=((-1, 0, 0), (0, -1, 0), (0, 0, 1)))
    assert (plain.get_name(), turned.get_name()) == ("touch", "sector")
    # The rotation is used as given, orthogonal or not.
    assert MatchingInterfaceCondition("skew", "a", "b", rotation=[[2, 0, 0], [0, 1, 0], [0, 0, 1]]).get_name() == "skew"
    merged = MergedInterfaceCondition("merge", 1 @ Bnd, 2 @ Bnd)
    assert merged.get_name() == "merge"
    translation_text = "translation must be a length-3 sequence (x, y, z) or None"
    rotation_text = "rotation must be a 3x3 nested sequence (3 rows of 3 entries) or None"
    for kwargs, error, text in [
        (dict(translation=[1, 2]), ValueError, translation_text),
        (dict(translation=5), RuntimeError, translation_text + ", and 5 is not."),
        (dict(translation="abc"), RuntimeError, translation_text + "; its entry 'a' is not a number."),
        (dict(rotation=[[1, 0, 0], [0, 1, 0]]), ValueError, rotation_text),
        (dict(rotation=[[1, 0, 0], [0, 1, 0], [0, 0]]), ValueError, rotation_text),
        (dict(rotation=["abc", "def", "ghi"]), RuntimeError, rotation_text + "; its entry 'a' is not a number."),
    ]:
        with pytest.raises(error) as caught:
            MatchingInterfaceCondition("bad", "a", "b", **kwargs)
        assert str(caught.value) == text
    with pytest.raises(TypeError):
        MatchingInterfaceCondition("mixed", "a", ["b"])
    with pytest.raises(TypeError):
        MatchingInterfaceCondition("marker", 1 @ Bnd, 2 @ Bnd)


EPS0 = 8.8541878128e-12


def _cut_simulation(path, **interfaces):
    sim = vornel.Simulation.New("cut", path, verbosity_level=vornel.Verbosity.ERROR)
    sim.get_domain().load_mesh(path, **interfaces)
    return sim


def test_interfaces_loaded_from_a_script(shared_dir):
    from vornel.electromagnetics import electrostatics as es
    path = write_cut_cube(os.path.join(shared_dir, "cut.mesh"))

    # Matched faces keep their cells on one process: the cells on both sides of every cut face
    # report the same process.
    sim = _cut_simulation(path, matching=[MatchingInterfaceCondition("cut", "side0", "side1")])
    sim.get_model_manager().add_model(vornel.PartitionModel())
    vornel.SteadyRunner(1)
    sim.initialize()
    for y, z in [(0.25, 0.25), (0.25, 0.75), (0.75, 0.25), (0.75, 0.75)]:
        left, right = (vornel.ProbeReport.SinglePoint(side, "Partition Index", x, y, z).evaluate()
                       for side, x in (("left", 0.45), ("right", 0.55)))
        assert left == right, (y, z)
    del sim
    gc.collect()

    # Merged faces join the halves: 1 V across the unit cube stores eps0 / 2, where the two
    # halves alone would each take their one plate's potential and store nothing.
    for merging, energy in [([MergedInterfaceCondition("cut", 4 @ Bnd, 5 @ Bnd)], EPS0 / 2), ([], 0.0)]:
        sim = _cut_simulation(path, merging=merging)
        model = es.ElectrostaticsModel()
        model.add_material(es.ElectrostaticMaterial("vacuum", [1, 2] @ Vol))
        model.add_conditions([es.ElectricPotentialCondition("high", 1 @ Bnd, 1.0),
                              es.ElectricPotentialCondition("ground", 2 @ Bnd, 0.0)])
        sim.get_model_manager().add_model(model)
        vornel.SteadyRunner(1)
        sim.run()
        W = vornel.VolumeIntegralReport("energy", cff_name="Electric Energy Density").evaluate()
        assert W == pytest.approx(energy, rel=1e-9, abs=1e-9 * EPS0), merging
        del sim, model
        gc.collect()


@pytest.mark.parametrize("load", ["mesh", "load_mesh"])
@pytest.mark.parametrize("argument", ["matching", "merging"])
def test_none_in_an_interface_list_is_refused_before_loading(simulation, cube_mesh, load, argument):
    domain = simulation.get_domain()
    mesh = domain.get_mesh()
    good = (MatchingInterfaceCondition("m", "a", "b") if argument == "matching"
            else MergedInterfaceCondition("m", 1 @ Bnd, 2 @ Bnd))
    call = vornel.Mesh if load == "mesh" else domain.load_mesh
    with pytest.raises(TypeError, match=rf"^\w+(.load_mesh)?: {argument}\[1\] is None; it must be an object: "
                                        f"{argument} takes objects only, and nothing of it was added.$"):
        call(cube_mesh, **{argument: [good, None]})
    assert domain.get_mesh() is mesh


def test_a_mesh_before_the_simulation_is_a_clear_error(cube_mesh):
    # A process of its own, where MPI was never started; without the job's launcher
    # variables it cannot join this job either.
    from test_console_output import single_process_only
    single_process_only()
    import os
    import subprocess
    import sys
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("OMPI_", "PMIX_", "PRTE_"))}
    script = ("import vornel\n"
              "for load in (vornel.Mesh, vornel.Simulation('constructed').get_domain().load_mesh):\n"
              "    try:\n"
              f"        load({cube_mesh!r})\n"
              "    except RuntimeError as error:\n"
              "        print(error)\n")
    result = subprocess.run([sys.executable, "-c", script], env=environment, capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"{owner}: cannot be called before the simulation is created (Simulation.New starts the processes)."
        for owner in ("Mesh", "Domain.load_mesh")]


# Any factor scales the mesh: -1 mirrors it and 0 collapses it to a point, on which the steady
# heat solve stops short and says so, and a probe finds no cell; nothing hangs or crashes.
@pytest.mark.parametrize("factor, inside, ends", [(-1.0, (-0.5, -0.5, -0.5), None), (0.0, None, "did not converge"),
                                                  (math.nan, None, "did not converge")])
def test_a_mesh_takes_any_scale_factor(simulation, factor, inside, ends):
    from vornel import thermal
    simulation.get_domain().get_mesh().scale(factor)
    model = thermal.SolidTemperatureModel()
    model.add_material(thermal.SolidTemperatureMaterial("steel", [1, 2] @ Vol, 45, 470, 7850))
    model.add_conditions([thermal.TemperatureCondition("hot", 1 @ Bnd, 400.0),
                          thermal.TemperatureCondition("cold", 2 @ Bnd, 300.0)])
    simulation.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    if ends is None:
        simulation.run()
    else:
        with pytest.raises(RuntimeError, match=ends):
            simulation.run()
    found = [value for _, value in vornel.ProbeReport.Line("line", "Position", (-0.5, -0.5, -0.5), (0.5, 0.5, 0.5),
                                                           2).evaluate_all()]
    assert found[0] == (pytest.approx(inside) if inside else None)
