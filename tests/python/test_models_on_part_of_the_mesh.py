"""A model on part of the mesh, at orders 1 to 3: on the half x < 1/2 of the unit cube, or on a
body (the central cube of side 1/2) inside air. Each model meets its closed form there.

The cells outside the model carry no form, so the dofs only they touch have empty rows:
condensing such a cell inverts a zero interior block, and a solve with an empty row is
singular. Those dofs are held where they start, also where a condition lies on faces out
there (the half's conditions take the side faces of the whole cube)."""
import math
import os
import subprocess
import sys

import pytest

import vornel
from vornel import Bnd, Vol, structural as st, thermal, walldistance as wd
from vornel.electromagnetics import electrostatics as es, timedomainmagnetic as tdm, timeharmonicmagnetic as thm
from vornel.models import passive_scalar as ps

from meshes import write_split_box
from test_console_output import job_environment, single_process_only

PART = 1 @ Vol
MU0 = 4e-7 * math.pi
EPS0 = 8.8541878128e-12


def probe(field, x, y=0.5, z=0.5):
    return vornel.ProbeReport.SinglePoint("p", field, x, y, z).evaluate()


def linear_x(a, b):
    return vornel.CffExpressionScalar(f"{a} + {b} * {{Position}}.x")


def heat(order, body):
    # Half: T = 300 K on x = 0 (and on x = 1, beyond the model), Q = 1e4 W/m^3, k = 10 W/(m K),
    # insulated where the model ends at x = 1/2, so T = 300 + Q x (1 - x) / (2 k). Body:
    # T = 300 + 100 x on its surface and no source, so the same linear T inside.
    model = thermal.SolidTemperatureModel(PART, order=order)
    model.add_material(thermal.SolidTemperatureMaterial("steel", PART, 10.0, 470.0, 7850.0))
    if body:
        model.add_condition(thermal.TemperatureCondition("surface", 4 @ Bnd, linear_x(300, 100)))
    else:
        model.add_conditions([thermal.TemperatureCondition("ends", [1, 2] @ Bnd, 300.0),
                              thermal.VolumetricHeatSourceCondition("heating", PART, 1e4)])
    x = 0.625 if body else 0.25
    return model, lambda: probe("Temperature", x), 300 + 100 * x if body else 300 + 1e4 * x * (1 - x) / 20


def heat_without_material_outside(order, body):
    # The model on the whole mesh, its material on the part only; T = 300 + 100 x on the
    # part's faces, so the same linear T inside.
    model = thermal.SolidTemperatureModel(order=order)
    model.add_material(thermal.SolidTemperatureMaterial("steel", PART, 10.0, 470.0, 7850.0))
    model.add_condition(thermal.TemperatureCondition("surface", ([4] if body else [1, 4]) @ Bnd, linear_x(300, 100)))
    x = 0.625 if body else 0.25
    return model, lambda: probe("Temperature", x), 300 + 100 * x


def potential(formulation):
    def make(order, body):
        # Half: 0 V on x = 0 (and on x = 1, beyond the model) and a charge density rho in the
        # part, so phi = rho x (1 - x) / (2 eps0).
        # Body: phi = 1 - x on its surface and no charge.
        model = es.ElectrostaticsModel(PART, order=order, formulation=formulation)
        model.add_material(es.ElectrostaticMaterial("vacuum", PART, 1.0))
        if body:
            model.add_condition(es.ElectricPotentialCondition("surface", 4 @ Bnd, linear_x(1, -1)))
        else:
            model.add_conditions([es.ElectricPotentialCondition("ground", [1, 2] @ Bnd, 0.0),
                                  es.ChargeDensityCondition("charge", PART, 1e-9)])
        x = 0.625 if body else 0.25
        return model, lambda: probe("Electric Potential", x), 1 - x if body else 1e-9 * x * (1 - x) / (2 * EPS0)
    return make


