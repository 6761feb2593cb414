"""Composite bar meshed with Gmsh: a 100 mm bar of square section, copper (400 W/(m K)) for
its first half and steel (15 W/(m K)) for the second, its ends held at 400 K and 300 K and
its sides insulated.

Run:   scripts/run -n 2 examples/gmsh_composite_bar.py

Steps:
  1. Build the two halves with the Gmsh Python API, glue them into one conforming mesh of
     tetrahedra, and name the parts as physical groups: the volumes "copper" and "steel",
     the faces "hot end", "cold end" and "sides". Write it as a Gmsh 2.2 ASCII file, the
     format vornel reads; each group's number becomes an attribute and its name a named set.
  2. Solve the steady temperature with the named sets as markers.
  3. Print the mean temperature of the steel half beside its closed form.

The heat flux q is the same in both halves, so the temperature falls linearly in each, and at
the joint it is T_j = (k1 T_hot + k2 T_cold) / (k1 + k2) = 396.3855 K for halves of equal
length. The steel half's mean is (T_j + T_cold) / 2 = 348.1928 K; linear elements hold the
piecewise linear profile exactly.

Expected output at two processes, which the example's test compares with a run to the last
digit shown (at other process counts the last digits may differ):
    Mean temperature of the steel half: 348.192771 K (analytic 348.192771 K)
"""
import os
import tempfile

import gmsh

import vornel
from vornel import thermal

LENGTH = 0.1  # m
WIDTH = 0.02  # m
K_COPPER, K_STEEL = 400.0, 15.0  # W/(m K)
T_HOT, T_COLD = 400.0, 300.0  # K


def write_bar_mesh(path):
    """The bar as a Gmsh 2.2 ASCII file: physical volumes 1 "copper" and 2 "steel", physical
    surfaces 1 "hot end" (x = 0), 2 "cold end" (x = LENGTH) and 3 "sides"."""
    gmsh.initialize()
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.model.add("bar")
    half = LENGTH / 2
    copper = gmsh.model.occ.addBox(0, 0, 0, half, WIDTH, WIDTH)
    steel = gmsh.model.occ.addBox(half, 0, 0, half, WIDTH, WIDTH)
    # The joint becomes one face shared by both halves, so the mesh conforms across it.
    gmsh.model.occ.fragment([(3, copper)], [(3, steel)])
    gmsh.model.occ.synchronize()
    parts = {"copper": [], "steel": []}
    for _, tag in gmsh.model.getEntities(3):
        x = gmsh.model.occ.getCenterOfMass(3, tag)[0]
        parts["copper" if x < half else "steel"].append(tag)
    for number, name in ((1, "copper"), (2, "steel")):
        gmsh.model.addPhysicalGroup(3, parts[name], number, name)
    eps = 1e-6 * LENGTH
    hot = [tag for _, tag in gmsh.model.getEntitiesInBoundingBox(-eps, -eps, -eps, eps, WIDTH + eps, WIDTH + eps, 2)]
    cold = [tag for _, tag in gmsh.model.getEntitiesInBoundingBox(LENGTH - eps, -eps, -eps, LENGTH + eps, WIDTH + eps,
                                                                  WIDTH + eps, 2)]
    joint = [tag for _, tag in gmsh.model.getEntitiesInBoundingBox(half - eps, -eps, -eps, half + eps, WIDTH + eps,
                                                                   WIDTH + eps, 2)]
    sides = [tag for _, tag in gmsh.model.getEntities(2) if tag not in hot + cold + joint]
    for number, name, faces in ((1, "hot end", hot), (2, "cold end", cold), (3, "sides", sides)):
        gmsh.model.addPhysicalGroup(2, faces, number, name)
    gmsh.option.setNumber("Mesh.MeshSizeMax", WIDTH / 2)
    gmsh.model.mesh.generate(3)
    gmsh.option.setNumber("Mesh.MshFileVersion", 2.2)
    gmsh.option.setNumber("Mesh.Binary", 0)
    # Every process meshes alike; the rename makes each write appear whole.
    partial = f"{path}.{os.getpid()}.msh"
    gmsh.write(partial)
    gmsh.finalize()
    os.replace(partial, path)
    return path


# 1.
path = write_bar_mesh(os.path.join(tempfile.gettempdir(), "vornel-composite-bar.msh"))
sim = vornel.Simulation.New("composite-bar", path, verbosity_level=vornel.Verbosity.ERROR)

# 2.
model = thermal.SolidTemperatureModel(order=1)
model.add_materials([thermal.SolidTemperatureMaterial("copper", "copper" @ vornel.Vol, K_COPPER, 385.0, 8960.0),
                     thermal.SolidTemperatureMaterial("steel", "steel" @ vornel.Vol, K_STEEL, 470.0, 7850.0)])
model.add_conditions([thermal.TemperatureCondition("hot", "hot end" @ vornel.Bnd, T_HOT),
                      thermal.TemperatureCondition("cold", "cold end" @ vornel.Bnd, T_COLD)])
sim.get_model_manager().add_model(model)
mean = vornel.VolumeAverageReport("steel mean", "steel" @ vornel.Vol, "Temperature")
sim.get_report_manager().add_report(mean)
vornel.SteadyRunner(1)
sim.run()

# 3.
joint = (K_COPPER * T_HOT + K_STEEL * T_COLD) / (K_COPPER + K_STEEL)
analytic = (joint + T_COLD) / 2
vornel.Machine.print(f"Mean temperature of the steel half: {mean.evaluate():.6f} K (analytic {analytic:.6f} K)")
