"""A rotor with two surface magnets turns inside a toothed stator, across a clocked sliding
interface with a thin band of air on each side of it: the torque on the magnets against the
rotor's angle, in a uniform field B0 = 0.1 T along x.

Run:   scripts/run -n 2 examples/surface_magnet_rotor.py [OUTPUT_DIR]

The clocked sliding interface meshes again the one volume next to each side of the sliding
cylinder, so every element that touches a side must have that side's attribute: a magnet or
a tooth of its own attribute that reached the cylinder would be refused at the first step,
naming the side and the attributes found. Machines therefore keep a thin band of air of one
attribute on each side of the cylinder, between it and the magnets and teeth, as here.

The teeth, slots and yoke are parts of their own, as in a machine, but of air (mu_r = 1), so
that the torque has a closed form: the magnets, magnetised along the rotor's own x axis
(remanence Br = 1 T), feel T = -m B0 sin(theta) about the axis, with m = Br V / mu0 and V the
volume of their cells. Their own field exerts no torque about the axis in a domain that is
symmetric about it, wherever they sit in the rotor.

1. The mesh, written by this script: rings of 36 vertices, extruded over three layers
   (z from -15 mm to 15 mm). The rotor (r < 15 mm) has a hub, two magnets of 120 degrees
   between r = 8 mm and 13 mm (two rings of cells) in the middle layer, centred on the
   rotor's x axis, and its air band from 13 mm to 15 mm. The stator has its own vertices on r = 15 mm (the cylinder is
   present twice: boundary attribute 11 on the rotor side, 12 on the stator side), its air
   band from 15 mm to 17 mm, twelve teeth and their slots to 22 mm and the yoke to 30 mm.
2. A rigid-body motion model turns the rotor by 30 degrees per time step, three clock steps
   of 10 degrees: the clocked sliding interface gives both sides of the cylinder the same
   grid once, and the rotor's vertices on it land on the stator's after every step.
3. The time-domain magnetic model solves for the vector potential on quadratic edge
   elements; a matching interface condition carries the field across the sliding cylinder.
4. The torque report integrates the Maxwell stress over the cells around the magnets: the
   rotor's air band and hub hold them on every side.
5. The flux density is written for ParaView to OUTPUT_DIR (/tmp/vornel-surface-magnet-rotor/
   when none is given), beside the saved simulation "surface-magnet-rotor.json".

Expected output at two processes, which the example's test compares with a run to the last
digit shown (at other process counts the last digits may differ); the torque
after each step within 0.5 % of m B0 of the closed form, where on this coarse mesh the
discretisation adds 0.37 to 0.39 % of m B0, nearly the same at every angle:
    Magnet moment times field: m B0 = 0.17411 N m
    Torque at 30 deg: -0.08639 N m (closed form -0.08706 N m)
    Torque at 60 deg: -0.15012 N m (closed form -0.15079 N m)
    Torque at 90 deg: -0.17344 N m (closed form -0.17411 N m)
    Torque at 120 deg: -0.15012 N m (closed form -0.15079 N m)
    Torque at 150 deg: -0.08641 N m (closed form -0.08706 N m)
    Torque at 180 deg: +0.00065 N m (closed form -0.00000 N m)
    FieldExporter: saved cycle 0 (t = 0.006) to /tmp/vornel-surface-magnet-rotor/Output.vtpc.series
    ParaView output: /tmp/vornel-surface-magnet-rotor
    Simulation saved: /tmp/vornel-surface-magnet-rotor/surface-magnet-rotor.json
"""
import math
import os

import vornel

from box_mesh import write_mesh
from magnet_rotor import (APPLIED, COLUMNS, LAYERS, MU0, OUTER, REMANENCE, ROTOR_SIDE, STATOR_SIDE, closed_form,
                          turn_rotor)
from results import output_directory, save_simulation, write_paraview
from rotating_magnet import prism_tetrahedra

# Ring radii (m): the magnets lie between HUB and MAGNETS, in two rings of cells.
HUB, MID, MAGNETS, ROTOR_BAND, GAP, STATOR_BAND, TEETH, YOKE = 0.008, 0.0105, 0.013, 0.015, 0.015, 0.017, 0.022, 0.030
HUB_PART, MAGNET, ROTOR_AIR, STATOR_AIR, TOOTH, SLOT, YOKE_PART = 1, 2, 3, 4, 5, 6, 7  # volume attributes


