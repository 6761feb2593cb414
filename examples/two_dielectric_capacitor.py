"""Two-dielectric capacitor: 1 m^2 plates 10 mm apart, air (eps_r = 1) in the half next to
the 1 V plate and a ceramic (eps_r = 3) in the half next to the grounded one.

Run:   scripts/run -n 3 examples/two_dielectric_capacitor.py [OUTPUT_DIR]

The layers act as two capacitors in series: the displacement D = 1.3281282e-9 C/m^2 is the
same in both, the air layer takes 3/4 of the voltage, and C = 2 W / V^2 = 1.3281282e-9 F.
The fields are written for ParaView to OUTPUT_DIR (/tmp/vornel-two-dielectric/ when none is
given), beside the saved simulation "two-dielectric.json".

Expected output at two processes, which the example's test compares with a run to the last
digit shown (at other process counts the last digits may differ):
    Field energy: 6.64064086e-10 J
    Capacitance: 1.32812817e-09 F
    Interface potential: 0.250000 V
    FieldExporter: saved cycle 0 (t = 1) to /tmp/vornel-two-dielectric/Output.vtpc.series
    ParaView output: /tmp/vornel-two-dielectric
    Simulation saved: /tmp/vornel-two-dielectric/two-dielectric.json
"""

import vornel
from vornel.electromagnetics import electrostatics as es

from capacitor_mesh import write_capacitor_mesh
from results import output_directory, save_simulation, write_paraview

# An absolute path, so that what is printed opens from any directory.
output = output_directory("vornel-two-dielectric")

GAP = 0.01  # m
VOLTAGE = 1.0  # V

path = write_capacitor_mesh("two-dielectric", GAP, 8, lambda x: 1 if x < GAP / 2 else 2,
                            [("air", [1]), ("ceramic", [2])])
sim = vornel.Simulation.New("two-dielectric", path, verbosity_level=vornel.Verbosity.ERROR)

model = es.ElectrostaticsModel()
model.add_materials([es.ElectrostaticMaterial("air", 1 @ vornel.Vol),
                     es.ElectrostaticMaterial("ceramic", 2 @ vornel.Vol, es.ElectricPermittivityMethodRelativeConstant(3.0))])
model.add_conditions([es.ElectricPotentialCondition("high", 1 @ vornel.Bnd, VOLTAGE),
                      es.ElectricPotentialCondition("ground", 2 @ vornel.Bnd, 0.0)])
sim.get_model_manager().add_model(model)

reports = sim.get_report_manager()
energy = vornel.VolumeIntegralReport("energy", cff_name="Electric Energy Density")
air_potential = vornel.VolumeAverageReport("air potential", 1 @ vornel.Vol, "Electric Potential")
reports.add_reports([energy, air_potential])

vornel.SteadyRunner(1)
sim.run()

W = energy.evaluate()
vornel.Machine.print(f"Field energy: {W:.8e} J")
vornel.Machine.print(f"Capacitance: {2.0 * W / VOLTAGE**2:.8e} F")
# The air layer's potential runs linearly from 1 V to the interface value.
vornel.Machine.print(f"Interface potential: {2.0 * air_potential.evaluate() - VOLTAGE:.6f} V")

write_paraview(sim, output, ["Electric Potential", "Electric Field", "Electric Displacement Field", "Electric Permittivity"])
save_simulation(sim, output, "two-dielectric.json")
