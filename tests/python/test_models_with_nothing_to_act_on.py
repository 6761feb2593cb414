"""A model with nothing to act on is refused at validation, for every field model: one whose
materials cover no cell of the mesh, and a condition whose every face (or cell) lies outside
the model's cells. Left to run, both would be reported solved: the rows no cell holds keep
their start values, and what the condition puts there is dropped. On the split box of
meshes.py: volume 1 ("part", x < 1/2) and 2 ("rest"); boundary 1 at x = 0 borders the part
only, 2 at x = 1 the rest only, 3 (the sides) both, 4 the cut between them."""
import os
import subprocess
import sys

import pytest

import vornel
from vornel import Bnd, Vol
from vornel import structural as st
from vornel import thermal
from vornel import walldistance as wd
from vornel.electromagnetics import electrostatics as es
from vornel.electromagnetics import timedomainmagnetic as tdm
from vornel.electromagnetics import timedomainmaxwell as td
from vornel.electromagnetics import timeharmonicmagnetic as thm
from vornel.electromagnetics import timeharmonicmaxwell as thmax
from vornel.models import passive_scalar as ps

from meshes import write_split_box
from test_console_output import job_environment, single_process_only

PART = 1 @ Vol
MESH = "The mesh has volume attributes 1, 2 (sets: part, rest)."


def steady():
    vornel.SteadyRunner(1)


def unsteady():
    vornel.UnsteadyRunner(0.1, 0.1, 1)


# Per model: the model on the part with its material there (or none), a condition that holds
# it at x = 0 and, when asked, one on the faces at x = 1 only, which border no cell of it;
# the runner; and whether the model's domain must equal its materials (then a model without
# material is refused by that check, which names it).
def heat(material, outside):
    model = thermal.SolidTemperatureModel(PART)
    if material:
        model.add_material(thermal.SolidTemperatureMaterial("steel", PART, 10.0, 470.0, 7850.0))
    model.add_condition(thermal.TemperatureCondition("cold", 1 @ Bnd, 300.0))
    if outside:
        model.add_condition(thermal.HeatFluxBoundaryCondition("beyond", 2 @ Bnd, 100.0))
    return model


def elasticity(material, outside):
    model = st.StructuralModel(PART)
    if material:
        model.add_material(st.LinearElasticMaterial("steel", PART, 200e9, 0.3))
    model.add_condition(st.FixedDisplacementBoundaryCondition("clamp", 1 @ Bnd))
    if outside:
        model.add_condition(st.TractionBoundaryCondition("beyond", 2 @ Bnd, (1e6, 0, 0)))
    return model


def scalar(material, outside):
    model = ps.PassiveScalarModel(PART)
    if material:
        model.add_material(ps.PassiveScalarMaterial.Constant("fluid", PART, 1e-3))
    if outside:
        model.add_condition(ps.PassiveScalarValueCondition("beyond", 2 @ Bnd, vornel.CffConstantScalar(1.0)))
    return model


def potential(material, outside):
    model = es.ElectrostaticsModel(PART)
    if material:
        model.add_material(es.ElectrostaticMaterial("vacuum", PART, 1.0))
    model.add_condition(es.ElectricPotentialCondition("ground", 1 @ Bnd, 0.0))
    if outside:
        model.add_condition(es.ElectricPotentialCondition("beyond", 2 @ Bnd, 1.0))
    return model


def td_magnetic(material, outside):
    model = tdm.TimeDomainMagneticModel(PART)
    if material:
        model.add_material(tdm.TimeDomainMagneticGeneralMaterial("air", PART, 1.0, 0.0))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("flux", [1, 3, 4] @ Bnd))
    if outside:
        model.add_condition(tdm.TangentialMagneticFieldBoundaryCondition("beyond", 2 @ Bnd, (0, 0, 1.0)))
    return model


def th_magnetic(material, outside):
    model = thm.TimeHarmonicMagneticModel(50.0, PART)
    if material:
        model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("air", PART, 1.0, 0.0))
    model.add_condition(thm.TangentialMagneticFluxBoundaryCondition("flux", [1, 3, 4] @ Bnd))
    if outside:
        model.add_condition(thm.TangentialMagneticFieldBoundaryCondition("beyond", 2 @ Bnd, (0, 0, 1.0), (0, 0, 0)))
    return model


def td_maxwell(material, outside):
    model = td.TimeDomainMaxwellModel(PART)
    if material:
        model.add_material(td.TimeDomainMaxwellGeneralMaterial("air", PART))
    model.add_condition(td.PerfectElectricConductorCondition("walls", [1, 3, 4] @ Bnd))
    if outside:
        model.add_condition(td.PerfectElectricConductorCondition("beyond", 2 @ Bnd))
    return model


def th_maxwell(material, outside):
    model = thmax.TimeHarmonicMaxwellModel(1.0e9, PART)
    if material:
        model.add_material(thmax.TimeHarmonicMaxwellGeneralMaterial.Constant("air", PART))
    model.add_condition(thmax.PerfectElectricConductorCondition("walls", [1, 3, 4] @ Bnd))
    if outside:
        model.add_condition(thmax.AbsorbingBoundaryCondition("beyond", 2 @ Bnd))
    return model


def wall_distance(material, outside):
    # Its cells are those of its marker; it has no materials.
    model = wd.WallDistanceModel(PART)
    model.add_condition(wd.WallCondition("wall", 1 @ Bnd))
    if outside:
        model.add_condition(wd.WallCondition("beyond", 2 @ Bnd))
    return model


