"""Adjoint shape optimisation from Python: the B-spline surface, design surface and mesh
morpher, the uniform-field objective and its adjoint solver, and the driver's callbacks."""
import gc
import itertools
import json
import math
import os
import subprocess
import sys

import pytest
from mpi4py import MPI

import vornel
from vornel.electromagnetics.module import optimization as opt

# MPI starts with the first simulation, so the launcher's own count tells the size here.
SERIAL = pytest.mark.skipif(int(os.environ.get("OMPI_COMM_WORLD_SIZE", "1")) > 1,
                            reason="shape optimisation is serial-only")


def write_tet_cube(path, n=3, layer_attribute=lambda k: 1):
    """Unit cube of n^3 cells, each split into six tetrahedra around its main diagonal.

    Volume attribute layer_attribute(k) for the cells of layer k (0 at the bottom); boundary
    attributes 1 (z = 0), 2 (z = 1), 3 (the sides).
    """
    p = n + 1

    def vertex(i, j, k):
        return i + p * (j + p * k)

    coordinates = [(i / n, j / n, k / n) for k in range(p) for j in range(p) for i in range(p)]

    def oriented(tet):
        a, b, c, d = (coordinates[v] for v in tet)
        u = [b[x] - a[x] for x in range(3)]
        v = [c[x] - a[x] for x in range(3)]
        w = [d[x] - a[x] for x in range(3)]
        det = (u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0])
               + u[2] * (v[0] * w[1] - v[1] * w[0]))
        return tet if det > 0 else [tet[0], tet[2], tet[1], tet[3]]

    elements = []
    for k, j, i in itertools.product(range(n), repeat=3):
        for order in itertools.permutations(range(3)):
            corner = [i, j, k]
            tet = [vertex(*corner)]
            for axis in order:
                corner[axis] += 1
                tet.append(vertex(*corner))
            elements.append(f"{layer_attribute(k)} 4 " + " ".join(map(str, oriented(tet))))
    boundary = []

    def square(attribute, a, b, c, d):
        # Split along the diagonal a-c, from the face's lowest corner to its highest.
        boundary.append(f"{attribute} 2 {a} {b} {c}")
        boundary.append(f"{attribute} 2 {a} {c} {d}")

    for a in range(n):
        for b in range(n):
            square(1, vertex(a, b, 0), vertex(a + 1, b, 0), vertex(a + 1, b + 1, 0), vertex(a, b + 1, 0))
            square(2, vertex(a, b, n), vertex(a + 1, b, n), vertex(a + 1, b + 1, n), vertex(a, b + 1, n))
            square(3, vertex(0, a, b), vertex(0, a + 1, b), vertex(0, a + 1, b + 1), vertex(0, a, b + 1))
            square(3, vertex(n, a, b), vertex(n, a + 1, b), vertex(n, a + 1, b + 1), vertex(n, a, b + 1))
            square(3, vertex(a, 0, b), vertex(a + 1, 0, b), vertex(a + 1, 0, b + 1), vertex(a, 0, b + 1))
            square(3, vertex(a, n, b), vertex(a + 1, n, b), vertex(a + 1, n, b + 1), vertex(a, n, b + 1))
    text = ["MFEM mesh v1.0", "", "dimension", "3", "", "elements", str(len(elements)), *elements, "",
            "boundary", str(len(boundary)), *boundary, "", "vertices", str(len(coordinates)), "3",
            *(f"{x} {y} {z}" for x, y, z in coordinates), ""]
    if MPI.COMM_WORLD.Get_rank() == 0:
        with open(path + ".tmp", "w") as out:
            out.write("\n".join(text))
        os.replace(path + ".tmp", path)
    MPI.COMM_WORLD.Barrier()
    return path


