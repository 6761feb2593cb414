"""Electrostatics driven from Python: capacitor answers in closed form, the argument coercion
of the bound constructors, saved simulations and the errors a script meets."""
import gc
import json
import math
import os
import re
import subprocess
import sys

import numpy
import pytest

import vornel
from vornel.electromagnetics import electrostatics as es

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
from capacitor_mesh import write_capacitor_mesh  # noqa: E402

GAP = 0.01
EPS0 = 8.8541878128e-12
FORMULATIONS = [es.Continuous, es.Discontinuous]


def capacitor(shared_dir, name, layer, sets, nx=8, formulation=es.Continuous, potential=1.0):
    path = write_capacitor_mesh(name, GAP, nx, layer, sets, shared_dir)
    sim = vornel.Simulation.New(name, path, verbosity_level=vornel.Verbosity.ERROR)
    model = es.ElectrostaticsModel(formulation=formulation)
    model.add_conditions([es.ElectricPotentialCondition("high", 1 @ vornel.Bnd, potential),
                          es.ElectricPotentialCondition("ground", "ground" @ vornel.Bnd, 0)])
    sim.get_model_manager().add_model(model)
    return sim, model


def run(sim, iterations=1):
    vornel.SteadyRunner(iterations)
    sim.run()


def integral(name, marker=None):
    report = vornel.VolumeIntegralReport("r", cff_name=name) if marker is None else \
        vornel.VolumeIntegralReport("r", marker, name)
    return report.evaluate()


def average(name, marker):
    return vornel.VolumeAverageReport("r", marker, name).evaluate()


def uniform(x):
    return 1


@pytest.mark.parametrize("formulation", FORMULATIONS)
def test_parallel_plates_store_the_ideal_energy(shared_dir, formulation):
    sim, model = capacitor(shared_dir, "plates", uniform, [("dielectric", [1])], formulation=formulation)
    model.add_material(es.ElectrostaticMaterial("dielectric", 1 @ vornel.Vol, 4))
    run(sim)
    # W = eps0 eps_r A V^2 / (2 d), reproduced exactly by the linear potential.
    assert integral("Electric Energy Density") == pytest.approx(1.77083756e-9, rel=1e-8)
    assert integral("Electric Energy Density") == pytest.approx(0.5 * 4 * EPS0 / GAP, rel=1e-8)


def test_a_condition_marker_may_name_attributes_the_mesh_lacks_beside_present_ones(shared_dir):
    # The plate's marker selects what the mesh has of it: the capacitor of one material as ever.
    sim, model = capacitor(shared_dir, "beside", uniform, [("dielectric", [1])])
    model.clear_conditions()
    model.add_conditions([es.ElectricPotentialCondition("high", [1, 99] @ vornel.Bnd, 1.0),
                          es.ElectricPotentialCondition("ground", "ground" @ vornel.Bnd, 0)])
    model.add_material(es.ElectrostaticMaterial("dielectric", 1 @ vornel.Vol, 4))
    run(sim)
    assert integral("Electric Energy Density") == pytest.approx(0.5 * 4 * EPS0 / GAP, rel=1e-8)


@pytest.mark.parametrize("permittivity", [-1.0, es.ElectricPermittivityMethodRelativeConstant(-1.0)],
                         ids=["number", "method"])
def test_a_negative_permittivity_is_taken_and_refused_before_the_solve(shared_dir, permittivity):
    # Taken where it enters; the run refuses it: on the negative definite system the conjugate
    # gradients stop at once on a potential whose energy is not eps0 eps_r A V^2 / (2 d), and
    # say they converged.
    sim, model = capacitor(shared_dir, "negative", uniform, [("dielectric", [1])])
    model.add_material(es.ElectrostaticMaterial("dielectric", 1 @ vornel.Vol, permittivity))
    with pytest.raises(RuntimeError, match=re.escape("Material 'dielectric' of the electrostatics model has the "
                                                     "relative permittivity -1: it must be positive.")):
        run(sim)