def load_where_it_ends(formulation, charge):
    def make(order, body):
        # Half only: 0 V on x = 0 (and on x = 1, beyond the model), no charge inside, and where
        # the model ends at x = 1/2 a displacement D = (eps0, 0, 0), so phi = -x, or a surface
        # charge eps0, so phi = x.
        model = es.ElectrostaticsModel(PART, order=order, formulation=formulation)
        model.add_material(es.ElectrostaticMaterial("vacuum", PART, 1.0))
        load = (es.ChargeDensityCondition("sheet", 4 @ Bnd, EPS0) if charge else
                es.ElectricDisplacementFieldBoundaryCondition("flux", 4 @ Bnd, vornel.CffConstantVector(EPS0, 0, 0)))
        model.add_conditions([es.ElectricPotentialCondition("ground", [1, 2] @ Bnd, 0.0), load])
        return model, lambda: probe("Electric Potential", 0.25), 0.25 if charge else -0.25
    return make


def elasticity(order, body):
    # Half: clamped at x = 0, pulled by 1 MPa along x where the model ends; with Poisson's
    # ratio 0 the strain is uniaxial, u_x = t x / E. Body: clamped all round, u = 0.
    model = st.StructuralModel(PART, order=order)
    model.add_material(st.LinearElasticMaterial("steel", PART, 200e9, 0.0))
    if body:
        model.add_condition(st.FixedDisplacementBoundaryCondition("clamp", 4 @ Bnd))
    else:
        model.add_conditions([st.FixedDisplacementBoundaryCondition("clamp", 1 @ Bnd),
                              st.TractionBoundaryCondition("pull", 4 @ Bnd, (1e6, 0, 0))])
    return model, lambda: probe("Displacement", 0.5)[0], 0.0 if body else 1e6 * 0.5 / 200e9


H0 = 1000.0
# The faces that bound the part: the half's take the cube's side faces, beyond the model too.
BOUNDING = {False: [1, 3, 4], True: [4]}


def td_magnetic(order, body):
    # A tangential H = (0, 0, H0) all round a non-conducting part holds B = mu0 H0 z inside.
    model = tdm.TimeDomainMagneticModel(PART, order=order)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("air", PART, 1.0, 0.0))
    model.add_condition(tdm.TangentialMagneticFieldBoundaryCondition("h", BOUNDING[body] @ Bnd, (0, 0, H0)))
    return model, lambda: probe("Magnetic Flux Density", 0.375)[2], MU0 * H0


def td_magnetic_t_omega(order, body):
    # The same field through Omega = -H.x on the faces, H = H0 z inside, stepped in time: the
    # part conducts, but its eddy currents die out in mu0 sigma L^2 = 1.3 us, a thousandth of a
    # step, so that each step ends with them a millionth of the field.
    model = tdm.TimeDomainMagneticModel(PART, order=order, formulation=tdm.Formulation.TOmega)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("graphite", PART, 1.0, 1.0))
    model.add_condition(tdm.TangentialMagneticFieldBoundaryCondition("h", BOUNDING[body] @ Bnd, (0, 0, H0)))
    return model, lambda: probe("Magnetic Field", 0.375)[2], H0


def th_magnetic(order, body):
    model = thm.TimeHarmonicMagneticModel(50.0, PART, order=order)
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("air", PART, 1.0, 0.0))
    model.add_condition(thm.TangentialMagneticFieldBoundaryCondition("h", BOUNDING[body] @ Bnd, (0, 0, H0), (0, 0, 0)))
    return model, lambda: probe("Magnetic Flux Density-Real", 0.375)[2], MU0 * H0


D = 1e-3


def scalar(integration):
    def make(order, body):
        # c0 = cos(k x) with k = 2 pi on the half, 4 pi on the body: no flux leaves through the
        # part's faces, and c decays as exp(-D k^2 t).
        model = ps.PassiveScalarModel(PART, order=order, time_integration_type=integration)
        model.add_material(ps.PassiveScalarMaterial.Constant("fluid", PART, D))
        k = 4 if body else 2
        model.get_initial_condition().set(vornel.CffExpressionScalar(f"cos({k} * pi * {{Position}}.x)"))
        x = 0.5 if body else 0.0
        return model, lambda: probe("PassiveScalar", x), math.exp(-D * (k * math.pi) ** 2 * TOTAL_TIME[body])
    return make