# The saved record of a vector-potential model of a non-magnetic body uniformly magnetised
# along z (remanence 1.2 T), with no condition: what a script that loads a saved simulation
# gets back. Its field is B = 1.2 z everywhere.
MAGNETIC_MODEL = {
    "ClassName": "electromagnetic.TimeDomainMagneticModel",
    "Name": "electromagnetic.TimeDomainMagneticModel",
    "Order": 1,
    "Marker": {"Attributes": [], "Everywhere": True, "Where": "Volume"},
    "DoMagnetostaticInitialization": False,
    "AddRegularization": True,
    "Formulation": "A",
    "Conditions": [],
    "Materials": [{
        "ClassName": "TimeDomainMagneticGeneralMaterial",
        "Name": {"Name": "air"},
        "Marker": {"Attributes": [], "Everywhere": True, "Where": "Volume"},
        "HasEddyCurrents": False,
        "MagneticPermeabilityProperty": {"ClassName": "MagneticPermeabilityMethodNonMagnetic"},
        "ElectricConductivityProperty": {
            "ClassName": "Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityPropertyMethodInsulating"},
        "MagnetizationProperty": {"ClassName": "MagnetizationPropertyMethodConstant", "X": 0.0, "Y": 0.0, "Z": 1.2},
    }],
    "Solver": {
        "ClassName": "electromagnetic.TimeDomainMagneticSolver",
        "IterationNumber": 500, "RelativeTolerance": 1e-10, "AbsoluteTolerance": 0.0,
        "UnderrelaxationFactor": 1.0, "IsFrozen": False, "PreconditionerCaching": "Geometry",
        "UseHighOrderAcceleration": False,
    },
}


def magnet_and_air(model):
    """The model record with a magnet below (attribute 1) and air without remanence above (2)."""
    magnet = dict(model["Materials"][0], Name={"Name": "magnet"},
                  Marker={"Attributes": [1], "Everywhere": False, "Where": "Volume"})
    air = dict(magnet, Name={"Name": "air"}, Marker={"Attributes": [2], "Everywhere": False, "Where": "Volume"},
               MagnetizationProperty={"ClassName": "MagnetizationPropertyMethodZero"})
    return dict(model, Materials=[magnet, air])


@pytest.fixture
def tet_simulation(shared_dir):
    mesh = write_tet_cube(os.path.join(shared_dir, "tet-cube.mesh"))
    sim = vornel.Simulation.New("shape", mesh, verbosity_level=vornel.Verbosity.ERROR)
    yield sim
    del sim
    gc.collect()


def restore_and_solve(simulation, shared_dir, model_record):
    """The simulation with the magnetic model restored from a saved file and solved once."""
    path = os.path.join(shared_dir, "shape.json")
    simulation._save(path)
    if MPI.COMM_WORLD.Get_rank() == 0:
        with open(path) as file:
            record = json.load(file)
        record["ModelManager"]["Models"] = [model_record]
        with open(path, "w") as file:
            json.dump(record, file)
    MPI.COMM_WORLD.Barrier()
    simulation._load(path)
    runner = vornel.SteadyRunner(1)
    simulation.set_runner(runner)
    simulation.run()
    model = simulation.get_model_manager().get_model("electromagnetic.TimeDomainMagneticModel")
    return simulation, model, runner


@pytest.fixture
def magnetic(tet_simulation, shared_dir):
    sim, model, runner = restore_and_solve(tet_simulation, shared_dir, MAGNETIC_MODEL)
    return sim, model


@pytest.fixture
def magnet_below_air(shared_dir):
    """A magnet in the lower two layers of the tet cube under a layer of air, solved once."""
    mesh = write_tet_cube(os.path.join(shared_dir, "magnet-cube.mesh"), layer_attribute=lambda k: 2 if k == 2 else 1)
    sim = vornel.Simulation.New("shape", mesh, verbosity_level=vornel.Verbosity.ERROR)
    yield restore_and_solve(sim, shared_dir, magnet_and_air(MAGNETIC_MODEL))
    del sim
    gc.collect()


