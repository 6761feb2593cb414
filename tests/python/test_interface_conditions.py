"""Conditions that tie the two sides of a cut to each other, at any process count and through
refinement.

The cut cube of `write_cut_cube` holds two slabs in series between x = 0 (1 V or 1 K) and
x = 1 (0), cut at x = 0.5 into faces of attribute 4 (left side) and 5 (right side). The left
slab conducts twice as well as the right one, so continuity of the flux across the cut gives
2 (1 - a) = b for the values a and b on the two sides, and the condition fixes a - b: 0.3 for a
potential jump, 0 for a matching interface. The fields are linear in each slab, which every
mesh here reproduces exactly. The magnetic matching interface carries a uniform applied field
across the cut, which the two halves alone would not hold.
"""
import gc
import math
import os
import re

import pytest
from mpi4py import MPI

import vornel
from vornel import Bnd, Vol, thermal
from vornel.electromagnetics import electrostatics as es
from vornel.electromagnetics import timedomainmagnetic as tdm
from meshes import write_cube, write_cut_cube


def electrostatic(order=1):
    model = es.ElectrostaticsModel(order=order)
    model.add_material(es.ElectrostaticMaterial("left", 1 @ Vol, 2.0))
    model.add_material(es.ElectrostaticMaterial("right", 2 @ Vol, 1.0))
    model.add_conditions([es.ElectricPotentialCondition("high", 1 @ Bnd, 1.0),
                          es.ElectricPotentialCondition("ground", 2 @ Bnd, 0.0),
                          es.PotentialJumpCondition("cut", 4 @ Bnd, 5 @ Bnd, 0.3)])
    return model, "Electric Potential", 0.3


def conduction(order=1):
    model = thermal.SolidTemperatureModel(order=order)
    model.add_material(thermal.SolidTemperatureMaterial("left", 1 @ Vol, 2.0, 1.0, 1.0))
    model.add_material(thermal.SolidTemperatureMaterial("right", 2 @ Vol, 1.0, 1.0, 1.0))
    model.add_conditions([thermal.TemperatureCondition("hot", 1 @ Bnd, 1.0),
                          thermal.TemperatureCondition("cold", 2 @ Bnd, 0.0),
                          thermal.MatchingInterfaceCondition("cut", 4 @ Bnd, 5 @ Bnd)])
    return model, "Temperature", 0.0


def magnetic():
    # A uniform field applied on every outer face: B = mu0 H everywhere only where the cut
    # carries the field across, as each half alone would take no tangential H on its cut face.
    model = tdm.TimeDomainMagneticModel()
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("air", [1, 2] @ Vol, 1.0, has_eddy_currents=False))
    model.add_conditions([tdm.TangentialMagneticFieldBoundaryCondition("applied", [1, 2, 3] @ Bnd, (0.0, 0.0, 1e5)),
                          tdm.MatchingInterfaceCondition("cut", 4 @ Bnd, 5 @ Bnd)])
    model.get_solver().set_relative_tolerance(1e-12)
    return model, None, None


MODELS = {"potential jump": electrostatic, "matching temperature": conduction, "matching magnetic field": magnetic}
MU0_H = 4e-7 * math.pi * 1e5


def load(path, declared, nonconforming=False):
    sim = vornel.Simulation.New("cut", path, verbosity_level=vornel.Verbosity.ERROR)
    matching = [vornel.MatchingInterfaceCondition("cut", "side0", "side1")] if declared else []
    sim.get_domain().load_mesh(path, matching=matching,
                               nonconforming=vornel.NonConformingOption(is_nonconforming=nonconforming))
    return sim


def sides(field):
    return tuple(vornel.SurfaceAverageReport(name, attribute @ Bnd, field).evaluate()
                 for name, attribute in (("side0", 4), ("side1", 5)))


def check(field, jump, tolerance=1e-9):
    if field is not None:
        assert sides(field) == pytest.approx(expected(jump), abs=tolerance)
        return
    for attribute in (1, 2):
        B = vornel.VolumeAverageReport("B", attribute @ Vol, "Magnetic Flux Density").evaluate()
        assert list(B) == pytest.approx([0.0, 0.0, MU0_H], abs=1e-6 * MU0_H)


