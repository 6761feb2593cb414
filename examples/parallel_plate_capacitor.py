"""Parallel-plate capacitor: 1 m^2 plates 10 mm apart, filled with a dielectric of relative
permittivity 4, one plate at 1 V and the other grounded.

Run:   scripts/run -n 3 examples/parallel_plate_capacitor.py [OUTPUT_DIR]

The field energy W gives the capacitance C = 2 W / V^2; the ideal plate capacitor has
C = eps0 * 4 * A / d = 3.54167513e-9 F, and linear elements reproduce its linear potential
exactly. The potential, field and displacement are written for ParaView to OUTPUT_DIR
(/tmp/vornel-parallel-plate/ when none is given), beside the saved simulation
"parallel-plate.json".

Expected output at two processes, which the example's test compares with a run to the last
digit shown (at other process counts the last digits may differ):
    Field energy: 1.77083756e-09 J
    Capacitance: 3.54167513e-09 F
    FieldExporter: saved cycle 0 (t = 1) to /tmp/vornel-parallel-plate/Output.vtpc.series
    ParaView output: /tmp/vornel-parallel-plate
    Simulation saved: /tmp/vornel-parallel-plate/parallel-plate.json
"""

import vornel
from vornel.electromagnetics import electrostatics as es

from capacitor_mesh import write_capacitor_mesh
from results import output_directory, save_simulation, write_paraview

# An absolute path, so that what is printed opens from any directory.
output = output_directory("vornel-parallel-plate")

GAP = 0.01  # m
VOLTAGE = 1.0  # V

path = write_capacitor_mesh("parallel-plate", GAP, 8, lambda x: 1, [("dielectric", [1])])
sim = vornel.Simulation.New("parallel-plate", path, verbosity_level=vornel.Verbosity.ERROR)

model = es.ElectrostaticsModel(order=1, formulation=es.Continuous)
model.add_material(es.ElectrostaticMaterial("dielectric", 1 @ vornel.Vol, 4.0))
model.add_conditions([es.ElectricPotentialCondition("high", 1 @ vornel.Bnd, VOLTAGE),
                      es.ElectricPotentialCondition("ground", 2 @ vornel.Bnd, 0.0)])
sim.get_model_manager().add_model(model)

energy = vornel.VolumeIntegralReport("energy", cff_name="Electric Energy Density")
sim.get_report_manager().add_report(energy)

vornel.SteadyRunner(1)
sim.run()

W = energy.evaluate()
vornel.Machine.print(f"Field energy: {W:.8e} J")
vornel.Machine.print(f"Capacitance: {2.0 * W / VOLTAGE**2:.8e} F")

write_paraview(sim, output, ["Electric Potential", "Electric Field", "Electric Displacement Field"])
save_simulation(sim, output, "parallel-plate.json")
