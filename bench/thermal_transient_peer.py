"""The transient heat problem of bench/thermal_transient.cpp, read from a Gmsh file, timed in
vornel and in a general-purpose finite-element library (the PyPI package `ngsolve`, its
conjugate gradients preconditioned by BDDC) in one run.

Run from the project root:   python3 bench/thermal_transient_peer.py [--np 1 4] [--size H]

The problem: an aluminium rod 0.1 m long of 0.006 m square section, from 311 K, both ends
held at 300 K, H1 order 2 on tetrahedra, 40 backward-Euler steps of 0.5 s, each solved to a
relative residual of 1e-10; the temperature at mid-length shows that both solved it.

The peer library is installed at run time into a virtual environment of the host's Python
(/tmp/vornel-peer-venv, with the `gmsh` package that writes the mesh); nothing of it is kept in
the project. Where it cannot be installed the script says "peer not available" and times
vornel alone. vornel runs through scripts/run at each process count of --np; the peer on one
process. Each side's figures are the wall time of its whole transient (assembly, set-up and the
40 steps; the peer's steps alone too) and the processor time it took (vornel's: its main
process's), which a machine shared with other work inflates less; the ratios are vornel's over
the peer's. Lines are printed as scripts/bench prints them: "problem: ..." and "figure: <name> <value> <unit>".
"""
import argparse
import json
import os
import subprocess
import sys
import time

from peer_support import ROOT, add_role_arguments, last_json, peer_python, write_gmsh_mesh, write_mesh_in_child

LENGTH, SIDE = 0.1, 0.006  # m
KAPPA, CAPACITY, DENSITY = 237.0, 897.0, 2700.0  # W/(m K), J/(kg K), kg/m^3
INITIAL, ENDS = 311.0, 300.0  # K
DT, STEPS, ORDER = 0.5, 40, 2
RELATIVE_TOLERANCE = 1e-10
# The mesh size that gives the rod about 24,000 unknowns at order 2.
SIZE = 0.00109
MIDDLE = (LENGTH / 2, SIDE / 2, SIDE / 2)


def write_mesh(path, size):
    """The rod as a Gmsh 2.2 ASCII file: physical volume 1 "rod", surfaces 1 "left" (x = 0),
    2 "right" (x = LENGTH) and 3 "sides" (names without spaces, which the peer's reader
    cuts short)."""
    import gmsh

    gmsh.initialize()
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.model.add("rod")
    gmsh.model.occ.addBox(0, 0, 0, LENGTH, SIDE, SIDE)
    gmsh.model.occ.synchronize()
    gmsh.model.addPhysicalGroup(3, [tag for _, tag in gmsh.model.getEntities(3)], 1, "rod")
    eps = 1e-6 * LENGTH

    def faces_at(x):
        return [tag for _, tag in gmsh.model.getEntitiesInBoundingBox(x - eps, -eps, -eps, x + eps, SIDE + eps,
                                                                      SIDE + eps, 2)]

    left, right = faces_at(0.0), faces_at(LENGTH)
    sides = [tag for _, tag in gmsh.model.getEntities(2) if tag not in left + right]
    for number, name, faces in ((1, "left", left), (2, "right", right), (3, "sides", sides)):
        gmsh.model.addPhysicalGroup(2, faces, number, name)
    gmsh.option.setNumber("Mesh.MeshSizeMax", size)
    write_gmsh_mesh(path)


def run_peer(mesh_path):
    """The peer's transient; prints one line of JSON."""
    import ngsolve as ng
    from ngsolve.krylovspace import CGSolver
    from netgen.read_gmsh import ReadGmsh

    start = time.perf_counter()
    mesh = ng.Mesh(ReadGmsh(mesh_path))
    read, cpu = time.perf_counter(), time.process_time()
    ends = "left|right"
    space = ng.H1(mesh, order=ORDER, dirichlet=ends)
    u, v = space.TnT()
    storage = DENSITY * CAPACITY / DT
    a = ng.BilinearForm(KAPPA * ng.grad(u) * ng.grad(v) * ng.dx + storage * u * v * ng.dx)
    preconditioner = ng.Preconditioner(a, "bddc")
    a.Assemble()
    m = ng.BilinearForm(storage * u * v * ng.dx)
    m.Assemble()
    T = ng.GridFunction(space)
    T.Set(INITIAL)
    # A boundary projection sets the other dofs to 0: the fixed ones are copied over.
    fixed = ng.GridFunction(space)
    fixed.Set(ENDS, ng.BND, definedon=mesh.Boundaries(ends))
    free = space.FreeDofs()
    for dof in range(space.ndof):
        if not free[dof]:
            T.vec[dof] = fixed.vec[dof]
    # The preconditioner acts on the free dofs only.
    inverse = CGSolver(a.mat, preconditioner.mat, tol=RELATIVE_TOLERANCE, maxiter=500, printrates=False)
    residual = T.vec.CreateVector()
    old = T.vec.CreateVector()
    delta = T.vec.CreateVector()
    set_up = time.perf_counter()
    for _ in range(STEPS):
        # a δ = M T_old - a T, with δ = 0 on the fixed ends (T holds their values).
        old.data = T.vec
        residual.data = m.mat * old - a.mat * T.vec
        delta[:] = 0.0
        delta.data = inverse * residual
        T.vec.data += delta
    end = time.perf_counter()
    print(json.dumps({"unknowns": space.ndof, "total": end - read, "steps": end - set_up, "read": read - start,
                      "cpu": time.process_time() - cpu,
                      "middle": T(mesh(*MIDDLE)), "version": ng.__version__}))