def test_bspline_surface():
    spline = opt.BSplineSurface(4, 4)
    assert spline.num_control_points() == 16
    assert (spline.num_control_points_u(), spline.num_control_points_v()) == (4, 4)
    for i, j in [(0, 3), (1, 2), (3, 0)]:
        assert spline.basis(i, j, -0.5, 2.0) == spline.basis(i, j, 0.0, 1.0)
    assert spline.evaluate(0.3, 0.7, [3.0] * 16) == pytest.approx(3.0, abs=1e-14)
    assert spline.sobolev_smooth([1.5] * 16, 2.0) == pytest.approx([1.5] * 16, abs=1e-13)
    # Parameters and control values are taken as given: NaN passes through.
    assert math.isnan(spline.evaluate(math.nan, 0.5, [1.0] * 16))
    assert math.isnan(spline.evaluate(0.5, 0.5, [math.nan] + [1.0] * 15))
    assert math.isnan(spline.basis(1, 1, 0.5, math.nan))
    assert math.isnan(spline.sobolev_smooth([math.nan] + [0.0] * 15, 1.0)[1])
    with pytest.raises(ValueError, match=r"^BSplineSurface: need n >= degree \+ 1 control points per direction$"):
        opt.BSplineSurface(3, 3)
    with pytest.raises(ValueError, match="^BSplineSurface::evaluate: control_points size mismatch$"):
        spline.evaluate(0.5, 0.5, [1.0] * 15)
    with pytest.raises(ValueError, match="^BSplineSurface::sobolevSmooth: g size mismatch$"):
        spline.sobolev_smooth([1.0], 1.0)
    with pytest.raises(IndexError, match=r"^BSplineSurface.basis: \(4, 0\) is not a control point of the 4 x 4 net$"):
        spline.basis(4, 0, 0.5, 0.5)
    with pytest.raises(ValueError,
                       match=r"^BSplineSurface.basis: j is -1; it must be a whole number from 0 to 2147483647.$"):
        spline.basis(0, -1, 0.5, 0.5)


def test_options_and_classes_without_constructors():
    options = opt.ShapeOptimizationOptions()
    assert (options.displacement_bound, options.max_iterations, options.sobolev_length, options.feasible_margin,
            options.penalty_value, options.verbose) == (0.006, 25, 1.0, 0.98, 1.0, False)
    options.displacement_bound = 0.01
    assert options.displacement_bound == 0.01
    with pytest.raises(TypeError):
        options.verbose = 1
    for cls in (opt.ShapeSensitivity, opt.ShapeOptimizationResult):
        with pytest.raises(TypeError, match=f"{cls.__name__}: no constructor defined!"):
            cls()


def test_surfaces_need_a_simulation_mesh():
    spline = opt.BSplineSurface(2, 2, 1, 1)
    sim = vornel.Simulation.New("meshless", verbosity_level=vornel.Verbosity.ERROR)
    with pytest.raises(RuntimeError, match="^DesignSurface: the simulation has no mesh"):
        opt.DesignSurface(2 @ vornel.Bnd, spline)
    with pytest.raises(RuntimeError, match="^MeshMorpher: the simulation has no mesh"):
        opt.MeshMorpher([0])
    del sim
    gc.collect()


