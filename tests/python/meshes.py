"""Small mesh files written by the tests themselves."""
import os


def attribute_sets(named):
    """The lines of a mesh file's attribute-set section for (name, attributes) pairs."""
    lines = [str(len(named))]
    for name, attributes in named:
        lines += [f'"{name}"', str(len(attributes)), " ".join(map(str, attributes))]
    return lines


def write_mesh_text(path, elements, volume_sets, boundary, boundary_sets, vertices):
    """A three-dimensional mesh file (v1.3) of the given lines and (name, attributes) sets.
    Writing goes through a rename, so processes writing the same file at once never see a
    partial one."""
    text = "\n".join(
        ["MFEM mesh v1.3", "", "dimension", "3", "", "elements", str(len(elements)), *elements, "",
         "attribute_sets", *attribute_sets(volume_sets), "",
         "boundary", str(len(boundary)), *boundary, "",
         "bdr_attribute_sets", *attribute_sets(boundary_sets), "",
         "vertices", str(len(vertices)), "3", *vertices, "", "mfem_mesh_end", ""])
    temporary = f"{path}.{os.getpid()}"
    with open(temporary, "w") as f:
        f.write(text)
    os.replace(temporary, path)
    return str(path)


def write_cube(path, n=2, interior=False, volume_sets=True):
    """Unit cube of n^3 hexahedra, as a finite-element mesh file (v1.3, with attribute sets).

    Volume attribute 1 for x < 0.5 and 2 otherwise (sets "left", "right", unless `volume_sets`
    is false); boundary attributes 1 (z=0, set "inlet"), 2 (z=1, set "outlet"), 3 (all other
    faces, set "walls"), and with `interior` 4 on the faces inside the cube at x = 0.5 (set
    "middle", n even).
    Writing goes through a rename, so processes writing the same file at once never see a
    partial one.
    """
    p = n + 1

    def vertex(i, j, k):
        return i + p * (j + p * k)

    elements = []
    for k in range(n):
        for j in range(n):
            for i in range(n):
                v = [vertex(i, j, k), vertex(i + 1, j, k), vertex(i + 1, j + 1, k), vertex(i, j + 1, k)]
                v += [x + p * p for x in v]
                attribute = 1 if (i + 0.5) / n < 0.5 else 2
                elements.append(f"{attribute} 5 " + " ".join(map(str, v)))
    boundary = []
    for a in range(n):
        for b in range(n):
            boundary.append(f"1 3 {vertex(a, b, 0)} {vertex(a, b + 1, 0)} {vertex(a + 1, b + 1, 0)} {vertex(a + 1, b, 0)}")
            boundary.append(f"2 3 {vertex(a, b, n)} {vertex(a + 1, b, n)} {vertex(a + 1, b + 1, n)} {vertex(a, b + 1, n)}")
            boundary.append(f"3 3 {vertex(0, a, b)} {vertex(0, a, b + 1)} {vertex(0, a + 1, b + 1)} {vertex(0, a + 1, b)}")
            boundary.append(f"3 3 {vertex(n, a, b)} {vertex(n, a + 1, b)} {vertex(n, a + 1, b + 1)} {vertex(n, a, b + 1)}")
            boundary.append(f"3 3 {vertex(a, 0, b)} {vertex(a + 1, 0, b)} {vertex(a + 1, 0, b + 1)} {vertex(a, 0, b + 1)}")
            boundary.append(f"3 3 {vertex(a, n, b)} {vertex(a, n, b + 1)} {vertex(a + 1, n, b + 1)} {vertex(a + 1, n, b)}")
            if interior:
                m = n // 2
                boundary.append(f"4 3 {vertex(m, a, b)} {vertex(m, a + 1, b)} {vertex(m, a + 1, b + 1)} {vertex(m, a, b + 1)}")
    vertices = [f"{i / n} {j / n} {k / n}" for k in range(p) for j in range(p) for i in range(p)]

    boundary_sets = [("inlet", [1]), ("outlet", [2]), ("walls", [3])] + ([("middle", [4])] if interior else [])
    return write_mesh_text(path, elements, [("left", [1]), ("right", [2])] if volume_sets else [], boundary,
                           boundary_sets, vertices)


