"""Transmission through a dielectric-filled section of a WR-90 waveguide at 10 GHz.

Run:   scripts/run -n 2 examples/waveguide_section.py [OUTPUT_DIR]

A rectangular guide (a = 22.86 mm, b = 10.16 mm) of length L = 40 mm carries its TE10 mode
along x. The middle d = 10 mm are filled with a dielectric of relative permittivity 4; the rest
is air. Below the TE20 cut-off only TE10 propagates, and the guide is a transmission line: each
part has the wave impedance Z = omega mu / beta of TE10, beta = sqrt(eps_r k0^2 - (pi / a)^2),
and the section between the two air lines passes

    S21 = exp(-i beta_air (L - d)) 2 / (2 cos(beta d) + i (z + 1/z) sin(beta d)),  z = Z_d / Z_air.

The time-harmonic Maxwell model solves for the electric field on quadratic edge elements, with
a waveguide input port at x = 0 that launches TE10 and a waveguide output port at x = L that
absorbs it; the S-parameter report of the output port gives S21, which is printed beside the
formula. The real and imaginary parts of the electric field are written for ParaView to
OUTPUT_DIR (/tmp/vornel-waveguide-section/ when none is given), beside the saved simulation
"waveguide-section.json". |S21| and its phase come within 0.2 % of the formula.

Expected output at two processes, which the example's test compares with a run to the last
digit shown (at other process counts the last digits may differ):
    |S21| at 10 GHz: 0.7936 (transmission-line theory 0.7932)
    Phase of S21 at 10 GHz: -148.99 deg (transmission-line theory -149.17 deg)
    FieldExporter: saved cycle 0 (t = 1) to /tmp/vornel-waveguide-section/Output.vtpc.series
    ParaView output: /tmp/vornel-waveguide-section
    Simulation saved: /tmp/vornel-waveguide-section/waveguide-section.json

A frequency sweep runs the same simulation again at each frequency: set the frequency, reset
the simulation (which returns the field to zero and the runner to its first iteration) and run,
then evaluate the reports. With `sim, model, s21 = solve(directory)`:

    for f in (9e9, 10e9, 11e9):
        model.set_frequency(f)
        sim.reset()
        sim.run()
        print(f, s21.evaluate()[0, 0])
"""
import cmath
import math
import os

import vornel
from vornel.electromagnetics import timeharmonicmaxwell as thm

from box_mesh import spaced, write_box
from results import output_directory, save_simulation, write_paraview

A = 22.86e-3  # broad wall [m]
B = 10.16e-3  # narrow wall [m]
LENGTH = 40e-3  # guide [m]
FILLED = (15e-3, 25e-3)  # the dielectric section along x [m]
EPS_R = 4.0
FREQUENCY = 10e9  # Hz
C0 = 299792458.0


def transmission_line_s21(frequency=FREQUENCY):
    """S21 of the filled section between the ports, by transmission-line theory."""
    k0 = 2.0 * math.pi * frequency / C0
    beta_air = math.sqrt(k0 ** 2 - (math.pi / A) ** 2)
    beta = math.sqrt(EPS_R * k0 ** 2 - (math.pi / A) ** 2)
    d = FILLED[1] - FILLED[0]
    z = beta_air / beta  # Z = omega mu / beta
    section = 2.0 / (2.0 * math.cos(beta * d) + 1j * (z + 1.0 / z) * math.sin(beta * d))
    return cmath.exp(-1j * beta_air * (LENGTH - d)) * section


def write_guide(path, nx=16, ny=4, nz=2):
    """The guide [0, L] x [0, a] x [0, b] in hexahedra; volume attribute 2 in the filled part.

    Boundary attributes: 1 the input port (x = 0), 2 the output port (x = L), 3 the walls.
    """
    return write_box(path, spaced(0.0, LENGTH, nx), spaced(0.0, A, ny), spaced(0.0, B, nz),
                     lambda x, y, z: 2 if FILLED[0] < x < FILLED[1] else 1, faces=(1, 2, 3, 3, 3, 3))


def solve(directory, order=2):
    """The section's simulation, solved; returns it with its model and its S21 report."""
    path = write_guide(os.path.join(directory, "waveguide-section.mesh"))
    sim = vornel.Simulation.New("waveguide-section", path, verbosity_level=vornel.Verbosity.ERROR)
    # 1. The model: the complex electric field at one frequency on edge elements.
    model = thm.TimeHarmonicMaxwellModel(FREQUENCY, vornel.Vol.Everywhere, order)
    # 2. The materials: air around the dielectric.
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", 1 @ vornel.Vol))
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("dielectric", 2 @ vornel.Vol, 1.0, EPS_R))
    # 3. The conditions: conducting walls, a port launching TE10 and one absorbing it.
    model.add_condition(thm.PerfectElectricConductorCondition("walls", 3 @ vornel.Bnd))
    model.add_condition(thm.WaveguideInputPortCondition("input", 1 @ vornel.Bnd, 0))
    output = thm.WaveguideOutputPortCondition("output", 2 @ vornel.Bnd, 0)
    model.add_condition(output)
    sim.get_model_manager().add_model(model)
    # 4. The report: the amplitude of TE10 arriving at the output port.
    s21 = thm.SParametersReport("S21", output, 1)
    sim.get_report_manager().add_report(s21)
    # 5. One direct solve.
    sim.set_runner(vornel.SteadyRunner(1))
    sim.run()
    return sim, model, s21


if __name__ == "__main__":
    output = output_directory("vornel-waveguide-section")
    sim, model, report = solve(output)
    s21 = report.evaluate()[0, 0]
    theory = transmission_line_s21()
    vornel.Machine.print(f"|S21| at {FREQUENCY / 1e9:g} GHz: {abs(s21):.4f} "
                         f"(transmission-line theory {abs(theory):.4f})")
    vornel.Machine.print(f"Phase of S21 at {FREQUENCY / 1e9:g} GHz: {math.degrees(cmath.phase(s21)):.2f} deg "
                         f"(transmission-line theory {math.degrees(cmath.phase(theory)):.2f} deg)")
    # 6. The field for ParaView, and the simulation to load again.
    write_paraview(sim, output, ["Electric Field-Real", "Electric Field-Imag"])
    save_simulation(sim, output, "waveguide-section.json")
