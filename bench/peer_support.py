"""What the peer benchmarks share: the virtual environment that holds the peer, the child
processes that write the mesh and run one side each, and the result line each run prints."""
import argparse
import json
import os
import subprocess
import sys

VENV = "/tmp/vornel-peer-venv"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def add_role_arguments(parser):
    """The hidden arguments by which a benchmark runs one of its sides in a child process:
    `--role peer|vornel|mesh` on the mesh file `--mesh`."""
    parser.add_argument("--mesh", help=argparse.SUPPRESS)
    parser.add_argument("--role", choices=["peer", "vornel", "mesh"], help=argparse.SUPPRESS)


def write_mesh_in_child(script, python, mesh_path, size, environment):
    """Runs the benchmark's "mesh" role in a child process: with the peer's Python, or without
    it with the build environment's, whose gmsh writes the mesh; /tmp is shared with it."""
    writer = [python] if python is not None else [os.path.join(ROOT, "scripts", "exec"), "python3"]
    subprocess.run(writer + [script, "--role", "mesh", "--mesh", mesh_path, "--size", str(size)], check=True,
                   env=dict(environment, VORNEL_SHARE_DIRS="/tmp"))


def last_json(output):
    for line in reversed(output.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    raise RuntimeError("no result in:\n" + output)


def peer_python():
    """The virtual environment's Python with the peer and gmsh, made if need be; None when
    they cannot be installed."""
    python = os.path.join(VENV, "bin", "python")
    check = [python, "-c", "import ngsolve, gmsh"]
    if os.path.exists(python) and subprocess.run(check, capture_output=True).returncode == 0:
        return python
    try:
        subprocess.run([sys.executable, "-m", "venv", VENV], check=True, capture_output=True)
        subprocess.run([python, "-m", "pip", "install", "-q", "ngsolve", "gmsh"], check=True, capture_output=True,
                       timeout=900)
    except (subprocess.SubprocessError, OSError) as error:
        print(f"peer not available: the virtual environment with ngsolve could not be made ({error})")
        return None
    return python if subprocess.run(check, capture_output=True).returncode == 0 else None


def write_gmsh_mesh(path):
    """Meshes the open Gmsh model in 3D and writes it where both codes read it (version 2.2,
    text), then closes Gmsh."""
    import gmsh

    gmsh.model.mesh.generate(3)
    gmsh.option.setNumber("Mesh.MshFileVersion", 2.2)
    gmsh.option.setNumber("Mesh.Binary", 0)
    gmsh.write(path)
    gmsh.finalize()
