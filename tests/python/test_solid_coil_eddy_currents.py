"""A solid coil's own eddy currents at one frequency: a copper bar driven through its circuit by
1 A between its two ends, the skin effect crowding its current towards its sides. The A and the
T-Omega formulations give the loss of the exact solution, and agree with each other, to the
discretisation error."""
import math
import os

import numpy
import pytest

import vornel
from vornel import Bnd, Vol
from vornel.electromagnetics import coil
from vornel.electromagnetics import timeharmonicmagnetic as thm

from meshes import write_mesh_text

MU0 = 4e-7 * math.pi
SIGMA = 5.8e7  # S/m
WIDTH = 0.01  # the side of the bar's square section, and its length [m]
CELLS = 4  # across the bar, and along it
# The hexahedron split into six tetrahedra round its diagonal from corner 0 to corner 6; the
# faces of the box are split along the diagonals this leaves on them.
KUHN = ((0, 1, 2, 6), (0, 2, 3, 6), (0, 3, 7, 6), (0, 7, 4, 6), (0, 4, 5, 6), (0, 5, 1, 6))


def write_bar(path, margin=0, hole=0, tets=False):
    """The bar (volume 1) in CELLS^3 cells, with `margin` cells of air (2) round its sides and,
    with `hole`, hole x hole cells of air along its middle. Boundary 1 is the bar's end at z = 0,
    2 its end at z = WIDTH, 3 the rest of the box."""
    n = CELLS + 2 * margin
    h = WIDTH / CELLS
    vertex = lambda i, j, k: i + (n + 1) * (j + (n + 1) * k)  # noqa: E731

    def attribute(i, j):
        i, j = i - margin, j - margin
        corner = (CELLS - hole) // 2
        bar = 0 <= i < CELLS and 0 <= j < CELLS and not (corner <= i < corner + hole and corner <= j < corner + hole)
        return 1 if bar else 2

    elements, boundary = [], []
    for k in range(CELLS):
        for j in range(n):
            for i in range(n):
                bottom = [vertex(i, j, k), vertex(i + 1, j, k), vertex(i + 1, j + 1, k), vertex(i, j + 1, k)]
                corners = bottom + [v + (n + 1)**2 for v in bottom]
                if tets:
                    elements += [f"{attribute(i, j)} 4 " + " ".join(str(corners[c]) for c in t) for t in KUHN]
                else:
                    elements.append(f"{attribute(i, j)} 5 " + " ".join(map(str, corners)))

    def face(number, corners):
        # Split along the diagonal from its first corner, which the cells' split leaves there.
        if tets:
            boundary.extend(f"{number} 2 {corners[0]} {corners[c]} {corners[c + 1]}" for c in (1, 2))
        else:
            boundary.append(f"{number} 3 " + " ".join(map(str, corners)))
    for j in range(n):
        for i in range(n):
            end = attribute(i, j) == 1
            face(1 if end else 3, [vertex(i, j, 0), vertex(i, j + 1, 0), vertex(i + 1, j + 1, 0), vertex(i + 1, j, 0)])
            face(2 if end else 3, [vertex(i, j, CELLS), vertex(i + 1, j, CELLS), vertex(i + 1, j + 1, CELLS),
                                   vertex(i, j + 1, CELLS)])
    for k in range(CELLS):
        for a in range(n):
            face(3, [vertex(a, 0, k), vertex(a + 1, 0, k), vertex(a + 1, 0, k + 1), vertex(a, 0, k + 1)])
            face(3, [vertex(a, n, k), vertex(a, n, k + 1), vertex(a + 1, n, k + 1), vertex(a + 1, n, k)])
            face(3, [vertex(0, a, k), vertex(0, a, k + 1), vertex(0, a + 1, k + 1), vertex(0, a + 1, k)])
            face(3, [vertex(n, a, k), vertex(n, a + 1, k), vertex(n, a + 1, k + 1), vertex(n, a, k + 1)])
    vertices = [f"{(i - margin) * h} {(j - margin) * h} {k * h}" for k in range(CELLS + 1) for j in range(n + 1)
                for i in range(n + 1)]
    return write_mesh_text(path, elements, [], boundary, [], vertices)