@pytest.mark.parametrize("formulation", FORMULATIONS)
def test_two_layers_split_the_voltage_in_series(shared_dir, formulation):
    sim, model = capacitor(shared_dir, "layers", lambda x: 1 if x < GAP / 2 else 2,
                           [("air", [1]), ("ceramic", [2])], formulation=formulation)
    model.add_materials([es.ElectrostaticMaterial("air", "air" @ vornel.Vol),
                         es.ElectrostaticMaterial("ceramic", 2 @ vornel.Vol,
                                                  es.ElectricPermittivityMethodRelativeConstant(3.0))])
    run(sim)
    # Series capacitors: D = V / (d1/eps1 + d2/eps2), the air layer takes 3/4 of the voltage.
    assert integral("Electric Energy Density") == pytest.approx(0.5 * 1.3281282e-9, rel=1e-6)
    assert average("Electric Potential", 1 @ vornel.Vol) == pytest.approx((1 + 0.25) / 2, abs=1e-7)
    assert average("Electric Potential", 2 @ vornel.Vol) == pytest.approx(0.25 / 2, abs=1e-7)


def test_a_run_after_a_reset_solves_with_the_materials_set_since(shared_dir):
    # The forms of the first run must not stay beside those registered again for the next.
    sim, model = capacitor(shared_dir, "relayered", lambda x: 1 if x < GAP / 2 else 2, [("air", [1]), ("ceramic", [2])])
    model.add_materials([es.ElectrostaticMaterial("air", 1 @ vornel.Vol),
                         es.ElectrostaticMaterial("ceramic", 2 @ vornel.Vol, 3)])
    run(sim)
    model.clear_materials()
    model.add_material(es.ElectrostaticMaterial("air", [1, 2] @ vornel.Vol))
    sim.reset()
    sim.run()
    assert average("Electric Potential", 1 @ vornel.Vol) == pytest.approx(0.75, abs=1e-7)
    assert integral("Electric Energy Density") == pytest.approx(0.5 * EPS0 / GAP, rel=1e-8)


@pytest.mark.parametrize("formulation", FORMULATIONS)
@pytest.mark.parametrize("first, expected", [(2, 0.5), (1, 0.75)])
def test_floating_slab_takes_the_potential_of_its_position(shared_dir, formulation, first, expected):
    cell = GAP / 8
    sim, model = capacitor(shared_dir, f"slab{first}", lambda x: 2 if first * cell < x < (first + 4) * cell else 1,
                           [("gap", [1]), ("slab", [2])], formulation=formulation)
    method = es.ElectricPermittivityMethodRelativeConstant(2.0)
    model.add_materials([es.ElectrostaticMaterial("gap", 1 @ vornel.Vol, method),
                         es.ElectrostaticMaterial("slab", 2 @ vornel.Vol, method)])
    model.add_condition(es.FloatingPotentialCondition("slab", 2 @ vornel.Vol))
    run(sim, 2)
    # The potential is piecewise linear: exact in both formulations.
    assert average("Electric Potential", 2 @ vornel.Vol) == pytest.approx(expected, abs=1e-7)
    assert integral("Electric Energy Density", 2 @ vornel.Vol) == pytest.approx(0.0, abs=1e-20)


