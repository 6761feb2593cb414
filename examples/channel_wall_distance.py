"""Wall distance in a channel between two walls, y = 0 and y = H with H = 2 m; the inlet,
outlet and side faces are not walls.

Run:   scripts/run -n 2 examples/channel_wall_distance.py [OUTPUT_DIR]

The wall-distance model publishes "WallDistance", the potential phi with laplace(phi) = 1,
phi = 0 on the walls and no normal flux elsewhere: zero on the walls and negative inside,
not yet a distance. The distance follows from phi and its gradient as
    d = sqrt(|grad phi|^2 - 2 phi) - |grad phi|,
which is exact between two parallel walls: there phi = y (y - H) / 2, so d = min(y, H - y).
Steps:
1. write a box mesh of 4 x 8 x 1 hexahedra, the walls at y = 0 and y = H;
2. add the wall-distance model (linear elements, whose nodal values of phi are exact across
   the channel) with a WallCondition on the walls and a NoWallCondition on the other faces;
3. solve once, probe phi about a node and turn it into a distance, taking the gradient from
   the probed values (their central difference at a node is the exact slope there);
4. print the distance at y = H/4 beside H/4, and write phi for ParaView.
Expected output at two processes, which the example's test compares with a run to the last
digit shown (at other process counts the last digits may differ):
    Distance at y = 0.5 m: 0.500000 m (closed form 0.500000 m)
    Potential at mid-channel: -0.500000 (closed form -0.500000)
    FieldExporter: saved cycle 0 (t = 1) to /tmp/vornel-wall-distance/Output.vtpc.series
    ParaView output: /tmp/vornel-wall-distance
"""
import math
import os

import vornel
from vornel import walldistance

from box_mesh import spaced, write_box
from results import output_directory, write_paraview

HEIGHT, LENGTH, DEPTH = 2.0, 4.0, 0.5  # m


def distance(phi, gradient):
    return math.sqrt(gradient**2 - 2.0 * phi) - abs(gradient)


def solve(directory):
    path = write_box(os.path.join(directory, "channel.mesh"), spaced(0.0, LENGTH, 4), spaced(0.0, HEIGHT, 8),
                     spaced(0.0, DEPTH, 1), faces=(2, 2, 1, 1, 2, 2))
    sim = vornel.Simulation.New("wall-distance", path, verbosity_level=vornel.Verbosity.ERROR)
    model = walldistance.WallDistanceModel()
    model.add_conditions([walldistance.WallCondition("walls", 1 @ vornel.Bnd),
                          walldistance.NoWallCondition("open faces", 2 @ vornel.Bnd)])
    sim.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    sim.run()
    return sim


def distance_at(y, dy=1e-3):
    """The distance at (L/2, y, D/2), with the gradient from a central difference of phi."""
    centre = (LENGTH / 2, DEPTH / 2)
    line = vornel.ProbeReport.Line("across", "WallDistance", (centre[0], y - dy, centre[1]),
                                   (centre[0], y + dy, centre[1]), 3)
    below, phi, above = (value for _, value in line.evaluate_all())
    return distance(phi, (above - below) / (2 * dy)), phi


if __name__ == "__main__":
    output = output_directory("vornel-wall-distance")
    sim = solve(output)
    d, _ = distance_at(HEIGHT / 4)
    _, phi_mid = distance_at(HEIGHT / 2)
    vornel.Machine.print(f"Distance at y = {HEIGHT / 4:g} m: {d:.6f} m (closed form {HEIGHT / 4:.6f} m)")
    vornel.Machine.print(f"Potential at mid-channel: {phi_mid:.6f} (closed form {-HEIGHT**2 / 8:.6f})")
    write_paraview(sim, output, ["WallDistance"])