def test_design_surface_and_morpher(tet_simulation):
    spline = opt.BSplineSurface(3, 3, 2, 2)
    design = opt.DesignSurface(2 @ vornel.Bnd, spline)
    del spline
    gc.collect()
    # The design surface keeps its spline; the direction defaults to z.
    assert design.number_of_design_variables() == 9
    moved = design.apply_control_displacements([0.01] * 9)
    assert moved[0::3] == [0.0] * design.number_of_design_vertices()
    assert moved[2::3] == pytest.approx([0.01] * design.number_of_design_vertices())
    # A process may hold none of the surface's vertices: it has nothing to read back.
    vid = (design.vertex_ids() or [None])[0]
    if vid is not None:
        assert design.read_mesh_vertex(vid)[2] == pytest.approx(1.01)
    design.reset_to_reference()
    if vid is not None:
        assert design.read_mesh_vertex(vid)[2] == 1.0
    assert len(design.jacobian()) == design.number_of_design_vertices()
    with pytest.raises(ValueError, match="^DesignSurface::applyControlDisplacements: size mismatch$"):
        design.apply_control_displacements([0.0])
    with pytest.raises(ValueError, match="^DesignSurface.read_mesh_vertex: vid is -1; it must be a whole number from 0 "
                                         "to 2147483647.$"):
        design.read_mesh_vertex(-1)
    with pytest.raises(IndexError, match="^DesignSurface.read_mesh_vertex: vertex 1000000 is not a vertex of the mesh"):
        design.read_mesh_vertex(10**6)
    # A zero direction is a surface that does not move.
    still = opt.DesignSurface(2 @ vornel.Bnd, opt.BSplineSurface(3, 3, 2, 2), (0.0, 0.0, 0.0))
    assert still.apply_control_displacements([0.01] * 9) == [0.0] * (3 * still.number_of_design_vertices())
    if vid is not None:
        assert still.read_mesh_vertex(vid)[2] == 1.0

    if MPI.COMM_WORLD.Get_size() > 1:
        with pytest.raises(RuntimeError,
                           match="^MeshMorpher: shape optimisation is serial-only; run with a single MPI rank$"):
            opt.MeshMorpher(design.vertex_ids())
        return
    morpher = opt.MeshMorpher(design.vertex_ids())
    d = [0.0, 0.0, -0.02] * design.number_of_design_vertices()
    assert morpher.max_feasible_scale(d) == 1.0
    morpher.morph(d)
    assert 0.0 < morpher.min_jacobian()
    # A NaN displacement is carried through: NaN determinants are no tangle.
    morpher.morph([math.nan] * len(d))
    assert not morpher.min_jacobian() <= 0.0
    assert morpher.max_feasible_scale([math.nan] * len(d)) in (0.0, 1.0)
    morpher.reset()
    with pytest.raises(ValueError, match="^MeshMorpher::morph: design_displacements size mismatch$"):
        morpher.morph([0.0])
    with pytest.raises(ValueError, match="^MeshMorpher::morphAdjoint: w_hat size must equal n_vertices$"):
        morpher.morph_adjoint([0.0])
    with pytest.raises(IndexError, match="^MeshMorpher: design vertex 100000 is not a vertex of the mesh"):
        opt.MeshMorpher([100000])
    with pytest.raises(RuntimeError, match="^MeshMorpher.write_mesh: cannot open '/no/such/dir/m.mesh' for writing$"):
        morpher.write_mesh("/no/such/dir/m.mesh")
    morpher.reset()


def test_objective_and_adjoint(magnetic):
    sim, model = magnetic
    objective = opt.UniformFieldObjective("F", 1 @ vornel.Vol, 0.5)
    assert objective.get_name() == "F"
    # F = (1.2 - 0.5)^2, up to what the gauge's small mass term takes from the field.
    assert objective.evaluate() == pytest.approx(0.49, rel=1e-4)
    adjoint = opt.AdjointSolver(model, objective)
    del objective
    gc.collect()
    with pytest.raises(RuntimeError, match=r"^AdjointSolver::assembleShapeGradient: solve\(\) not called$"):
        adjoint.assemble_shape_gradient()
    adjoint.solve()
    with pytest.raises(RuntimeError,
                       match=r"^AdjointSolver::assembleShapeGradient: snapshotForwardSolution\(\) not called$"):
        adjoint.assemble_shape_gradient()
    adjoint.snapshot_forward_solution()
    w = adjoint.assemble_shape_gradient()
    assert len(w) % 3 == 0
    with pytest.raises(TypeError):
        adjoint.set_verbose(1)
    with pytest.raises(TypeError, match="^AdjointSolver: the model must be a TimeDomainMagneticModel"):
        opt.AdjointSolver(vornel.PartitionModel(), opt.UniformFieldObjective("G", 1 @ vornel.Vol, 0.0))
    with pytest.raises(TypeError):
        opt.AdjointSolver(None, opt.UniformFieldObjective("G", 1 @ vornel.Vol, 0.0))