def write_split_box(path, n=4, body=False, turned=False):
    """The unit cube in n^3 hexahedra with a part for a model of its own (n a multiple of 4).

    Without `body` the part is the half x < 0.5 (volume 1, set "part"; the rest volume 2,
    "rest") and the faces inside the cube at x = 0.5 carry boundary attribute 4 ("cut").
    With `body` the part is the central cube of side 1/2 and its surface carries attribute 4.
    The normals of the faces of attribute 4 point out of the part, or into it when `turned`.
    Boundary attributes 1 (x = 0, "x0"), 2 (x = 1, "x1") and 3 (the other outer faces,
    "sides") in both.
    """
    p = n + 1
    lo, hi = (0, n // 2) if not body else (n // 4, 3 * n // 4)

    def vertex(i, j, k):
        return i + p * (j + p * k)

    def inside(i, j, k):
        if not body:
            return i < hi
        return all(lo <= c < hi for c in (i, j, k))

    elements = []
    for k in range(n):
        for j in range(n):
            for i in range(n):
                v = [vertex(i, j, k), vertex(i + 1, j, k), vertex(i + 1, j + 1, k), vertex(i, j + 1, k)]
                v += [x + p * p for x in v]
                elements.append(f"{1 if inside(i, j, k) else 2} 5 " + " ".join(map(str, v)))
    boundary = []

    def face(attribute, corners):
        boundary.append(f"{attribute} 3 " + " ".join(str(vertex(*c)) for c in corners))

    # Each face is listed by the cell below it along its normal axis: (i, j, k) and the axis.
    for a in range(n):
        for b in range(n):
            face(1, [(0, a, b), (0, a, b + 1), (0, a + 1, b + 1), (0, a + 1, b)])
            face(2, [(n, a, b), (n, a + 1, b), (n, a + 1, b + 1), (n, a, b + 1)])
            face(3, [(a, 0, b), (a + 1, 0, b), (a + 1, 0, b + 1), (a, 0, b + 1)])
            face(3, [(a, n, b), (a, n, b + 1), (a + 1, n, b + 1), (a + 1, n, b)])
            face(3, [(a, b, 0), (a, b + 1, 0), (a + 1, b + 1, 0), (a + 1, b, 0)])
            face(3, [(a, b, n), (a + 1, b, n), (a + 1, b + 1, n), (a, b + 1, n)])
    # A face inside the cube has its normal pointing out of the part, as an outer face does,
    # unless it is written turned over.
    def cut(below, above, corners):
        if below != above:
            face(4, corners if below != turned else corners[::-1])

    for i in range(1, n):
        for a in range(n):
            for b in range(n):
                cut(inside(i - 1, a, b), inside(i, a, b), [(i, a, b), (i, a + 1, b), (i, a + 1, b + 1), (i, a, b + 1)])
                cut(inside(a, i - 1, b), inside(a, i, b), [(a, i, b), (a, i, b + 1), (a + 1, i, b + 1), (a + 1, i, b)])
                cut(inside(a, b, i - 1), inside(a, b, i), [(a, b, i), (a + 1, b, i), (a + 1, b + 1, i), (a, b + 1, i)])
    vertices = [f"{i / n} {j / n} {k / n}" for k in range(p) for j in range(p) for i in range(p)]
    return write_mesh_text(path, elements, [("part", [1]), ("rest", [2])], boundary,
                           [("x0", [1]), ("x1", [2]), ("sides", [3]), ("cut", [4])], vertices)


def write_cut_cube(path, n=2, tets=False):
    """The unit cube of `write_cube` cut at x = 0.5: the right half has its own copies of the
    vertices on the cut, and the cut carries boundary faces on both sides.

    Volume attributes 1 (x < 0.5, set "left") and 2 ("right"); boundary attributes 1 (x = 0,
    set "x0"), 2 (x = 1, "x1"), 3 (the other outer faces, "walls"), 4 (the cut, left side,
    "side0") and 5 (the cut, right side, "side1"). n must be even. With `tets` each cell is six
    tetrahedra around its diagonal from the lowest corner to the highest, and each face two
    triangles along its own such diagonal, so the two sides of the cut still coincide.
    """
    import itertools
    p = n + 1
    half = n // 2

    def vertex(i, j, k, right=False):
        if right and i == half:
            return p * p * p + j + p * k
        return i + p * (j + p * k)

    grid = {vertex(i, j, k, right): (i, j, k) for k in range(p) for j in range(p) for i in range(p)
            for right in (False, True)}

    def positive(tet):
        a, b, c, d = (grid[v] for v in tet)
        u, v, w = ([q[x] - a[x] for x in range(3)] for q in (b, c, d))
        det = (u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0])
               + u[2] * (v[0] * w[1] - v[1] * w[0]))
        return tet if det > 0 else [tet[0], tet[2], tet[1], tet[3]]

    elements = []
    for k in range(n):
        for j in range(n):
            for i in range(n):
                right = i >= half
                if tets:
                    for order in itertools.permutations(range(3)):
                        corner = [i, j, k]
                        tet = [vertex(*corner, right)]
                        for axis in order:
                            corner[axis] += 1
                            tet.append(vertex(*corner, right))
                        elements.append(f"{2 if right else 1} 4 " + " ".join(map(str, positive(tet))))
                    continue
                corners = [(i, j), (i + 1, j), (i + 1, j + 1), (i, j + 1)]
                v = [vertex(a, b, k, right) for a, b in corners] + [vertex(a, b, k + 1, right) for a, b in corners]
                elements.append(f"{2 if right else 1} 5 " + " ".join(map(str, v)))
    boundary = []

    def quad(attribute, vertices):
        if not tets:
            boundary.append(f"{attribute} 3 " + " ".join(map(str, vertices)))
            return
        m = min(range(4), key=lambda c: sum(grid[vertices[c]]))
        q = vertices[m:] + vertices[:m]
        boundary.append(f"{attribute} 2 {q[0]} {q[1]} {q[2]}")
        boundary.append(f"{attribute} 2 {q[0]} {q[2]} {q[3]}")

    for a in range(n):
        for b in range(n):
            quad(1, [vertex(0, a, b), vertex(0, a, b + 1), vertex(0, a + 1, b + 1), vertex(0, a + 1, b)])
            quad(2, [vertex(n, a, b), vertex(n, a + 1, b), vertex(n, a + 1, b + 1), vertex(n, a, b + 1)])
            quad(4, [vertex(half, a, b), vertex(half, a + 1, b), vertex(half, a + 1, b + 1), vertex(half, a, b + 1)])
            quad(5, [vertex(half, a, b, True), vertex(half, a, b + 1, True), vertex(half, a + 1, b + 1, True),
                     vertex(half, a + 1, b, True)])
            for c in (0, n):
                right = a >= half
                quad(3, [vertex(a, c, b, right), vertex(a + 1, c, b, right), vertex(a + 1, c, b + 1, right),
                         vertex(a, c, b + 1, right)])
                quad(3, [vertex(a, b, c, right), vertex(a + 1, b, c, right), vertex(a + 1, b + 1, c, right),
                         vertex(a, b + 1, c, right)])
    vertices = [f"{i / n} {j / n} {k / n}" for k in range(p) for j in range(p) for i in range(p)]
    vertices += [f"0.5 {j / n} {k / n}" for k in range(p) for j in range(p)]

    return write_mesh_text(path, elements, [("left", [1]), ("right", [2])], boundary,
                           [("x0", [1]), ("x1", [2]), ("walls", [3]), ("side0", [4]), ("side1", [5])], vertices)


