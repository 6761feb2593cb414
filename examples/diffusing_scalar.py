"""A passive scalar diffusing in a closed bar: a cosine profile c = cos(pi z / L) across a bar
of length L = 0.1 m with diffusivity D = 1e-5 m^2/s, nothing entering or leaving.

Run:   scripts/run -n 2 examples/diffusing_scalar.py [OUTPUT_DIR]

The passive scalar obeys dc/dt = D laplace(c) with zero flux through the whole boundary (it
neither enters nor leaves the mesh). The cosine is a mode of that problem and decays without
changing shape: c(z, t) = exp(-D pi^2 t / L^2) cos(pi z / L). Steps:
1. write a box mesh of 1 x 1 x 16 hexahedra along z;
2. add the passive-scalar model (quadratic elements, implicit in time) with one constant
   diffusivity and the cosine as its initial condition (a text expression of the position);
3. advance 50 s in steps of 0.25 s with an unsteady runner;
4. print the value at the end z = 0 beside the closed form, and write the field for ParaView.
Expected output at two processes, which the example's test compares with a run to the last
digit shown (at other process counts the last digits may differ); the value within
0.1 % of the closed form, most of the difference being the first-order time step's:
    c(z = 0, t = 50 s): 0.610869 (closed form 0.610498)
    FieldExporter: saved cycle 0 (t = 50) to /tmp/vornel-diffusing-scalar/Output.vtpc.series
    ParaView output: /tmp/vornel-diffusing-scalar
"""
import math
import os

import vornel
from vornel.models import passive_scalar

from box_mesh import spaced, write_box
from results import output_directory, write_paraview

LENGTH, WIDTH = 0.1, 0.01  # m
DIFFUSIVITY = 1.0e-5  # m^2/s
END, STEP = 50.0, 0.25  # s


def closed_form(t):
    """The value at z = 0 after time t."""
    return math.exp(-DIFFUSIVITY * math.pi**2 * t / LENGTH**2)


def solve(directory, cells=16, order=2, end=END, step=STEP):
    path = write_box(os.path.join(directory, "bar.mesh"), spaced(0.0, WIDTH, 1), spaced(0.0, WIDTH, 1),
                     spaced(0.0, LENGTH, cells))
    sim = vornel.Simulation.New("diffusing-scalar", path, verbosity_level=vornel.Verbosity.ERROR)
    model = passive_scalar.PassiveScalarModel(order=order)
    model.add_material(passive_scalar.PassiveScalarMaterial.Constant("water", 1 @ vornel.Vol, DIFFUSIVITY))
    model.get_initial_condition().set(vornel.CffExpressionScalar(f"cos(pi * {{Position}}.z / {LENGTH!r})"))
    sim.get_model_manager().add_model(model)
    end_value = vornel.ProbeReport.SinglePoint("end", "PassiveScalar", WIDTH / 2, WIDTH / 2, 0.0)
    vornel.UnsteadyRunner(end, step, 1)
    sim.run()
    return sim, end_value.evaluate()


if __name__ == "__main__":
    output = output_directory("vornel-diffusing-scalar")
    sim, value = solve(output)
    vornel.Machine.print(f"c(z = 0, t = {END:g} s): {value:.6f} (closed form {closed_form(END):.6f})")
    write_paraview(sim, output, ["PassiveScalar"])