def expected(jump):
    # a - b = jump and 2 (1 - a) = b.
    a = (2.0 + jump) / 3.0
    return a, a - jump


@pytest.mark.parametrize("kind, order", [(kind, 1) for kind in MODELS] +
                         [(kind, order) for kind in ("potential jump", "matching temperature") for order in (2, 3)])
def test_the_sides_are_tied_when_the_cut_is_declared_and_through_refinement(shared_dir, kind, order):
    path = write_cut_cube(os.path.join(shared_dir, "cut4.mesh"), 4)
    sim = load(path, declared=True, nonconforming=True)
    model, field, jump = MODELS[kind](order) if order > 1 else MODELS[kind]()
    # The solver's tolerance, not the discretisation, bounds the error: every order holds the
    # piecewise linear answer.
    tolerance = 1e-9 if order == 1 else 1e-8
    refinement = vornel.RefinementModel()
    for added in (model, refinement):
        sim.get_model_manager().add_model(added)
    vornel.SteadyRunner(1)
    sim.run()
    check(field, jump, tolerance)
    # The level set cuts the left cells beside the cut only; their partners across it are
    # refined with them, or the cut's faces would lose theirs.
    refinement.refine_along_interface(vornel.CffExpressionScalar("{Position}.x - 0.4"))
    assert sim.get_domain().get_mesh().get_total_number_cells() == 64 + 2 * 16 * 7
    vornel.SteadyRunner(1)
    sim.run()
    check(field, jump, tolerance)
    # Across the cut and the held ends alike: the refined cells' faces there hang from the
    # coarse ones beside them.
    refinement.refine_along_interface(vornel.CffExpressionScalar("{Position}.y - 0.3"))
    vornel.SteadyRunner(1)
    sim.run()
    check(field, jump, tolerance)
    del sim, model, refinement
    gc.collect()


def test_a_conforming_mesh_refuses_refining_single_cells_beside_a_cut_and_refines_everywhere(shared_dir):
    path = write_cut_cube(os.path.join(shared_dir, "cut-tets.mesh"), tets=True)
    sim = load(path, declared=True)
    model, field, jump = electrostatic()
    refinement = vornel.RefinementModel()
    for added in (model, refinement):
        sim.get_model_manager().add_model(added)
    vornel.SteadyRunner(1)
    sim.run()
    with pytest.raises(RuntimeError, match=(
            r"^RefinementModel: refine_along_interface refines single cells, which on a conforming mesh splits the "
            r"two sides of interface condition\(s\) 'cut' each by its own edges and leaves their faces without "
            r"partner; load the mesh as nonconforming .*, or refine it everywhere \(uniform_refinement\)\.$")):
        refinement.refine_along_interface(vornel.CffExpressionScalar("{Position}.x - 0.3"))
    assert sim.get_domain().get_mesh().get_total_number_cells() == 48
    refinement.uniform_refinement()
    assert sim.get_domain().get_mesh().get_total_number_cells() == 8 * 48
    vornel.SteadyRunner(1)
    sim.run()
    assert sides(field) == pytest.approx(expected(jump), abs=1e-9)
    del sim, model, refinement
    gc.collect()


# A cut declared with the mesh alone, which no model's condition ties, still has its faces'
# vertices put in the partner's order; bisecting the cells beside it would fail inside the
# library and end the run.
@pytest.mark.parametrize("plane", [0.3, 0.55])
def test_a_conforming_mesh_with_a_declared_cut_and_no_condition_refuses_refining_single_cells(shared_dir, plane):
    path = write_cut_cube(os.path.join(shared_dir, "cut-tets.mesh"), tets=True)
    sim = load(path, declared=True)
    refinement = vornel.RefinementModel()
    sim.get_model_manager().add_model(refinement)
    vornel.SteadyRunner(1)
    sim.initialize()
    with pytest.raises(RuntimeError, match=r"^RefinementModel: refine_along_interface refines single cells, which on a "
                                           r"conforming mesh splits the two sides of interface condition\(s\) 'cut' "):
        refinement.refine_along_interface(vornel.CffExpressionScalar(f"{{Position}}.x - {plane}"), sample_ir_order=6)
    assert sim.get_domain().get_mesh().get_total_number_cells() == 48
    refinement.uniform_refinement()
    assert sim.get_domain().get_mesh().get_total_number_cells() == 8 * 48
    del sim, refinement
    gc.collect()


