"""Two magnetised spheres on one axis attract: radius R = 10 mm, remanence Br = 1 T along z,
centres 3 R apart.

Run:   scripts/run -n 3 examples/attracting_magnets.py [OUTPUT_DIR]

Uniformly magnetised spheres act on each other exactly as point dipoles of moment
m = Br V / mu0, so the attraction is F = 3 mu0 m1 m2 / (2 pi d^4). Each magnet is the set of
hexahedra of a graded box whose centres lie inside its sphere, and V is the volume of those
cells. The time-domain magnetic model starts from the magnetostatic solution and takes one time
step (the magnets conduct no current, so the field stays); the force report integrates the
Maxwell stress over a layer of cells around the lower magnet and comes within 1 % of the
formula. The flux density is written for ParaView to OUTPUT_DIR (/tmp/vornel-magnets/ when
none is given), beside the saved simulation "magnets.json".

Expected output at two processes, which the example's test compares with a run to the last
digit shown (at other process counts the last digits may differ):
    Attraction: 9.0589 N (dipole formula 8.9785 N)
    FieldExporter: saved cycle 0 (t = 0.001) to /tmp/vornel-magnets/Output.vtpc.series
    ParaView output: /tmp/vornel-magnets
    Simulation saved: /tmp/vornel-magnets/magnets.json
"""
import math
import os

import vornel
from vornel.electromagnetics import timedomainmagnetic as tdm

from box_mesh import cells, write_box
from results import output_directory, save_simulation, write_paraview

RADIUS = 0.01  # m
REMANENCE = 1.0  # T
MU0 = 4e-7 * math.pi
DISTANCE = 3 * RADIUS


def axis(h, inner, outer, reach):
    """Ticks symmetric about 0: `inner` cells of size h, then `outer` growing ones up to reach."""
    edge = inner * h
    growth = ((reach - edge) / h) ** (1.0 / outer)
    weights = [growth**i for i in range(1, outer + 1)]
    half, x = [i * h for i in range(inner + 1)], edge
    for i, w in enumerate(weights, 1):
        x += (reach - edge) * w / sum(weights)
        half.append(reach if i == outer else x)
    return [-t for t in reversed(half) if t > 0] + half


def write_magnets(path, inner=4, outer=4):
    """The graded box, magnets 1 (lower) and 2 (upper), air 3; returns the two magnet volumes."""
    h = RADIUS / inner
    xs = axis(h, inner, outer, 5 * RADIUS)
    zs = axis(h, int(round(2.5 * inner)), outer, 6.5 * RADIUS)

    def part(x, y, z):
        lower = math.hypot(x, y, z + 1.5 * RADIUS) < RADIUS
        upper = math.hypot(x, y, z - 1.5 * RADIUS) < RADIUS
        return 1 if lower else 2 if upper else 3

    write_box(path, xs, xs, zs, part, faces=(1, 1, 1, 1, 1, 1))
    return [sum(size for x, y, z, size in cells(xs, xs, zs) if part(x, y, z) == magnet) for magnet in (1, 2)]


def dipole_force(volumes):
    m1, m2 = (REMANENCE * v / MU0 for v in volumes)
    return 3 * MU0 * m1 * m2 / (2 * math.pi * DISTANCE**4)


def attraction():
    """The z force on the lower magnet [N]: positive, towards the upper one."""
    return vornel.electromagnetics.timedomainmagnetic.MagneticForceReport("lower", 1 @ vornel.Vol).evaluate()[2]


def solve(directory, inner=4, outer=4, tolerance=1e-6):
    """The magnets' simulation after one time step; returns it with the magnet volumes."""
    path = os.path.join(directory, f"magnets-{inner}-{outer}.mesh")
    volumes = write_magnets(path, inner, outer)
    sim = vornel.Simulation.New("magnets", path, verbosity_level=vornel.Verbosity.ERROR)
    model = tdm.TimeDomainMagneticModel(order=2, magnetostatic_initialization=True)
    for attribute in (1, 2):
        model.add_material(tdm.TimeDomainMagneticGeneralMaterial(f"magnet {attribute}", attribute @ vornel.Vol, 1.0,
                                                                  None, (0, 0, REMANENCE), has_eddy_currents=False))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("air", 3 @ vornel.Vol, has_eddy_currents=False))
    model.get_solver().set_relative_tolerance(tolerance)
    model.get_solver().set_iteration_number(2000)
    sim.get_model_manager().add_model(model)
    vornel.UnsteadyRunner(1e-3, 1e-3, 1)
    sim.run()
    return sim, volumes


if __name__ == "__main__":
    output = output_directory("vornel-magnets")
    sim, volumes = solve(output)
    vornel.Machine.print(f"Attraction: {attraction():.4f} N (dipole formula {dipole_force(volumes):.4f} N)")
    write_paraview(sim, output, ["Magnetic Flux Density"])
    save_simulation(sim, output, "magnets.json")
