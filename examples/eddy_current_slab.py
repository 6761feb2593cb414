"""Eddy currents in a copper slab: 50 Hz field of amplitude H0 = 1 A/m along z on both faces
of a plate 2 delta thick (delta = 9.35 mm, the skin depth of copper at 50 Hz).

Run:   scripts/run -n 3 examples/eddy_current_slab.py [OUTPUT_DIR]

Inside the plate H_z(x) = H0 cosh(k x) / cosh(k a) with k = (1 + i) / delta, and the
time-averaged loss per unit face area is the skin-effect formula
P = H0^2 / (sigma delta) (sinh u - sin u) / (cosh u + cos u), u = 2 a / delta. The
time-harmonic magnetic model solves for the vector potential on quadratic edge elements; the
volume integral of the ohmic heating divided by the face area is printed beside the formula.
The current density, the magnetic field and the heating are written for ParaView to
OUTPUT_DIR (/tmp/vornel-eddy-slab/ when none is given), beside the saved simulation
"eddy-slab.json". The loss comes within 0.01 % of the formula.

Expected output at two processes, which the example's test compares with a run to the last
digit shown (at other process counts the last digits may differ):
    Loss per face area: 1.498338e-06 W/m^2 (skin-effect formula 1.498298e-06 W/m^2)
    FieldExporter: saved cycle 0 (t = 1) to /tmp/vornel-eddy-slab/Output.vtpc.series
    ParaView output: /tmp/vornel-eddy-slab
    Simulation saved: /tmp/vornel-eddy-slab/eddy-slab.json
"""
import math
import os

import vornel
from vornel.electromagnetics import timeharmonicmagnetic as thm

from box_mesh import spaced, write_box
from results import output_directory, save_simulation, write_paraview

SIGMA = 5.8e7  # S/m
FREQUENCY = 50.0  # Hz
MU0 = 4e-7 * math.pi
DELTA = math.sqrt(2.0 / (2.0 * math.pi * FREQUENCY * MU0 * SIGMA))
H0 = 1.0  # A/m


def analytic_loss(half_width):
    """Loss per unit face area, both faces together [W/m^2]."""
    u = 2.0 * half_width / DELTA
    return H0**2 / (SIGMA * DELTA) * (math.sinh(u) - math.sin(u)) / (math.cosh(u) + math.cos(u))


def write_slab(path, half_width, nx, ny):
    """The plate |x| <= half_width, ny cells of h = 2 half_width / nx across y and z.

    Boundary attributes: 1 the x faces (where H0 is applied), 2 the y faces, 3 the z faces.
    Returns the face area ny h x ny h.
    """
    h = 2.0 * half_width / nx
    side = ny * h
    write_box(path, spaced(-half_width, half_width, nx), spaced(0.0, side, ny), spaced(0.0, side, ny),
              faces=(1, 1, 2, 2, 3, 3))
    return side ** 2


def loss_per_area(face_area):
    heating = vornel.VolumeIntegralReport("loss", cff_name="Ohmic Heating")
    return heating.evaluate() / face_area


def solve(directory, half_width=DELTA, nx=8, ny=3, order=2):
    """The slab's simulation, solved; returns it with the face area."""
    path = os.path.join(directory, "eddy-slab.mesh")
    area = write_slab(path, half_width, nx, ny)
    sim = vornel.Simulation.New("eddy-slab", path, verbosity_level=vornel.Verbosity.ERROR)
    model = thm.TimeHarmonicMagneticModel(FREQUENCY, order=order)
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("copper", 1 @ vornel.Vol, 1.0, SIGMA))
    model.add_conditions([thm.TangentialMagneticFieldBoundaryCondition("H0", 1 @ vornel.Bnd, (0, 0, H0), (0, 0, 0)),
                          thm.TangentialMagneticFluxBoundaryCondition("y faces", 2 @ vornel.Bnd)])
    sim.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    sim.run()
    return sim, area


if __name__ == "__main__":
    output = output_directory("vornel-eddy-slab")
    sim, area = solve(output)
    vornel.Machine.print(f"Loss per face area: {loss_per_area(area):.6e} W/m^2 "
                         f"(skin-effect formula {analytic_loss(DELTA):.6e} W/m^2)")
    write_paraview(sim, output, ["Electric Current Density", "Magnetic Field", "Ohmic Heating"])
    save_simulation(sim, output, "eddy-slab.json")
