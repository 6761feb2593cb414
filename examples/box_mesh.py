"""Finite-element mesh files written by the examples themselves, for those that need no mesh
generator.

`write_box(path, xs, ys, zs)` takes the vertex coordinates along each axis (increasing lists)
and writes the box of hexahedra they span. `volume(x, y, z)` gives the volume attribute of the
cell centred at (x, y, z) (1 everywhere by default). The six faces carry boundary attributes 1
to 6, in the order x = min, x = max, y = min, y = max, z = min, z = max, unless `faces`
renumbers them (six numbers in that order: faces may share a number). `cells(xs, ys, zs)`
walks the same cells in the same order, for a script that wants their centres and volumes.

`write_mesh(path, elements, boundary, vertices)` writes a mesh of any shape from its lines
(for instance "1 5 v0 ... v7" for a hexahedron of volume attribute 1, "2 3 v0 ... v3" for a
quadrilateral face of boundary attribute 2, "x y z" for a vertex).

Every process may call them: each writes the same text and renames it into place, so no
process ever reads a partial file.
"""
import os


def spaced(start, stop, cells):
    """`cells` + 1 evenly spaced coordinates from start to stop."""
    return [start + (stop - start) * i / cells for i in range(cells + 1)]


def cells(xs, ys, zs):
    """(x, y, z, volume) of each cell of the box: its centre and its volume, in element order."""
    for k in range(len(zs) - 1):
        for j in range(len(ys) - 1):
            for i in range(len(xs) - 1):
                yield (0.5 * (xs[i] + xs[i + 1]), 0.5 * (ys[j] + ys[j + 1]), 0.5 * (zs[k] + zs[k + 1]),
                       (xs[i + 1] - xs[i]) * (ys[j + 1] - ys[j]) * (zs[k + 1] - zs[k]))


def write_box(path, xs, ys, zs, volume=lambda x, y, z: 1, faces=(1, 2, 3, 4, 5, 6)):
    nx, ny, nz = len(xs) - 1, len(ys) - 1, len(zs) - 1
    px, py = nx + 1, ny + 1

    def vertex(i, j, k):
        return i + px * (j + py * k)

    elements = []
    corners = ((i, j, k) for k in range(nz) for j in range(ny) for i in range(nx))
    for (i, j, k), (x, y, z, _) in zip(corners, cells(xs, ys, zs)):
        bottom = [vertex(i, j, k), vertex(i + 1, j, k), vertex(i + 1, j + 1, k), vertex(i, j + 1, k)]
        top = [v + px * py for v in bottom]
        elements.append(f"{volume(x, y, z)} 5 " + " ".join(map(str, bottom + top)))

    # Each face quadrilateral is listed with its normal pointing out of the box.
    boundary = []
    for k in range(nz):
        for j in range(ny):
            boundary.append(f"{faces[0]} 3 {vertex(0, j, k)} {vertex(0, j, k + 1)} {vertex(0, j + 1, k + 1)} "
                            f"{vertex(0, j + 1, k)}")
            boundary.append(f"{faces[1]} 3 {vertex(nx, j, k)} {vertex(nx, j + 1, k)} {vertex(nx, j + 1, k + 1)} "
                            f"{vertex(nx, j, k + 1)}")
    for k in range(nz):
        for i in range(nx):
            boundary.append(f"{faces[2]} 3 {vertex(i, 0, k)} {vertex(i + 1, 0, k)} {vertex(i + 1, 0, k + 1)} "
                            f"{vertex(i, 0, k + 1)}")
            boundary.append(f"{faces[3]} 3 {vertex(i, ny, k)} {vertex(i, ny, k + 1)} {vertex(i + 1, ny, k + 1)} "
                            f"{vertex(i + 1, ny, k)}")
    for j in range(ny):
        for i in range(nx):
            boundary.append(f"{faces[4]} 3 {vertex(i, j, 0)} {vertex(i, j + 1, 0)} {vertex(i + 1, j + 1, 0)} "
                            f"{vertex(i + 1, j, 0)}")
            boundary.append(f"{faces[5]} 3 {vertex(i, j, nz)} {vertex(i + 1, j, nz)} {vertex(i + 1, j + 1, nz)} "
                            f"{vertex(i, j + 1, nz)}")
    return write_mesh(path, elements, boundary, [f"{x!r} {y!r} {z!r}" for z in zs for y in ys for x in xs])


def write_mesh(path, elements, boundary, vertices):
    text = ["MFEM mesh v1.0", "", "dimension", "3", "", "elements", str(len(elements)), *elements, "",
            "boundary", str(len(boundary)), *boundary, "", "vertices", str(len(vertices)), "3", *vertices, ""]
    # Every process writes the same text: through a rename, none ever reads a partial file.
    partial = f"{path}.{os.getpid()}"
    with open(partial, "w") as out:
        out.write("\n".join(text))
    os.replace(partial, path)
    return path
