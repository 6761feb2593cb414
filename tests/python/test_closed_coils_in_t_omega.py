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
from vornel.electromagnetics import timeharmonicmagnetic as thm

from meshes import write_mesh_text

SIGMA = 56290.0  # S/m


def write_bar_in_coil(path, solenoid, beyond=0):
    """Air [0, 3]^2 x [0, 1.5] in 12 x 12 x 6 hexahedra; a bar of 1 m square (volume 2) through
    its depth at the centre; a coil one cell wide (volume 3) round it a cell away, in the middle
    two layers or, as a solenoid, in all six. Boundary 1 on the sides, 2 on top and bottom.
    With `beyond`, as many columns of cells of volume 4 at x < 0, the first in the file, whose
    other faces are boundary 5: the box's side x = 0 then lies inside the mesh."""
    n, nz, h = 12, 6, 0.25
    nx = n + beyond
    p, px = n + 1, nx + 1

    def v(i, j, k):
        return i + beyond + px * (j + p * k)

    elements = []
    for k in range(nz):
        for j in range(n):
            for i in range(-beyond, n):
                d = max(abs((i + 0.5) * h - 1.5), abs((j + 0.5) * h - 1.5))
                attribute = 4 if i < 0 else 2 if d < 0.5 else 3 if 0.75 < d < 1.0 and (solenoid or 1 < k < 4) else 1
                bottom = [v(i, j, k), v(i + 1, j, k), v(i + 1, j + 1, k), v(i, j + 1, k)]
                elements.append(f"{attribute} 5 " + " ".join(map(str, bottom + [x + px * p for x in bottom])))
    boundary = []
    for k in range(nz):
        for a in range(n):
            boundary += [f"1 3 {v(0, a, k)} {v(0, a, k + 1)} {v(0, a + 1, k + 1)} {v(0, a + 1, k)}",
                         f"1 3 {v(n, a, k)} {v(n, a + 1, k)} {v(n, a + 1, k + 1)} {v(n, a, k + 1)}"]
            if beyond:
                boundary.append(f"5 3 {v(-beyond, a, k)} {v(-beyond, a, k + 1)} {v(-beyond, a + 1, k + 1)} "
                                f"{v(-beyond, a + 1, k)}")
        for a in range(-beyond, n):
            side = 5 if a < 0 else 1
            boundary += [f"{side} 3 {v(a, 0, k)} {v(a + 1, 0, k)} {v(a + 1, 0, k + 1)} {v(a, 0, k + 1)}",
                         f"{side} 3 {v(a, n, k)} {v(a, n, k + 1)} {v(a + 1, n, k + 1)} {v(a + 1, n, k)}"]
    for a in range(-beyond, n):
        for b in range(n):
            end = 5 if a < 0 else 2
            boundary += [f"{end} 3 {v(a, b, 0)} {v(a, b + 1, 0)} {v(a + 1, b + 1, 0)} {v(a + 1, b, 0)}",
                         f"{end} 3 {v(a, b, nz)} {v(a + 1, b, nz)} {v(a + 1, b + 1, nz)} {v(a, b + 1, nz)}"]
    vertices = [f"{(i - beyond) * h} {j * h} {k * h}" for k in range(nz + 1) for j in range(p) for i in range(px)]
    return write_mesh_text(path, elements, [("air", [1]), ("bar", [2]), ("coil", [3])] + [("beyond", [4])] * bool(beyond),
                           boundary, [("sides", [1]), ("ends", [2])] + [("far", [5])] * bool(beyond), vertices)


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


def bar_loss_in_t_omega(path, harmonic):
    """The eddy-current loss in the bar of a T-Omega model on the box's cells alone (volumes 1
    to 3), two steps of 10 ms or at 5 Hz, of 500 ampere-turns."""
    sim = vornel.Simulation.New("bar-in-coil", path, verbosity_level=vornel.Verbosity.ERROR)
    box = [1, 2, 3] @ Vol
    if harmonic:
        model = thm.TimeHarmonicMagneticModel(5.0, box, formulation=thm.Formulation.TOmega)
        model.add_materials([thm.TimeHarmonicMagneticGeneralMaterial("air", [1, 3] @ Vol, 1.0, 0.0),
                             thm.TimeHarmonicMagneticGeneralMaterial("bar", 2 @ Vol, 1.0, SIGMA)])
        model.add_condition(thm.TangentialMagneticFluxBoundaryCondition("walls", [1, 2] @ Bnd))
        vornel.SteadyRunner(1)
    else:
        model = tdm.TimeDomainMagneticModel(box, formulation=tdm.Formulation.TOmega)
        model.add_materials([tdm.TimeDomainMagneticGeneralMaterial("air", [1, 3] @ Vol, 1.0, 0.0, has_eddy_currents=False),
                             tdm.TimeDomainMagneticGeneralMaterial("bar", 2 @ Vol, 1.0, SIGMA)])
        model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", [1, 2] @ Bnd))
        vornel.UnsteadyRunner(0.02, 0.01, 1)
    coils = coil.ExcitationCoilModel()
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    coils.add_coil_specification(coil.CoilSpecification(
        "coil", 3 @ Vol, coil.CoilTopologyClosed(0.625, 1.4, 0.7, 0, 1, 0), coil.CoilTypeStranded(100),
        coil.CoilExcitationCurrent(5.0)))
    sim.run()
    loss = vornel.VolumeIntegralReport("loss", 2 @ Vol, "Ohmic Heating").evaluate()
    del sim, model, coils
    return loss


@pytest.mark.parametrize("harmonic", [False, True], ids=["time domain", "time harmonic"])
def test_a_t_omega_model_on_part_of_the_mesh_gives_the_loss_of_that_part_alone(shared_dir, harmonic):
    """Cells beyond the model, first in the file, carry Omega dofs that no form touches; the
    loss is that of the box meshed alone. The coil's source field is built over every cell,
    those beyond too, and moves the harmonic loss by about 1e-4."""
    alone = bar_loss_in_t_omega(write_bar_in_coil(os.path.join(str(shared_dir), "box.mesh"), False), harmonic)
    part = bar_loss_in_t_omega(write_bar_in_coil(os.path.join(str(shared_dir), "box-and-more.mesh"), False, 3),
                               harmonic)
    assert alone > 0.0
    assert part == pytest.approx(alone, rel=1e-3)