def write_nested_boxes(path, n=6):
    """The unit cube in n^3 cubes of six tetrahedra each: a core (volume 1, set "core") of the
    cells whose centre lies in [1/3, 2/3]^3, a gap around it (2, "gap") of those in
    [1/6, 5/6]^3, and a sleeve (3, "sleeve") of the rest. Boundary attributes 1 on the outer
    faces (set "outside"), 20 between core and gap ("core surface") and 21 between gap and
    sleeve ("sleeve surface"). n a multiple of 6.
    """
    p = n + 1

    def vertex(i, j, k):
        return i + p * (j + p * k)

    def attribute(i, j, k):
        def inside(lo, hi):
            return all(lo < (m + 0.5) / n < hi for m in (i, j, k))
        return 1 if inside(1 / 3, 2 / 3) else 2 if inside(1 / 6, 5 / 6) else 3

    coordinates = [(i / n, j / n, k / n) for k in range(p) for j in range(p) for i in range(p)]
    elements, faces = [], {}
    for k in range(n):
        for j in range(n):
            for i in range(n):
                a = attribute(i, j, k)
                # Every cube is cut along its diagonal from (i, j, k), so neighbours' faces match.
                for order in ((0, 1, 2), (0, 2, 1), (1, 0, 2), (1, 2, 0), (2, 0, 1), (2, 1, 0)):
                    step = [i, j, k]
                    tet = [vertex(*step)]
                    for axis in order:
                        step[axis] += 1
                        tet.append(vertex(*step))
                    x = [coordinates[v] for v in tet]
                    u, w, z = ([x[m][c] - x[0][c] for c in range(3)] for m in (1, 2, 3))
                    det = (u[0] * (w[1] * z[2] - w[2] * z[1]) - u[1] * (w[0] * z[2] - w[2] * z[0])
                           + u[2] * (w[0] * z[1] - w[1] * z[0]))
                    if det < 0:
                        tet[2], tet[3] = tet[3], tet[2]
                    elements.append(f"{a} 4 " + " ".join(map(str, tet)))
                    for skip in range(4):
                        face = tuple(v for m, v in enumerate(tet) if m != skip)
                        faces.setdefault(tuple(sorted(face)), []).append((a, face))
    boundary = []
    for sides in faces.values():
        volumes = {a for a, _ in sides}
        if len(sides) == 1:
            boundary.append("1 2 " + " ".join(map(str, sides[0][1])))
        elif volumes != {sides[0][0]}:
            boundary.append(f"{20 if volumes == {1, 2} else 21} 2 " + " ".join(map(str, sides[0][1])))
    vertices = [f"{x} {y} {z}" for x, y, z in coordinates]

    return write_mesh_text(path, elements, [("core", [1]), ("gap", [2]), ("sleeve", [3])], boundary,
                           [("outside", [1]), ("core surface", [20]), ("sleeve surface", [21])], vertices)