MODELS = {"heat": (heat, steady, False), "elasticity": (elasticity, steady, False),
          "passive scalar": (scalar, unsteady, False), "electrostatics": (potential, steady, True),
          "time-domain magnetics": (td_magnetic, steady, True), "time-harmonic magnetics": (th_magnetic, steady, True),
          "time-domain maxwell": (td_maxwell, lambda: vornel.UnsteadyRunner(1e-12, 1e-12, 1), False),
          "time-harmonic maxwell": (th_maxwell, steady, True), "wall distance": (wall_distance, steady, False)}


def refusal(shared_dir, make, runner):
    """The validation errors of a run of the model on the split box, none if it ran."""
    path = write_split_box(os.path.join(str(shared_dir), "split.mesh"))
    sim = vornel.Simulation.New("nothing", path, verbosity_level=vornel.Verbosity.ERROR)
    try:
        model = make()
        sim.get_model_manager().add_model(model)
        name = sim.get_model_manager().list_models()[0]
        runner()
        try:
            sim.run()
        except RuntimeError as error:
            return name, str(error)
        return name, None
    finally:
        del sim


@pytest.mark.parametrize("name", [n for n in MODELS if n != "wall distance"])
def test_a_model_without_material_on_any_cell_is_refused_naming_it(shared_dir, name):
    make, runner, matched = MODELS[name]
    model, error = refusal(shared_dir, lambda: make(False, False), runner)
    assert error is not None, f"{name} ran without a material"
    if matched:
        expected = f"ModelManager: Model '{model}' has inconsistent domain and material definitions."
    else:
        expected = (f"Model '{model}' has no material on any cell of the mesh, so it has no equation to solve "
                    "anywhere and its run would give no answer; add a material on the volumes it is to solve on "
                    f"(add_material). {MESH}")
    assert f"\n[error] {expected}" in error, error


@pytest.mark.parametrize("name", MODELS)
def test_a_condition_beside_no_cell_of_its_model_is_refused_naming_it(shared_dir, name):
    make, runner, _ = MODELS[name]
    model, error = refusal(shared_dir, lambda: make(True, True), runner)
    # The models whose cells are their domain's say so, and what widens it.
    if name in ("wall distance", "time-domain maxwell"):
        cells, widen = "lie", "add the volumes beside it to the model's domain"
    else:
        cells, widen = "(those of its materials) lie", "give the volumes beside it a material of the model"
    expected = (f"Condition 'beyond' lies on boundary attribute(s) 2, whose faces border only volume attribute(s) 2, "
                f"and the cells of model '{model}' {cells} on volume attribute(s) 1: it would act on no cell of the "
                f"model, so what it gives would be dropped. Put it on faces of the model's cells, or {widen}.")
    assert error is not None and f"\n[error] {expected}" in error, error
    # Without it the same set-up passes validation.
    _, error = refusal(shared_dir, lambda: make(True, False), runner)
    assert error is None or "[error]" not in error, error


def test_a_volume_condition_on_no_cell_of_its_model_is_refused_naming_it(shared_dir):
    def make():
        model = heat(True, False)
        model.add_condition(thermal.VolumetricHeatSourceCondition("beyond", 2 @ Vol, 1e4))
        return model
    _, error = refusal(shared_dir, make, steady)
    assert error is not None and (
        "\n[error] Condition 'beyond' lies on volume attribute(s) 2, and the cells of model 'Temperature' (those of "
        "its materials) lie on volume attribute(s) 1: it would act on no cell of the model, so what it gives would be "
        "dropped. Put it on the model's cells, or give the volumes it lies on a material of the model.") in error, error


def reaching_heat():
    # The faces at x = 1 border no cell of the model, the cut at x = 1/2 borders the part.
    model = heat(True, False)
    model.add_condition(thermal.TemperatureCondition("hot", [2, 4] @ Bnd, 400.0))
    return model


def td_maxwell_on_the_whole_mesh():
    # Its cells without a material of their own take the first material's values: the rest is
    # solved, and the wall at x = 1 acts on it.
    model = td.TimeDomainMaxwellModel()
    model.add_material(td.TimeDomainMaxwellGeneralMaterial("air", PART))
    model.add_condition(td.PerfectElectricConductorCondition("beyond", 2 @ Bnd))
    return model


@pytest.mark.parametrize("make, runner", [(reaching_heat, steady),
                                          (td_maxwell_on_the_whole_mesh, lambda: vornel.UnsteadyRunner(1e-12, 1e-12, 1))],
                         ids=["partly beside the model", "beside the domain beyond the materials"])
def test_a_condition_that_reaches_a_cell_of_its_model_is_taken(shared_dir, make, runner):
    _, error = refusal(shared_dir, make, runner)
    assert error is None, error


def test_a_job_of_three_processes_refuses_alike():
    # The suite runs on one and two processes; on three the faces at x = 1 lie on processes
    # that hold none of the model's cells, and every process must refuse alike.
    single_process_only()
    done = subprocess.run([
        "mpirun", "--oversubscribe", "-np", "3", sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
        os.path.abspath(__file__), "-k", "not three_processes"], capture_output=True, text=True, timeout=900,
        env=job_environment(), cwd=os.path.dirname(os.path.abspath(__file__)))
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    assert " passed" in done.stdout and "failed" not in done.stdout, done.stdout[-4000:]