def test_an_undeclared_cut_holds_on_one_process_and_is_refused_on_more(shared_dir):
    path = write_cut_cube(os.path.join(shared_dir, "cut.mesh"))
    size = MPI.COMM_WORLD.Get_size()

    for make in (electrostatic, conduction, magnetic):
        sim = load(path, declared=False)
        model, field, jump = make()
        sim.get_model_manager().add_model(model)
        vornel.SteadyRunner(1)
        if size == 1:
            sim.run()
            check(field, jump)
        else:
            # The partitioner puts the two unconnected halves on different processes. Each
            # condition refuses the split where it ties its dofs, on every process alike: the
            # pairing's own counts for the temperature and the magnetic field.
            with pytest.raises(RuntimeError, match=(
                    rf"^Condition 'cut' ties the faces of its two sides to each other, but on {size} "
                    r"processes only [0-3] of the 4 faces of its smaller side meet their partner on their own "
                    r"process, and it cannot tie faces across processes; declare the interface when loading the "
                    r"mesh, sim\.get_domain\(\)\.load_mesh\(path, matching=\[vornel\.MatchingInterfaceCondition\("
                    r"\"cut\", side0_set, side1_set\)\]\), which keeps both sides of every matched face on one "
                    r"process\.$" if make is electrostatic else r"^make_dof_pairs: ")):
                sim.run()
        del sim, model
        gc.collect()


# Loaded again without its interface declared, the cut is split over two processes or more.
# The models were initialised already, so no validation sees it; each condition refuses the
# split where it ties its dofs, on every process alike.
@pytest.mark.parametrize("kind", MODELS)
def test_a_cut_split_by_loading_the_mesh_again_is_refused_where_it_is_tied(shared_dir, kind):
    path = write_cut_cube(os.path.join(shared_dir, "cut4.mesh"), 4)
    sim = load(path, declared=True, nonconforming=True)
    size = MPI.COMM_WORLD.Get_size()
    model, field, jump = MODELS[kind]()
    sim.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    sim.run()
    sim.get_domain().load_mesh(path, nonconforming=vornel.NonConformingOption(is_nonconforming=True))
    vornel.SteadyRunner(1)
    if size == 1:
        sim.run()
        check(field, jump)
    else:
        with pytest.raises(RuntimeError, match=r"^(Condition 'cut' ties the faces of its two sides|make_dof_pairs: )"):
            sim.run()
    del sim, model
    gc.collect()


def spread_over_every_process():
    last = vornel.MinMaxReport("last", cff_name="Partition Index", mode=vornel.MinMaxReport.Mode.Maximum).evaluate()
    return last == MPI.COMM_WORLD.Get_size() - 1


# Declared, the cut starts on one process and holds; the rebalance spreads the other cells
# over every process and keeps the cells of the cut's faces together, as the loader put them,
# so the run after it ties the sides as before. Spread by equal shares alone, the cells of a
# pair of faces end up on different processes at three.
@pytest.mark.parametrize("kind", MODELS)
def test_a_rebalance_keeps_a_declared_cut_together(shared_dir, kind):
    path = write_cut_cube(os.path.join(shared_dir, "cut4.mesh"), 4)
    sim = load(path, declared=True, nonconforming=True)
    model, field, jump = MODELS[kind]()
    partition = vornel.PartitionModel()
    for added in (model, partition):
        sim.get_model_manager().add_model(added)
    vornel.SteadyRunner(1)
    sim.run()
    check(field, jump)
    partition.rebalance()
    sim.run()
    check(field, jump)
    assert spread_over_every_process()
    del sim, model, partition
    gc.collect()


