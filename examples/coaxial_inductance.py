"""Inductance of a coaxial cable 0.1 m long: a copper conductor of radius a = 1 mm inside a
copper tube from b = 3.5 mm to c = 4 mm, the current going along the inner conductor and
back along the tube.

Run:   scripts/run -n 3 examples/coaxial_inductance.py [OUTPUT_DIR]

With the current spread evenly over both conductors (DC), the closed form including the
internal inductance of both conductors is
L = mu0 l / (2 pi) [ln(b/a) + 1/4 + c^4 / (c^2 - b^2)^2 ln(c/b) - (3 c^2 - b^2) / (4 (c^2 - b^2))]
= 3.1006e-8 H. Both conductors are one solid coil: the current enters at their z = 0 faces
and leaves at z = l, the tube's direction reversed, so that one ampere goes out and comes
back. The end faces carry no normal flux, as in an infinitely long cable. The coil
inductance report solves the time-domain magnetic model's magnetostatic system for one
ampere; its figure is printed beside the closed form. The magnetic flux density of the run
with one ampere is written for ParaView to OUTPUT_DIR (/tmp/vornel-coax/ when none is
given), beside the saved simulation "coax.json". The inductance comes within 0.01 % of the
closed form.

Expected output at two processes, which the example's test compares with a run to the last
digit shown (at other process counts the last digits may differ):
    Inductance: 3.10054e-08 H (closed form 3.10059e-08 H)
    FieldExporter: saved cycle 0 (t = 1) to /tmp/vornel-coax/Output.vtpc.series
    ParaView output: /tmp/vornel-coax
    Simulation saved: /tmp/vornel-coax/coax.json
"""
import math
import os

import vornel
from vornel.electromagnetics import coil
from vornel.electromagnetics import timedomainmagnetic as tdm

from box_mesh import write_mesh
from results import output_directory, save_simulation, write_paraview

MU0 = 4e-7 * math.pi
INNER = 1e-3  # a [m]
TUBE = (3.5e-3, 4e-3)  # b, c [m]
LENGTH = 0.1  # l [m]
SIGMA = 5.8e7  # S/m


def analytic_inductance():
    a, (b, c), l = INNER, TUBE, LENGTH
    tube = c**4 / (c**2 - b**2) ** 2 * math.log(c / b) - (3 * c**2 - b**2) / (4 * (c**2 - b**2))
    return MU0 * LENGTH / (2 * math.pi) * (math.log(b / a) + 0.25 + tube)


