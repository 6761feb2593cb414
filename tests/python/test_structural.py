"""Linear elasticity from Python: a clamped block under an end load, the list
semantics of the model, traction coercion and the material constants stored as given."""
import json
import os
import re

import pytest
from mpi4py import MPI

import vornel
from vornel import structural as st


def test_pulled_block_without_contraction_carries_uniform_stress(simulation):
    model = st.StructuralModel(order=2)
    model.add_material(st.LinearElasticMaterial("steel", [1, 2] @ vornel.Vol, 200.0, 0.0))
    model.add_conditions([st.FixedDisplacementBoundaryCondition("clamp", "inlet" @ vornel.Bnd),
                          st.TractionBoundaryCondition("pull", "outlet" @ vornel.Bnd, [0.0, 0.0, 2.0])])
    simulation.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    simulation.run()
    # Without lateral contraction the clamp holds nothing back: the stress is the uniform
    # uniaxial 2 everywhere.
    assert vornel.VolumeAverageReport("r", cff_name="Von Mises Stress").evaluate() == pytest.approx(2.0, rel=1e-6)


def test_an_order_without_a_space_is_taken_and_named_before_the_run(simulation):
    model = st.StructuralModel(order=0)
    model.add_material(st.LinearElasticMaterial("steel", [1, 2] @ vornel.Vol, 200.0, 0.3))
    model.add_condition(st.FixedDisplacementBoundaryCondition("clamp", "inlet" @ vornel.Bnd))
    simulation.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    with pytest.raises(RuntimeError, match=r"StructuralModel: the element order 0 is not a whole number of at least 1\."):
        simulation.run()


def test_lists_keep_order_identity_and_refuse_bad_elements():
    model = st.StructuralModel(order=2)
    assert model.get_materials() == []
    a = st.LinearElasticMaterial("a", 1 @ vornel.Vol, 1.0, 0.2)
    b = st.LinearElasticMaterial("b", 2 @ vornel.Vol, 2.0, 0.1)
    model.add_materials([a, b])
    assert model.get_materials()[0] is a and model.get_materials()[1] is b
    with pytest.raises(TypeError):
        model.add_materials([a, "b"])
    with pytest.raises(TypeError, match=r"^StructuralModel.add_materials: materials\[1\] is None; it must be a "):
        model.add_materials([a, None])
    assert len(model.get_materials()) == 2
    model.add_material(a)
    assert [m.get_name() for m in model.get_materials()] == ["a", "b", "a"]
    clamp = st.FixedDisplacementBoundaryCondition("clamp", 1 @ vornel.Bnd)
    model.add_condition(clamp)
    model.clear_materials()
    assert model.get_conditions() == [clamp]
    model.clear_conditions()
    assert model.get_conditions() == []
    assert clamp.get_name() == "clamp"


@pytest.mark.parametrize("traction", [[0, 0, -1], (0.0, 0.0, -1.0), vornel.FixedVector([0.0, 0.0, -1.0])])
def test_traction_accepts_three_numbers(traction):
    condition = st.TractionBoundaryCondition("load", 2 @ vornel.Bnd, traction)
    assert condition.get_name() == "load"


@pytest.mark.parametrize("traction, error, message", [
    ([1.0, 2.0], TypeError, "Expected vector sequence of length 3"),
    ([1.0, 2.0, 3.0, 4.0], TypeError, "Expected vector sequence of length 3"),
    (1.0, TypeError, "Expected CffVectorVariableInputTrait | sequence(len=3)"),
    ("0 0 1", TypeError, "Expected CffVectorVariableInputTrait | sequence(len=3)"),
    (vornel.CffExpressionScalar("1"), TypeError, "Expected CffVectorVariableInputTrait | sequence(len=3)"),
    ((0, "1", 0), RuntimeError, "TractionBoundaryCondition 'load': traction '1' is not a number."),
])
def test_traction_coercion_refusals(traction, error, message):
    with pytest.raises(error) as raised:
        st.TractionBoundaryCondition("load", 2 @ vornel.Bnd, traction)
    assert str(raised.value) == message


