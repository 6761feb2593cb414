"""The electromagnetic add-on modules from Python: one table of edge cases per bound class, and
the laminated-core example against the classical in-sheet loss."""
import cmath
import gc
import math
import os
import sys

import pytest

import vornel
from vornel.electromagnetics import core_loss
from vornel.electromagnetics.module import implicit_geometry, lamination, special, superconductor

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
from laminated_core_loss import (FREQUENCY, H0, MU0, MU_R, SIDE, SIGMA, THICKNESS,  # noqa: E402
                                 classical_loss, flux_density, mean_loss, solve, write_cube)


def scalar(value):
    return vornel.CffConstantScalar(value)


def lamination_arguments():
    return ["stack", 1 @ vornel.Vol, scalar(1.2566e-3), scalar(2e6), vornel.CffConstantVector(0.0, 0.0, 1.0),
            scalar(0.95), scalar(0.35e-3)]


def test_steinmetz_material_and_core_loss_model(simulation):
    iron = core_loss.SteinmetzModelMaterial("iron", 1 @ vornel.Vol, 2, 1.5, 2.0, 7650.0)
    air = core_loss.SteinmetzModelMaterial(name="air", marker=[1, 2] @ vornel.Vol, k=1.0, alpha=0.0, beta=0.0, rho=1.0)
    # Zero and negative coefficients are taken as given.
    assert core_loss.SteinmetzModelMaterial("odd", 1 @ vornel.Vol, -1.0, -0.5, 0.0, 0.0).get_name() == "odd"
    assert iron.get_name() == "iron"
    assert repr(iron.get_marker()) == repr(1 @ vornel.Vol)
    assert isinstance(iron, core_loss.CoreLossMaterialTrait)
    with pytest.raises(TypeError, match="no constructor defined"):
        core_loss.CoreLossMaterialTrait()
    for bad in [(1, 1 @ vornel.Vol, 1.0, 1.0, 1.0, 1.0), ("iron", 1, 1.0, 1.0, 1.0, 1.0),
                ("iron", 1 @ vornel.Vol, "k", 1.0, 1.0, 1.0), ("iron", 1 @ vornel.Vol, None, 1.0, 1.0, 1.0)]:
        with pytest.raises(TypeError):
            core_loss.SteinmetzModelMaterial(*bad)

    model = core_loss.CoreLossModel()
    assert isinstance(model, vornel.ModelTrait)
    assert model.get_materials() == []
    model.add_materials([iron, air])
    model.add_materials((iron,))
    assert [m.get_name() for m in model.get_materials()] == ["iron", "air", "iron"]
    assert model.get_materials()[0] is iron
    model.add_materials([])
    assert len(model.get_materials()) == 3
    for bad in [iron, "abc", [iron, None], [iron, 1]]:
        with pytest.raises(TypeError):
            model.add_materials(bad)
    assert len(model.get_materials()) == 3
    model.clear_materials()
    assert model.get_materials() == []
    model.add_materials([air])
    assert [m.get_name() for m in model.get_materials()] == ["air"]

    # Its region is the time-harmonic model's, and there is none here.
    simulation.get_model_manager().add_model(model)
    with pytest.raises(RuntimeError, match="^ModelManager: No model of type TimeHarmonicMagneticModel found.$"):
        model.get_marker()
    from vornel.electromagnetics import timeharmonicmagnetic as thm
    simulation.get_model_manager().add_model(thm.TimeHarmonicMagneticModel(50.0, [1, 2] @ vornel.Vol))
    assert repr(model.get_marker()) == repr([1, 2] @ vornel.Vol)


@pytest.mark.parametrize("material", [lamination.TimeDomainMagneticLaminationMaterial,
                                      lamination.TimeHarmonicMagneticLaminationMaterial])