@pytest.mark.parametrize("anchored", [False, True], ids=["charge alone", "floating slab beside a held plate"])
def test_a_charged_potential_that_nothing_anchors_is_refused_on_every_process(shared_dir, anchored):
    # Insulated walls and a net charge have no solution: the solve would report a potential of
    # any size. A floating conductor ties its cells to one unknown but fixes no level.
    cell = GAP / 8
    sim, model = capacitor(shared_dir, f"anchor{int(anchored)}", lambda x: 2 if 2 * cell < x < 6 * cell else 1,
                           [("gap", [1]), ("slab", [2])])
    model.clear_conditions()
    model.add_materials([es.ElectrostaticMaterial("gap", 1 @ vornel.Vol, 1.0),
                         es.ElectrostaticMaterial("slab", 2 @ vornel.Vol, 1.0)])
    model.add_conditions([es.ChargeDensityCondition("q", 1 @ vornel.Vol, 1e-6),
                          es.FloatingPotentialCondition("slab", 2 @ vornel.Vol)])
    if not anchored:
        with pytest.raises(RuntimeError, match="^" + re.escape(
                "ModelManager: validation errors\n[error] Nothing fixes the potential of the electrostatics model, "
                "so it is known only up to a constant; give part of it an ElectricPotentialCondition, or ground it "
                "with a SinglePointGroundedCondition.") + "$"):
            run(sim)
        return
    model.add_condition(es.ElectricPotentialCondition("ground", "ground" @ vornel.Bnd, 0.0))
    run(sim, 2)
    # Gauss across x: no flux through the insulated wall, so the charge of the 2 cells before
    # the slab leaves through it, D = 2 rho c, and crosses the 2 cells to the held plate with
    # that layer's own charge: the slab stands at (2c 2c + (2c)^2 / 2) rho / eps0 = 1.06 V.
    assert average("Electric Potential", 2 @ vornel.Vol) == pytest.approx(6 * 1e-6 * cell ** 2 / EPS0, rel=1e-6)


def shifted_capacitor(shared_dir, name):
    """The capacitor moved by 1 in z, so that no vertex lies at the origin."""
    path = write_capacitor_mesh(name, GAP, 8, uniform, [("dielectric", [1])], shared_dir)
    lines = open(path).read().split("\n")
    first = lines.index("vertices") + 3
    for i in range(first, first + int(lines[first - 2])):
        x, y, z = lines[i].split()
        lines[i] = f"{x} {y} {float(z) + 1.0!r}"
    partial = f"{path}.{os.getpid()}"
    with open(partial, "w") as f:
        f.write("\n".join(lines))
    os.replace(partial, path)
    return path


@pytest.mark.parametrize("origin", [True, False], ids=["vertex at the origin", "no vertex at the origin"])
def test_grounding_a_discontinuous_potential_follows_the_vertex_search(shared_dir, origin):
    # The condition looks for the vertex at the origin whatever the formulation: there the
    # discontinuous space has no vertex dof; elsewhere it fixes nothing and the plates decide.
    if origin:
        sim, model = capacitor(shared_dir, "ground-dg", uniform, [("dielectric", [1])], formulation=es.Discontinuous)
    else:
        sim = vornel.Simulation.New("ground-dg", shifted_capacitor(shared_dir, "ground-dg-shifted"),
                                    verbosity_level=vornel.Verbosity.ERROR)
        model = es.ElectrostaticsModel(formulation=es.Discontinuous)
        model.add_conditions([es.ElectricPotentialCondition("high", 1 @ vornel.Bnd, 1.0),
                              es.ElectricPotentialCondition("ground", "ground" @ vornel.Bnd, 0)])
        sim.get_model_manager().add_model(model)
    model.add_material(es.ElectrostaticMaterial("dielectric", 1 @ vornel.Vol, 4))
    model.add_condition(es.SinglePointGroundedCondition("g"))
    if origin:
        with pytest.raises(RuntimeError, match="^" + re.escape(
                "SinglePointGroundedCondition::setConstraint: No dofs found for vertex at (0, 0, 0).")):
            run(sim)
        return
    run(sim)
    assert integral("Electric Energy Density") == pytest.approx(1.77083756e-9, rel=1e-6)


