"""Values held on faces that a refinement left hanging: the fine side's faces carry the
boundary elements, the coarse side's face the dofs the fine ones are interpolated from.

From order 2 those dofs lie on the coarse face only (its edges' and its own), so a held value
must be projected there too, or the whole face holds whatever those dofs held before. The
closed forms are those of the models on part of the mesh: each lies in the space, so the
answer is exact up to the solver's tolerance at every order."""
import os

import pytest

import vornel
from vornel import Bnd
from vornel.electromagnetics import timedomainmagnetic as tdm
from meshes import write_split_box
from test_models_on_part_of_the_mesh import BOUNDING, H0, MODELS, MU0, PART, probe


def t_omega_field(order, body):
    # A tangential H = (0, 0, H0) all round a non-conducting part, held as the scalar potential
    # Omega = -H0 z on its faces: B = mu0 H0 z inside.
    model = tdm.TimeDomainMagneticModel(PART, order=order, formulation=tdm.Formulation.TOmega)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("air", PART, 1.0, 0.0))
    model.add_condition(tdm.TangentialMagneticFieldBoundaryCondition("h", BOUNDING[body] @ Bnd, (0, 0, H0)))
    return model, lambda: probe("Magnetic Flux Density", 0.625 if body else 0.375)[2], MU0 * H0


HELD = MODELS | {"time-domain magnetics T-Omega": t_omega_field}

# The cut at x = 0.6 refines the cells of 0.5 < x < 0.75: on the body they are its own, and its
# surface at x = 0.75 hangs on the coarse air beyond; on the half they lie beyond the part,
# whose held face at x = 0.5 hangs on the coarse part (only the model on the whole mesh holds a
# value there).
CASES = [pytest.param(name, order, body, id=f"{name}-order{order}-{'body' if body else 'half'}")
         for name in ("heat", "heat without material outside", "electrostatics", "time-domain magnetics T-Omega")
         for order in (2, 3) for body in (False, True)
         if body or name in ("heat without material outside", "time-domain magnetics T-Omega")]


def split_box(shared_dir, body):
    path = write_split_box(os.path.join(shared_dir, f"hanging-held-{body}.mesh"), 4, body)
    sim = vornel.Simulation.New("hanging", verbosity_level=vornel.Verbosity.ERROR)
    sim.get_domain().load_mesh(path, nonconforming=vornel.NonConformingOption(True))
    return sim


def run_refined(sim, model, cut):
    """Runs `model` once after refining the cells that the plane `cut` = 0 crosses."""
    refinement = vornel.RefinementModel()
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(refinement)
    vornel.SteadyRunner(1)
    refinement.refine_along_interface(vornel.CffExpressionScalar(cut))
    sim.run()


@pytest.mark.parametrize("name,order,body", CASES)
def test_a_value_held_on_hanging_faces_meets_the_closed_form(shared_dir, name, order, body):
    sim = split_box(shared_dir, body)
    model, read, expected = HELD[name](order, body)
    run_refined(sim, model, "{Position}.x - 0.6")
    assert sim.get_domain().get_mesh().get_total_number_cells() == 64 + 16 * 7
    # The iterative solves stop near 1e-8 of the load.
    assert abs(read() - expected) <= 1e-7 * max(abs(expected), 1.0)


@pytest.mark.parametrize("order", (1, 2, 3))
def test_t_omega_normal_faces_hold_the_potential_of_the_tangential_field_they_meet(shared_dir, order):
    # H = (H0, 0, 0) held as Omega = -H0 x on the sides; it leaves the x faces normally, and a
    # normal field there holds each at the potential of the sides along its edges, 0 at x = 0
    # and -H0 at x = 1: B = mu0 H0 x everywhere, exact in the space. The refinement across
    # y = 0.6 leaves faces of x = 1 hanging on their coarse neighbours. The solves stop some
    # 1e-5 of the field off it at order 3.
    sim = split_box(shared_dir, False)
    everywhere = [1, 2] @ vornel.Vol
    model = tdm.TimeDomainMagneticModel(everywhere, order=order, formulation=tdm.Formulation.TOmega)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("air", everywhere, 1.0, 0.0))
    model.add_condition(tdm.NormalMagneticFieldBoundaryCondition("ends", [1, 2] @ Bnd))
    model.add_condition(tdm.TangentialMagneticFieldBoundaryCondition("sides", 3 @ Bnd, (H0, 0, 0)))
    run_refined(sim, model, "{Position}.y - 0.6")
    assert sim.get_domain().get_mesh().get_total_number_cells() > 64
    for point in ((0.375, 0.5, 0.5), (0.875, 0.625, 0.3), (0.97, 0.1, 0.9)):
        B = vornel.ProbeReport.SinglePoint("p", "Magnetic Flux Density", *point).evaluate()
        assert B == pytest.approx((MU0 * H0, 0.0, 0.0), abs=1e-4 * MU0 * H0)