def test_lamination_materials(material):
    seven = material(*lamination_arguments())
    assert seven.has_eddy_currents() is True
    assert material(*lamination_arguments(), False).has_eddy_currents() is False
    assert material(*lamination_arguments(), has_eddy_currents=True,
                    with_homogenization_correction=False).has_eddy_currents() is True
    assert seven.get_name() == "stack"
    marker = seven.get_marker()
    assert repr(marker) == repr(1 @ vornel.Vol)
    assert repr(marker + 2 @ vornel.Vol) != repr(seven.get_marker())

    arguments = lamination_arguments()
    for index, bad in [(2, 1.0), (2, None), (4, scalar(1.0)), (3, vornel.CffConstantVector(1.0, 0.0, 0.0)),
                       (0, 3), (1, 1)]:
        changed = list(arguments)
        changed[index] = bad
        with pytest.raises(TypeError):
            material(*changed)
    with pytest.raises(TypeError):
        material(*arguments, True, 1)
    # The sheets' conductivity and thickness are taken as given, zero and below zero included.
    for index, value in [(6, 0.0), (6, -1e-3), (3, -1.0)]:
        given = list(arguments)
        given[index] = scalar(value)
        assert material(*given).get_name() == "stack"
    with pytest.raises(TypeError):
        material(*arguments[:6])

    if material is lamination.TimeHarmonicMagneticLaminationMaterial:
        seven.set_eddy_currents(False)
        assert seven.has_eddy_currents() is False
    else:
        assert not hasattr(seven, "set_eddy_currents")


def test_virtual_air_gap_condition():
    gap = special.VirtualAirGapCondition.Constant("gap", 3 @ vornel.Bnd, 1e-3)
    assert isinstance(gap, special.VirtualAirGapCondition)
    assert gap.get_name() == "gap"
    assert repr(gap.get_marker()) == repr(3 @ vornel.Bnd)
    assert special.VirtualAirGapCondition.Constant("gap", 3 @ vornel.Bnd, 1).get_name() == "gap"
    # Any gap length is taken, a negative one included.
    assert special.VirtualAirGapCondition.Constant("gap", 3 @ vornel.Bnd, -1e-3).get_name() == "gap"
    assert special.VirtualAirGapCondition("gap", 3 @ vornel.Bnd, scalar(2e-3)).get_name() == "gap"
    for bad in [("gap", 3 @ vornel.Bnd, 1e-3), ("gap", 3 @ vornel.Bnd, None), ("gap", 3, scalar(1e-3)),
                (1, 3 @ vornel.Bnd, scalar(1e-3))]:
        with pytest.raises(TypeError):
            special.VirtualAirGapCondition(*bad)
    with pytest.raises(TypeError):
        special.VirtualAirGapCondition.Constant("gap", 3 @ vornel.Bnd, "thin")


def test_superconductor_material():
    tape = superconductor.SuperconductorMagneticMaterial("tape", 2 @ vornel.Vol, 1e-4, 1e8, 25)
    assert tape.has_eddy_currents() is True
    assert tape.get_name() == "tape"
    with pytest.raises(TypeError):
        superconductor.SuperconductorMagneticMaterial("tape", 2 @ vornel.Vol, 1e-4, 1e8)
    with pytest.raises(TypeError):
        superconductor.SuperconductorMagneticMaterial("tape", 2 @ vornel.Vol, "1e-4", 1e8, 25)
    # Nothing checks the law's parameters.
    for Ec, Jc, n in [(0.0, 1e8, 25), (1e-4, -1e8, 25), (1e-4, 1e8, 0.5), (1e-4, 1e8, 2000)]:
        assert superconductor.SuperconductorMagneticMaterial("any", 2 @ vornel.Vol, Ec, Jc, n).get_name() == "any"
    # The marker keeps its material alive: it holds a reference until it goes.
    before = sys.getrefcount(tape)
    marker = tape.get_marker()
    assert sys.getrefcount(tape) == before + 1
    assert repr(marker) == repr(2 @ vornel.Vol)
    del marker
    gc.collect()
    assert sys.getrefcount(tape) == before


