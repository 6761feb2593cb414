"""A time-harmonic eddy-current problem read from a Gmsh file, timed in vornel and in a
general-purpose finite-element library (the PyPI package `ngsolve`, the peer of
bench/thermal_transient_peer.py) in one run, with the answers of both compared.

Run from the project root:   python3 bench/eddy_current_peer.py [--size H] [--repeat N] [--peer full|nograds|both]

The problem: an aluminium plate (3.526e7 S/m) of 294 x 294 x 19 mm with a square hole of
108 mm from (18, 18) mm, and 30 mm above it a racetrack coil of 2742 ampere-turns (25 x 100 mm
cross-section, straight sides of 100 mm, corner radii 25 and 50 mm, centred at (194, 100) mm),
at 50 Hz, in an air box with zero tangential A on its faces; the complex vector potential on
edge elements of order 2 (Nedelec elements of the first kind, the same unknowns on both
sides), about 465,000 unknowns at the default size. The coil is a stranded winding whose
current density is uniform over its cross-section and runs along its turns: vornel's coil
model finds it from the winding's shape, the peer is given it as the curl of T0 z, T0 falling
linearly across the winding from the ampere-turns per height to zero, which is that density.
Both regularize the curl-curl operator with the same small mass term, r nu with
r = max(1e-6, 1e-10 / h^2) (h the cell's size), and solve to a relative residual of 1e-6:
vornel with its own solver (flexible GMRES with its auxiliary-space preconditioner), the
peer with conjugate gradients for its complex symmetric system preconditioned by BDDC. The peer
runs two ways: on the whole order-2 space, the unknowns vornel has ("full", the figures
eddy_peer_*), and as its users run eddy-current problems, on the order-2 space without its
higher-order gradients (`nograds`, fewer unknowns; the figures eddy_peer_nograds_*); --peer
picks one of them to save time, both run by default.
The answers compared: the time-averaged ohmic loss in the plate and the amplitude of the
magnetic flux density at points 15 mm above the plate.

The peer library is installed at run time into the virtual environment of
bench/thermal_transient_peer.py (/tmp/vornel-peer-venv, with the `gmsh` package that writes the
mesh); nothing of it is kept in the project. Where it cannot be installed the script says "peer
not available" and times vornel alone. vornel runs through scripts/run on one process, the peer
on one process, both on one thread. Each side's figures are the wall time of its whole solve
(set-up, assembly, preconditioner, iterations and the answers compared, not the reading of the
mesh) and the processor time it took, which a machine shared with other work inflates less;
vornel's time is broken down into its coil pre-solves, assembly, the forming of the system with
the preconditioner's set-up, the iterations and the evaluation of the answers. With --repeat N
both run N times, alternately, and the medians are printed; the ratios are vornel's over the
peer's. Lines are printed as scripts/bench prints them: "problem: ..." and
"figure: <name> <value> <unit>".
"""
import argparse
import json
import math
import os
import re
import statistics
import subprocess
import sys
import time

from peer_support import ROOT, add_role_arguments, last_json, peer_python, write_gmsh_mesh, write_mesh_in_child

FREQUENCY = 50.0  # Hz
SIGMA = 3.526e7  # S/m
MU0 = 4e-7 * math.pi  # H/m, as the time-harmonic model takes it
AMPERE_TURNS = 2742.0
ORDER = 2
RELATIVE_TOLERANCE = 1e-6
# The regularization of both sides: r nu with r = max(FACTOR, FLOOR / h^2).
REGULARIZATION_FACTOR, REGULARIZATION_FLOOR = 1e-6, 1e-10

PLATE = (0.0, 0.294, 0.0, 0.294, 0.0, 0.019)  # m
HOLE = (0.018, 0.126, 0.018, 0.126)
# The racetrack: centre, half-length of the straight sides, inner and outer corner radii,
# bottom and top.
COIL_CENTRE, HALF_STRAIGHT, INNER, OUTER = (0.194, 0.100), 0.050, 0.025, 0.050
COIL_BOTTOM, COIL_TOP = 0.049, 0.149
BOX = (-0.1, 0.4, -0.1, 0.4, -0.1, 0.25)
# Physical groups: volumes 1 "air", 2 "plate", 3 "coil"; surface 1 "box".
AIR, PLATE_VOLUME, COIL_VOLUME, BOX_FACES = 1, 2, 3, 1
# The mesh size in the plate that gives about 465,000 unknowns; the coil's cells are as large,
# the air's grow to AIR_GROWTH times as large at the box.
SIZE = 0.008
AIR_GROWTH = 6.0
# Where |B| is compared: 15 mm above the plate, along y = 72 mm.
PROBES = [(x, 0.072, 0.034) for x in (0.036, 0.108, 0.180, 0.252)]

