"""Where an example's results go, and how they get there.

`output_directory(name)` is the directory named by the script's first argument, else `name` in
the temporary directory, as an absolute path (so that what is printed opens from any
directory), created if need be. `write_paraview(sim, directory, fields)` writes the named
fields for ParaView there; `save_simulation(sim, directory, name)` saves the simulation there
as the file `name`, to load again. Each prints where it wrote.
"""
import os
import sys
import tempfile

import vornel


def output_directory(name):
    directory = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(tempfile.gettempdir(), name))
    os.makedirs(directory, exist_ok=True)
    return directory


def write_paraview(sim, directory, fields):
    exporter = sim.get_field_exporter()
    exporter.set_output_directory(directory)
    for field in fields:
        exporter.add_field_output(field)
    exporter.save()
    vornel.Machine.print(f"ParaView output: {directory}")


def save_simulation(sim, directory, name):
    record = os.path.join(directory, name)
    sim._save(record)
    vornel.Machine.print(f"Simulation saved: {record}")
