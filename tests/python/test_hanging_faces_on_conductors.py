"""Eddy currents in a bar whose surface meets refined air: the air cells beside the bar are split,
so their faces hang from the bar's coarse ones. The current vector potential T of the T-Omega
formulation must vanish on the bar's surface there too; held on the fine air edges alone, the
coarse edges they hang from stayed free and the field inside the bar fell below the unrefined
answer. Refining air alone leaves each formulation between its unrefined and its uniformly
refined answer (here at the unrefined one, the bar's cells being the same)."""
import math
import os
import subprocess
import sys

import pytest

import vornel
from vornel import Bnd, Vol
from vornel.electromagnetics import timedomainmagnetic as tdm

from meshes import write_mesh_text
from test_console_output import job_environment, single_process_only

H0 = 1000.0  # A/m, applied along the bar from t = 0
SIGMA = 1e6  # S/m
STEP = 0.01  # s
STEPS = 5


def write_bar_in_air(path, n=12):
    """Air [0, 3]^2 x [0, 0.5] in n x n x 1 hexahedra (volume 1, "air") round a bar of side 1 along z
    at its centre (volume 2, "bar"); boundary attributes 1 on the four sides, 2 on the two ends."""
    p = n + 1
    h = 3.0 / n

    def v(i, j, k):
        return i + p * (j + p * k)

    elements = []
    for j in range(n):
        for i in range(n):
            bar = all(1.0 < (c + 0.5) * h < 2.0 for c in (i, j))
            bottom = [v(i, j, 0), v(i + 1, j, 0), v(i + 1, j + 1, 0), v(i, j + 1, 0)]
            elements.append(f"{2 if bar else 1} 5 " + " ".join(map(str, bottom + [x + p * p for x in bottom])))
    boundary = []
    for a in range(n):
        boundary += [f"1 3 {v(0, a, 0)} {v(0, a, 1)} {v(0, a + 1, 1)} {v(0, a + 1, 0)}",
                     f"1 3 {v(n, a, 0)} {v(n, a + 1, 0)} {v(n, a + 1, 1)} {v(n, a, 1)}",
                     f"1 3 {v(a, 0, 0)} {v(a + 1, 0, 0)} {v(a + 1, 0, 1)} {v(a, 0, 1)}",
                     f"1 3 {v(a, n, 0)} {v(a, n, 1)} {v(a + 1, n, 1)} {v(a + 1, n, 0)}"]
        for b in range(n):
            boundary += [f"2 3 {v(a, b, 0)} {v(a, b + 1, 0)} {v(a + 1, b + 1, 0)} {v(a + 1, b, 0)}",
                         f"2 3 {v(a, b, 1)} {v(a + 1, b, 1)} {v(a + 1, b + 1, 1)} {v(a, b + 1, 1)}"]
    vertices = [f"{i * h} {j * h} {k * 0.5}" for k in range(2) for j in range(p) for i in range(p)]
    return write_mesh_text(path, elements, [("air", [1]), ("bar", [2])], boundary,
                           [("sides", [1]), ("ends", [2])], vertices)


def centre_field(path, formulation, refinement):
    """H_z at the bar's centre after the steps, the mesh refined as named before the model runs."""
    sim = vornel.Simulation.New("bar", verbosity_level=vornel.Verbosity.ERROR)
    sim.get_domain().load_mesh(path, nonconforming=vornel.NonConformingOption(True))
    refine = vornel.RefinementModel()
    sim.get_model_manager().add_model(refine)
    vornel.SteadyRunner(1)
    sim.run()
    if refinement == "air beside the bar":
        # The level set cuts the column of air cells at 2 < x < 2.25, against the bar's face x = 2.
        refine.refine_along_interface(vornel.CffExpressionScalar("{Position}.x - 2.1"))
    elif refinement == "uniform":
        refine.uniform_refinement()
    model = tdm.TimeDomainMagneticModel(formulation=formulation)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("air", 1 @ Vol, 1.0, 0.0, has_eddy_currents=False))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("bar", 2 @ Vol, 1.0, SIGMA))
    model.add_condition(tdm.TangentialMagneticFieldBoundaryCondition("applied", [1, 2] @ Bnd, (0, 0, H0)))
    sim.get_model_manager().add_model(model)
    vornel.UnsteadyRunner(STEP * STEPS, STEP, 1)
    sim.run()
    field = vornel.ProbeReport.SinglePoint("h", "Magnetic Field", 1.5, 1.5, 0.25).evaluate()[2]
    cells = sim.get_domain().get_mesh().get_total_number_cells()
    del sim, model, refine
    return field, cells


def modal_series(t):
    """H_z at the centre of a square bar of side 1 m under a step H0 of its surface field."""
    field = H0
    for m in range(1, 200, 2):
        for k in range(1, 200, 2):
            rate = (math.pi ** 2) * (m * m + k * k) / (4e-7 * math.pi * SIGMA)
            field -= H0 * 16 / (math.pi ** 2 * m * k) * math.exp(-rate * t) * (-1) ** ((m + k) // 2 - 1)
    return field


@pytest.mark.parametrize("formulation", [tdm.Formulation.A, tdm.Formulation.TOmega], ids=["A", "TOmega"])
def test_refining_the_air_beside_a_conductor_keeps_its_eddy_currents(shared_dir, formulation):
    path = write_bar_in_air(os.path.join(shared_dir, "bar-in-air.mesh"))
    plain, coarse = centre_field(path, formulation, "none")
    local, split = centre_field(path, formulation, "air beside the bar")
    uniform, fine = centre_field(path, formulation, "uniform")
    assert coarse < split < fine
    # Both formulations converge on the series from either side.
    series = modal_series(STEP * STEPS)
    assert min(plain, uniform) <= series <= max(plain, uniform) or abs(uniform - series) < abs(plain - series)
    assert min(plain, uniform) - 1e-6 * H0 <= local <= max(plain, uniform) + 1e-6 * H0, (plain, local, uniform)


def test_a_job_of_three_processes_keeps_the_eddy_currents():
    single_process_only()
    done = subprocess.run([
        "mpirun", "--oversubscribe", "-np", "3", sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-x",
        os.path.abspath(__file__), "-k", "keeps_its_eddy_currents"], capture_output=True, text=True,
        timeout=600, env=job_environment(), cwd=os.path.dirname(os.path.abspath(__file__)))
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    assert "2 passed" in done.stdout, done.stdout[-4000:]