def test_traction_none_fails_the_call_not_the_coercion():
    with pytest.raises(TypeError, match=r"^__new__\(\): incompatible function arguments\. The following argument "
                                        r"types are supported:"):
        st.TractionBoundaryCondition("load", 2 @ vornel.Bnd, None)


@pytest.mark.parametrize("e, nu", [(0.0, 0.3), (1.0, 0.5), (1.0, -1.0), (-5.0, 0.7)])
def test_material_stores_any_constants(e, nu):
    material = st.LinearElasticMaterial("m", 1 @ vornel.Vol, e, nu)
    assert material.get_name() == "m" and material.get_attributes() == [1]


def test_incompressible_material_ends_the_run_with_the_solve_that_failed(simulation):
    # nu = 0.5 makes the Lame constant lambda infinite: the run must not end as if it had a
    # solution.
    model = st.StructuralModel()
    model.add_material(st.LinearElasticMaterial("rubber", vornel.Vol.Everywhere, 200.0, 0.5))
    model.add_conditions([st.FixedDisplacementBoundaryCondition("clamp", "inlet" @ vornel.Bnd),
                          st.TractionBoundaryCondition("pull", "outlet" @ vornel.Bnd, [0.0, 0.0, 2.0])])
    simulation.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    with pytest.raises(RuntimeError, match="^The last solve of 'Structural Model' did not converge"):
        simulation.run()
    # Its residual says only that the linear solve did not converge.
    assert simulation.get_model_manager().get_model_residuals("Structural.StructuralModel") == [0.0]


def test_a_material_subclass_with_its_own_constructor_is_built_by_it():
    class Steel(st.LinearElasticMaterial):
        def __init__(self, marker):
            super().__init__("steel", marker, 2.0e11, 0.3)

    steel = Steel(1 @ vornel.Vol)
    assert steel.get_name() == "steel" and steel.get_attributes() == [1]
    model = st.StructuralModel()
    model.add_material(steel)
    assert model.get_materials()[0] is steel


def test_a_loaded_traction_without_a_function_is_refused_when_the_run_starts(simulation, shared_dir):
    model = st.StructuralModel()
    model.add_material(st.LinearElasticMaterial("steel", [1, 2] @ vornel.Vol, 200.0, 0.3))
    model.add_conditions([st.FixedDisplacementBoundaryCondition("clamp", "inlet" @ vornel.Bnd),
                          st.TractionBoundaryCondition("pull", "outlet" @ vornel.Bnd, [0.0, 0.0, 2.0])])
    simulation.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    saved = os.path.join(shared_dir, "traction.json")
    simulation._save(saved)
    with open(saved) as f:
        document = json.load(f)

    def without_function(node):
        if isinstance(node, dict):
            if node.get("ClassName") == "Structural.TractionBoundaryCondition":
                node["Traction"] = None
            for value in node.values():
                without_function(value)
        elif isinstance(node, list):
            for value in node:
                without_function(value)

    without_function(document)
    changed = os.path.join(shared_dir, f"traction-{MPI.COMM_WORLD.Get_rank()}.json")
    with open(changed, "w") as f:
        json.dump(document, f)
    simulation._load(changed)
    # Registering the load would read the missing function.
    with pytest.raises(RuntimeError, match="Condition 'pull' has no traction function"):
        simulation.run()


@pytest.mark.parametrize("youngs, poisson, shown", [(float("nan"), 0.3, "youngs_modulus is nan"),
                                                   (2e11, float("inf"), "poissons_ratio is inf"),
                                                   (float("-inf"), 0.3, "youngs_modulus is -inf")])
def test_a_material_number_no_record_could_hold_is_refused_where_it_enters(youngs, poisson, shown):
    # JSON has no NaN: saved, the material would come back as null, which no load reads.
    with pytest.raises(ValueError, match=f"^LinearElasticMaterial 'unknown': {shown}; it must be a finite number.$"):
        st.LinearElasticMaterial("unknown", [1, 2] @ vornel.Vol, youngs, poisson)