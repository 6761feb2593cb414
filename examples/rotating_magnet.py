"""A rotor carrying a permanent magnet turns inside a stator in a uniform field: the torque on
the magnet against its angle. The magnet is a cylinder of radius 10 mm and height 10 mm,
remanence Br = 1 T along its own x axis; the field is B0 = 0.1 T along x.

Run:   scripts/run -n 2 examples/rotating_magnet.py [OUTPUT_DIR]

With the permeability of free space everywhere, the field is the applied one plus the
magnet's own, and the magnet's own field exerts no torque on it in a domain that is
symmetric about the axis of rotation. The torque is therefore the one on a dipole of
moment m = Br V / mu0 turned by theta from the field, T = -m B0 sin(theta), whatever the
magnet's shape; V is the volume of the magnet's cells.

1. The mesh, written by this script: a cylinder of radius 30 mm and height 30 mm, in rings
   of 36 vertices. The rotor (r < 15 mm) holds the magnet in its middle layer; the stator
   (15 mm < r < 30 mm, air here) has its own vertices on r = 15 mm, so the cylinder between
   them is present twice: boundary attribute 11 on the rotor side, 12 on the stator side.
2. A rigid-body motion model turns the rotor (the magnet and the rotor's air) about the z
   axis by 30 degrees per time step. Its clocked sliding-interface strategy gives both
   sides of the cylinder the same grid of 36 columns once, at the start; a turn by a whole
   number of columns (10 degrees) then brings every rotor-side vertex onto a stator-side
   one, so the mesh is never made again. A turn that is not such a number is refused.
3. The time-domain magnetic model solves for the vector potential on quadratic edge
   elements. The two sides of the sliding cylinder are tied by a matching interface
   condition: without it no field would cross from the stator into the rotor. The
   magnet's remanence is a body-frame vector, which turns with the rotor's motion.
4. The torque report integrates the Maxwell stress over a layer of cells around the magnet
   and gives the torque about the origin, on the axis of rotation.
5. The flux density is written for ParaView to OUTPUT_DIR (/tmp/vornel-rotating-magnet/
   when none is given), beside the saved simulation "rotating-magnet.json".

Expected output at two processes, which the example's test compares with a run to the last
digit shown (at other process counts the last digits may differ); the torque
after each step within 0.1 % of m B0 of the closed form:
    Magnet moment times field: m B0 = 0.24873 N m
    Torque at 30 deg: -0.12434 N m (closed form -0.12437 N m)
    Torque at 60 deg: -0.21547 N m (closed form -0.21541 N m)
    Torque at 90 deg: -0.24880 N m (closed form -0.24873 N m)
    Torque at 120 deg: -0.21535 N m (closed form -0.21541 N m)
    Torque at 150 deg: -0.12424 N m (closed form -0.12437 N m)
    Torque at 180 deg: +0.00012 N m (closed form -0.00000 N m)
    FieldExporter: saved cycle 0 (t = 0.006) to /tmp/vornel-rotating-magnet/Output.vtpc.series
    ParaView output: /tmp/vornel-rotating-magnet
    Simulation saved: /tmp/vornel-rotating-magnet/rotating-magnet.json
"""
import math
import os

import vornel

from box_mesh import write_mesh
from magnet_rotor import (APPLIED, COLUMNS, LAYERS, MU0, OUTER, REMANENCE, ROTOR_SIDE, STATOR_SIDE, closed_form,
                          turn_rotor)
from results import output_directory, save_simulation, write_paraview

RADII = {"magnet": 0.010, "rotor": 0.015, "stator": 0.020, "outer": 0.030}  # m
MAGNET, ROTOR_AIR, STATOR_AIR = 1, 2, 3  # volume attributes


def prism_tetrahedra(v):
    """A prism (bottom v[0:3], top v[3:6]) as three tetrahedra.

    Each quadrilateral side is cut along the diagonal through its smallest vertex number, so
    that neighbouring prisms cut their common side alike and the tetrahedra fit together.
    The prism is first turned (and, if need be, flipped over) so that its smallest vertex
    comes first; which diagonal the side opposite it takes then picks one of two splits.
    """
    turns = [[0, 1, 2, 3, 4, 5], [1, 2, 0, 4, 5, 3], [2, 0, 1, 5, 3, 4]]
    orders = turns + [[o[3], o[4], o[5], o[0], o[1], o[2]] for o in turns]
    order = next(o for o in orders if v[o[0]] == min(v))
    p = [v[i] for i in order]
    if min(p[1], p[5]) < min(p[2], p[4]):
        return [[p[0], p[1], p[2], p[5]], [p[0], p[1], p[5], p[4]], [p[0], p[4], p[5], p[3]]]
    return [[p[0], p[1], p[2], p[4]], [p[0], p[4], p[2], p[5]], [p[0], p[4], p[5], p[3]]]


