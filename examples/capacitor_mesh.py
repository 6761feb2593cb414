"""The capacitor box both examples use, written as a finite-element mesh file.

The plates lie at x = 0 and x = gap, 1 m x 1 m each; the gap is split into `nx` cells, the
plate directions into 2 x 2. `layer(x)` gives the volume attribute of the cell centred at x;
`volume_sets` names the volume attributes. The file goes to `directory`, else the temporary one.
Boundary attributes: 1 the plate at x = 0 (set "high"), 2 the plate at x = gap ("ground"),
3 the four sides ("sides"). The sides carry no condition, so the field stays normal to the
plates and the answer is the ideal plate capacitor's.
"""
import os
import tempfile


def write_capacitor_mesh(name, gap, nx, layer, volume_sets, directory=None):
    n = 2
    px, p = nx + 1, n + 1

    def vertex(i, j, k):
        return i + px * (j + p * k)

    elements = []
    for k in range(n):
        for j in range(n):
            for i in range(nx):
                bottom = [vertex(i, j, k), vertex(i + 1, j, k), vertex(i + 1, j + 1, k), vertex(i, j + 1, k)]
                top = [vertex(i, j, k + 1), vertex(i + 1, j, k + 1), vertex(i + 1, j + 1, k + 1), vertex(i, j + 1, k + 1)]
                elements.append(f"{layer((i + 0.5) * gap / nx)} 5 " + " ".join(map(str, bottom + top)))
    boundary = []
    for a in range(n):
        for b in range(n):
            boundary.append(f"1 3 {vertex(0, a, b)} {vertex(0, a, b + 1)} {vertex(0, a + 1, b + 1)} {vertex(0, a + 1, b)}")
            boundary.append(f"2 3 {vertex(nx, a, b)} {vertex(nx, a + 1, b)} {vertex(nx, a + 1, b + 1)} {vertex(nx, a, b + 1)}")
    for i in range(nx):
        for a in range(n):
            boundary.append(f"3 3 {vertex(i, 0, a)} {vertex(i + 1, 0, a)} {vertex(i + 1, 0, a + 1)} {vertex(i, 0, a + 1)}")
            boundary.append(f"3 3 {vertex(i, n, a)} {vertex(i, n, a + 1)} {vertex(i + 1, n, a + 1)} {vertex(i + 1, n, a)}")
            boundary.append(f"3 3 {vertex(i, a, 0)} {vertex(i, a + 1, 0)} {vertex(i + 1, a + 1, 0)} {vertex(i + 1, a, 0)}")
            boundary.append(f"3 3 {vertex(i, a, n)} {vertex(i + 1, a, n)} {vertex(i + 1, a + 1, n)} {vertex(i, a + 1, n)}")
    vertices = [f"{i * gap / nx!r} {j / n} {k / n}" for k in range(p) for j in range(p) for i in range(px)]

    def sets(named):
        lines = [str(len(named))]
        for set_name, attributes in named:
            lines += [f'"{set_name}"', str(len(attributes)), " ".join(map(str, attributes))]
        return lines

    text = "\n".join(
        ["MFEM mesh v1.3", "", "dimension", "3", "", "elements", str(len(elements)), *elements, "",
         "attribute_sets", *sets(volume_sets), "",
         "boundary", str(len(boundary)), *boundary, "",
         "bdr_attribute_sets", *sets([("high", [1]), ("ground", [2]), ("sides", [3])]), "",
         "vertices", str(len(vertices)), "3", *vertices, "", "mfem_mesh_end", ""])
    # Every process writes the same text; the rename makes each write appear whole.
    path = os.path.join(directory or tempfile.gettempdir(), f"vornel-{name}.mesh")
    partial = f"{path}.{os.getpid()}"
    with open(partial, "w") as f:
        f.write(text)
    os.replace(partial, path)
    return path