def test_a_ground_point_where_the_mesh_has_no_vertex_anchors_nothing(shared_dir):
    # The condition fixes nothing where no vertex lies at the origin: a charge alone then has
    # no answer, and the run is refused as if it were not there.
    sim = vornel.Simulation.New("ground-nowhere", shifted_capacitor(shared_dir, "ground-nowhere"),
                                verbosity_level=vornel.Verbosity.ERROR)
    model = es.ElectrostaticsModel()
    model.add_material(es.ElectrostaticMaterial("dielectric", 1 @ vornel.Vol, 4))
    model.add_conditions([es.ChargeDensityCondition("q", 1 @ vornel.Vol, 1e-6), es.SinglePointGroundedCondition("g")])
    sim.get_model_manager().add_model(model)
    with pytest.raises(RuntimeError, match="^" + re.escape(
            "ModelManager: validation errors\n[error] Nothing fixes the potential of the electrostatics model, "
            "so it is known only up to a constant; give part of it an ElectricPotentialCondition, or ground it "
            "with a SinglePointGroundedCondition.") + "$"):
        run(sim)


def test_absolute_permittivity_function_matches_the_relative_constant(shared_dir):
    sim, model = capacitor(shared_dir, "function", uniform, [("dielectric", [1])])
    method = es.ElectricPermittivityMethodFunction(vornel.CffConstantScalar(4 * EPS0))
    model.add_material(es.ElectrostaticMaterial("dielectric", 1 @ vornel.Vol, method))
    run(sim)
    assert integral("Electric Energy Density") == pytest.approx(1.77083756e-9, rel=1e-8)
    assert "absolute" in es.ElectricPermittivityMethodFunction.__doc__
    assert "F/m" in es.ElectricPermittivityMethodFunction.__doc__


def test_a_failed_solve_raises(shared_dir):
    sim, model = capacitor(shared_dir, "failed", uniform, [("dielectric", [1])])
    # Not a number beyond x = 5 mm: the run is refused before it starts, naming the material and
    # a point there, not the solver that would fail on it.
    root = vornel.CffExpressionScalar(f"{EPS0} * sqrt(0.005 - {{Position}}.x)")
    model.add_material(es.ElectrostaticMaterial("dielectric", 1 @ vornel.Vol,
                                                es.ElectricPermittivityMethodFunction(root)))
    with pytest.raises(RuntimeError, match=r"^ModelManager: validation errors\n\[error\] Material 'dielectric' of the "
                                           r"electrostatics model has the permittivity nan at \((\S+), \S+, \S+\): "
                                           r"it must be a finite number\.$") as raised:
        run(sim)
    assert float(re.search(r"at \(([^,]+),", str(raised.value)).group(1)) > 0.005


SAVED_RUN = """
import sys
import vornel
sim = vornel.Simulation.New("restored", sys.argv[1], verbosity_level=vornel.Verbosity.ERROR)
sim._load(sys.argv[2])
vornel.SteadyRunner(1)
sim.run()
print(repr(vornel.VolumeIntegralReport("r", cff_name="Electric Energy Density").evaluate()))
"""


