"""The passive scalar from Python: the steady profile between two values, the time
integration enumeration, the list semantics of the model and the condition factories."""
import pytest

import vornel
from vornel.models import passive_scalar as ps


def test_steady_diffusion_between_two_values_is_linear(simulation):
    model = ps.PassiveScalarModel()
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", [1, 2] @ vornel.Vol, 1.0))
    model.add_conditions([ps.PassiveScalarValueCondition.Constant("low", "inlet" @ vornel.Bnd, 0.0),
                          ps.PassiveScalarValueCondition("high", "outlet" @ vornel.Bnd, vornel.CffConstantScalar(1.0))])
    simulation.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    simulation.run()
    # c = z between 0 on z = 0 and 1 on z = 1: its mean is 1/2, its mean over x < 1/2 too.
    assert vornel.VolumeAverageReport("r", cff_name="PassiveScalar").evaluate() == pytest.approx(0.5, abs=1e-9)
    assert vornel.VolumeAverageReport("r", 1 @ vornel.Vol, "PassiveScalar").evaluate() == pytest.approx(0.5, abs=1e-9)


def test_two_diffusivities_in_series_carry_one_flux(simulation):
    # D = 1 for x < 1/2 and 3 beyond, the exact profile of a unit flux along x held on the
    # side faces: c = x, then 1/2 + (x - 1/2)/3. The faces between the two materials must
    # weigh each side's diffusivity as the flux sees it, or the kink is lost.
    model = ps.PassiveScalarModel(order=1)
    model.add_materials([ps.PassiveScalarMaterial.Constant("slow", 1 @ vornel.Vol, 1.0),
                         ps.PassiveScalarMaterial.Constant("fast", 2 @ vornel.Vol, 3.0)])
    exact = "if({Position}.x < 0.5, {Position}.x, 0.5 + ({Position}.x - 0.5) / 3)"
    model.add_condition(ps.PassiveScalarValueCondition("sides", "walls" @ vornel.Bnd,
                                                       vornel.CffExpressionScalar(exact)))
    simulation.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    simulation.run()
    left = vornel.VolumeAverageReport("left", 1 @ vornel.Vol, "PassiveScalar").evaluate()
    right = vornel.VolumeAverageReport("right", 2 @ vornel.Vol, "PassiveScalar").evaluate()
    assert (left, right) == (pytest.approx(0.25, abs=1e-6), pytest.approx(0.5 + 0.25 / 3, abs=1e-6))


def mean_after_a_uniform_rise(simulation, model, *runner):
    """The mean of c after the runner steps a unit source in the closed box, which raises c
    uniformly at rate 1."""
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", [1, 2] @ vornel.Vol, 1.0))
    model.add_condition(ps.PassiveScalarSourceCondition.Constant("heat", [1, 2] @ vornel.Vol, 1.0))
    simulation.get_model_manager().add_model(model)
    vornel.UnsteadyRunner(*runner)
    simulation.run()
    return vornel.VolumeAverageReport("r", cff_name="PassiveScalar").evaluate()


def test_unsteady_run_with_inner_iterations_advances_once_per_step(simulation):
    # Backward Euler follows the uniform rise exactly: after ten steps of 0.01, three inner
    # iterations each, c = 0.1.
    assert mean_after_a_uniform_rise(simulation, ps.PassiveScalarModel(), 0.1, 0.01, 3) == pytest.approx(0.1, rel=1e-9)


@pytest.mark.parametrize("integration", [ps.Implicit, ps.Explicit])
def test_one_value_per_cell_keeps_a_uniform_rise_exact(simulation, integration):
    # Order 0: the uniform rise holds in every cell, whichever integration steps it.
    model = ps.PassiveScalarModel(order=0, time_integration_type=integration)
    assert mean_after_a_uniform_rise(simulation, model, 0.01, 0.001, 1) == pytest.approx(0.01, rel=1e-9)


@pytest.mark.parametrize("step", [0.1, 0.05])
def test_the_explicit_step_holds_a_source_at_one_value_through_the_step(simulation, step):
    # A uniform source s = t raises c to t^2 / 2. Held through each step at its value at the
    # step's end, it gives the right sum: c(1) = 1/2 + step/2, first order in the step where the
    # stages alone are third.
    model = ps.PassiveScalarModel(order=0, time_integration_type=ps.Explicit)
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", [1, 2] @ vornel.Vol, 1e-6))
    model.add_condition(ps.PassiveScalarSourceCondition("rising", [1, 2] @ vornel.Vol,
                                                        vornel.CffExpressionScalar("{Time}")))
    simulation.get_model_manager().add_model(model)
    vornel.UnsteadyRunner(1.0, step, 1)
    simulation.run()
    mean = vornel.VolumeAverageReport("r", cff_name="PassiveScalar").evaluate()
    assert mean == pytest.approx(0.5 + 0.5 * step, rel=1e-9)