ONE_THREAD = {name: "1" for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")}


def write_mesh(path, size):
    """The plate, the coil and the air box as a Gmsh 2.2 ASCII file, physical groups as above."""
    import gmsh

    gmsh.initialize()
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.model.add("plate-and-coil")
    occ = gmsh.model.occ
    x0, x1, y0, y1, z0, z1 = PLATE
    hx0, hx1, hy0, hy1 = HOLE
    plate, _ = occ.cut([(3, occ.addBox(x0, y0, z0, x1 - x0, y1 - y0, z1 - z0))],
                       [(3, occ.addBox(hx0, hy0, z0 - 0.01, hx1 - hx0, hy1 - hy0, z1 - z0 + 0.02))])
    cx, cy = COIL_CENTRE

    def rounded(radius):
        half = HALF_STRAIGHT + radius
        return occ.addRectangle(cx - half, cy - half, COIL_BOTTOM, 2 * half, 2 * half, roundedRadius=radius)

    ring, _ = occ.cut([(2, rounded(OUTER))], [(2, rounded(INNER))])
    coil = occ.extrude(ring, 0, 0, COIL_TOP - COIL_BOTTOM)
    coil = [entity for entity in coil if entity[0] == 3]
    bx0, bx1, by0, by1, bz0, bz1 = BOX
    box = occ.addBox(bx0, by0, bz0, bx1 - bx0, by1 - by0, bz1 - bz0)
    occ.fragment([(3, box)], plate + coil)
    occ.synchronize()

    def volumes_inside(bounds):
        eps = 1e-6
        return [tag for _, tag in gmsh.model.getEntitiesInBoundingBox(bounds[0] - eps, bounds[2] - eps, bounds[4] - eps,
                                                                      bounds[1] + eps, bounds[3] + eps, bounds[5] + eps,
                                                                      3)]

    plates = volumes_inside(PLATE)
    coils = volumes_inside((cx - HALF_STRAIGHT - OUTER, cx + HALF_STRAIGHT + OUTER, cy - HALF_STRAIGHT - OUTER,
                            cy + HALF_STRAIGHT + OUTER, COIL_BOTTOM, COIL_TOP))
    airs = [tag for _, tag in gmsh.model.getEntities(3) if tag not in plates + coils]
    for number, name, tags in ((AIR, "air", airs), (PLATE_VOLUME, "plate", plates), (COIL_VOLUME, "coil", coils)):
        gmsh.model.addPhysicalGroup(3, tags, number, name)
    outer = gmsh.model.getBoundary([(3, tag) for tag in airs], combined=True, oriented=False)
    box_faces = [tag for dim, tag in outer if dim == 2 and on_box(tag)]
    gmsh.model.addPhysicalGroup(2, box_faces, BOX_FACES, "box")

    # Fine in the conductors, growing with the distance from them in the air.
    distance = gmsh.model.mesh.field.add("Distance")
    surfaces = [tag for _, tag in gmsh.model.getBoundary([(3, tag) for tag in plates + coils], combined=False,
                                                         oriented=False)]
    gmsh.model.mesh.field.setNumbers(distance, "SurfacesList", surfaces)
    threshold = gmsh.model.mesh.field.add("Threshold")
    gmsh.model.mesh.field.setNumber(threshold, "InField", distance)
    gmsh.model.mesh.field.setNumber(threshold, "SizeMin", size)
    gmsh.model.mesh.field.setNumber(threshold, "SizeMax", AIR_GROWTH * size)
    gmsh.model.mesh.field.setNumber(threshold, "DistMin", 0.0)
    gmsh.model.mesh.field.setNumber(threshold, "DistMax", 0.12)
    gmsh.model.mesh.field.setAsBackgroundMesh(threshold)
    gmsh.option.setNumber("Mesh.MeshSizeFromPoints", 0)
    gmsh.option.setNumber("Mesh.MeshSizeFromCurvature", 0)
    gmsh.option.setNumber("Mesh.MeshSizeExtendFromBoundary", 0)
    write_gmsh_mesh(path)


def on_box(tag):
    import gmsh

    xmin, ymin, zmin, xmax, ymax, zmax = gmsh.model.getBoundingBox(2, tag)
    eps = 1e-6
    planes = ((xmin, xmax, BOX[0]), (xmin, xmax, BOX[1]), (ymin, ymax, BOX[2]), (ymin, ymax, BOX[3]),
              (zmin, zmax, BOX[4]), (zmin, zmax, BOX[5]))
    return any(abs(low - value) < eps and abs(high - value) < eps for low, high, value in planes)


# The peer's two ways: the whole order-2 space, the unknowns vornel has; and the space its users
# take for eddy currents, the order-2 space without the higher-order gradients (nograds), on which
# the regularized operator is still definite and its BDDC still works.
PEER_VARIANTS = {"full": {"type1": True}, "nograds": {"nograds": True}}


def run_peer(mesh_path, variant):
    """The peer's solve in one of PEER_VARIANTS; prints one line of JSON."""
    import ngsolve as ng
    from netgen.read_gmsh import ReadGmsh

    # Its sparse factorizations start worker threads of their own unless told otherwise.
    ng.SetNumThreads(1)
    start = time.perf_counter()
    mesh = ng.Mesh(ReadGmsh(mesh_path))
    read, cpu = time.perf_counter(), time.process_time()
    omega = 2 * math.pi * FREQUENCY
    nu = 1.0 / MU0
    space = ng.HCurl(mesh, order=ORDER, complex=True, dirichlet="box", **PEER_VARIANTS[variant])
    u, v = space.TnT()
    jacobian = ng.specialcf.JacobianMatrix(3)
    cell_squared = ng.Det(jacobian) ** 2
    cell_squared = ng.IfPos(cell_squared, cell_squared, -cell_squared) ** (1.0 / 3.0)
    r = REGULARIZATION_FLOOR / cell_squared
    r = ng.IfPos(r - REGULARIZATION_FACTOR, r, REGULARIZATION_FACTOR)
    sigma = mesh.MaterialCF({"plate": SIGMA}, default=0.0)
    a = ng.BilinearForm(space, symmetric=True)
    a += nu * ng.curl(u) * ng.curl(v) * ng.dx
    a += (r * nu + 1j * omega * sigma) * u * v * ng.dx
    preconditioner = ng.Preconditioner(a, "bddc")
    # The winding's current density, the curl of T0 z: its load tested against curl v, which
    # no gradient feels.
    cx, cy = COIL_CENTRE
    px, py = ng.x - cx, ng.y - cy
    qx = ng.IfPos(px - HALF_STRAIGHT, px - HALF_STRAIGHT, ng.IfPos(-px - HALF_STRAIGHT, px + HALF_STRAIGHT, 0.0))
    qy = ng.IfPos(py - HALF_STRAIGHT, py - HALF_STRAIGHT, ng.IfPos(-py - HALF_STRAIGHT, py + HALF_STRAIGHT, 0.0))
    d = ng.sqrt(qx * qx + qy * qy)
    clamped = ng.IfPos(d - OUTER, OUTER, ng.IfPos(INNER - d, INNER, d))
    height = COIL_TOP - COIL_BOTTOM
    inside = ng.IfPos(ng.z - COIL_BOTTOM, ng.IfPos(COIL_TOP - ng.z, 1.0, 0.0), 0.0)
    t0 = inside * AMPERE_TURNS / ((OUTER - INNER) * height) * (OUTER - clamped)
    f = ng.LinearForm(space)
    f += t0 * ng.curl(v)[2] * ng.dx(bonus_intorder=2)
    A = ng.GridFunction(space)
    a.Assemble()
    f.Assemble()
    assembled = time.perf_counter()
    inverse = ng.solvers.CGSolver(a.mat, preconditioner.mat, tol=RELATIVE_TOLERANCE, maxiter=1000, conjugate=False,
                                  printrates=False)
    A.vec.data = inverse * f.vec
    solved = time.perf_counter()
    loss = ng.Integrate(0.5 * omega**2 * sigma * ng.InnerProduct(A, A).real, mesh,
                        definedon=mesh.Materials("plate"))
    B = ng.curl(A)
    flux = [math.sqrt(sum(abs(c)**2 for c in B(mesh(*point)))) for point in PROBES]
    end = time.perf_counter()
    print(json.dumps({"unknowns": space.ndof, "total": end - read, "assemble": assembled - read,
                      "solve": solved - assembled, "answers": end - solved, "read": read - start,
                      "cpu": time.process_time() - cpu, "iterations": inverse.iterations, "loss": loss,
                      "flux": flux, "version": ng.__version__}))


# vornel's phases: each the sum of these lines of its timing tree, less those of the phase
# nested inside it that is counted apart (the auxiliary-space set-up happens in the first
# application of the preconditioner).
PHASES = {"coil": (["ExcitationCoilModel::initializeSolution"], []),
          "assemble": (["TimeHarmonicMagneticSolver::assemble"], []),
          "form": (["TimeHarmonicMagneticSolver::solve::build::handle_constraints",
                    "TimeHarmonicMagneticSolver::solve::build::FormLinearSystem::real",
                    "TimeHarmonicMagneticSolver::solve::build::FormLinearSystem::imag",
                    "TimeHarmonicMagneticSolver::solve::build::tangent",
                    "TimeHarmonicMagneticSolver::solve::build::ParAdd"], []),
          "preconditioner": (["TimeHarmonicMagneticSolver::solve::build::preconditioner",
                              "AmsPcgPreconditioner::setup"], []),
          "iterate": (["TimeHarmonicMagneticSolver::solve::iterate"], ["AmsPcgPreconditioner::setup"]),
          "recover": (["TimeHarmonicMagneticSolver::recover"], []),
          "answers": (["eddy-current answers"], [])}


def run_vornel(mesh_path):
    """vornel's solve; prints its timing tree and one line of JSON."""
    import vornel
    from vornel.electromagnetics import coil
    from vornel.electromagnetics import timeharmonicmagnetic as thm

    start = time.perf_counter()
    sim = vornel.Simulation.New("peer-plate", mesh_path, verbosity_level=vornel.Verbosity.ERROR)
    model = thm.TimeHarmonicMagneticModel(FREQUENCY, order=ORDER)
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("air", [AIR, COIL_VOLUME] @ vornel.Vol, 1.0, 0.0,
                                                               has_eddy_currents=False))
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("plate", PLATE_VOLUME @ vornel.Vol, 1.0, SIGMA))
    model.add_condition(thm.TangentialMagneticFluxBoundaryCondition("box", BOX_FACES @ vornel.Bnd))
    model.get_solver().set_relative_tolerance(RELATIVE_TOLERANCE)
    model.get_solver().set_verbose(True)
    coils = coil.ExcitationCoilModel()
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    # A point on the straight side nearest y = 0, where the turns run along +x.
    cx, cy = COIL_CENTRE
    where = (cx, cy - HALF_STRAIGHT - 0.5 * (INNER + OUTER), 0.5 * (COIL_BOTTOM + COIL_TOP))
    coils.add_coil_specification(coil.CoilSpecification(
        "racetrack", COIL_VOLUME @ vornel.Vol, coil.CoilTopologyClosed(*where, 1, 0, 0),
        coil.CoilTypeStranded(int(AMPERE_TURNS)), coil.CoilExcitationCurrent((1.0, 0.0))))
    loss = vornel.VolumeIntegralReport("loss", PLATE_VOLUME @ vornel.Vol, "Ohmic Heating")
    probes = [[vornel.ProbeReport.SinglePoint(f"B{k}-{part}", f"Magnetic Flux Density-{part}", *point)
               for part in ("Real", "Imag")] for k, point in enumerate(PROBES)]
    vornel.SteadyRunner(1)
    # The run starts and ends with collective steps: the main process's clock times all.
    read, cpu = time.perf_counter(), time.process_time()
    sim.run()
    phase = vornel.PerformanceTracker("eddy-current answers")
    value = loss.evaluate()
    flux = [math.sqrt(sum(c * c for part in pair for c in part.evaluate())) for pair in probes]
    del phase
    end, cpu = time.perf_counter(), time.process_time() - cpu
    unknowns = model.number_of_dofs()
    history = model.get_solver().get_residual_history()
    vornel.PerformanceTracker.print()
    if vornel.Machine.is_main_process():
        print(json.dumps({"unknowns": unknowns, "total": end - read, "read": read - start, "cpu": cpu,
                          "loss": value, "flux": flux, "history": list(history)}))