def test_implicit_geometry_material():
    phi = scalar(1.0)
    core = implicit_geometry.TimeDomainMagneticImplicitGeometryMaterial("core", vornel.Everywhere @ vornel.Vol, phi)
    assert core.get_name() == "core"
    assert "Everywhere" in repr(core.get_marker())
    implicit_geometry.TimeDomainMagneticImplicitGeometryMaterial("core", 1 @ vornel.Vol, phi, 1000)
    for bad in [("core", 1 @ vornel.Vol, 1.0), ("core", 1 @ vornel.Vol, None), ("core", 1 @ vornel.Vol, phi, "mu")]:
        with pytest.raises(TypeError):
            implicit_geometry.TimeDomainMagneticImplicitGeometryMaterial(*bad)
    implicit_geometry.TimeDomainMagneticImplicitGeometryMaterial("core", 1 @ vornel.Vol, phi, 1e12)
    # The material is never saved, so it takes any relative permeability.
    for mu_r in (0.0, -1000.0, math.nan, math.inf):
        implicit_geometry.TimeDomainMagneticImplicitGeometryMaterial("core", 1 @ vornel.Vol, phi, mu_r)


def test_laminated_core_example_loses_the_classical_in_sheet_loss_and_a_restored_run_agrees(shared_dir):
    sim = solve(str(shared_dir), n=2)
    loss = mean_loss()
    # sigma omega^2 d^2 B^2 / (24 F) at B = 1.2064 T, F = 0.96: 1527.4 W/m^3.
    assert flux_density() == pytest.approx(1.2064, rel=1e-4)
    assert classical_loss() == pytest.approx(1527.4, rel=1e-4)
    assert loss == pytest.approx(classical_loss(), rel=1e-4)
    record = os.path.join(str(shared_dir), "laminated-core.json")
    sim._save(record)
    sim._load(record)
    vornel.SteadyRunner(1)
    sim.run()
    assert mean_loss() == pytest.approx(loss, rel=1e-10)


def test_a_laminated_stranded_winding_carries_no_eddy_currents(shared_dir):
    """A stranded winding carries its impressed current only, even when its cells are laminated
    sheet: a stack stacked across the current gives the transient field of a nearly insulating one."""
    from coaxial_inductance import write_coax
    from vornel.electromagnetics import coil
    from vornel.electromagnetics import timedomainmagnetic as tdm

    path = os.path.join(str(shared_dir), "laminated-winding.mesh")
    write_coax(path, 2, (1, 1, 1), nz=1)
    energies = []
    for sigma in (5.8e7, 1e-6):
        gc.collect()
        sim = vornel.Simulation.New("winding", path, verbosity_level=vornel.Verbosity.ERROR)
        model = tdm.TimeDomainMagneticModel(order=1)
        model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("ends", [1, 2, 3, 4, 5, 6] @ vornel.Bnd))
        model.add_material(lamination.TimeDomainMagneticLaminationMaterial(
            "sheets", [1, 3] @ vornel.Vol, scalar(4e-7 * 3.141592653589793), scalar(sigma),
            vornel.CffConstantVector(1.0, 0.0, 0.0), scalar(0.95), scalar(0.35e-3), True, False))
        model.add_material(tdm.TimeDomainMagneticGeneralMaterial("gap", 2 @ vornel.Vol, 1.0, 0.0))
        coils = coil.ExcitationCoilModel()
        sim.get_model_manager().add_model(model)
        sim.get_model_manager().add_model(coils)
        vornel.UnsteadyRunner(2e-5, 1e-5, 1)
        coils.add_coil_specification(coil.CoilSpecification(
            "cable", [1, 3] @ vornel.Vol, coil.CoilTopologyOpen([1, 2] @ vornel.Bnd, [3, 4] @ vornel.Bnd),
            coil.CoilTypeStranded(1), coil.CoilExcitationCurrent(1.0), 3 @ vornel.Vol))
        sim.run()
        energies.append(vornel.VolumeIntegralReport("r", cff_name="Magnetic Energy Density").evaluate())
        del sim
    assert energies[0] > 0.0
    assert energies[0] == pytest.approx(energies[1], rel=1e-6)


