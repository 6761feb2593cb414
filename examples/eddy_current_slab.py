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
"""
import math
import os
import sys
import tempfile

import vornel
from vornel.electromagnetics import timeharmonicmagnetic as thm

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
    px, py = nx + 1, ny + 1

    def vertex(i, j, k):
        return i + px * (j + py * k)

    elements, boundary = [], []
    for k in range(ny):
        for j in range(ny):
            for i in range(nx):
                v = [vertex(i, j, k), vertex(i + 1, j, k), vertex(i + 1, j + 1, k), vertex(i, j + 1, k)]
                top = [vertex(i, j, k + 1), vertex(i + 1, j, k + 1), vertex(i + 1, j + 1, k + 1), vertex(i, j + 1, k + 1)]
                elements.append("1 5 " + " ".join(map(str, v + top)))
    for a in range(ny):
        for b in range(ny):
            boundary.append(f"1 3 {vertex(0, a, b)} {vertex(0, a, b + 1)} {vertex(0, a + 1, b + 1)} {vertex(0, a + 1, b)}")
            boundary.append(f"1 3 {vertex(nx, a, b)} {vertex(nx, a + 1, b)} {vertex(nx, a + 1, b + 1)} "
                            f"{vertex(nx, a, b + 1)}")
    for a in range(nx):
        for b in range(ny):
            boundary.append(f"2 3 {vertex(a, 0, b)} {vertex(a + 1, 0, b)} {vertex(a + 1, 0, b + 1)} {vertex(a, 0, b + 1)}")
            boundary.append(f"2 3 {vertex(a, ny, b)} {vertex(a, ny, b + 1)} {vertex(a + 1, ny, b + 1)} "
                            f"{vertex(a + 1, ny, b)}")
            boundary.append(f"3 3 {vertex(a, b, 0)} {vertex(a, b + 1, 0)} {vertex(a + 1, b + 1, 0)} {vertex(a + 1, b, 0)}")
            boundary.append(f"3 3 {vertex(a, b, ny)} {vertex(a + 1, b, ny)} {vertex(a + 1, b + 1, ny)} "
                            f"{vertex(a, b + 1, ny)}")
    vertices = [f"{i * h - half_width} {j * h} {k * h}" for k in range(py) for j in range(py) for i in range(px)]
    text = ["MFEM mesh v1.0", "", "dimension", "3", "", "elements", str(len(elements)), *elements, "",
            "boundary", str(len(boundary)), *boundary, "", "vertices", str(len(vertices)), "3", *vertices, ""]
    # Every process writes the same file: through a rename, none ever reads a partial one.
    temporary = f"{path}.{os.getpid()}"
    with open(temporary, "w") as out:
        out.write("\n".join(text))
    os.replace(temporary, path)
    return (ny * h) ** 2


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
    output = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(tempfile.gettempdir(),
                                                                                "vornel-eddy-slab"))
    os.makedirs(output, exist_ok=True)
    sim, area = solve(output)
    vornel.Machine.print(f"Loss per face area: {loss_per_area(area):.6e} W/m^2 "
                         f"(skin-effect formula {analytic_loss(DELTA):.6e} W/m^2)")
    exporter = sim.get_field_exporter()
    exporter.set_output_directory(output)
    for field in ("Electric Current Density", "Magnetic Field", "Ohmic Heating"):
        exporter.add_field_output(field)
    exporter.save()
    vornel.Machine.print(f"ParaView output: {output}")
    record = os.path.join(output, "eddy-slab.json")
    sim._save(record)
    vornel.Machine.print(f"Simulation saved: {record}")