# Both decay to about exp(-0.4).
TOTAL_TIME = {False: 10.0, True: 2.5}


def wall_distance(order, body):
    # Walls at x = 0: phi = -x (1 - x) / 2, whose distance is x; on the body, walls all round.
    model = wd.WallDistanceModel(PART)
    model.add_condition(wd.WallCondition("wall", (4 if body else 1) @ Bnd))
    x = 0.25
    return model, lambda: probe("WallDistance", x), -x * (1 - x) / 2 if not body else None


MODELS = {"heat": heat, "heat without material outside": heat_without_material_outside,
          "electrostatics": potential(es.Continuous), "electrostatics discontinuous": potential(es.Discontinuous),
          "electrostatics normal displacement": load_where_it_ends(es.Continuous, False),
          "electrostatics discontinuous normal displacement": load_where_it_ends(es.Discontinuous, False),
          "electrostatics discontinuous surface charge": load_where_it_ends(es.Discontinuous, True),
          "elasticity": elasticity, "time-domain magnetics": td_magnetic,
          "time-domain magnetics T-Omega": td_magnetic_t_omega, "time-harmonic magnetics": th_magnetic,
          "passive scalar": scalar(ps.Implicit), "passive scalar explicit": scalar(ps.Explicit),
          "wall distance": wall_distance}
STEPPED = {"passive scalar", "passive scalar explicit"}
# The discontinuous elements impose no value on faces inside the mesh, where the body's
# surface lies.
DISCONTINUOUS = {"electrostatics discontinuous"}
# A displacement all round the body would leave its potential free.
HALF_ONLY = DISCONTINUOUS | {"electrostatics normal displacement", "electrostatics discontinuous normal displacement",
                             "electrostatics discontinuous surface charge"}
# The error the discretisation leaves at each order: the heat, potential, displacement and flux
# density fields lie in every space; the scalar's cosine and the wall distance's parabola do not.
TOLERANCE = {"passive scalar": {1: 0.1, 2: 0.01, 3: 2e-3}, "passive scalar explicit": {1: 0.1, 2: 0.01, 3: 2e-3},
             "electrostatics discontinuous": {1: 0.05, 2: 2e-3, 3: 1e-4},
             # T and Omega are solved together to a relative residual of 1e-8.
             "time-domain magnetics T-Omega": {1: 1e-4, 2: 1e-4, 3: 1e-4}}

CASES = [pytest.param(name, order, body, id=f"{name}-order{order}-{'body' if body else 'half'}")
         for name in MODELS for order in (1, 2, 3) for body in (False, True)
         if not (name == "wall distance" and (order > 1 or body)) and not (name in HALF_ONLY and body)]


def meet_closed_form(shared_dir, name, order, body, faces="as written", cut=None):
    n = 8 if name in STEPPED and body else 4
    turned = faces == "turned"
    path = write_split_box(os.path.join(shared_dir, f"split-{n}-{body}{'-turned' if turned else ''}.mesh"), n, body,
                           turned)
    if faces == "nonconforming":
        sim = vornel.Simulation.New("part", verbosity_level=vornel.Verbosity.ERROR)
        sim.get_domain().load_mesh(path, nonconforming=vornel.NonConformingOption(True))
    else:
        sim = vornel.Simulation.New("part", path, verbosity_level=vornel.Verbosity.ERROR)
    model, read, expected = MODELS[name](order, body)
    sim.get_model_manager().add_model(model)
    if cut is not None:
        refinement = vornel.RefinementModel()
        sim.get_model_manager().add_model(refinement)
    if name == "time-domain magnetics T-Omega":
        vornel.UnsteadyRunner(2e-3, 1e-3, 1)
    elif name in STEPPED:
        # Within the explicit step's stability bound at order 3 on the body's cells.
        vornel.UnsteadyRunner(TOTAL_TIME[body], 0.02 if "explicit" in name else 0.05, 1)
    else:
        vornel.SteadyRunner(1)
    if cut is not None:
        sim.run()
        refinement.refine_along_interface(vornel.CffExpressionScalar(f"{{Position}}.x - {cut}"))
    sim.run()
    if cut is not None:
        assert sim.get_domain().get_mesh().get_total_number_cells() > n ** 3
    value = read()
    tolerance = TOLERANCE.get(name, {}).get(order, 1e-7)
    scale = max(abs(expected), 1e-6 if name == "elasticity" else 1.0)
    assert abs(value - expected) <= tolerance * scale, (value, expected, abs(value - expected) / scale)