def solve_stack(directory, direction, fill, core_loss_on=None):
    """The example's core, H0 along x, with the stack's direction and fill given: the peak flux
    density at the centre [T] and the mean "Ohmic Heating" [W/m^3]. With `core_loss_on`, also
    a core-loss model whose one material lies on those attributes (of the one volume, 1)."""
    from vornel.electromagnetics import timeharmonicmagnetic as thm
    path = os.path.join(str(directory), "stack.mesh")
    write_cube(path, 2)
    gc.collect()
    sim = vornel.Simulation.New("stack", path, verbosity_level=vornel.Verbosity.ERROR)
    model = thm.TimeHarmonicMagneticModel(FREQUENCY, order=1)
    model.add_material(lamination.TimeHarmonicMagneticLaminationMaterial(
        "stack", 1 @ vornel.Vol, scalar(MU_R * MU0), scalar(SIGMA), vornel.CffConstantVector(*direction), scalar(fill),
        scalar(THICKNESS)))
    model.add_condition(thm.TangentialMagneticFieldBoundaryCondition("H0", [2, 3] @ vornel.Bnd, (H0, 0, 0), (0, 0, 0)))
    sim.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    sim.run()
    centre = [SIDE / 2] * 3
    halves = [vornel.ProbeReport.SinglePoint(part, f"Magnetic Flux Density-{part}", *centre).evaluate()
              for part in ("Real", "Imag")]
    b = [complex(re, im) for re, im in zip(*halves)]
    return sim, b, mean_loss()


def sheet_loss(b, omega, sigma, mu, d):
    """The period-averaged loss per volume of a sheet of thickness d whose mean peak flux density
    along it is b, from the exact one-dimensional diffusion of the field into the sheet."""
    a = math.sqrt(omega * mu * sigma / 2.0)
    k = (1 + 1j) * a
    h = b * (k * d / 2) / (mu * cmath.tanh(k * d / 2))
    return abs(h * k) ** 2 / abs(cmath.cosh(k * d / 2)) ** 2 * (math.sinh(a * d) - math.sin(a * d)) / (4 * a * sigma * d)


def test_the_in_sheet_loss_of_a_stack_is_that_of_sheets_carrying_b_over_f(shared_dir):
    # The flux runs in the sheets alone, so each of them carries B / F and loses the sheet's
    # loss at B / F; per stack volume that is F times it, sigma omega^2 d^2 B^2 / (24 F).
    fill = 0.9
    sim, b, loss = solve_stack(shared_dir, (0.0, 0.0, 1.0), fill)
    amplitude = math.sqrt(sum(abs(c) ** 2 for c in b))
    exact = fill * sheet_loss(amplitude / fill, 2 * math.pi * FREQUENCY, SIGMA, MU_R * MU0, THICKNESS)
    assert loss == pytest.approx(exact, rel=1e-4)


def test_a_stacking_direction_of_any_length_acts_as_its_unit_vector(shared_dir):
    for given in [(1.0, 1.0, 0.0), (0.0, 0.0, 3.0)]:
        length = math.sqrt(sum(x * x for x in given))
        answers = []
        for direction in (given, tuple(x / length for x in given)):
            sim, b, loss = solve_stack(shared_dir, direction, 0.95)
            answers.append(b + [loss])
            del sim
        assert answers[0] == pytest.approx(answers[1], rel=1e-9, abs=1e-12)


def test_the_core_loss_density_is_not_a_number_outside_the_core_loss_materials(simulation):
    # The core-loss material on the left half of the cube: the right half has no loss density,
    # and an integral over it or over all of the cube is not a number.
    from vornel.electromagnetics import timeharmonicmagnetic as thm
    model = thm.TimeHarmonicMagneticModel(50.0)
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("iron", [1, 2] @ vornel.Vol, 1000.0, 0.0))
    model.add_condition(thm.TangentialMagneticFieldBoundaryCondition("H0", 3 @ vornel.Bnd, (0, 0, 100.0),
                                                                     (0, 0, 0)))
    losses = core_loss.CoreLossModel()
    losses.add_materials([core_loss.SteinmetzModelMaterial("core", 1 @ vornel.Vol, 2.0, 1.5, 2.0, 7650.0)])
    for added in (model, losses):
        simulation.get_model_manager().add_model(added)
    vornel.SteadyRunner(1)
    simulation.run()
    over = {name: vornel.VolumeIntegralReport(name, marker, "Core Loss Density").evaluate()
            for name, marker in [("all", [1, 2] @ vornel.Vol), ("core", 1 @ vornel.Vol), ("rest", 2 @ vornel.Vol)]}
    assert over["core"] > 0.0
    assert math.isnan(over["rest"]) and math.isnan(over["all"])