def test_steady_run_with_the_explicit_type_is_refused(simulation):
    model = ps.PassiveScalarModel(time_integration_type=ps.Explicit)
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", [1, 2] @ vornel.Vol, 1.0))
    simulation.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    with pytest.raises(Exception, match="the explicit time integration only steps in time"):
        simulation.run()


def test_time_integration_type_is_an_int_enum():
    assert ps.TimeIntegrationType.Implicit == 1 and int(ps.Implicit) == 1
    assert ps.Explicit == 0
    assert repr(ps.Explicit) == "TimeIntegrationType.Explicit"
    assert ps.Implicit is ps.TimeIntegrationType.Implicit
    ps.PassiveScalarModel(time_integration_type=0)
    ps.PassiveScalarModel(order=True)
    for bad in [{"time_integration_type": 2}, {"order": 2.0}, {"marker": None}]:
        with pytest.raises(TypeError):
            ps.PassiveScalarModel(**bad)


def test_lists_keep_order_and_identity():
    model = ps.PassiveScalarModel()
    material = ps.PassiveScalarMaterial("fluid", 1 @ vornel.Vol, ps.DiffusivityPropertyMethodConstant(2.0))
    with pytest.raises(TypeError):
        model.add_materials([material, 3])
    assert model.get_materials() == []
    model.add_materials(())
    model.add_materials([material])
    assert model.get_materials()[0] is material
    flow = ps.PassiveScalarAdvectionCondition.Constant("flow", 1 @ vornel.Vol, 1, 0, 0)
    assert isinstance(flow, ps.PassiveScalarConditionTrait)
    model.add_condition(flow)
    assert model.get_conditions() == [flow]
    with pytest.raises(TypeError):
        model.add_condition(material)
    model.clear_conditions()
    assert model.get_conditions() == [] and model.get_materials() == [material]
    initial = model.get_initial_condition()
    del model
    initial.set_constant(2.0)


def test_conditions_take_functions_and_numbers_only_through_constant():
    with pytest.raises(TypeError):
        ps.PassiveScalarValueCondition("v", 1 @ vornel.Bnd, 1.0)
    value = ps.PassiveScalarValueCondition.Constant("v", 1 @ vornel.Bnd, 1.0)
    assert value.get_name() == "v"
    source = ps.PassiveScalarSourceCondition.Constant("s", 1 @ vornel.Vol, 2.0)
    assert isinstance(source, ps.PassiveScalarSourceCondition)
    with pytest.raises(TypeError):
        ps.PassiveScalarConditionTrait()


def test_a_value_on_faces_inside_the_mesh_is_refused(shared_dir):
    import os
    from meshes import write_cube
    path = write_cube(os.path.join(shared_dir, "sheet.mesh"), n=2, interior=True)
    sim = vornel.Simulation.New("sheet", path, verbosity_level=vornel.Verbosity.ERROR)
    model = ps.PassiveScalarModel()
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", [1, 2] @ vornel.Vol, 1.0))
    # The discontinuous value terms act on the outer faces only: on the sheet at x = 1/2 the
    # value would be lost without a word.
    model.add_conditions([ps.PassiveScalarValueCondition.Constant("low", "inlet" @ vornel.Bnd, 0.0),
                          ps.PassiveScalarValueCondition.Constant("sheet", "middle" @ vornel.Bnd, 1.0)])
    sim.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    with pytest.raises(RuntimeError, match=r"^ModelManager: validation errors\n\[error\] Condition 'sheet' lies on "
                                           r"faces inside the mesh \(boundary attribute\(s\) 4\), where the "
                                           r"discontinuous elements of the passive-scalar model cannot impose it; put "
                                           r"it on the outer boundary of the mesh\.$"):
        sim.run()


def test_explicit_run_past_the_stable_step_stops_naming_it(simulation):
    model = ps.PassiveScalarModel(time_integration_type=ps.Explicit)
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", [1, 2] @ vornel.Vol, 1.0))
    model.add_condition(ps.PassiveScalarValueCondition.Constant("low", "inlet" @ vornel.Bnd, 0.0))
    model.get_initial_condition().set_constant(1.0)
    simulation.get_model_manager().add_model(model)
    vornel.UnsteadyRunner(1.0, 0.1, 1)
    with pytest.raises(RuntimeError, match=r"PassiveScalarModel: a time step of 1\.000000e-01 s is past the stable "
                                           r"step of the explicit integration .* estimated at [0-9.e+-]+ s; choose a "
                                           r"time step \(the runner's\) of at most that, or the implicit type\."):
        simulation.run()