@SERIAL
def test_driver_callbacks(magnet_below_air):
    sim, model, runner = magnet_below_air
    spline = opt.BSplineSurface(3, 3, 2, 2)
    design = opt.DesignSurface(2 @ vornel.Bnd, spline)
    # The magnet and the target stay where they are: every vertex up to z = 2/3, by the
    # mesh's own numbers.
    fixed = [v for v in range(64) if design.read_mesh_vertex(v)[2] < 0.7]
    morpher = opt.MeshMorpher(design.vertex_ids(), fixed)
    objective = opt.UniformFieldObjective("F", 1 @ vornel.Vol, 0.5)
    adjoint = opt.AdjointSolver(model, objective)
    options = opt.ShapeOptimizationOptions()
    options.max_iterations = 1
    options.verbose = True
    driver = opt.ShapeOptimizationDriver(morpher, design, spline, adjoint, [0.0, 0.0, 1.0], options)
    options.max_iterations = 5  # copied at construction: no effect on the driver
    calls = []

    def forward():
        runner.advance(1)
        calls.append(1)
        return 2  # an int is taken as a float

    iterates = []
    result = driver.optimize([0.001] * 9, forward, lambda x, f: iterates.append((list(x), f)))
    assert result.message == "maximum iterations reached"
    assert result.iterations == 1 and len(iterates) == 1
    assert len(calls) == 2 * result.evaluations
    assert len(result.x) == 9
    assert iterates[0][1] == 2.0

    with pytest.raises(TypeError):
        driver.optimize([0.0] * 9, None, lambda x, f: None)
    with pytest.raises(TypeError):
        driver.optimize([0.0] * 9, 1.5, lambda x, f: None)
    with pytest.raises(ValueError, match="^DesignSurface::applyControlDisplacements: size mismatch$"):
        driver.optimize([0.0] * 8, forward, lambda x, f: None)

    def missing():
        raise KeyError("no such field")

    with pytest.raises(KeyError, match="no such field"):
        driver.optimize([0.0] * 9, missing, lambda x, f: None)

    def tangled():
        raise RuntimeError("Mesh TANGLED during the solve")

    # A tangle before any objective value: every evaluation is 10 |penalty_value| + 1.
    assert driver.optimize([0.001] * 9, tangled, lambda x, f: None).f == 11.0
    options.penalty_value = -3.0
    heavier = opt.ShapeOptimizationDriver(morpher, design, spline, adjoint, [0.0, 0.0, 1.0], options)
    assert heavier.optimize([0.001] * 9, tangled, lambda x, f: None).f == 31.0

    def complain(x, f):
        raise RuntimeError("the mesh is tangled, says the callback")

    falling = itertools.count(1)

    def solved_and_falling():
        runner.advance(1)
        return 1.0 / next(falling)

    # The callback runs outside the evaluations: its mention of a tangle is no penalty.
    with pytest.raises(RuntimeError, match="says the callback"):
        driver.optimize([0.001] * 9, solved_and_falling, complain)
    with pytest.raises(TypeError, match="^ShapeOptimizationDriver.optimize: forward_solve returned 'not a number'; it "
                                        "must return a number.$"):
        driver.optimize([0.001] * 9, lambda: "not a number", lambda x, f: None)


AT_SHUTDOWN = """
import sys
sys.path.insert(0, sys.argv[1])
import vornel
from vornel.electromagnetics import timedomainmagnetic as tdm
from vornel.electromagnetics.module import optimization as opt
from test_shape_optimization import write_tet_cube

sim = vornel.Simulation.New("shutdown", write_tet_cube(sys.argv[2]), verbosity_level=vornel.Verbosity.ERROR)
model = tdm.TimeDomainMagneticModel()
sim.get_model_manager().add_model(model)
spline = opt.BSplineSurface(3, 3, 2, 2)
design = opt.DesignSurface(2 @ vornel.Bnd, spline)
morpher = opt.MeshMorpher(design.vertex_ids())
adjoint = opt.AdjointSolver(model, opt.UniformFieldObjective("F", 1 @ vornel.Vol, 0.5))
driver = opt.ShapeOptimizationDriver(morpher, design, spline, adjoint, [0.0, 0.0, 1.0],
                                     opt.ShapeOptimizationOptions())


class AtShutdown:
    # Holds what the run needs, so that it is all alive when the interpreter, shutting
    # down, collects this object.
    def __init__(self, *keep):
        self.keep = keep

    def __del__(self):
        calls = []
        try:
            self.keep[0].optimize([0.0] * 9, lambda: calls.append(1) or 1.0, lambda x, f: None)
        except RuntimeError as error:
            print(f"{len(calls)} calls: {error}", flush=True)


keeper = AtShutdown(driver, sim, model, spline, design, morpher, adjoint)
"""