@pytest.mark.parametrize("function_method", [False, True])
def test_saved_simulation_solves_to_the_same_energy(shared_dir, function_method):
    sim, model = capacitor(shared_dir, "saved", uniform, [("dielectric", [1])])
    permittivity = es.ElectricPermittivityMethodFunction(vornel.CffConstantScalar(4 * EPS0)) if function_method \
        else 4
    model.add_material(es.ElectrostaticMaterial("dielectric", 1 @ vornel.Vol, permittivity))
    run(sim)
    energy = integral("Electric Energy Density")
    record = os.path.join(shared_dir, "saved.json")
    sim._save(record)
    sim._load(record)
    run(sim)  # the restored runner has done its iterations
    assert integral("Electric Energy Density") == pytest.approx(energy, rel=1e-10)

    if os.environ.get("PMIX_NAMESPACE") is None:
        mesh = os.path.join(shared_dir, "vornel-saved.mesh")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("OMPI_", "PMIX_", "PRTE_"))}
        out = subprocess.run([sys.executable, "-c", SAVED_RUN, mesh, record], env=env, capture_output=True,
                             text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        assert float(out.stdout.strip().splitlines()[-1]) == pytest.approx(energy, rel=1e-10)


def saved_functions(sim, shared_dir):
    record = os.path.join(shared_dir, "coerced.json")
    sim._save(record)
    with open(record) as f:
        saved = json.load(f)

    def conditions(node):
        if isinstance(node, dict):
            if node.get("ClassName") == "electromagnetics.electrostatics.ElectrostaticsModel":
                return node["Conditions"]
            node = list(node.values())
        for child in node if isinstance(node, list) else []:
            found = conditions(child)
            if found is not None:
                return found
        return None

    return [c.get("CffScalar") for c in conditions(saved)]


def test_coefficient_coercion_table(simulation, shared_dir):
    shared = vornel.CffConstantScalar(7.0)
    accepted = [(3, {"ClassName": "CffConstantScalar", "Value": 3.0}),
                (2.5, {"ClassName": "CffConstantScalar", "Value": 2.5}),
                (True, {"ClassName": "CffConstantScalar", "Value": 1.0}),
                (False, {"ClassName": "CffConstantScalar", "Value": 0.0}),
                ("2*pi", {"ClassName": "CffExpressionScalar", "Expression": "2*pi"}),
                ("0*{Time}", {"ClassName": "CffExpressionScalar", "Expression": "0*{Time}"}),
                (shared, {"ClassName": "CffConstantScalar", "Value": 8.0})]
    model = es.ElectrostaticsModel()
    model.add_conditions([es.ElectricPotentialCondition(f"c{i}", 1 @ vornel.Bnd, value)
                          for i, (value, _) in enumerate(accepted)])
    shared.set_value(8.0)  # shared, not copied: the condition sees the change
    simulation.get_model_manager().add_model(model)
    assert saved_functions(simulation, shared_dir) == [expected for _, expected in accepted]

    message = "Expected CffScalarVariableInputTrait | float | int | str"
    for wrong in (1j, [1.0], (1.0,), {}, vornel.CffConstantVector(vornel.FixedVector(1, 2, 3)), numpy.int64(1)):
        with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
            es.ChargeDensityCondition("q", 1 @ vornel.Vol, wrong)
    # None fails the call, not the coercion.
    with pytest.raises(TypeError, match=r"^__new__\(\): incompatible function arguments\."):
        es.ElectricPotentialCondition("v", 1 @ vornel.Bnd, None)
    with pytest.raises(RuntimeError, match=f"^ElectricPotentialCondition 'v': electric_potential 100000000000000000000000000000000000000000000000000000000000\\.\\.\\. is "
                                           "not a number a double holds\\.$"):
        es.ElectricPotentialCondition("v", 1 @ vornel.Bnd, 10 ** 400)


def test_permittivity_and_model_arguments(simulation):
    method = es.ElectricPermittivityMethodRelativeConstant(4.0)
    materials = [es.ElectrostaticMaterial("a", 1 @ vornel.Vol, value) for value in (None, 4, 4.0, True, method)]
    assert materials[0].get_name() == "a" and materials[0].get_marker() is not None
    for wrong in ("4", vornel.CffConstantScalar(4.0), 1j):
        with pytest.raises(TypeError, match=r"^Expected ElectricPermittivityMethodTrait \| float \| int \| None$"):
            es.ElectrostaticMaterial("a", 1 @ vornel.Vol, wrong)
    for wrong in (None, 4.0):
        with pytest.raises(TypeError):
            es.ElectricPermittivityMethodFunction(wrong)

    model = es.ElectrostaticsModel(formulation=1)
    for wrong in ({"order": 2.0}, {"formulation": 2}, {"formulation": vornel.electromagnetics.Formulation.A}):
        with pytest.raises(TypeError):
            es.ElectrostaticsModel(**wrong)
    with pytest.raises(TypeError):
        model.add_materials([materials[0], 5])
    with pytest.raises(TypeError):
        model.add_materials([materials[0], None])
    assert model.get_materials() == []
    model.add_materials(materials[:2])
    model.add_material(materials[0])
    assert model.get_materials() == [materials[0], materials[1], materials[0]]
    assert model.get_solver() is not None
    with pytest.raises(RuntimeError, match=re.escape("the space exists only after initialize; a run (Simulation.run) "
                                                     "creates it.")):
        model.number_of_dofs()
    simulation.get_model_manager().add_model(model)
    with pytest.raises(RuntimeError, match=re.escape("ElectrostaticsModel: the potential exists only after "
                                                     "initialize; a run (Simulation.run) creates it.")):
        integral("Electric Potential")
    assert repr(es.Discontinuous) == "Formulation.Discontinuous" and es.Discontinuous.value == 1
    assert es.CffFicheraBoundary(0.5).get_name() == "CffFicheraBoundary"
    # The name readers' docstrings: the material's speaks of the material, not of its class.
    for cls, summary, returns in (
            (es.ElectrostaticMaterial, "Return the name of the material.", "Name of the material."),
            (es.ElectricPotentialCondition, "Return the name of the ElectricPotentialCondition.",
             "Name of the ElectricPotentialCondition."),
            (es.ChargeDensityCondition, "Return the name of the ChargeDensityCondition.", "Name of the condition.")):
        assert f"{summary}\n\nReturns\n-------\nstr\n    {returns}" in cls.get_name.__doc__
    assert "Return the marker of the ElectrostaticsModel." in es.ElectrostaticsModel.get_marker.__doc__
    assert not hasattr(es.SinglePointGroundedCondition("g"), "get_marker")


WRONG_INPUT = [
    ("missing material", RuntimeError,
     "ModelManager: validation errors\n[error] ModelManager: Model 'Electrostatics' has inconsistent domain and "
     "material definitions."),
    ("unknown marker name", ValueError, "Boundary attribute set 'nosuch' does not exist on the mesh."),
    ("missing mesh file", RuntimeError, "Mesh file not found: "),
    ("zero permittivity", RuntimeError,
     "Material 'a' of the electrostatics model has the relative permittivity 0: it must be positive."),
    ("NaN permittivity", ValueError,
     "ElectrostaticMaterial 'a': electric_permittivity is nan; it must be a finite number."),
    ("NaN potential", ValueError,
     "ElectricPotentialCondition 'high': electric_potential is nan; it must be a finite number."),
]


# Named by the case alone: the messages would make the shared directories' names too long.
# A file that cannot be opened is refused in the finite-element library's reader's words.
@pytest.mark.parametrize("case, error, message", [
    pytest.param(*c, id=c[0], marks=[pytest.mark.library_words] if c[0] == "missing mesh file" else [])
    for c in WRONG_INPUT])
def test_wrong_input_raises_on_every_process(shared_dir, case, error, message):
    # Raised on every process: a process that went on alone would hang in the next collective.
    with pytest.raises(error, match=re.escape(message)):
        if case == "missing mesh file":
            vornel.Simulation.New("missing", os.path.join(shared_dir, "none.mesh"))
        potential = float("nan") if case == "NaN potential" else 1.0
        sim, model = capacitor(shared_dir, "wrong", lambda x: 1 if x < GAP / 2 else 2, [("a", [1]), ("b", [2])],
                               potential=potential)
        relative = {"zero permittivity": 0.0, "NaN permittivity": float("nan")}.get(case, 1.0)
        model.add_material(es.ElectrostaticMaterial("a", 1 @ vornel.Vol, relative))
        if case != "missing material":
            model.add_material(es.ElectrostaticMaterial("b", 2 @ vornel.Vol))
        if case == "unknown marker name":
            model.add_condition(es.ElectricPotentialCondition("x", "nosuch" @ vornel.Bnd, 1.0))
        run(sim)


def test_refinement_strategy_enumeration_and_refiner_settings():
    strategies = es.RefinementStrategy
    assert [(m.name, m.value) for m in strategies] == [("NoRefinement", 0), ("L2ZienkiewiczZhu", 1),
                                                      ("LSZienkiewiczZhu", 2), ("Kelly", 3)]
    assert repr(strategies.Kelly) == "RefinementStrategy.Kelly"
    assert repr(es.L2ZienkiewiczZhu) == "RefinementStrategy.L2ZienkiewiczZhu"
    assert es.Kelly is strategies.Kelly and es.NoRefinement is strategies.NoRefinement
    assert not hasattr(es.ElectrostaticsMeshRefiner, "RefinementStrategy")
    with pytest.raises(TypeError):
        es.ElectrostaticsMeshRefiner()

    model = es.ElectrostaticsModel()
    refiner = model.get_mesh_refiner()
    assert refiner.get_refinement_strategy() is es.L2ZienkiewiczZhu
    assert refiner.get_refinement_fraction() == 0.8 and refiner.get_smooth_rt() is True
    # Ints equal to a member's value are taken; other ints and other enumerations are not.
    refiner.set_refinement_strategy(3)
    assert model.get_mesh_refiner().get_refinement_strategy() is es.Kelly
    for wrong in (4, -1, 1.0, "Kelly", es.Continuous, None):
        with pytest.raises(TypeError):
            refiner.set_refinement_strategy(wrong)
    assert refiner.get_refinement_strategy() is es.Kelly
    # Stored as given: at one or above no cell is marked.
    refiner.set_refinement_fraction(1.5)
    assert refiner.get_refinement_fraction() == 1.5
    # But for a number the saved record would write as null, which no load reads back.
    for wrong in (math.nan, math.inf, -math.inf):
        with pytest.raises(ValueError, match=re.escape(
                f"ElectrostaticsMeshRefiner: refinement_fraction is {wrong}; it must be a finite number.")):
            refiner.set_refinement_fraction(wrong)
    assert refiner.get_refinement_fraction() == 1.5
    refiner.set_refinement_fraction(0.5)
    refiner.set_smooth_rt(False)
    assert model.get_mesh_refiner().get_refinement_fraction() == 0.5
    assert model.get_mesh_refiner().get_smooth_rt() is False
    for wrong in (1, None):
        with pytest.raises(TypeError):
            refiner.set_smooth_rt(wrong)
    assert "(Hdiv - true,  H1 - false)" in es.ElectrostaticsMeshRefiner.set_smooth_rt.__doc__

    # The handle keeps its model alive.
    del model
    gc.collect()
    assert refiner.get_refinement_strategy() is es.Kelly


def test_the_next_refinement_uses_the_refiner_settings(simulation, cube_mesh):
    simulation.get_domain().load_mesh(cube_mesh, nonconforming=vornel.NonConformingOption(True))
    model = es.ElectrostaticsModel()
    model.add_material(es.ElectrostaticMaterial("air", [1, 2] @ vornel.Vol))
    # Unequal potentials on faces that meet: the field is singular along the bottom edges.
    model.add_conditions([es.ElectricPotentialCondition("high", "inlet" @ vornel.Bnd, 1.0),
                          es.ElectricPotentialCondition("ground", "walls" @ vornel.Bnd, 0.0)])
    refinement = vornel.RefinementModel()
    for added in (model, refinement):
        simulation.get_model_manager().add_model(added)
    vornel.SteadyRunner(1)
    simulation.run()

    def cells():
        return simulation.get_domain().get_mesh().get_total_number_cells()

    model.get_mesh_refiner().set_refinement_strategy(es.NoRefinement)
    refinement.refine_mesh()
    assert cells() == 8
    # Every cell touches the bottom edges and carries the same share of the error.
    model.get_mesh_refiner().set_refinement_strategy(es.L2ZienkiewiczZhu)
    # A cap past what an int holds of the cell count caps nothing: it once wrapped round into a
    # negative count and ended the process.
    refinement.refine_mesh(1e9)
    assert cells() == 8 + 4 * 7
    # No parallel space here raises its order, this hexahedral one included.
    with pytest.raises(RuntimeError, match=r"^Electrostatics Model: Elements order refinement is not supported in this "
                                           r"space. Current support is only for L2 or H1 spaces on purely "
                                           r"quadrilateral or hexahedral meshes.$"):
        refinement.refine_order()