def phases(tree):
    """Seconds of each phase of PHASES in a printed timing tree."""
    seconds = {}
    for line in tree.splitlines():
        match = re.search(r"(\d+) calls, ([0-9.eE+-]+) s : (.+)$", line)
        if match:
            label = match.group(3).strip()
            seconds[label] = seconds.get(label, 0.0) + float(match.group(2))
    return {phase: sum(seconds.get(label, 0.0) for label in added) - sum(seconds.get(label, 0.0) for label in less)
            for phase, (added, less) in PHASES.items()}


def relative(a, b):
    return abs(a - b) / max(abs(a), abs(b))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=float, default=SIZE, help="the mesh size in the conductors [m]")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each side; the medians are printed")
    parser.add_argument("--timers", action="store_true", help="print vornel's timing tree of each run")
    parser.add_argument("--peer", choices=["both", *PEER_VARIANTS], default="both",
                        help="the peer's way(s) to time: its whole order-2 space (full), the space its users "
                             "take for eddy currents (nograds), or both")
    add_role_arguments(parser)
    args = parser.parse_args()
    if args.role == "peer":
        return run_peer(args.mesh, args.peer)
    if args.role == "vornel":
        return run_vornel(args.mesh)
    if args.role == "mesh":
        return write_mesh(args.mesh, args.size)

    mesh_path = "/tmp/vornel-peer-plate.msh"
    python = peer_python()
    script = os.path.abspath(__file__)
    environment = dict(os.environ, **ONE_THREAD)
    write_mesh_in_child(script, python, mesh_path, args.size, environment)
    variants = list(PEER_VARIANTS) if args.peer == "both" else [args.peer]
    peers, runs = {variant: [] for variant in variants}, []
    for _ in range(max(1, args.repeat)):
        for variant in variants:
            if python is None:
                break
            done = subprocess.run([python, script, "--role", "peer", "--peer", variant, "--mesh", mesh_path],
                                  capture_output=True, text=True, env=environment)
            if done.returncode != 0:
                print(f"peer not available: its run failed:\n{done.stderr}")
                python = None
            else:
                peers[variant].append(last_json(done.stdout))
        done = subprocess.run([os.path.join(ROOT, "scripts", "run"), "-n", "1", script, "--role", "vornel", "--mesh",
                               mesh_path], capture_output=True, text=True, cwd=ROOT, env=environment)
        if done.returncode != 0:
            sys.exit(f"vornel's run failed:\n{done.stdout}\n{done.stderr}")
        if args.timers:
            print(done.stdout)
        run = last_json(done.stdout)
        run["phases"] = phases(done.stdout)
        runs.append(run)

    def median(results, key):
        return statistics.median(result[key] for result in results)

    run = runs[0]
    version = next((results[0]["version"] for results in peers.values() if results), None)
    print(f"problem: aluminium plate with a hole above a racetrack coil, from a Gmsh file, {FREQUENCY:g} Hz, "
          f"edge elements of order {ORDER}, {run['unknowns']} unknowns (complex); "
          f"peer: ngsolve {version or '(not available)'}, one process, one thread; "
          f"medians of {len(runs)} run(s)")
    vornel_total, vornel_cpu = median(runs, "total"), median(runs, "cpu")
    print(f"figure: eddy_vornel_total {vornel_total:.3f} s")
    print(f"figure: eddy_vornel_cpu {vornel_cpu:.3f} s")
    for phase in PHASES:
        print(f"figure: eddy_vornel_{phase} {statistics.median(r['phases'][phase] for r in runs):.3f} s")
    print(f"figure: eddy_vornel_iterations {len(run['history']) - 1} FGMRES iterations")
    print(f"figure: eddy_vornel_loss {run['loss']:.6g} W")
    for variant, results in peers.items():
        if not results:
            continue
        # The whole space's figures keep their names of old; the other way's carry its name.
        name = "peer" if variant == "full" else f"peer_{variant}"
        peer = results[0]
        print(f"figure: eddy_{name}_total {median(results, 'total'):.3f} s")
        print(f"figure: eddy_{name}_cpu {median(results, 'cpu'):.3f} s")
        for phase in ("assemble", "solve", "answers"):
            print(f"figure: eddy_{name}_{phase} {median(results, phase):.3f} s")
        print(f"figure: eddy_{name}_iterations {peer['iterations']} iterations")
        print(f"figure: eddy_{name}_loss {peer['loss']:.6g} W")
        print(f"figure: eddy_{name}_unknowns {peer['unknowns']} unknowns")
        suffix = "" if variant == "full" else f"_{variant}"
        print(f"figure: eddy_loss_difference{suffix} {relative(run['loss'], peer['loss']):.2e} relative")
        differences = [relative(mine, theirs) for mine, theirs in zip(run["flux"], peer["flux"])]
        for point, mine, theirs in zip(PROBES, run["flux"], peer["flux"]):
            print(f"figure: eddy_flux_at_{1000 * point[0]:.0f}_{1000 * point[1]:.0f}_{1000 * point[2]:.0f}mm"
                  f"{suffix} {mine:.5e} T ({name} {theirs:.5e} T)")
        print(f"figure: eddy_flux_largest_difference{suffix} {max(differences):.2e} relative")
        print(f"figure: eddy_vornel_{name}_ratio {vornel_total / median(results, 'total'):.3f} vornel/{name}")
        print(f"figure: eddy_vornel_{name}_cpu_ratio {vornel_cpu / median(results, 'cpu'):.3f} vornel/{name}")

if __name__ == "__main__":
    main()