@SERIAL
def test_a_callback_at_interpreter_shutdown_is_refused(shared_dir):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMPI_", "PMIX_", "PRTE_"))}
    out = subprocess.run([sys.executable, "-c", AT_SHUTDOWN, os.path.dirname(__file__),
                          os.path.join(str(shared_dir), "shutdown.mesh")],
                         env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == \
        "0 calls: nanobind: cannot invoke a Python callable, the interpreter is shutting down!"


@SERIAL
def test_assemble_design_gradient(tet_simulation):
    spline = opt.BSplineSurface(3, 3, 2, 2)
    design = opt.DesignSurface(2 @ vornel.Bnd, spline)
    morpher = opt.MeshMorpher(design.vertex_ids())
    w = [0.0] * (3 * 64)  # the 4 x 4 x 4 vertices of the cube
    k = 4
    w[3 * design.vertex_ids()[k] + 2] = 1.0
    g = opt.assemble_design_gradient(w, [0.0, 0.0, 1.0], morpher, design)
    assert g == pytest.approx([-value for value in design.jacobian()[k]])


@SERIAL
def test_the_design_gradient_takes_in_a_field_applied_on_faces_that_move(shared_dir):
    # A magnet in the bottom layer, the target above it and air up to the top face, which is the
    # design surface. A uniform field is applied on every outer face: the design surface and
    # the sides beside it carry the load and move with the controls.
    from vornel.electromagnetics import timedomainmagnetic as tdm
    n = 4
    mesh = write_tet_cube(os.path.join(shared_dir, "applied-cube.mesh"), n,
                          layer_attribute=lambda k: 1 if k == 0 else 2 if k == 1 else 3)
    sim = vornel.Simulation.New("shape", mesh, verbosity_level=vornel.Verbosity.ERROR)
    model = tdm.TimeDomainMagneticModel(order=1)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("magnet", 1 @ vornel.Vol, 1.0, None, (0.0, 0.0, 1.0),
                                                             has_eddy_currents=False))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("air", [2, 3] @ vornel.Vol, 1.0,
                                                             has_eddy_currents=False))
    model.add_condition(tdm.TangentialMagneticFieldBoundaryCondition("applied", [1, 2, 3] @ vornel.Bnd,
                                                                     (0.0, 0.0, 2e5)))
    model.get_solver().set_relative_tolerance(1e-12)
    sim.get_model_manager().add_model(model)
    runner = vornel.SteadyRunner(1)
    sim.set_runner(runner)
    sim.run()

    spline = opt.BSplineSurface(3, 3, 2, 2)
    design = opt.DesignSurface(2 @ vornel.Bnd, spline)
    fixed = [v for v in range((n + 1) ** 3) if design.read_mesh_vertex(v)[2] < 0.6]
    morpher = opt.MeshMorpher(design.vertex_ids(), fixed)
    objective = opt.UniformFieldObjective("F", 2 @ vornel.Vol, 0.0)
    adjoint = opt.AdjointSolver(model, objective)
    adjoint.set_relative_tolerance(1e-12)

    def F(c):
        morpher.reset()
        morpher.morph(design.apply_control_displacements(c))
        runner.advance(1)
        return objective.evaluate()

    c0 = [0.02 * (m % 3) - 0.02 for m in range(9)]
    F(c0)
    adjoint.snapshot_forward_solution()
    adjoint.solve()
    gradient = opt.assemble_design_gradient(adjoint.assemble_shape_gradient(), [0.0, 0.0, 1.0], morpher, design)
    h = 1e-3
    differences = []
    for m in range(9):
        up, down = list(c0), list(c0)
        up[m] += h
        down[m] -= h
        differences.append((F(up) - F(down)) / (2 * h))
    assert gradient == pytest.approx(differences, rel=1e-4)
    del adjoint, objective, morpher, design, spline, model, runner, sim
    gc.collect()