def periodic_cube(path, cells, nonconforming):
    """A cube of cells^3 whose inlet and outlet are a periodic pair a translation apart, declared
    at loading, and a magnetic model of air in an applied field; (simulation, model)."""
    write_cube(path, cells)
    sim = vornel.Simulation.New("periodic", path, verbosity_level=vornel.Verbosity.ERROR)
    shift = (0.0, 0.0, -1.0)
    sim.get_domain().load_mesh(path, matching=[vornel.MatchingInterfaceCondition("ends", "inlet", "outlet", shift)],
                               nonconforming=vornel.NonConformingOption(is_nonconforming=nonconforming))
    model = tdm.TimeDomainMagneticModel()
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("air", [1, 2] @ Vol, 1.0, has_eddy_currents=False))
    # The applied field runs along the period, which the walls alone would not hold uniform.
    model.add_conditions([tdm.TangentialMagneticFieldBoundaryCondition("applied", 3 @ Bnd, (0.0, 0.0, 1e5)),
                          tdm.MatchingInterfaceCondition("ends", 1 @ Bnd, 2 @ Bnd, tdm.PERIODIC, shift)])
    model.get_solver().set_relative_tolerance(1e-12)
    return sim, model


# The same for a periodic pair a translation apart: after the rebalance the pair holds.
def test_a_rebalance_keeps_a_periodic_pair_together(shared_dir):
    sim, model = periodic_cube(os.path.join(shared_dir, "periodic-cube4.mesh"), 4, True)
    partition = vornel.PartitionModel()
    for added in (model, partition):
        sim.get_model_manager().add_model(added)
    vornel.SteadyRunner(1)
    sim.run()
    partition.rebalance()
    sim.run()
    B = vornel.VolumeAverageReport("B", [1, 2] @ Vol, "Magnetic Flux Density").evaluate()
    assert list(B) == pytest.approx([0.0, 0.0, MU0_H], abs=1e-6 * MU0_H)
    assert spread_over_every_process()
    del sim, model, partition
    gc.collect()


# A set name the mesh lacks matches nothing: the mesh loads as if the interface were not
# declared (the partition step warns of the name).
@pytest.mark.parametrize("side0, side1", [("side0", "sidel"), ("cut", "sides")])
def test_a_declared_interface_naming_sets_the_mesh_lacks_loads_as_undeclared(shared_dir, side0, side1):
    path = write_cut_cube(os.path.join(shared_dir, "cut2.mesh"), 2)
    sim = vornel.Simulation.New("cut", None, verbosity_level=vornel.Verbosity.ERROR)
    sim.get_domain().load_mesh(path, matching=[vornel.MatchingInterfaceCondition("cut", side0, side1)])
    assert sim.get_domain().get_mesh().get_total_number_cells() > 0


# A periodic pair whose faces are a translation apart: the partitioner puts every cell that
# touches either side on the first process, which here is every cell of the cube, so the
# other processes hold none. Their share of every report and of the error estimate is then
# empty, and the run and everything after it agree with one process.
@pytest.mark.parametrize("refine", [False, True], ids=["run", "refined"])
def test_a_periodic_pair_a_translation_apart_leaves_processes_without_cells_that_still_report(shared_dir, refine):
    sim, model = periodic_cube(os.path.join(shared_dir, "periodic-cube.mesh"), 2, refine)
    refinement = vornel.RefinementModel()
    for added in (model, refinement):
        sim.get_model_manager().add_model(added)
    vornel.SteadyRunner(1)
    sim.run()
    if refine:
        refinement.refine_mesh()
        assert sim.get_domain().get_mesh().get_total_number_cells() > 8
        vornel.SteadyRunner(1)
        sim.run()
    B = vornel.VolumeAverageReport("B", [1, 2] @ Vol, "Magnetic Flux Density").evaluate()
    assert list(B) == pytest.approx([0.0, 0.0, MU0_H], abs=1e-6 * MU0_H)
    probe = vornel.ProbeReport.SinglePoint("B", "Magnetic Flux Density", 0.3, 0.7, 0.6).evaluate()
    assert list(probe) == pytest.approx([0.0, 0.0, MU0_H], abs=1e-6 * MU0_H)
    del sim, model, refinement
    gc.collect()
