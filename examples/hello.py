"""Smallest vornel script: load a mesh, run a steady runner, print the mesh summary.

Run:   scripts/run -n 2 examples/hello.py     (or scripts/run examples/hello.py, on one process)

Steps:
  1. Write a unit cube of two hexahedral cells stacked in z (each 1 x 1 x 0.5, volume
     attribute 1, boundary attributes 1..6) to a mesh file that every process can read.
  2. Create the one simulation of the process over that mesh.
  3. Create a steady runner of three iterations: creating it installs it on the simulation.
  4. Run (no models: the runner only iterates and fires its events).
  5. Print the mesh summary; only the main process prints. The start-up banner's line
     "Mesh: Elements(...) Vertices(...) Edges(...) Faces(...)" sums each process's own counts,
     so a vertex, edge or face on the border between two processes counts on both: at two
     processes, one cell each, the 12 vertices of the file read Vertices(16), the four of the
     shared face counted twice. The script prints the file's own vertex count beside it.

Expected output at two processes, which the example's test compares with a run to the last
digit shown (at other process counts the last digits may differ); the start-up
banner comes first, and the run's own lines where "..." stands:
    Total processes: 2
    Threads per process: 1
    Mesh: Elements(2) Vertices(16) Edges(24) Faces(12) Order(1) Conforming
    Starting.
    Iteration |
    - No residuals available -
    - No residuals available -
    - No residuals available -
    ...
    Mesh: /tmp/vornel-hello.mesh
    Cells: 2
    Vertices in the file: 12
    The start-up Mesh line sums its counts over the processes (a shared vertex counts on each).
    Processes: 2
    Iterations: 3
    Finishing. Thank you for using the software.
"""
import os
import tempfile

import vornel

BAR = """MFEM mesh v1.0

dimension
3

elements
2
1 5 0 1 3 2 4 5 7 6
1 5 4 5 7 6 8 9 11 10

boundary
10
1 3 0 2 3 1
6 3 8 9 11 10
5 3 0 4 6 2
5 3 4 8 10 6
3 3 1 3 7 5
3 3 5 7 11 9
2 3 0 1 5 4
2 3 4 5 9 8
4 3 2 6 7 3
4 3 6 10 11 7

vertices
12
3
0 0 0
1 0 0
0 1 0
1 1 0
0 0 0.5
1 0 0.5
0 1 0.5
1 1 0.5
0 0 1
1 0 1
0 1 1
1 1 1
"""

# 1. Every process writes the same text; the rename makes each write appear whole.
path = os.path.join(tempfile.gettempdir(), "vornel-hello.mesh")
partial = f"{path}.{os.getpid()}"
with open(partial, "w") as f:
    f.write(BAR)
os.replace(partial, path)

# 2.
sim = vornel.Simulation.New("hello", path)
# 3.
runner = vornel.SteadyRunner(3)
# 4.
sim.run()
# 5.
mesh = sim.get_domain().get_mesh()
# Machine.print joins its arguments with nothing between them, as str() gives each.
vornel.Machine.print(f"Mesh: {path}")
vornel.Machine.print(f"Cells: {mesh.get_total_number_cells()}")
vertices = int(BAR.split("vertices\n")[1].split("\n")[0])
vornel.Machine.print(f"Vertices in the file: {vertices}")
vornel.Machine.print("The start-up Mesh line sums its counts over the processes (a shared vertex counts on each).")
vornel.Machine.print(f"Processes: {sim.get_machine().number_of_processes()}")
vornel.Machine.print(f"Iterations: {runner.get_total_iterations()}")
