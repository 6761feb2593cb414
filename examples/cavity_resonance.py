"""Resonance of a cube cavity with perfectly conducting walls, side a = 1 m.

Run:   scripts/run -n 2 examples/cavity_resonance.py

The TE101 mode starts from E_y = sin(pi x) sin(pi z), H = 0, and oscillates as
E(t) = E(0) cos(w t) with f = c sqrt(2) / (2 a) = 211.985 MHz. The time-domain Maxwell model
(discontinuous Galerkin, order 3, RK4) advances it for three periods; the integral of E_y
over the cube follows the cosine, and its zero crossings give the computed frequency, which
the script prints beside the analytic one.
"""
import math
import os
import sys
import tempfile

import vornel
from vornel.electromagnetics import timedomainmaxwell as td

C0 = 299792458.0
ANALYTIC = C0 * math.sqrt(2.0) / 2.0  # Hz, a = 1 m


def write_cube(path, n):
    """Unit cube of n^3 hexahedra, one volume attribute, one boundary attribute."""
    p = n + 1

    def vertex(i, j, k):
        return i + p * (j + p * k)

    elements, boundary = [], []
    for k in range(n):
        for j in range(n):
            for i in range(n):
                v = [vertex(i, j, k), vertex(i + 1, j, k), vertex(i + 1, j + 1, k), vertex(i, j + 1, k)]
                elements.append("1 5 " + " ".join(map(str, v + [x + p * p for x in v])))
    for a in range(n):
        for b in range(n):
            for quad in ([vertex(a, b, 0), vertex(a, b + 1, 0), vertex(a + 1, b + 1, 0), vertex(a + 1, b, 0)],
                         [vertex(a, b, n), vertex(a + 1, b, n), vertex(a + 1, b + 1, n), vertex(a, b + 1, n)],
                         [vertex(a, 0, b), vertex(a + 1, 0, b), vertex(a + 1, 0, b + 1), vertex(a, 0, b + 1)],
                         [vertex(a, n, b), vertex(a, n, b + 1), vertex(a + 1, n, b + 1), vertex(a + 1, n, b)],
                         [vertex(0, a, b), vertex(0, a, b + 1), vertex(0, a + 1, b + 1), vertex(0, a + 1, b)],
                         [vertex(n, a, b), vertex(n, a + 1, b), vertex(n, a + 1, b + 1), vertex(n, a, b + 1)]):
                boundary.append("1 3 " + " ".join(map(str, quad)))
    vertices = [f"{i / n} {j / n} {k / n}" for k in range(p) for j in range(p) for i in range(p)]
    text = ["MFEM mesh v1.0", "", "dimension", "3", "", "elements", str(len(elements)), *elements, "",
            "boundary", str(len(boundary)), *boundary, "", "vertices", str(len(vertices)), "3", *vertices, ""]
    temporary = f"{path}.{os.getpid()}"
    with open(temporary, "w") as out:
        out.write("\n".join(text))
    os.replace(temporary, path)
    return path


def resonance(n=3, order=3, periods=3.0, samples_per_period=40, directory=None):
    """The cavity's frequency from the zero crossings of the integral of E_y."""
    directory = directory or tempfile.gettempdir()
    path = write_cube(os.path.join(directory, f"cavity-{n}.mesh"), n)
    sim = vornel.Simulation.New("cavity", path, verbosity_level=vornel.Verbosity.ERROR)
    model = td.TimeDomainMaxwellModel(order=order)
    model.add_material(td.TimeDomainMaxwellGeneralMaterial("vacuum", vornel.Vol.Everywhere))
    model.add_condition(td.PerfectElectricConductorCondition("walls", vornel.Bnd.Everywhere))
    model.set_initial_field(vornel.CffExpressionVector("[0, sin(pi * {Position}.x) * sin(pi * {Position}.z), 0]"))
    sim.get_model_manager().add_model(model)
    sim.get_coefficient_manager().register_user("Ey", vornel.CffExpressionScalar("{Electric Field}.y"))
    probe = vornel.VolumeIntegralReport("Ey integral", cff_name="Ey")
    sim.get_report_manager().add_report(probe)

    dt = 1.0 / (ANALYTIC * samples_per_period)
    steps = int(round(periods * samples_per_period))
    runner = vornel.UnsteadyRunner(steps * dt, dt, 1)
    times, values = [0.0], []
    runner.advance(0)
    values.append(probe.evaluate())
    for step in range(1, steps + 1):
        runner.advance(1)
        times.append(step * dt)
        values.append(probe.evaluate())

    # Downward and upward crossings alternate every half period.
    crossings = []
    for i in range(1, len(values)):
        if values[i - 1] * values[i] < 0.0:
            crossings.append(times[i - 1] + dt * values[i - 1] / (values[i - 1] - values[i]))
    half_periods = [b - a for a, b in zip(crossings, crossings[1:])]
    return 1.0 / (2.0 * sum(half_periods) / len(half_periods))


if __name__ == "__main__":
    f = resonance()
    vornel.Machine.print(f"Resonance frequency: {f / 1e6:.3f} MHz (analytic {ANALYTIC / 1e6:.3f} MHz)")
