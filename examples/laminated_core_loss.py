"""The eddy-current loss inside the sheets of a laminated core: a 50 Hz flux along the sheets
of an electrical-steel stack (sheets 0.35 mm thick, sigma = 2e6 S/m, mu_r = 1000, stacked
along z with a stacking factor of 0.96), in the time-harmonic magnetic model.

Run:   scripts/run -n 2 examples/laminated_core_loss.py [OUTPUT_DIR]

The core is a 30 mm cube meshed as one homogeneous volume: the lamination material gives it
the permeability of the stack and lets currents flow only along the sheets. A field
H0 = 1000 A/m along x, prescribed on the faces the flux runs along, drives a uniform peak flux
density B along the sheets. Such a flux has no current path across the stack, so the core
carries no large-scale eddy currents; what it loses is the eddy current inside each sheet,
which the material's first-order correction adds. The flux runs in the sheets, so each
carries B / F of the stack's flux density B, and loses the classical in-sheet loss
sigma omega^2 d^2 (B / F)^2 / 24 of the time-averaged power per sheet volume: per stack
volume sigma omega^2 d^2 B^2 / (24 F). The same correction gives the stack's reluctivity
the small imaginary part omega sigma d^2 / (12 F), so B = H0 / |nu + i omega sigma d^2 / (12 F)|,
nu the stack's reluctivity along its sheets.
The mean of the model's "Ohmic Heating" over the core, the computed loss, is printed beside the
formula; before it, the closed-form flux density B that the formula uses (not a result of the
run). The flux density and the heating are written for ParaView to OUTPUT_DIR
(/tmp/vornel-laminated-core/ when none is given), beside the saved simulation
"laminated-core.json". The loss comes within 1e-4 of the formula.

Expected output at two processes, which the example's test compares with a run to the last
digit shown (at other process counts the last digits may differ):
    Closed-form peak flux density along the sheets, H0 / |nu + i omega sigma d^2 / (12 F)|: 1.206383 T
    Computed in-sheet loss: 1.527402e+03 W/m^3 (classical sigma omega^2 d^2 B^2 / 24 / F 1.527403e+03 W/m^3)
    FieldExporter: saved cycle 0 (t = 1) to /tmp/vornel-laminated-core/Output.vtpc.series
    ParaView output: /tmp/vornel-laminated-core
    Simulation saved: /tmp/vornel-laminated-core/laminated-core.json
"""
import math
import os

import vornel
from vornel.electromagnetics import timeharmonicmagnetic as thm
from vornel.electromagnetics.module import lamination

from box_mesh import spaced, write_box
from results import output_directory, save_simulation, write_paraview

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
    return H0 / abs(complex(nu, OMEGA * SIGMA * THICKNESS**2 / (12.0 * FILL)))


def classical_loss():
    """The in-sheet loss per unit volume of the stack, sigma omega^2 d^2 B^2 / (24 F) [W/m^3]."""
    return SIGMA * OMEGA**2 * THICKNESS**2 * flux_density() ** 2 / (24.0 * FILL)


def write_cube(path, n):
    """The cube [0, SIDE]^3 in n^3 hexahedra. Boundary attributes: 1 the x faces, 2 the y faces,
    3 the z faces."""
    write_box(path, spaced(0.0, SIDE, n), spaced(0.0, SIDE, n), spaced(0.0, SIDE, n), faces=(1, 1, 2, 2, 3, 3))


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
    output = output_directory("vornel-laminated-core")
    sim = solve(output)
    # 5. The computed loss beside the formula, after the closed-form flux density it uses.
    vornel.Machine.print(f"Closed-form peak flux density along the sheets, H0 / |nu + i omega sigma d^2 / (12 F)|: "
                         f"{flux_density():.6f} T")
    vornel.Machine.print(f"Computed in-sheet loss: {mean_loss():.6e} W/m^3 "
                         f"(classical sigma omega^2 d^2 B^2 / 24 / F {classical_loss():.6e} W/m^3)")
    # 6. ParaView output and the saved simulation.
    write_paraview(sim, output, ["Magnetic Flux Density", "Ohmic Heating"])
    save_simulation(sim, output, "laminated-core.json")