def frequency(skin_depth):
    return 2.0 / (skin_depth**2 * MU0 * SIGMA) / (2 * math.pi)


def exact_loss(skin_depth, terms=2001):
    """The loss of 1 A in the bar filling a box whose walls hold the flux in: A_z = 0 on the sides
    of its square section, and J = sigma (e - i omega A_z) with e the field along it, a sine
    series in both directions. Per metre, times the bar's length."""
    kappa = 2.0 / skin_depth**2
    odd = numpy.arange(1, terms + 1, 2)
    m, n = odd[:, None], odd[None, :]
    eigenvalue = (m**2 + n**2) * (math.pi / WIDTH)**2
    weight = (8.0 / (math.pi**2 * m * n))**2  # each term's share of the section: they sum to 1
    current = 1.0 - numpy.sum(weight * 1j * kappa / (eigenvalue + 1j * kappa))
    power = 1.0 - numpy.sum(weight * kappa**2 / (eigenvalue**2 + kappa**2))
    e = 1.0 / (SIGMA * WIDTH**2 * current)
    return 0.5 * SIGMA * WIDTH**2 * abs(e)**2 * power * WIDTH


def dc_loss():
    return 0.5 / (SIGMA * WIDTH)


def bar_loss(path, formulation, skin_depth, air=False):
    sim = vornel.Simulation.New("bar", path, verbosity_level=vornel.Verbosity.ERROR)
    model = thm.TimeHarmonicMagneticModel(frequency(skin_depth), order=2, formulation=formulation)
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("copper", 1 @ Vol, 1.0, SIGMA))
    if air:
        model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("air", 2 @ Vol, 1.0, 0.0, has_eddy_currents=False))
    model.add_condition(thm.TangentialMagneticFluxBoundaryCondition("walls", [1, 2, 3] @ Bnd))
    coils = coil.ExcitationCoilModel()
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    vornel.SteadyRunner(1)
    coils.add_coil_specification(coil.CoilSpecification(
        "bar", 1 @ Vol, coil.CoilTopologyOpen(1 @ Bnd, 2 @ Bnd), coil.CoilTypeSolid(),
        coil.CoilExcitationCurrent((1.0, 0.0))))
    sim.run()
    loss = vornel.VolumeIntegralReport("loss", 1 @ Vol, "Ohmic Heating").evaluate()
    del sim, model, coils
    return loss


FORMULATIONS = {"A": thm.Formulation.A, "TOmega": thm.Formulation.TOmega}


# The bar fills the box: the exact current is the same in every section, and crosses the ends as
# it runs along the bar. The part of the loss the eddy currents add to the DC loss is within a few
# per cent of the exact one, on 4 cells across at order 2.
@pytest.mark.parametrize("formulation", FORMULATIONS)
@pytest.mark.parametrize("tets, skin_depth", [(False, 0.3), (True, 0.3), (False, 1.0)],
                         ids=["hexahedra", "tetrahedra", "deep skin"])
def test_a_solid_coil_loses_what_its_exact_eddy_currents_do(shared_dir, formulation, tets, skin_depth):
    path = write_bar(os.path.join(str(shared_dir), f"bar-{int(tets)}.mesh"), tets=tets)
    loss = bar_loss(path, FORMULATIONS[formulation], skin_depth * WIDTH)
    eddy = exact_loss(skin_depth * WIDTH) - dc_loss()
    assert eddy > 0.0
    assert loss - dc_loss() == pytest.approx(eddy, rel=0.03)


# In a box of air, and as a tube in air whose hole is air as well, where the faces on which T is
# held fall apart into the tube's inside and its outside: no closed form, but the formulations
# agree.
@pytest.mark.parametrize("margin, hole", [(2, 0), (1, 2)], ids=["in air", "tube"])
def test_the_formulations_agree_on_a_solid_coil_s_eddy_currents(shared_dir, margin, hole):
    path = write_bar(os.path.join(str(shared_dir), "bar.mesh"), margin, hole)
    a, t_omega = (bar_loss(path, FORMULATIONS[f], 0.3 * WIDTH, air=True) for f in ("A", "TOmega"))
    assert a > 1.04 * dc_loss() * CELLS**2 / (CELLS**2 - hole**2)
    assert t_omega == pytest.approx(a, rel=5e-3)