def write_rotor_in_stator(path, slide=False, columns=24):
    """A cylinder of radius 1.75 about the z axis, z in [0, 0.6], in three layers of wedges round a
    polygon of `columns` sides, each wedge cut into three tetrahedra. Volumes: 1 the rotor's ring,
    0.25 < r < 0.5 in the middle layer (a loop round the axis); 2 the rest of r < 0.75; 3 the
    stator's air; 4 the stator's ring, 1 < r < 1.25 in the middle layer; 7 a bar 1.5 < r < 1.75
    in the first three columns through the whole height. Boundaries: 1 the bottom and 2 the top
    (8 and 9 under and over the bar), 3 the outer side. With `slide` the vertices at r = 0.75 are
    doubled, the rotor's side of that cylinder 11 and the stator's 12.
    """
    import math
    radii = [0.0, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75]
    layers = [0.0, 0.2, 0.4, 0.6]
    plane, rings = [(0.0, 0.0)], {}
    for k, r in enumerate(radii[1:], 1):
        rings[k] = len(plane)
        plane += [(r * math.cos(2 * math.pi * j / columns), r * math.sin(2 * math.pi * j / columns))
                  for j in range(columns)]
    if slide:
        rings["stator"] = len(plane)
        plane += plane[rings[3]:rings[3] + columns]
    per_layer = len(plane)

    def vertex(ring, j, layer):
        return (0 if ring == 0 else rings[ring] + j % columns) + per_layer * layer

    def attribute(band, j, layer):
        if band == 1 and layer == 1:
            return 1
        if band < 3:
            return 2
        if band == 4 and layer == 1:
            return 4
        if band == 6 and j < 3:
            return 7
        return 3

    coordinates = [(x, y, z) for z in layers for x, y in plane]
    elements, faces = [], {}

    def prism(bottom, a):
        v = sorted(bottom)
        top = [p + per_layer for p in v]
        for tet in ([v[0], v[1], v[2], top[2]], [v[0], v[1], top[1], top[2]], [v[0], top[0], top[1], top[2]]):
            x = [coordinates[p] for p in tet]
            u, w, z = ([x[m][c] - x[0][c] for c in range(3)] for m in (1, 2, 3))
            if (u[0] * (w[1] * z[2] - w[2] * z[1]) - u[1] * (w[0] * z[2] - w[2] * z[0])
                    + u[2] * (w[0] * z[1] - w[1] * z[0])) < 0:
                tet[2], tet[3] = tet[3], tet[2]
            elements.append(f"{a} 4 " + " ".join(map(str, tet)))
            for skip in range(4):
                face = tuple(p for m, p in enumerate(tet) if m != skip)
                faces.setdefault(tuple(sorted(face)), []).append((a, face))

    for layer in range(3):
        for j in range(columns):
            for band in range(7):
                inner, outer = band, band + 1
                # The stator's side of the doubled cylinder.
                inner_ring = "stator" if slide and inner == 3 else inner
                a = attribute(band, j, layer)
                if band == 0:
                    prism([vertex(0, 0, layer), vertex(1, j, layer), vertex(1, j + 1, layer)], a)
                    continue
                prism([vertex(inner_ring, j, layer), vertex(outer, j, layer), vertex(outer, j + 1, layer)], a)
                prism([vertex(inner_ring, j, layer), vertex(outer, j + 1, layer), vertex(inner_ring, j + 1, layer)], a)
    boundary = []
    for sides in faces.values():
        if len(sides) != 1:
            continue
        a, face = sides[0]
        x = [coordinates[p] for p in face]
        z = sum(p[2] for p in x) / 3
        r = sum(math.hypot(p[0], p[1]) for p in x) / 3
        if z < 1e-9:
            b = 8 if a == 7 else 1
        elif z > 0.6 - 1e-9:
            b = 9 if a == 7 else 2
        elif r > 1.7:
            b = 3
        else:
            b = 11 if a == 2 else 12
        boundary.append(f"{b} 2 " + " ".join(map(str, face)))
    vertices = [f"{x!r} {y!r} {z!r}" for x, y, z in coordinates]
    return write_mesh_text(path, elements, [], boundary, [], vertices)


