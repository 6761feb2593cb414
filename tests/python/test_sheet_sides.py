"""A sheet of boundary elements inside the mesh reads the volume its normal points away from,
as the outer boundary does, whatever the cells' numbering, the partition or a refinement
beside it.

The case: a charged sheet (sigma) at z = 0.5 between eps_r 1 below and 4 above, grounded
plates at z = 0 and z = 1. The potential is linear on each side, which every mesh here holds
exactly: it peaks at V = sigma / (2 eps0 (1 + 4)) on the sheet, so D_z = -2 V eps0 = -sigma/5
below and 2 V 4 eps0 = 4 sigma / 5 above. A charge that reads the permittivity on the sheet
carries sigma times the eps_r of the side it reads.
"""
import gc
import os

import pytest

import vornel
from vornel import Bnd, Vol
from vornel.electromagnetics import electrostatics as es
from meshes import write_mesh_text

SIGMA = 1e-9
EPS0 = 8.8541878128e-12
BELOW = (1.0, -SIGMA / 5)
ABOVE = (4.0, 4 * SIGMA / 5)


def write_layered_cube(path, n, sheet_up):
    """The unit cube of n^3 hexahedra: volume attribute 1 below z = 0.5 and 2 above, boundary
    attributes 1 (z = 0), 2 (z = 1), 3 (the sides) and 7 (the sheet at z = 0.5, its normal +z
    when `sheet_up`, else -z). In every other column the upper cell is listed before the lower
    one, so the sheet's faces have their first cell on either side."""
    p = n + 1

    def vertex(i, j, k):
        return i + p * (j + p * k)

    def hexahedron(i, j, k):
        v = [vertex(i, j, k), vertex(i + 1, j, k), vertex(i + 1, j + 1, k), vertex(i, j + 1, k)]
        v += [x + p * p for x in v]
        return f"{1 if k < n // 2 else 2} 5 " + " ".join(map(str, v))

    elements = []
    for j in range(n):
        for i in range(n):
            column = [hexahedron(i, j, k) for k in range(n)]
            elements += column[::-1] if (i + j) % 2 else column

    def quad(attribute, corners, flip):
        return f"{attribute} 3 " + " ".join(map(str, corners[::-1] if flip else corners))

    boundary = []
    for a in range(n):
        for b in range(n):
            up = [vertex(a, b, 0), vertex(a + 1, b, 0), vertex(a + 1, b + 1, 0), vertex(a, b + 1, 0)]
            boundary.append(quad(1, up, True))
            boundary.append(quad(2, [v + n * p * p for v in up], False))
            boundary.append(quad(7, [v + n // 2 * p * p for v in up], not sheet_up))
            boundary.append(quad(3, [vertex(0, a, b), vertex(0, a, b + 1), vertex(0, a + 1, b + 1), vertex(0, a + 1, b)], False))
            boundary.append(quad(3, [vertex(n, a, b), vertex(n, a + 1, b), vertex(n, a + 1, b + 1), vertex(n, a, b + 1)], False))
            boundary.append(quad(3, [vertex(a, 0, b), vertex(a + 1, 0, b), vertex(a + 1, 0, b + 1), vertex(a, 0, b + 1)], False))
            boundary.append(quad(3, [vertex(a, n, b), vertex(a, n, b + 1), vertex(a + 1, n, b + 1), vertex(a + 1, n, b)], False))
    vertices = [f"{i / n} {j / n} {k / n}" for k in range(p) for j in range(p) for i in range(p)]
    return write_mesh_text(path, elements, [], boundary, [], vertices)


def sheet_reading():
    permittivity = vornel.SurfaceAverageReport("eps", 7 @ Bnd, "Electric Permittivity").evaluate()
    displacement = vornel.SurfaceAverageReport("D", 7 @ Bnd, "Electric Displacement Field").evaluate()
    return permittivity / EPS0, list(displacement)


def sheet_extremes():
    return [vornel.MinMaxReport(name, 7 @ Bnd, "Electric Permittivity", mode).evaluate() / EPS0
            for name, mode in (("most", 0), ("least", 1))]


# (loaded nonconforming, the level set whose cells beside the sheet are refined, if any)
MESHES = {"conforming": (False, None), "nonconforming": (True, None),
          "refined below": (True, "{Position}.z - 0.4"), "refined above": (True, "{Position}.z - 0.6")}


def charged_sheet(charge):
    """Electrostatics of the layered cube: eps_r 1 below, 4 above, grounded top and bottom, and
    `charge` on the sheet between them."""
    model = es.ElectrostaticsModel()
    model.add_material(es.ElectrostaticMaterial("low", 1 @ Vol, 1.0))
    model.add_material(es.ElectrostaticMaterial("high", 2 @ Vol, 4.0))
    model.add_conditions([es.ElectricPotentialCondition("ground", [1, 2] @ Bnd, 0.0),
                          es.ChargeDensityCondition("sheet", 7 @ Bnd, charge)])
    return model


@pytest.mark.parametrize("mesh", MESHES)
@pytest.mark.parametrize("sheet_up", [True, False])
@pytest.mark.parametrize("charge_reads_the_sheet", [False, True])
def test_a_sheet_reads_the_volume_its_normal_points_away_from(shared_dir, mesh, sheet_up, charge_reads_the_sheet):
    nonconforming, refine = MESHES[mesh]
    path = write_layered_cube(os.path.join(shared_dir, f"sheet{int(sheet_up)}.mesh"), 4, sheet_up)
    sim = vornel.Simulation.New("sheet", path, verbosity_level=vornel.Verbosity.ERROR)
    sim.get_domain().load_mesh(path, nonconforming=vornel.NonConformingOption(is_nonconforming=nonconforming))
    model = charged_sheet(vornel.CffExpressionScalar(f"{SIGMA} * {{Electric Permittivity}} / {EPS0}")
                          if charge_reads_the_sheet else SIGMA)
    sim.get_model_manager().add_model(model)
    if refine is not None:
        refinement = vornel.RefinementModel()
        sim.get_model_manager().add_model(refinement)
        vornel.SteadyRunner(1)
        sim.run()
        # One layer of cells beside the sheet, below or above it, refined: the sheet's faces
        # there are the fine cells' and hang from the coarse cells across.
        refinement.refine_along_interface(vornel.CffExpressionScalar(refine))
        assert sim.get_domain().get_mesh().get_total_number_cells() == 64 + 16 * 7
    vornel.SteadyRunner(1)
    sim.run()
    eps_r, D = sheet_reading()
    expected_eps, expected_Dz = BELOW if sheet_up else ABOVE
    if charge_reads_the_sheet:
        expected_Dz *= expected_eps
    # Every face reads one side: a mixture would be far from either value.
    assert eps_r == pytest.approx(expected_eps, rel=1e-12)
    # So does the search of the sheet's extremes, also where a face's cell lies on another process.
    assert sheet_extremes() == pytest.approx([expected_eps] * 2, rel=1e-12)
    # The solver's tolerance bounds D, at every process count.
    assert D == pytest.approx([0.0, 0.0, expected_Dz], abs=1e-8 * SIGMA)
    del sim, model
    gc.collect()


@pytest.mark.parametrize("sheet_up", [True, False])
def test_fields_where_the_model_ends_inside_the_mesh_are_the_models(shared_dir, sheet_up):
    # The model fills the lower half only, eps_r 3, from 0 V at z = 0 to 1 V on the sheet:
    # E_z = -2 V/m, D_z = -6 eps0 and w = 6 eps0 on the sheet, whichever way its normal
    # points. Read across the sheet, the upper half outside the model would give other values.
    path = write_layered_cube(os.path.join(shared_dir, f"sheet{int(sheet_up)}.mesh"), 4, sheet_up)
    sim = vornel.Simulation.New("edge", path, verbosity_level=vornel.Verbosity.ERROR)
    model = es.ElectrostaticsModel(1 @ Vol)
    model.add_material(es.ElectrostaticMaterial("low", 1 @ Vol, 3.0))
    model.add_conditions([es.ElectricPotentialCondition("ground", 1 @ Bnd, 0.0),
                          es.ElectricPotentialCondition("top", 7 @ Bnd, 1.0)])
    sim.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    sim.run()
    field = vornel.SurfaceAverageReport("E", 7 @ Bnd, "Electric Field").evaluate()
    displacement = vornel.SurfaceAverageReport("D", 7 @ Bnd, "Electric Displacement Field").evaluate()
    energy = vornel.SurfaceAverageReport("w", 7 @ Bnd, "Electric Energy Density").evaluate()
    assert list(field) == pytest.approx([0.0, 0.0, -2.0], abs=1e-8)
    assert list(displacement) == pytest.approx([0.0, 0.0, -6 * EPS0], abs=1e-8 * EPS0)
    assert energy == pytest.approx(6 * EPS0, rel=1e-8)
    del sim, model
    gc.collect()



@pytest.mark.parametrize("sheet_up", [True, False])
def test_a_sheet_read_after_a_rebalance_reads_the_cells_that_moved(shared_dir, sheet_up):
    # The run exchanged the neighbour cells of the partition it solved on; the rebalance moves
    # the cells, and the reports read the sheet before anything solves again, where the sheet's
    # cells across lie on other processes than before.
    path = write_layered_cube(os.path.join(shared_dir, f"sheet{int(sheet_up)}.mesh"), 4, sheet_up)
    sim = vornel.Simulation.New("moved", path, verbosity_level=vornel.Verbosity.ERROR)
    sim.get_domain().load_mesh(path, nonconforming=vornel.NonConformingOption(is_nonconforming=True))
    model = charged_sheet(SIGMA)
    partition = vornel.PartitionModel()
    for added in (model, partition):
        sim.get_model_manager().add_model(added)
    vornel.SteadyRunner(1)
    sim.run()
    partition.rebalance()
    expected_eps, expected_Dz = BELOW if sheet_up else ABOVE
    assert sheet_extremes() == pytest.approx([expected_eps] * 2, rel=1e-12)
    for name, mode in (("most", 0), ("least", 1)):
        D = vornel.MinMaxReport(name, 7 @ Bnd, "Electric Displacement Field", mode).evaluate()
        assert list(D) == pytest.approx([0.0, 0.0, expected_Dz], abs=1e-8 * SIGMA)
    del sim, model, partition
    gc.collect()
