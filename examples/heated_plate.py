"""Heated plate: a 20 mm steel plate (conductivity 15 W/(m K)) generating 1 MW/m^3 of heat
throughout, both faces held at 300 K.

Run:   scripts/run -n 3 examples/heated_plate.py

Across the plate the temperature is the parabola T(x) = 300 + Q x (d - x) / (2 kappa); its
mean is 300 + Q d^2 / (12 kappa) = 302.2222 K and its peak 300 + Q d^2 / (8 kappa) = 303.3333 K.
Quadratic elements hold the parabola exactly, so the computed mean matches the analytic one.

Expected output at two processes, which the example's test compares with a run to the last
digit shown (at other process counts the last digits may differ):
    Mean temperature: 302.222222 K (analytic 302.222222 K)
"""
import vornel
from vornel import thermal

from capacitor_mesh import write_capacitor_mesh

THICKNESS = 0.02  # m
KAPPA = 15.0  # W/(m K)
Q = 1.0e6  # W/m^3
T_FACE = 300.0  # K

path = write_capacitor_mesh("heated-plate", THICKNESS, 4, lambda x: 1, [("steel", [1])])
sim = vornel.Simulation.New("heated-plate", path, verbosity_level=vornel.Verbosity.ERROR)

model = thermal.SolidTemperatureModel(order=2)
model.add_material(thermal.SolidTemperatureMaterial("steel", 1 @ vornel.Vol, KAPPA, 470.0, 7850.0))
model.add_conditions([thermal.TemperatureCondition("left face", 1 @ vornel.Bnd, T_FACE),
                      thermal.TemperatureCondition("right face", 2 @ vornel.Bnd, T_FACE),
                      thermal.VolumetricHeatSourceCondition("heating", 1 @ vornel.Vol, Q)])
sim.get_model_manager().add_model(model)

mean = vornel.VolumeAverageReport("mean", 1 @ vornel.Vol, "Temperature")
sim.get_report_manager().add_report(mean)

vornel.SteadyRunner(2)
sim.run()

analytic = T_FACE + Q * THICKNESS**2 / (12.0 * KAPPA)
vornel.Machine.print(f"Mean temperature: {mean.evaluate():.6f} K (analytic {analytic:.6f} K)")