def write_touching_conductors(path, scale=1e-3):
    """Conductors that touch one another, in cells of `scale` on 15 x 15 x 4 of them: two square
    rings in the middle two layers, the inner one (1) round the square 6 < x, y < 9 and the outer
    one (5) round the inner, sharing its outer faces; in that square two bars through the whole
    height, 3 (x < 7) and 4 beside it, which share a face with each other and with the inner
    ring. Air is 2. The straight stretch of each ring's right leg beside its hole has an
    attribute of its own: 11 (9 < x < 12, 6 < y < 9) in the inner ring, 15 (x > 12,
    3 < y < 12) in the outer one. Boundaries: 7 and 9 the lower and upper ends of bar 3, 8 and
    10 those of bar 4, 1 the rest of the bottom, 2 of the top, 3 the sides (coordinates in cells)."""
    n = (15, 15, 4)
    vertex = lambda i, j, k: i + (n[0] + 1) * (j + (n[1] + 1) * k)  # noqa: E731

    def attribute(i, j, k):
        x, y = i + 0.5, j + 0.5
        if 6 < x < 9 and 6 < y < 9:
            return 3 if x < 7 else 4
        if not 1 <= k <= 2:
            return 2
        if 3 < x < 12 and 3 < y < 12:
            return 11 if x > 9 and 6 < y < 9 else 1
        return 15 if x > 12 and 3 < y < 12 else 5

    elements, boundary = [], []
    for k in range(n[2]):
        for j in range(n[1]):
            for i in range(n[0]):
                corners = [vertex(i + a, j + b, k + c) for c in (0, 1) for a, b in ((0, 0), (1, 0), (1, 1), (0, 1))]
                elements.append(f"{attribute(i, j, k)} 5 " + " ".join(map(str, corners)))

    def face(number, corners):
        boundary.append(f"{number} 3 " + " ".join(str(vertex(*c)) for c in corners))
    for j in range(n[1]):
        for i in range(n[0]):
            bar = attribute(i, j, 0)
            face({3: 7, 4: 8}.get(bar, 1), [(i, j, 0), (i, j + 1, 0), (i + 1, j + 1, 0), (i + 1, j, 0)])
            face({3: 9, 4: 10}.get(bar, 2), [(i, j, n[2]), (i + 1, j, n[2]), (i + 1, j + 1, n[2]), (i, j + 1, n[2])])
    for k in range(n[2]):
        for i in range(n[0]):
            face(3, [(i, 0, k), (i + 1, 0, k), (i + 1, 0, k + 1), (i, 0, k + 1)])
            face(3, [(i, n[1], k), (i, n[1], k + 1), (i + 1, n[1], k + 1), (i + 1, n[1], k)])
        for j in range(n[1]):
            face(3, [(0, j, k), (0, j, k + 1), (0, j + 1, k + 1), (0, j + 1, k)])
            face(3, [(n[0], j, k), (n[0], j + 1, k), (n[0], j + 1, k + 1), (n[0], j, k + 1)])
    vertices = [f"{scale * i!r} {scale * j!r} {scale * k!r}" for k in range(n[2] + 1) for j in range(n[1] + 1)
                for i in range(n[0] + 1)]
    return write_mesh_text(path, elements, [], boundary, [], vertices)