def write_machine(path):
    """The rotor and the stator as tetrahedra; returns the volume of the magnet's cells."""
    plane = [(0.0, 0.0)]

    def ring(r):
        first = len(plane)
        plane.extend((r * math.cos(2 * math.pi * j / COLUMNS), r * math.sin(2 * math.pi * j / COLUMNS))
                     for j in range(COLUMNS))
        return first

    magnet, rotor, stator_side, stator, outer = (ring(RADII["magnet"]), ring(RADII["rotor"]),
                                                 ring(RADII["rotor"]), ring(RADII["stator"]), ring(RADII["outer"]))
    per_layer = len(plane)
    vertices = [(x, y, z) for z in LAYERS for (x, y) in plane]

    def at(v, k):
        return v + per_layer * k

    def next_in(first, j):
        return first + (j + 1) % COLUMNS

    elements, boundary, magnet_volume = [], [], 0.0
    top = len(LAYERS) - 1

    def prism(a, b, c, k, attribute):
        nonlocal magnet_volume
        v = [at(a, k), at(b, k), at(c, k), at(a, k + 1), at(b, k + 1), at(c, k + 1)]
        for t in prism_tetrahedra(v):
            p = [vertices[i] for i in t]
            u, w, s = ([p[i][d] - p[0][d] for d in range(3)] for i in (1, 2, 3))
            volume = (u[0] * (w[1] * s[2] - w[2] * s[1]) - u[1] * (w[0] * s[2] - w[2] * s[0])
                      + u[2] * (w[0] * s[1] - w[1] * s[0])) / 6
            if volume < 0:
                t[1], t[2] = t[2], t[1]
            elements.append((attribute, t))
            if attribute == MAGNET:
                magnet_volume += abs(volume)
        if k == 0:
            boundary.append((OUTER, [at(a, 0), at(c, 0), at(b, 0)]))
        if k == top - 1:
            boundary.append((OUTER, [at(a, top), at(b, top), at(c, top)]))

    def side(first, j, k, attribute):
        # The quadrilateral cut as the prisms beside it cut it.
        q = [at(first + j, k), at(next_in(first, j), k), at(next_in(first, j), k + 1), at(first + j, k + 1)]
        low = q.index(min(q))
        q = q[low:] + q[:low]
        boundary.append((attribute, [q[0], q[1], q[2]]))
        boundary.append((attribute, [q[0], q[2], q[3]]))

    for k in range(top):
        for j in range(COLUMNS):
            prism(0, magnet + j, next_in(magnet, j), k, MAGNET if k == 1 else ROTOR_AIR)
            prism(magnet + j, rotor + j, next_in(rotor, j), k, ROTOR_AIR)
            prism(magnet + j, next_in(rotor, j), next_in(magnet, j), k, ROTOR_AIR)
            prism(stator_side + j, stator + j, next_in(stator, j), k, STATOR_AIR)
            prism(stator_side + j, next_in(stator, j), next_in(stator_side, j), k, STATOR_AIR)
            prism(stator + j, outer + j, next_in(outer, j), k, STATOR_AIR)
            prism(stator + j, next_in(outer, j), next_in(stator, j), k, STATOR_AIR)
            side(rotor, j, k, ROTOR_SIDE)
            side(stator_side, j, k, STATOR_SIDE)
            side(outer, j, k, OUTER)
    # Tetrahedra (geometry 4) and triangles (geometry 2).
    write_mesh(path, [f"{a} 4 " + " ".join(map(str, t)) for a, t in elements],
               [f"{a} 2 " + " ".join(map(str, t)) for a, t in boundary],
               [f"{x!r} {y!r} {z!r}" for x, y, z in vertices])
    return magnet_volume


def solve(directory, steps=6, degrees_per_step=30.0, order=2, tolerance=1e-8):
    """Turns the rotor step by step; returns the simulation, the magnet's moment m [A m^2]
    and the list of (angle [rad], torque [N m]) after each step. `tolerance` is the field
    solver's relative one."""
    path = os.path.join(directory, "rotating-magnet.mesh")
    moment = REMANENCE * write_machine(path) / MU0
    sim = vornel.Simulation.New("rotating-magnet", path, verbosity_level=vornel.Verbosity.ERROR)
    curve = turn_rotor(sim, [MAGNET, ROTOR_AIR], ("magnet", MAGNET), [("air", [ROTOR_AIR, STATOR_AIR])], steps,
                       degrees_per_step, order, tolerance)
    return sim, moment, curve


if __name__ == "__main__":
    output = output_directory("vornel-rotating-magnet")
    sim, moment, curve = solve(output)
    vornel.Machine.print(f"Magnet moment times field: m B0 = {moment * APPLIED:.5f} N m")
    for theta, value in curve:
        vornel.Machine.print(f"Torque at {math.degrees(theta):.0f} deg: {value:+.5f} N m "
                             f"(closed form {closed_form(moment, theta):+.5f} N m)")
    write_paraview(sim, output, ["Magnetic Flux Density"])
    save_simulation(sim, output, "rotating-magnet.json")
