#pragma once
// A mesh file that every process of a test reads: the first process writes it and the
// others wait until it is complete.
#include "TestUtils.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <fstream>
#include <map>
#include <numbers>
#include <vector>
#include <string>
#include <utility>

namespace vornel::test {

// `make` builds the mesh, on the writing process only.
template <std::invocable Make>
std::string writeSharedMesh(std::string path, Make&& make)
{
    if (worldRank() == 0)
    {
        mfem::Mesh const& mesh = std::forward<Make>(make)();
        std::ofstream out(path);
        out.precision(17);
        mesh.Print(out);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    return path;
}

inline std::string writeSharedMesh(std::string path, mfem::Mesh const& mesh)
{
    return writeSharedMesh(std::move(path), [&mesh]() -> mfem::Mesh const& { return mesh; });
}

// The mean of a boundary element's vertices, by which mesh writers place its attribute.
inline std::array<double, 3> boundaryElementCentre(mfem::Mesh const& mesh, int b)
{
    mfem::Array<int> vertices;
    mesh.GetBdrElementVertices(b, vertices);
    std::array<double, 3> c{0.0, 0.0, 0.0};
    for (int v : vertices)
        for (int i = 0; i < 3; ++i) c[i] += mesh.GetVertex(v)[i] / vertices.Size();
    return c;
}

// `box`'s hexahedra (attribute 1) and boundary quads, each of the attribute `outer(b)`
// gives it, with a boundary quad on every interior face to which `sheet(f, vertices)` gives
// an attribute above 0; `sheet` is handed the face's vertices and may reorder them to orient
// it. Not finalized.
template <typename Outer, typename Sheet>
mfem::Mesh withInteriorSheets(mfem::Mesh const& box, Outer&& outer, Sheet&& sheet)
{
    mfem::Mesh mesh(3, box.GetNV(), box.GetNE(), box.GetNBE());
    for (int v = 0; v < box.GetNV(); ++v) mesh.AddVertex(box.GetVertex(v));
    mfem::Array<int> vertices;
    for (int e = 0; e < box.GetNE(); ++e)
    {
        box.GetElementVertices(e, vertices);
        mesh.AddHex(vertices.GetData(), 1);
    }
    for (int b = 0; b < box.GetNBE(); ++b)
    {
        box.GetBdrElementVertices(b, vertices);
        mesh.AddBdrQuad(vertices.GetData(), outer(b));
    }
    for (int f = 0; f < box.GetNumFaces(); ++f)
    {
        if (!box.FaceIsInterior(f)) continue;
        box.GetFaceVertices(f, vertices);
        if (int const attribute = sheet(f, vertices); attribute > 0) mesh.AddBdrQuad(vertices.GetData(), attribute);
    }
    return mesh;
}

// A ball: a cube core [-inner/2, inner/2]^3 of m^3 hexahedra, a layer from the core's
// surface to the sphere of radius `inner`, and `shells` spherical shells from `inner` to
// `outer` whose radii grow geometrically (attribute 2; the rest attribute 1), curved at
// `order` with exact spheres. Boundary attribute 1 + 2 d + (side > 0) by the core face
// (axis d) the element grows from.
inline mfem::Mesh cubedBall(int m, double inner, double outer, int order, int shells = 1)
{
    double const a = 0.5 * inner;
    std::map<std::array<int, 4>, int> ids; // (i, j, l, layer)
    std::vector<std::array<double, 3>> points;
    auto cubePoint = [&](std::array<int, 3> const& g) {
        return std::array<double, 3>{-a + 2.0 * a * g[0] / m, -a + 2.0 * a * g[1] / m, -a + 2.0 * a * g[2] / m};
    };
    std::vector<double> radius{0.0};
    for (int k = 0; k < shells; ++k) radius.push_back(inner * std::pow(outer / inner, double(k) / shells));
    radius.push_back(outer);
    auto place = [&](std::array<double, 3> const& q, int layer, double zeta) {
        double const r = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        std::array<double, 3> lo = q, hi{};
        for (int c = 0; c < 3; ++c)
        {
            if (layer > 0) lo[c] = radius[static_cast<std::size_t>(layer)] * q[c] / r;
            hi[c] = radius[static_cast<std::size_t>(layer) + 1] * q[c] / r;
        }
        std::array<double, 3> x{};
        for (int c = 0; c < 3; ++c) x[c] = (1.0 - zeta) * lo[c] + zeta * hi[c];
        return x;
    };
    auto vertex = [&](std::array<int, 3> const& g, int layer) {
        auto [at, fresh] = ids.try_emplace({g[0], g[1], g[2], layer}, static_cast<int>(points.size()));
        if (fresh) points.push_back(layer == 0 ? cubePoint(g) : place(cubePoint(g), layer - 1, 1.0));
        return at->second;
    };
    struct Shell
    {
        std::array<std::array<int, 3>, 4> quad;
        int layer;
    };
    std::vector<std::array<int, 8>> hexes;
    std::vector<int> attributes;
    std::vector<Shell> maps; // per element; layer -1 for the core
    for (int l = 0; l < m; ++l)
        for (int j = 0; j < m; ++j)
            for (int i = 0; i < m; ++i)
            {
                std::array<int, 8> h{};
                int const corner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                          {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
                for (int v = 0; v < 8; ++v) h[v] = vertex({i + corner[v][0], j + corner[v][1], l + corner[v][2]}, 0);
                hexes.push_back(h);
                attributes.push_back(1);
                maps.push_back({{}, -1});
            }
    std::vector<std::pair<std::array<int, 4>, int>> outerQuads;
    for (int d = 0; d < 3; ++d)
        for (int side = 0; side < 2; ++side)
            for (int u = 0; u < m; ++u)
                for (int w = 0; w < m; ++w)
                {
                    int const e1 = (d + 1) % 3, e2 = (d + 2) % 3;
                    int const order4[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
                    std::array<std::array<int, 3>, 4> quad{};
                    for (int c = 0; c < 4; ++c)
                    {
                        int const k = side ? c : 3 - c; // outward normal e1 x e2 = e_d, reversed on the low side
                        quad[c][d] = side ? m : 0;
                        quad[c][e1] = u + order4[k][0];
                        quad[c][e2] = w + order4[k][1];
                    }
                    for (int layer = 0; layer <= shells; ++layer)
                    {
                        std::array<int, 8> h{};
                        for (int c = 0; c < 4; ++c)
                        {
                            h[c] = vertex(quad[c], layer);
                            h[c + 4] = vertex(quad[c], layer + 1);
                        }
                        hexes.push_back(h);
                        attributes.push_back(layer > 0 ? 2 : 1);
                        maps.push_back({quad, layer});
                    }
                    std::array<int, 4> top{};
                    for (int c = 0; c < 4; ++c) top[c] = vertex(quad[c], shells + 1);
                    outerQuads.push_back({top, 1 + 2 * d + side});
                }
    mfem::Mesh mesh(3, static_cast<int>(points.size()), static_cast<int>(hexes.size()),
                    static_cast<int>(outerQuads.size()));
    for (auto const& x : points) mesh.AddVertex(x[0], x[1], x[2]);
    for (std::size_t e = 0; e < hexes.size(); ++e) mesh.AddHex(hexes[e].data(), attributes[e]);
    for (auto const& [q, attribute] : outerQuads) mesh.AddBdrQuad(q.data(), attribute);
    mesh.FinalizeTopology();
    mesh.Finalize(false, false);
    mesh.SetCurvature(order);
    // Every node from the exact map of its element: flat on the core, radial in the layers.
    auto* nodes = mesh.GetNodes();
    auto const* space = nodes->FESpace();
    mfem::Array<int> vdofs;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto const& shell = maps[static_cast<std::size_t>(e)];
        if (shell.layer < 0) continue;
        auto const& rule = space->GetFE(e)->GetNodes();
        space->GetElementVDofs(e, vdofs);
        int const nd = rule.GetNPoints();
        for (int n = 0; n < nd; ++n)
        {
            auto const& ip = rule.IntPoint(n);
            double const weight[4] = {(1 - ip.x) * (1 - ip.y), ip.x * (1 - ip.y), ip.x * ip.y, (1 - ip.x) * ip.y};
            std::array<double, 3> q{0.0, 0.0, 0.0};
            for (int c = 0; c < 4; ++c)
            {
                auto const corner = cubePoint(shell.quad[static_cast<std::size_t>(c)]);
                for (int k = 0; k < 3; ++k) q[k] += weight[c] * corner[k];
            }
            auto const x = place(q, shell.layer, ip.z);
            for (int k = 0; k < 3; ++k) (*nodes)(vdofs[n + k * nd]) = x[k];
        }
    }
    return mesh;
}

// The shapes a box's cells take: parallelepipeds, trilinear hexahedra that are none, or
// second-order hexahedra.
enum class BoxCells
{
    Parallelepipeds,
    Trilinear,
    Curved
};

// n^3 cubes of 1 cm whose inner vertices (trilinear) or second-order nodes (curved) move by
// up to 2 mm in x and y, along waves of `halfWaves` half-periods across the box.
inline mfem::Mesh wavyBox(int n, BoxCells cells, int halfWaves)
{
    double const side = 0.01 * n;
    auto mesh = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, side, side, side);
    auto const shift = [side, halfWaves](double* x) {
        double const k = halfWaves * std::numbers::pi / side;
        double const wave = 0.002 * std::sin(std::numbers::pi * x[2] / side);
        double const dx = wave * std::sin(k * x[1]);
        x[1] += wave * std::sin(k * x[0]);
        x[0] += dx;
    };
    if (cells == BoxCells::Trilinear)
        for (int v = 0; v < mesh.GetNV(); ++v) shift(mesh.GetVertex(v));
    if (cells == BoxCells::Curved)
    {
        mesh.SetCurvature(2, false, 3, mfem::Ordering::byVDIM);
        auto& x = *mesh.GetNodes();
        for (int i = 0; i < x.Size() / 3; ++i) shift(&x(3 * i));
    }
    return mesh;
}

// A 0.1 m box of 6^3 cells, each cell's attribute given from where its centre lies: `inside(i,
// lo, hi)` says whether coordinate i lies between lo and hi cell widths.
template <typename Attribute>
mfem::Mesh sixCellBox(Attribute attributeOf)
{
    double const h = 0.1 / 6.0;
    auto mesh = mfem::Mesh::MakeCartesian3D(6, 6, 6, mfem::Element::HEXAHEDRON, 0.1, 0.1, 0.1);
    mfem::Vector c(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementCenter(e, c);
        auto inside = [&](int i, double lo, double hi) { return c(i) > lo * h && c(i) < hi * h; };
        mesh.SetAttribute(e, attributeOf(inside));
    }
    mesh.SetAttributes();
    return mesh;
}

// The six-cell box with attribute 2 a bar along z (a coil), 3 a block beside it, 1 air.
inline mfem::Mesh coilBesideBlockBox()
{
    return sixCellBox([](auto const& inside) {
        int attribute = 1;
        if (inside(0, 1, 2) && inside(1, 1, 2)) attribute = 2;
        if (inside(0, 3, 5) && inside(1, 3, 5) && inside(2, 1, 5)) attribute = 3;
        return attribute;
    });
}

} // namespace vornel::test
