"""Linear elasticity from Python: a clamped block under an end load, the list
semantics of the model, traction coercion and the refused material constants."""
import re

import pytest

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


@pytest.mark.parametrize("traction", [[1.0, 2.0], [1.0, 2.0, 3.0, 4.0], (0, "1", 0), 1.0, "0 0 1", None])
def test_traction_coercion_refusals(traction):
    takes = "a sequence of 3 numbers or a CffVectorVariableInputTrait." if traction is not None else ""
    with pytest.raises(TypeError, match=rf"^TractionBoundaryCondition 'load': traction is {re.escape(repr(traction))}; "
                                        rf"it must be {re.escape(takes)}"):
        st.TractionBoundaryCondition("load", 2 @ vornel.Bnd, traction)


@pytest.mark.parametrize("e, nu, message", [
    (0.0, 0.3, "youngs_modulus is 0; it must be a finite number above zero."),
    (1.0, 0.5, "poissons_ratio is 0.5; it must be a number above -1 and below 0.5."),
    (1.0, -1.0, "poissons_ratio is -1; it must be a number above -1 and below 0.5."),
])
def test_material_refuses_constants_without_a_stiffness(e, nu, message):
    with pytest.raises(ValueError, match=f"^LinearElasticMaterial 'm': {message}$"):
        st.LinearElasticMaterial("m", 1 @ vornel.Vol, e, nu)


def test_a_material_subclass_with_its_own_constructor_is_built_by_it():
    class Steel(st.LinearElasticMaterial):
        def __init__(self, marker):
            super().__init__("steel", marker, 2.0e11, 0.3)

    steel = Steel(1 @ vornel.Vol)
    assert steel.get_name() == "steel" and steel.get_attributes() == [1]
    model = st.StructuralModel()
    model.add_material(steel)
    assert model.get_materials()[0] is steel
    with pytest.raises(ValueError, match="^LinearElasticMaterial 'steel': poissons_ratio is 0.5; "):
        type("Rubber", (st.LinearElasticMaterial,), {})("steel", 1 @ vornel.Vol, 1.0, 0.5)