def is_magnet(column, layer):
    """Two magnets of 120 degrees centred on the rotor's x axis, in the middle layer."""
    angle = (column + 0.5) * 360.0 / COLUMNS
    return layer == 1 and (abs(angle - 180.0) < 60.0 or angle < 60.0 or angle > 300.0)


def is_tooth(column):
    """Twelve teeth of two columns, each followed by a slot of one."""
    return column % 3 != 2


def write_machine(path):
    """Rotor and stator as tetrahedra; returns the volume of the magnets' cells."""
    plane = [(0.0, 0.0)]

    def ring(r):
        first = len(plane)
        plane.extend((r * math.cos(2 * math.pi * j / COLUMNS), r * math.sin(2 * math.pi * j / COLUMNS))
                     for j in range(COLUMNS))
        return first

    rings = [ring(r) for r in (HUB, MID, MAGNETS, ROTOR_BAND, GAP, STATOR_BAND, TEETH, YOKE)]
    per_layer = len(plane)
    vertices = [(x, y, z) for z in LAYERS for (x, y) in plane]
    top = len(LAYERS) - 1
    elements, boundary, magnet_volume = [], [], 0.0

    def at(v, k):
        return v + per_layer * k

    def next_in(first, j):
        return first + (j + 1) % COLUMNS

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

    def annulus(inner, outer, j, k, attribute):
        prism(inner + j, outer + j, next_in(outer, j), k, attribute)
        prism(inner + j, next_in(outer, j), next_in(inner, j), k, attribute)

    def side(first, j, k, attribute):
        # The quadrilateral cut as the prisms beside it cut it.
        q = [at(first + j, k), at(next_in(first, j), k), at(next_in(first, j), k + 1), at(first + j, k + 1)]
        low = q.index(min(q))
        q = q[low:] + q[:low]
        boundary.append((attribute, [q[0], q[1], q[2]]))
        boundary.append((attribute, [q[0], q[2], q[3]]))

    hub, mid, magnets, rotor_band, gap, stator_band, teeth, yoke = rings
    for k in range(top):
        for j in range(COLUMNS):
            prism(0, hub + j, next_in(hub, j), k, HUB_PART)
            annulus(hub, mid, j, k, MAGNET if is_magnet(j, k) else HUB_PART)
            annulus(mid, magnets, j, k, MAGNET if is_magnet(j, k) else HUB_PART)
            annulus(magnets, rotor_band, j, k, ROTOR_AIR)
            annulus(gap, stator_band, j, k, STATOR_AIR)
            annulus(stator_band, teeth, j, k, TOOTH if is_tooth(j) else SLOT)
            annulus(teeth, yoke, j, k, YOKE_PART)
            side(rotor_band, j, k, ROTOR_SIDE)
            side(gap, j, k, STATOR_SIDE)
            side(yoke, j, k, OUTER)
    write_mesh(path, [f"{a} 4 " + " ".join(map(str, t)) for a, t in elements],
               [f"{a} 2 " + " ".join(map(str, t)) for a, t in boundary],
               [f"{x!r} {y!r} {z!r}" for x, y, z in vertices])
    return magnet_volume


def solve(directory, steps=6, degrees_per_step=30.0, order=2, tolerance=1e-8):
    """Turns the rotor step by step; returns the simulation, the magnets' moment m [A m^2]
    and the list of (angle [rad], torque [N m]) after each step."""
    path = os.path.join(directory, "surface-magnet-rotor.mesh")
    moment = REMANENCE * write_machine(path) / MU0
    sim = vornel.Simulation.New("surface-magnet-rotor", path, verbosity_level=vornel.Verbosity.ERROR)
    others = [("hub", HUB_PART), ("rotor air band", ROTOR_AIR), ("stator air band", STATOR_AIR), ("teeth", TOOTH),
              ("slots", SLOT), ("yoke", YOKE_PART)]
    curve = turn_rotor(sim, [HUB_PART, MAGNET, ROTOR_AIR], ("magnets", MAGNET), others, steps, degrees_per_step,
                       order, tolerance)
    return sim, moment, curve


if __name__ == "__main__":
    output = output_directory("vornel-surface-magnet-rotor")
    sim, moment, curve = solve(output)
    vornel.Machine.print(f"Magnet moment times field: m B0 = {moment * APPLIED:.5f} N m")
    for theta, value in curve:
        vornel.Machine.print(f"Torque at {math.degrees(theta):.0f} deg: {value:+.5f} N m "
                             f"(closed form {closed_form(moment, theta):+.5f} N m)")
    write_paraview(sim, output, ["Magnetic Flux Density"])
    save_simulation(sim, output, "surface-magnet-rotor.json")
