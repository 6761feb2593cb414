"""A steel cantilever: a beam 1 m long with a 0.1 m x 0.1 m square section, clamped at x = 0
and loaded at its free end by a downward shear force of P = 10 kN.

Run:   scripts/run -n 2 examples/cantilever_beam.py [OUTPUT_DIR]

Beam theory with shear deformation gives the tip deflection
    w = P L^3 / (3 E I) + P L / (kappa G A),   I = b h^3 / 12, G = E / (2 (1 + nu)),
with the shear coefficient kappa = 10 (1 + nu) / (12 + 11 nu) of a rectangular section. The
example sets Poisson's ratio to zero, so the clamp does not hold back a lateral contraction
that beam theory leaves out. Steps:
1. write a box mesh of 20 x 2 x 2 hexahedra (face attributes: 1 the clamped end, 2 the loaded end);
2. add the structural model on quadratic elements with one linear elastic material, the
   clamp and the end traction P / A;
3. solve once with a steady runner and read the mean displacement of the loaded end;
4. write the displacement and the von Mises stress for ParaView.
Expected output at two processes, which the example's test compares with a run to the last
digit shown (at other process counts the last digits may differ); the deflection
within 0.01 % of the formula:
    Tip deflection: 2.011844 mm (beam theory 2.012000 mm)
    FieldExporter: saved cycle 0 (t = 1) to /tmp/vornel-cantilever/Output.vtpc.series
    ParaView output: /tmp/vornel-cantilever
"""
import os

import vornel
from vornel import structural

from box_mesh import spaced, write_box
from results import output_directory, write_paraview

LENGTH, SIDE = 1.0, 0.1  # m
YOUNG, POISSON = 200.0e9, 0.0  # Pa, -
LOAD = 1.0e4  # N, downward (-z) at the free end


def beam_theory():
    """Tip deflection [m] of a shear-deformable cantilever with an end load."""
    area, inertia = SIDE * SIDE, SIDE**4 / 12.0
    shear_modulus = YOUNG / (2.0 * (1.0 + POISSON))
    kappa = 10.0 * (1.0 + POISSON) / (12.0 + 11.0 * POISSON)
    return LOAD * LENGTH**3 / (3.0 * YOUNG * inertia) + LOAD * LENGTH / (kappa * shear_modulus * area)


def solve(directory, cells=20, order=2):
    path = write_box(os.path.join(directory, "cantilever.mesh"), spaced(0.0, LENGTH, cells),
                     spaced(-SIDE / 2, SIDE / 2, 2), spaced(-SIDE / 2, SIDE / 2, 2), faces=(1, 2, 3, 3, 3, 3))
    sim = vornel.Simulation.New("cantilever", path, verbosity_level=vornel.Verbosity.ERROR)
    model = structural.StructuralModel(order=order)
    model.add_material(structural.LinearElasticMaterial("steel", 1 @ vornel.Vol, YOUNG, POISSON))
    model.add_conditions([structural.FixedDisplacementBoundaryCondition("clamp", 1 @ vornel.Bnd),
                          structural.TractionBoundaryCondition("load", 2 @ vornel.Bnd,
                                                               [0.0, 0.0, -LOAD / SIDE**2])])
    sim.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    sim.run()
    tip = vornel.SurfaceAverageReport("tip", 2 @ vornel.Bnd, "Displacement").evaluate()
    return sim, -tip[2]


if __name__ == "__main__":
    output = output_directory("vornel-cantilever")
    sim, deflection = solve(output)
    vornel.Machine.print(f"Tip deflection: {deflection * 1e3:.6f} mm (beam theory {beam_theory() * 1e3:.6f} mm)")
    write_paraview(sim, output, ["Displacement", "Von Mises Stress"])