@pytest.mark.parametrize("name,order,body", CASES)
def test_every_model_on_part_of_the_mesh_meets_its_closed_form(shared_dir, name, order, body):
    meet_closed_form(shared_dir, name, order, body)


# The faces where the part ends inside the mesh take their normals from the file, or from the
# boundary a nonconforming mesh rebuilds: turned into the part in both. A load odd in the
# normal (n x H, D.n) reads it out of the part all the same, as on the outer boundary.
ODD_IN_THE_NORMAL = {"time-domain magnetics", "time-domain magnetics T-Omega", "time-harmonic magnetics", "electrostatics normal displacement",
                     "electrostatics discontinuous normal displacement"}
ORIENTED = [pytest.param(name, order, body, faces, id=f"{name}-order{order}-{'body' if body else 'half'}-{faces}")
            for faces in ("turned", "nonconforming") for name, order, body in (case.values for case in CASES)
            if order < 3 or name in ODD_IN_THE_NORMAL]


@pytest.mark.parametrize("name,order,body,faces", ORIENTED)
def test_every_model_meets_its_closed_form_whatever_the_orientation_of_the_faces_where_it_ends(
        shared_dir, name, order, body, faces):
    meet_closed_form(shared_dir, name, order, body, faces)


# Cells refined on one side of the faces where the part ends (the cut at x = 0.35 runs through
# the part's cells next to x = 1/2, the one at 0.6 through the cells beyond): the part's end
# then lies on hanging faces, from the finer or from the coarser side. The T-Omega eddy
# currents follow no mesh change.
REFINED = [pytest.param(name, order, body, cut, id=f"{name}-order{order}-{'body' if body else 'half'}-cut{cut}")
           for name, order, body in (case.values for case in CASES) for cut in (0.35, 0.6)
           if order < 3 and (name in ODD_IN_THE_NORMAL or name == "electrostatics discontinuous surface charge")
           and name != "time-domain magnetics T-Omega"]


@pytest.mark.parametrize("name,order,body,cut", REFINED)
def test_a_model_ending_on_hanging_faces_meets_its_closed_form(shared_dir, name, order, body, cut):
    meet_closed_form(shared_dir, name, order, body, "nonconforming", cut)


def test_a_job_of_three_processes_meets_every_closed_form():
    # The suite runs on one and two processes; three split the part between processes that
    # hold cells outside it.
    single_process_only()
    done = subprocess.run([
        "mpirun", "--oversubscribe", "-np", "3", sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-x",
        os.path.abspath(__file__), "-k", "closed_form and order2"], capture_output=True, text=True,
        timeout=900, env=job_environment(), cwd=os.path.dirname(os.path.abspath(__file__)))
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    assert " passed" in done.stdout and "failed" not in done.stdout, done.stdout[-4000:]


def test_outside_the_models_cells_its_field_keeps_its_start_value(shared_dir):
    # The heat model on the half x < 1/2: nothing is solved beyond it, so a probe there reads the
    # start value, 273.15 K, in the cells that touch neither the model's cells nor x = 1, where
    # the condition holds its 300 K on the faces.
    path = write_split_box(os.path.join(shared_dir, "split-8-False.mesh"), 8, False)
    sim = vornel.Simulation.New("part", path, verbosity_level=vornel.Verbosity.ERROR)
    model, read, expected = heat(1, False)
    sim.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    sim.run()
    assert read() == pytest.approx(expected, abs=1e-6)
    assert probe("Temperature", 0.8125) == pytest.approx(273.15, abs=1e-9)
    assert probe("Temperature", 1.0) == pytest.approx(300.0, abs=1e-9)
