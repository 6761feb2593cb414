"""The eddy-current loss inside the sheets of a laminated core: a 50 Hz flux along the sheets
of an electrical-steel stack (sheets 0.35 mm thick, sigma = 2e6 S/m, mu_r = 1000, stacked
along z with a stacking factor of 0.96), in the time-harmonic magnetic model.

Run:   scripts/run -n 2 examples/laminated_core_loss.py [OUTPUT_DIR]

The core is a 30 mm cube meshed as one homogeneous volume: the lamination material gives it
the permeability of the stack and lets currents flow only along the sheets. A field
H0 = 1000 A/m along x, prescribed on the faces the flux runs along, drives a uniform peak flux
density B along the sheets. Such a flux has no current path across the stack, so the core
carries no large-scale eddy currents; what it loses is the eddy current inside each sheet,
which the material's first-order correction adds: per unit volume the classical in-sheet
loss sigma omega^2 d^2 B^2 / 24 of the time-averaged power. The same correction gives the
stack's reluctivity the small imaginary part omega sigma d^2 / 12, so
B = H0 / |nu + i omega sigma d^2 / 12|, nu the stack's reluctivity along its sheets.
The mean of the model's "Ohmic Heating" over the core is printed beside the formula; the
flux density and the heating are written for ParaView to OUTPUT_DIR
(/tmp/vornel-laminated-core/ when none is given), beside the saved simulation
"laminated-core.json". The loss comes within 1e-4 of the formula.
"""
import math
import os
import sys
import tempfile

import vornel
from vornel.electromagnetics import timeharmonicmagnetic as thm
from vornel.electromagnetics.module import lamination

MU0 = 1.25663706212e-6  # H/m, the magnetic modules' vacuum permeability
FREQUENCY = 50.0  # Hz
OMEGA = 2.0 * math.pi * FREQUENCY
SIGMA = 2e6  # S/m, of one sheet
MU_R = 1000.0  # of one sheet
THICKNESS = 0.35e-3  # m, of one sheet
FILL = 0.96  # stacking factor
H0 = 1000.0  # A/m
SIDE = 0.03  # m


def flux_density():
    """The peak flux density along the sheets [T]."""
    nu = 1.0 / (MU_R * MU0 * FILL + (1.0 - FILL) * MU0)
    return H0 / abs(complex(nu, OMEGA * SIGMA * THICKNESS**2 / 12.0))


def classical_loss():
    """The in-sheet loss per unit volume, sigma omega^2 d^2 B^2 / 24 [W/m^3]."""
    return SIGMA * OMEGA**2 * THICKNESS**2 * flux_density() ** 2 / 24.0


def write_cube(path, n):
    """The cube [0, SIDE]^3 in n^3 hexahedra. Boundary attributes: 1 the x faces, 2 the y faces,
    3 the z faces."""
    p = n + 1

    def vertex(i, j, k):
        return i + p * (j + p * k)

    elements, boundary = [], []
    for k in range(n):
        for j in range(n):
            for i in range(n):
                bottom = [vertex(i, j, k), vertex(i + 1, j, k), vertex(i + 1, j + 1, k), vertex(i, j + 1, k)]
                top = [vertex(i, j, k + 1), vertex(i + 1, j, k + 1), vertex(i + 1, j + 1, k + 1), vertex(i, j + 1, k + 1)]
                elements.append("1 5 " + " ".join(map(str, bottom + top)))
    for a in range(n):
        for b in range(n):
            for m in (0, n):
                boundary.append(f"1 3 {vertex(m, a, b)} {vertex(m, a + 1, b)} {vertex(m, a + 1, b + 1)} {vertex(m, a, b + 1)}")
                boundary.append(f"2 3 {vertex(a, m, b)} {vertex(a + 1, m, b)} {vertex(a + 1, m, b + 1)} {vertex(a, m, b + 1)}")
                boundary.append(f"3 3 {vertex(a, b, m)} {vertex(a + 1, b, m)} {vertex(a + 1, b + 1, m)} {vertex(a, b + 1, m)}")
    h = SIDE / n
    vertices = [f"{i * h} {j * h} {k * h}" for k in range(p) for j in range(p) for i in range(p)]
    text = ["MFEM mesh v1.0", "", "dimension", "3", "", "elements", str(len(elements)), *elements, "",
            "boundary", str(len(boundary)), *boundary, "", "vertices", str(len(vertices)), "3", *vertices, ""]
    # Every process writes the same file: through a rename, none ever reads a partial one.
    temporary = f"{path}.{os.getpid()}"
    with open(temporary, "w") as out:
        out.write("\n".join(text))
    os.replace(temporary, path)


def mean_loss():
    """The mean of "Ohmic Heating" over the core [W/m^3]."""
    return vornel.VolumeAverageReport("loss", cff_name="Ohmic Heating").evaluate()


def solve(directory, n=3):
    """The core's simulation, solved."""
    path = os.path.join(directory, "laminated-core.mesh")
    write_cube(path, n)
    sim = vornel.Simulation.New("laminated-core", path, verbosity_level=vornel.Verbosity.ERROR)
    # 1. The time-harmonic magnetic model at 50 Hz on first-order edge elements: the field
    #    is uniform, and they hold it exactly.
    model = thm.TimeHarmonicMagneticModel(FREQUENCY, order=1)
    # 2. The stack: sheet permeability and conductivity, the sheets' normal, the stacking
    #    factor and the sheet thickness. Eddy currents are on (the default): without them
    #    the in-sheet correction, and its loss, are left out too.
    C = vornel.CffConstantScalar
    model.add_material(lamination.TimeHarmonicMagneticLaminationMaterial(
        "stack", 1 @ vornel.Vol, C(MU_R * MU0), C(SIGMA), vornel.CffConstantVector(0.0, 0.0, 1.0), C(FILL),
        C(THICKNESS)))
    # 3. H0 along x on the faces parallel to the flux; on the x faces, where the flux enters
    #    and leaves, the natural condition holds H tangential at zero.
    model.add_condition(thm.TangentialMagneticFieldBoundaryCondition("H0", [2, 3] @ vornel.Bnd, (H0, 0, 0),
                                                                     (0, 0, 0)))
    sim.get_model_manager().add_model(model)
    # 4. One steady solve.
    vornel.SteadyRunner(1)
    sim.run()
    return sim


if __name__ == "__main__":
    output = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(tempfile.gettempdir(),
                                                                                "vornel-laminated-core"))
    os.makedirs(output, exist_ok=True)
    sim = solve(output)
    # 5. The loss beside the formula.
    vornel.Machine.print(f"Peak flux density along the sheets: {flux_density():.6f} T")
    vornel.Machine.print(f"In-sheet loss: {mean_loss():.6e} W/m^3 "
                         f"(classical sigma omega^2 d^2 B^2 / 24 {classical_loss():.6e} W/m^3)")
    # 6. ParaView output and the saved simulation.
    exporter = sim.get_field_exporter()
    exporter.set_output_directory(output)
    for field in ("Magnetic Flux Density", "Ohmic Heating"):
        exporter.add_field_output(field)
    exporter.save()
    vornel.Machine.print(f"ParaView output: {output}")
    record = os.path.join(output, "laminated-core.json")
    sim._save(record)
    vornel.Machine.print(f"Simulation saved: {record}")
