"""A copper bar inside a closed stranded coil in a box of air, in the time domain: the T-Omega
formulation impresses the coil's current through a source field that lives in the coil and on
a cut through the air. Where faces of the air hang from coarser ones, the cut follows them; a
solenoid through the whole depth of the box is linked by no loop of the air and needs no cut.
Either way T-Omega gives the field of the A formulation to the discretisation error."""
import os

import pytest

import vornel
from vornel import Bnd, Vol
from vornel.electromagnetics import coil
from vornel.electromagnetics import timedomainmagnetic as tdm

from meshes import write_mesh_text

SIGMA = 56290.0  # S/m


def write_bar_in_coil(path, solenoid):
    """Air [0, 3]^2 x [0, 1.5] in 12 x 12 x 6 hexahedra; a bar of 1 m square (volume 2) through
    its depth at the centre; a coil one cell wide (volume 3) round it a cell away, in the middle
    two layers or, as a solenoid, in all six. Boundary 1 on the sides, 2 on top and bottom."""
    n, nz, h = 12, 6, 0.25
    p = n + 1

    def v(i, j, k):
        return i + p * (j + p * k)

    elements = []
    for k in range(nz):
        for j in range(n):
            for i in range(n):
                d = max(abs((i + 0.5) * h - 1.5), abs((j + 0.5) * h - 1.5))
                attribute = 2 if d < 0.5 else 3 if 0.75 < d < 1.0 and (solenoid or 1 < k < 4) else 1
                bottom = [v(i, j, k), v(i + 1, j, k), v(i + 1, j + 1, k), v(i, j + 1, k)]
                elements.append(f"{attribute} 5 " + " ".join(map(str, bottom + [x + p * p for x in bottom])))
    boundary = []
    for k in range(nz):
        for a in range(n):
            boundary += [f"1 3 {v(0, a, k)} {v(0, a, k + 1)} {v(0, a + 1, k + 1)} {v(0, a + 1, k)}",
                         f"1 3 {v(n, a, k)} {v(n, a + 1, k)} {v(n, a + 1, k + 1)} {v(n, a, k + 1)}",
                         f"1 3 {v(a, 0, k)} {v(a + 1, 0, k)} {v(a + 1, 0, k + 1)} {v(a, 0, k + 1)}",
                         f"1 3 {v(a, n, k)} {v(a, n, k + 1)} {v(a + 1, n, k + 1)} {v(a + 1, n, k)}"]
    for a in range(n):
        for b in range(n):
            boundary += [f"2 3 {v(a, b, 0)} {v(a, b + 1, 0)} {v(a + 1, b + 1, 0)} {v(a + 1, b, 0)}",
                         f"2 3 {v(a, b, nz)} {v(a + 1, b, nz)} {v(a + 1, b + 1, nz)} {v(a, b + 1, nz)}"]
    vertices = [f"{i * h} {j * h} {k * h}" for k in range(nz + 1) for j in range(p) for i in range(p)]
    return write_mesh_text(path, elements, [("air", [1]), ("bar", [2]), ("coil", [3])], boundary,
                           [("sides", [1]), ("ends", [2])], vertices)


def mean_bar_field(path, formulation, level_set):
    """The mean H_z in the bar after two steps of 10 ms of 500 ampere-turns, the air refined
    where `level_set` crosses it, with the box's walls holding the flux in."""
    sim = vornel.Simulation.New("bar-in-coil", verbosity_level=vornel.Verbosity.ERROR)
    sim.get_domain().load_mesh(path, nonconforming=vornel.NonConformingOption(True))
    if level_set:
        refine = vornel.RefinementModel()
        sim.get_model_manager().add_model(refine)
        vornel.SteadyRunner(1)
        sim.run()
        refine.refine_along_interface(vornel.CffExpressionScalar(level_set))
    model = tdm.TimeDomainMagneticModel(formulation=formulation)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("air", [1, 3] @ Vol, 1.0, 0.0, has_eddy_currents=False))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("bar", 2 @ Vol, 1.0, SIGMA))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", [1, 2] @ Bnd))
    coils = coil.ExcitationCoilModel()
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    vornel.UnsteadyRunner(0.02, 0.01, 1)
    coils.add_coil_specification(coil.CoilSpecification(
        "coil", 3 @ Vol, coil.CoilTopologyClosed(0.625, 1.4, 0.7, 0, 1, 0), coil.CoilTypeStranded(100),
        coil.CoilExcitationCurrent(5.0)))
    sim.run()
    field = vornel.VolumeIntegralReport("H", 2 @ Vol, "Magnetic Field").evaluate()[2] / 1.5
    del sim, model, coils
    return field


@pytest.mark.parametrize("solenoid, level_set", [
    (False, "{Position}.x - 2.1"),
    (False, "max(abs({Position}.x - 1.5), abs({Position}.y - 1.5)) - 0.6"),
    (True, None)], ids=["air beside the bar refined", "ring of air refined", "solenoid through the box"])
def test_a_closed_coil_in_t_omega_gives_the_field_of_a(shared_dir, solenoid, level_set):
    path = write_bar_in_coil(os.path.join(str(shared_dir), f"bar-in-coil-{int(solenoid)}.mesh"), solenoid)
    a = mean_bar_field(path, tdm.Formulation.A, level_set)
    t_omega = mean_bar_field(path, tdm.Formulation.TOmega, level_set)
    # The current runs clockwise seen from above (+y at x = 0.625): H_z < 0 in the bar.
    assert a < 0.0
    assert t_omega == pytest.approx(a, rel=0.03)
