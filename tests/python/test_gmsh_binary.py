"""A Gmsh 2.2 file in binary form loads as its text twin: the same cells, attributes, set
names and answers, whether Gmsh wrote both or the binary one was made from the text."""
import gc
import os
import struct

import pytest

import vornel
from vornel import thermal

from test_setup_errors import gmsh_bar, write_everywhere


def gmsh_binary(text):
    """The Gmsh 2.2 text in Gmsh's binary form: the version line says so and is followed by the
    number 1; nodes are their number and three coordinates, elements come in blocks of one type
    and tag count, all as 4- and 8-byte numbers of this machine's byte order."""
    lines = iter(text.splitlines())
    out = bytearray()
    for line in lines:
        out += (line + "\n").encode()
        if line == "$MeshFormat":
            next(lines)
            out += b"2.2 1 8\n" + struct.pack("=i", 1) + b"\n"
        elif line == "$Nodes":
            count = next(lines)
            out += (count + "\n").encode()
            for _ in range(int(count)):
                number, *xyz = next(lines).split()
                out += struct.pack("=i3d", int(number), *map(float, xyz))
            out += b"\n"
        elif line == "$Elements":
            count = next(lines)
            out += (count + "\n").encode()
            rows = [list(map(int, next(lines).split())) for _ in range(int(count))]
            start = 0
            while start < len(rows):
                end = start
                while end < len(rows) and rows[end][1:3] == rows[start][1:3]:
                    end += 1
                out += struct.pack("=3i", rows[start][1], end - start, rows[start][2])
                for row in rows[start:end]:
                    out += struct.pack(f"={len(row) - 2}i", row[0], *row[3:])
                start = end
            out += b"\n"
    return bytes(out)


def write_bytes_everywhere(path, data):
    own = f"{path}.{os.getpid()}"
    with open(own, "wb") as f:
        f.write(data)
    os.replace(own, path)
    return path


NAMED = '$PhysicalNames\n3\n3 1 "bar"\n2 1 "x0"\n2 2 "rest"\n$EndPhysicalNames\n'


def heated(path, order):
    """T = 300 K on the named face x = 0 and 1e4 W/m^3 in the named bar (k = 50 W/(m K)),
    insulated elsewhere: T = 300 + Q x (4 - x) / (2 k) along the bar of length 2. The
    temperatures along it and the bar's volume."""
    sim = vornel.Simulation.New("twin", path, verbosity_level=vornel.Verbosity.ERROR)
    try:
        model = thermal.SolidTemperatureModel(order=order)
        model.add_material(thermal.SolidTemperatureMaterial("steel", vornel.Vol("bar"), 50.0, 470.0, 7850.0))
        model.add_conditions([thermal.TemperatureCondition("cold", vornel.Bnd("x0"), 300.0),
                              thermal.VolumetricHeatSourceCondition("heat", vornel.Vol("bar"), 1e4)])
        sim.get_model_manager().add_model(model)
        sim.get_coefficient_manager().register_user("One", vornel.CffConstantScalar(1.0))
        vornel.SteadyRunner(1)
        sim.run()
        points = [0.3, 0.8, 1.25, 1.9]
        values = [vornel.ProbeReport.SinglePoint("p", "Temperature", x, 0.4, 0.6).evaluate() for x in points]
        volume = vornel.VolumeIntegralReport("v", vornel.Vol("bar"), "One").evaluate()
        return points, values, volume
    finally:
        del sim
        gc.collect()


def test_a_binary_file_made_from_the_text_gives_the_same_answers(shared_dir):
    text = gmsh_bar().replace("$Nodes\n", NAMED + "$Nodes\n", 1)
    plain = write_everywhere(os.path.join(str(shared_dir), "bar.msh"), text)
    binary = write_bytes_everywhere(os.path.join(str(shared_dir), "bar-binary.msh"), gmsh_binary(text))
    points, read, volume = heated(plain, 2)
    _, twin, twin_volume = heated(binary, 2)
    assert twin == pytest.approx(read, rel=1e-12) and twin_volume == pytest.approx(volume, rel=1e-12)
    for x, value in zip(points, read):
        assert value == pytest.approx(300 + 1e4 * x * (4 - x) / 100, rel=1e-9)
    assert volume == pytest.approx(2.0, rel=1e-12)


def write_two_boxes(path, binary):
    """Two unit boxes along x in tetrahedra, written by Gmsh itself: physical volume "bar" of
    both, the faces at x = 0 "x0", the others "rest"."""
    gmsh = pytest.importorskip("gmsh")
    own = f"{path}.{os.getpid()}"
    gmsh.initialize()
    try:
        gmsh.option.setNumber("General.Verbosity", 0)
        gmsh.option.setNumber("General.NumThreads", 1)
        gmsh.model.add("boxes")
        first = gmsh.model.occ.addBox(0, 0, 0, 1, 1, 1)
        second = gmsh.model.occ.addBox(1, 0, 0, 1, 1, 1)
        gmsh.model.occ.fragment([(3, first)], [(3, second)])
        gmsh.model.occ.synchronize()
        faces = gmsh.model.getBoundary([(3, first), (3, second)], oriented=False)
        x0 = [tag for dim, tag in faces if abs(gmsh.model.occ.getCenterOfMass(dim, tag)[0]) < 1e-9]
        gmsh.model.addPhysicalGroup(3, [first, second], 1, "bar")
        gmsh.model.addPhysicalGroup(2, x0, 1, "x0")
        gmsh.model.addPhysicalGroup(2, [tag for _, tag in faces if tag not in x0], 2, "rest")
        gmsh.option.setNumber("Mesh.MeshSizeMax", 0.5)
        gmsh.model.mesh.generate(3)
        gmsh.option.setNumber("Mesh.MshFileVersion", 2.2)
        gmsh.option.setNumber("Mesh.Binary", 1 if binary else 0)
        gmsh.write(own + ".msh")
    finally:
        gmsh.finalize()
    os.replace(own + ".msh", path)
    return path


def test_a_binary_file_gmsh_wrote_gives_the_answers_of_its_text_twin(shared_dir):
    # Tetrahedra: the text is read by the system's own check, the binary form by the library's
    # reader.
    plain = write_two_boxes(os.path.join(str(shared_dir), "boxes.msh"), binary=False)
    binary = write_two_boxes(os.path.join(str(shared_dir), "boxes-binary.msh"), binary=True)
    points, read, volume = heated(plain, 2)
    _, twin, twin_volume = heated(binary, 2)
    assert twin == pytest.approx(read, rel=1e-12) and twin_volume == pytest.approx(volume, rel=1e-12)
    for x, value in zip(points, read):
        assert value == pytest.approx(300 + 1e4 * x * (4 - x) / 100, rel=1e-9)