def write_coax(path, m=8, layers=(3, 6, 2), nz=2):
    """The cable as hexahedra: a square of m x m cells in the middle of the inner conductor,
    rings of 4 m cells around it (layers[0] out to a, layers[1] across the gap, layers[2]
    across the tube) and nz cells along z.

    Volume attributes: 1 the inner conductor, 2 the gap, 3 the tube. Boundary attributes at
    z = 0: 1 the inner conductor, 2 the tube, 5 the gap; at z = l: 3, 4 and 6 likewise; 7 the
    outside of the tube.
    """
    n = 4 * m
    s = 0.4 * INNER  # half width of the middle square
    points = [(-s + 2 * s * i / m, -s + 2 * s * j / m) for j in range(m + 1) for i in range(m + 1)]

    def square(i, j):
        return i + (m + 1) * j

    # The square's outline walked counter-clockwise from its corner at -45 degrees.
    outline = ([square(m, p) for p in range(m)] + [square(m - p, m) for p in range(m)] +
               [square(0, m - p) for p in range(m)] + [square(p, 0) for p in range(m)])
    radii = [INNER * (TUBE[0] / INNER) ** (j / layers[1]) for j in range(1, layers[1] + 1)]
    radii += [TUBE[0] + (TUBE[1] - TUBE[0]) * j / layers[2] for j in range(1, layers[2] + 1)]
    rings = [outline]
    for layer in range(1, layers[0] + len(radii) + 1):
        ring = []
        for p in range(n):
            angle = -math.pi / 4 + 2 * math.pi * p / n
            if layer <= layers[0]:
                t = layer / layers[0]
                x0, y0 = points[outline[p]]
                xy = ((1 - t) * x0 + t * INNER * math.cos(angle), (1 - t) * y0 + t * INNER * math.sin(angle))
            else:
                r = radii[layer - layers[0] - 1]
                xy = (r * math.cos(angle), r * math.sin(angle))
            ring.append(len(points))
            points.append(xy)
        rings.append(ring)

    quads = [(1, [square(i, j), square(i + 1, j), square(i + 1, j + 1), square(i, j + 1)])
             for j in range(m) for i in range(m)]
    for layer in range(1, len(rings)):
        attribute = 1 if layer <= layers[0] else (2 if layer <= layers[0] + layers[1] else 3)
        inner, outer = rings[layer - 1], rings[layer]
        quads += [(attribute, [inner[p], outer[p], outer[(p + 1) % n], inner[(p + 1) % n]]) for p in range(n)]

    count = len(points)
    elements, boundary = [], []
    for k in range(nz):
        for attribute, q in quads:
            elements.append(f"{attribute} 5 " + " ".join(str(v + k * count) for v in q + [v + count for v in q]))
    ends = {1: (1, 3), 2: (5, 6), 3: (2, 4)}
    for attribute, q in quads:
        bottom, top = ends[attribute]
        boundary.append(f"{bottom} 3 {q[0]} {q[3]} {q[2]} {q[1]}")
        boundary.append(f"{top} 3 " + " ".join(str(v + nz * count) for v in q))
    last = rings[-1]
    for k in range(nz):
        for p in range(n):
            a, b = last[p] + k * count, last[(p + 1) % n] + k * count
            boundary.append(f"7 3 {a} {b} {b + count} {a + count}")
    vertices = [f"{x} {y} {LENGTH * k / nz}" for k in range(nz + 1) for x, y in points]
    write_mesh(path, elements, boundary, vertices)


def inductance():
    """The cable's inductance from the coil inductance report [H]."""
    return coil.MagneticInductanceReport("L").evaluate().to_numpy()[0, 0]


def solve(directory, m=8, layers=(3, 6, 2), order=2):
    """The cable's simulation with one ampere, solved."""
    path = os.path.join(directory, f"coax-{m}.mesh")
    write_coax(path, m, layers)
    sim = vornel.Simulation.New("coax", path, verbosity_level=vornel.Verbosity.ERROR)
    model = tdm.TimeDomainMagneticModel(order=order)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("copper", [1, 3] @ vornel.Vol, 1.0, SIGMA))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("gap", 2 @ vornel.Vol, has_eddy_currents=False))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("ends", [1, 2, 3, 4, 5, 6] @ vornel.Bnd))
    coils = coil.ExcitationCoilModel()
    manager = sim.get_model_manager()
    manager.add_model(model)
    manager.add_model(coils)
    vornel.SteadyRunner(1)
    # The magnetic model, the coil model and the runner exist before the coil: it takes its
    # circuit from them when it is built.
    coils.add_coil_specification(coil.CoilSpecification(
        "cable", [1, 3] @ vornel.Vol, coil.CoilTopologyOpen([1, 2] @ vornel.Bnd, [3, 4] @ vornel.Bnd),
        coil.CoilTypeSolid(), coil.CoilExcitationCurrent(1.0), 3 @ vornel.Vol))
    sim.run()
    return sim


if __name__ == "__main__":
    output = output_directory("vornel-coax")
    sim = solve(output)
    vornel.Machine.print(f"Inductance: {inductance():.5e} H (closed form {analytic_inductance():.5e} H)")
    write_paraview(sim, output, ["Magnetic Flux Density"])
    save_simulation(sim, output, "coax.json")
