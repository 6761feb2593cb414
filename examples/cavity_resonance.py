"""Resonance of a cube cavity with perfectly conducting walls, side a = 1 m.

Run:   scripts/run -n 2 examples/cavity_resonance.py

The TE101 mode starts from E_y = sin(pi x) sin(pi z), H = 0, and oscillates as
E(t) = E(0) cos(w t) with f = c sqrt(2) / (2 a) = 211.985 MHz. The time-domain Maxwell model
(discontinuous Galerkin, order 3, RK4) advances it for three periods; the integral of E_y
over the cube follows the cosine, and its zero crossings give the computed frequency, which
the script prints beside the analytic one; it comes within 0.1 % of it.

Expected output at two processes, which the example's test compares with a run to the last
digit shown (at other process counts the last digits may differ):
    Resonance frequency: 211.984 MHz (analytic 211.985 MHz)
"""
import math
import os
import tempfile

import vornel
from vornel.electromagnetics import timedomainmaxwell as td

from box_mesh import spaced, write_box

C0 = 299792458.0
ANALYTIC = C0 * math.sqrt(2.0) / 2.0  # Hz, a = 1 m


def write_cube(path, n):
    """Unit cube of n^3 hexahedra, one volume attribute, one boundary attribute."""
    return write_box(path, spaced(0.0, 1.0, n), spaced(0.0, 1.0, n), spaced(0.0, 1.0, n), faces=(1, 1, 1, 1, 1, 1))


def cavity(path, name, order):
    """The unit cavity of the mesh at `path` with PEC walls, started in its lowest mode, and the
    report "Ey integral" of the user function "Ey"; (simulation, model, report)."""
    sim = vornel.Simulation.New(name, path, verbosity_level=vornel.Verbosity.ERROR)
    model = td.TimeDomainMaxwellModel(order=order)
    model.add_material(td.TimeDomainMaxwellGeneralMaterial("vacuum", vornel.Vol.Everywhere))
    model.add_condition(td.PerfectElectricConductorCondition("walls", vornel.Bnd.Everywhere))
    model.set_initial_field(vornel.CffExpressionVector("[0, sin(pi * {Position}.x) * sin(pi * {Position}.z), 0]"))
    sim.get_model_manager().add_model(model)
    sim.get_coefficient_manager().register_user("Ey", vornel.CffExpressionScalar("{Electric Field}.y"))
    report = vornel.VolumeIntegralReport("Ey integral", cff_name="Ey")
    sim.get_report_manager().add_report(report)
    return sim, model, report


def resonance(n=3, order=3, periods=3.0, samples_per_period=40, directory=None):
    """The cavity's frequency from the zero crossings of the integral of E_y."""
    directory = directory or tempfile.gettempdir()
    path = write_cube(os.path.join(directory, f"cavity-{n}.mesh"), n)
    sim, _, probe = cavity(path, "cavity", order)  # the simulation lives while the run needs it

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