def run_vornel(mesh_path, timers):
    """vornel's transient, under MPI; the main process prints one line of JSON."""
    import vornel
    from vornel import thermal

    start = time.perf_counter()
    sim = vornel.Simulation.New("peer-rod", mesh_path, verbosity_level=vornel.Verbosity.ERROR)
    model = thermal.SolidTemperatureModel(order=ORDER)
    model.add_material(thermal.SolidTemperatureMaterial("aluminium", 1 @ vornel.Vol, KAPPA, CAPACITY, DENSITY))
    model.add_conditions([thermal.TemperatureCondition("ends", [1, 2] @ vornel.Bnd, ENDS)])
    model.get_initial_condition().set_constant(INITIAL)
    model.get_solver().set_relative_tolerance(RELATIVE_TOLERANCE)
    model.get_solver().set_absolute_tolerance(0.0)
    sim.get_model_manager().add_model(model)
    middle = vornel.ProbeReport.SinglePoint("middle", "Temperature", *MIDDLE)
    sim.get_report_manager().add_report(middle)
    vornel.UnsteadyRunner(STEPS * DT, DT, 1)
    # The run starts and ends with collective steps: the main process's clock times all.
    read, cpu = time.perf_counter(), time.process_time()
    sim.run()
    end, cpu = time.perf_counter(), time.process_time() - cpu
    # Both collective.
    value, unknowns = middle.evaluate(), model.number_of_dofs()
    if timers:
        vornel.PerformanceTracker.print()
    if vornel.Machine.is_main_process():
        print(json.dumps({"unknowns": unknowns, "total": end - read, "read": read - start,
                          "cpu": cpu, "middle": value}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--np", type=int, nargs="+", default=[1, 4], help="vornel's process counts")
    parser.add_argument("--size", type=float, default=SIZE, help="the mesh size [m]")
    parser.add_argument("--timers", action="store_true", help="print vornel's timing tree of each run")
    add_role_arguments(parser)
    args = parser.parse_args()
    if args.role == "peer":
        return run_peer(args.mesh)
    if args.role == "vornel":
        return run_vornel(args.mesh, args.timers)
    if args.role == "mesh":
        return write_mesh(args.mesh, args.size)

    mesh_path = "/tmp/vornel-peer-rod.msh"
    python = peer_python()
    script = os.path.abspath(__file__)
    write_mesh_in_child(script, python, mesh_path, args.size, os.environ)
    peer = None
    if python is not None:
        done = subprocess.run([python, script, "--role", "peer", "--mesh", mesh_path], capture_output=True, text=True)
        if done.returncode != 0:
            print(f"peer not available: its run failed:\n{done.stderr}")
        else:
            peer = last_json(done.stdout)
    runs = {}
    for np in args.np:
        done = subprocess.run([os.path.join(ROOT, "scripts", "run"), "-n", str(np), script, "--role", "vornel",
                               "--mesh", mesh_path] + (["--timers"] if args.timers else []), capture_output=True,
                              text=True, cwd=ROOT)
        if done.returncode != 0:
            sys.exit(f"vornel's run at {np} processes failed:\n{done.stdout}\n{done.stderr}")
        if args.timers:
            print(done.stdout)
        runs[np] = last_json(done.stdout)
    unknowns = next(iter(runs.values()))["unknowns"]
    print(f"problem: aluminium rod from a Gmsh file, H1 order {ORDER}, {unknowns} unknowns, {STEPS} backward-Euler "
          f"steps of {DT} s; peer: ngsolve {peer['version'] if peer else '(not available)'}, one process")
    if peer is not None:
        print(f"figure: thermal_peer_total {peer['total']:.3f} s")
        print(f"figure: thermal_peer_cpu {peer['cpu']:.3f} s")
        print(f"figure: thermal_peer_steps {peer['steps']:.3f} s")
        print(f"figure: thermal_peer_middle {peer['middle']:.5f} K")
        print(f"figure: thermal_peer_unknowns {peer['unknowns']} unknowns")
    for np, run in runs.items():
        print(f"figure: thermal_vornel_np{np}_total {run['total']:.3f} s")
        print(f"figure: thermal_vornel_np{np}_cpu {run['cpu']:.3f} s")
        print(f"figure: thermal_vornel_np{np}_middle {run['middle']:.5f} K")
        if peer is not None:
            print(f"figure: thermal_vornel_np{np}_peer_ratio {run['total'] / peer['total']:.3f} vornel/peer")
            print(f"figure: thermal_vornel_np{np}_peer_cpu_ratio {run['cpu'] / peer['cpu']:.3f} vornel/peer")


if __name__ == "__main__":
    main()
