// The serial pieces of partial remeshing: the region's surface, the kept rest of the
// mesh, the volume mesher and the splice, and the smoothing of flat region boundaries.
#include "Core/Machine/Logger.hpp"
#include "Core/Mesh/PartialRemeshing/Mesher.hpp"
#include "Core/Mesh/PartialRemeshing/PartialRemeshing.hpp"

#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

namespace vornel::detail {
void dropLoggerInstance();
} // namespace vornel::detail

namespace vornel::test {
namespace {

using Surface = PartialRemeshing::SurfaceMeshData;

// n x 1 x 1 unit cubes of six tetrahedra along x; cube i gets attribute attributes[i].
mfem::Mesh slab(std::vector<int> const& attributes)
{
    int const n = static_cast<int>(attributes.size());
    auto mesh = mfem::Mesh::MakeCartesian3D(n, 1, 1, mfem::Element::TETRAHEDRON, n, 1.0, 1.0);
    mfem::Vector c(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementCenter(e, c);
        mesh.SetAttribute(e, attributes[static_cast<int>(c(0))]);
    }
    mesh.SetAttributes();
    mesh.EnsureNodes();
    return mesh;
}

std::array<double, 3> point(Surface const& s, int v)
{
    return {s.vertices[v].x, s.vertices[v].y, s.vertices[v].z};
}

TEST(PartialRemeshing, SurfaceIsClosedOutwardAndCarriesBoundaryAttributes)
{
    auto mesh = slab({1, 2});
    auto const surface = PartialRemeshing::extractSurface(mesh, 2);
    // A unit cube: 12 triangles, 8 vertices, 2 of them on the shared face x = 1.
    ASSERT_EQ(surface.triangles.size(), 12u);
    EXPECT_EQ(surface.vertices.size(), 8u);
    EXPECT_EQ(surface.vertexMap.size(), 8u);
    std::map<std::pair<int, int>, int> directed;
    for (auto const& t : surface.triangles)
    {
        auto const p = point(surface, t.corners[0]), q = point(surface, t.corners[1]), r = point(surface, t.corners[2]);
        double const a[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
        double const b[3] = {r[0] - p[0], r[1] - p[1], r[2] - p[2]};
        double const n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        double const centre[3] = {1.5, 0.5, 0.5};
        double s = 0.0;
        for (int i = 0; i < 3; ++i) s += n[i] * ((p[i] + q[i] + r[i]) / 3.0 - centre[i]);
        EXPECT_GT(s, 0.0);
        bool const shared = p[0] == 1.0 && q[0] == 1.0 && r[0] == 1.0;
        // The library numbers the box's sides: z=0: 1, y=0: 2, x=max: 3, y=1: 4, x=0: 5, z=1: 6.
        bool const right = p[0] == 2.0 && q[0] == 2.0 && r[0] == 2.0;
        bool const bottom = p[2] == 0.0 && q[2] == 0.0 && r[2] == 0.0;
        int const expected = shared ? 0 : right ? 3 : bottom ? 1 : -1;
        if (expected >= 0)
        {
            EXPECT_EQ(t.attribute, expected);
        }
        for (int k = 0; k < 3; ++k) ++directed[{t.corners[k], t.corners[(k + 1) % 3]}];
    }
    for (auto const& [edge, count] : directed)
    {
        EXPECT_EQ(count, 1);
        EXPECT_EQ(directed.count({edge.second, edge.first}), 1u);
    }

    auto mixed = mfem::Mesh::MakeCartesian3D(2, 1, 1, mfem::Element::WEDGE);
    mixed.EnsureNodes();
    EXPECT_THROW_MSG(PartialRemeshing::extractSurface(mixed, 1), std::runtime_error,
                     "Only triangular faces are currently supported.");
}

// An internal boundary between two kept volumes survives the copy (and so every remesh).
TEST(PartialRemeshing, KeptPartKeepsItsInternalBoundaries)
{
    auto source = slab({1, 3, 2});
    mfem::Array<int> vertices;
    mfem::Mesh marked(3, source.GetNV(), source.GetNE(), 0, 3);
    for (int v = 0; v < source.GetNV(); ++v) marked.AddVertex(source.GetVertex(v));
    for (int e = 0; e < source.GetNE(); ++e)
    {
        source.GetElementVertices(e, vertices);
        marked.AddTet(vertices.GetData(), source.GetAttribute(e));
    }
    for (int b = 0; b < source.GetNBE(); ++b)
    {
        source.GetBdrElementVertices(b, vertices);
        marked.AddBdrTriangle(vertices.GetData(), source.GetBdrAttribute(b));
    }
    int interior = 0;
    for (int f = 0; f < source.GetNumFaces(); ++f)
    {
        int e1, e2;
        source.GetFaceElements(f, &e1, &e2);
        if (e2 < 0 || source.GetAttribute(e1) == source.GetAttribute(e2)) continue;
        if (source.GetAttribute(e1) + source.GetAttribute(e2) != 4) continue; // between 1 and 3
        source.GetFaceVertices(f, vertices);
        marked.AddBdrTriangle(vertices.GetData(), 9);
        ++interior;
    }
    ASSERT_EQ(interior, 2);
    marked.FinalizeTopology(false);
    marked.Finalize(false, true);
    marked.EnsureNodes();

    mfem::Mesh target(3, 0, 0, 0, 3);
    auto const [vertexMap, elementMap] = PartialRemeshing::copy_mesh(marked, target, 2);
    EXPECT_EQ(elementMap.size(), 12u);
    EXPECT_EQ(vertexMap.size(), 12u);
    int copied = 0;
    for (int b = 0; b < target.GetNBE(); ++b) copied += target.GetBdrAttribute(b) == 9;
    EXPECT_EQ(copied, 2);

    mfem::Mesh nothingKept(3, 0, 0, 0, 3);
    auto one = slab({2});
    auto const [none, noElements] = PartialRemeshing::copy_mesh(one, nothingKept, 2);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(noElements.empty());
    EXPECT_EQ(nothingKept.GetNE(), 0);

    EXPECT_THROW_MSG(PartialRemeshing::inverse_unordered_map({{1, 5}, {2, 5}}), std::runtime_error,
                     "inverse_unordered_map: input map has duplicate values; inverse would not be 1-to-1");
}

// The mesher fills the region, keeps the surface vertices first and exactly, gives the
// positive surface attributes to boundary triangles on the faces that carry them, and its
// nodes agree with its vertices.
TEST(PartialRemeshing, VolumeMesherAndSplice)
{
    auto mesh = slab({1, 2, 1});
    auto surface = PartialRemeshing::extractSurface(mesh, 2);
    // Outer faces carry 1, 2, 4 and 6; make them 3 and 7, met after the shared faces' 0.
    for (auto& t : surface.triangles)
        if (t.attribute != 0) t.attribute = t.attribute <= 2 ? 3 : 7;
    std::stable_sort(surface.triangles.begin(), surface.triangles.end(),
                     [](auto const& a, auto const& b) { return a.attribute < b.attribute; });
    auto region = Mesher::GenerateVolumeMesh(surface, true, 0.7, 1);
    ASSERT_EQ(region.GetNodes()->FESpace()->GetMesh(), &region);
    double volume = 0.0;
    for (int e = 0; e < region.GetNE(); ++e)
    {
        EXPECT_EQ(region.GetAttribute(e), 1);
        volume += region.GetElementVolume(e);
    }
    EXPECT_NEAR(volume, 1.0, 1e-12);
    std::map<std::array<int, 3>, int> attributeOf;
    int positive = 0;
    for (auto const& t : surface.triangles)
    {
        auto key = t.corners;
        std::sort(key.begin(), key.end());
        attributeOf[key] = t.attribute;
        positive += t.attribute > 0;
    }
    EXPECT_EQ(region.GetNBE(), positive);
    mfem::Array<int> vertices;
    for (int b = 0; b < region.GetNBE(); ++b)
    {
        region.GetBdrElementVertices(b, vertices);
        std::array<int, 3> key{vertices[0], vertices[1], vertices[2]};
        std::sort(key.begin(), key.end());
        ASSERT_TRUE(attributeOf.contains(key)) << b;
        EXPECT_EQ(region.GetBdrAttribute(b), attributeOf.at(key)) << b;
    }
    mfem::Array<int> vdofs;
    for (std::size_t v = 0; v < surface.vertices.size(); ++v)
    {
        double const* x = region.GetVertex(static_cast<int>(v));
        EXPECT_EQ(x[0], surface.vertices[v].x);
        EXPECT_EQ(x[1], surface.vertices[v].y);
        EXPECT_EQ(x[2], surface.vertices[v].z);
        region.GetNodes()->FESpace()->GetVertexVDofs(static_cast<int>(v), vdofs);
        for (int c = 0; c < 3; ++c) EXPECT_EQ((*region.GetNodes())(vdofs[c]), x[c]);
    }

    auto spliced = PartialRemeshing::create_new_mesh(mesh, 2, region, surface.vertexMap);
    EXPECT_EQ(spliced.elementMap.size(), 12u);
    EXPECT_EQ(spliced.mesh->GetNE(), 12 + region.GetNE());
    // Glued at the shared vertices: 16 vertices of the two kept cubes, plus the region's own.
    EXPECT_EQ(spliced.mesh->GetNV(), 16 + region.GetNV() - 8);
    double total = 0.0;
    for (int e = 0; e < spliced.mesh->GetNE(); ++e) total += spliced.mesh->GetElementVolume(e);
    EXPECT_NEAR(total, 3.0, 1e-12);
    for (auto [o, n] : spliced.elementMap) EXPECT_EQ(spliced.mesh->GetAttribute(n), mesh.GetAttribute(o));
}

// 3 x 3 x 3 unit cubes of six tetrahedra: the cube at `region` has attribute 2, the one at
// `body` 1, the rest 3. Besides the library's outer faces (1 to 6), faces between region and
// body carry 20, between region and the rest 21, between body and the rest 22.
mfem::Mesh boxWithInterfaces(std::array<int, 3> region, std::array<int, 3> body)
{
    auto source = mfem::Mesh::MakeCartesian3D(3, 3, 3, mfem::Element::TETRAHEDRON, 3.0, 3.0, 3.0);
    mfem::Vector c(3);
    auto at = [&](std::array<int, 3> const& cube) {
        for (int k = 0; k < 3; ++k)
            if (static_cast<int>(c(k)) != cube[k]) return false;
        return true;
    };
    mfem::Mesh mesh(3, source.GetNV(), source.GetNE(), 0, 3);
    mfem::Array<int> vertices;
    for (int v = 0; v < source.GetNV(); ++v) mesh.AddVertex(source.GetVertex(v));
    for (int e = 0; e < source.GetNE(); ++e)
    {
        source.GetElementCenter(e, c);
        source.GetElementVertices(e, vertices);
        mesh.AddTet(vertices.GetData(), at(region) ? 2 : at(body) ? 1 : 3);
    }
    for (int b = 0; b < source.GetNBE(); ++b)
    {
        source.GetBdrElementVertices(b, vertices);
        mesh.AddBdrTriangle(vertices.GetData(), source.GetBdrAttribute(b));
    }
    for (int f = 0; f < source.GetNumFaces(); ++f)
    {
        int e1 = -1, e2 = -1;
        source.GetFaceElements(f, &e1, &e2);
        if (e2 < 0) continue;
        int const a = mesh.GetAttribute(e1), b = mesh.GetAttribute(e2);
        if (a == b) continue;
        source.GetFaceVertices(f, vertices);
        mesh.AddBdrTriangle(vertices.GetData(), a + b == 3 ? 20 : a + b == 5 ? 21 : 22);
    }
    mesh.FinalizeTopology(false);
    mesh.Finalize(false, true);
    mesh.EnsureNodes();
    return mesh;
}

std::map<int, double> boundaryAreas(mfem::Mesh& mesh)
{
    std::map<int, double> areas;
    mfem::Array<int> v;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        mesh.GetBdrElementVertices(b, v);
        double const *p = mesh.GetVertex(v[0]), *q = mesh.GetVertex(v[1]), *r = mesh.GetVertex(v[2]);
        double const a[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
        double const d[3] = {r[0] - p[0], r[1] - p[1], r[2] - p[2]};
        areas[mesh.GetBdrAttribute(b)] += 0.5 * std::hypot(a[1] * d[2] - a[2] * d[1], a[2] * d[0] - a[0] * d[2],
                                                           a[0] * d[1] - a[1] * d[0]);
    }
    return areas;
}

// The splice keeps every boundary element as it was, interior ones included, and adds none:
// for a region enclosed by other volumes (whose surface has no boundary attribute at all,
// so the mesher gives it no boundary element) and for one on the outer boundary.
TEST(PartialRemeshing, SpliceKeepsEveryBoundaryElementAsItWas)
{
    // The same process-local meshing on every process: once is enough.
    VORNEL_SERIAL_ONLY();
    struct Case
    {
        char const* name;
        std::array<int, 3> region, body;
    };
    for (auto const& [name, region, body] : {Case{"enclosed", {1, 1, 1}, {0, 1, 1}},
                                             Case{"on the outer boundary", {1, 1, 2}, {1, 1, 1}}})
    {
        SCOPED_TRACE(name);
        auto mesh = boxWithInterfaces(region, body);
        auto const before = boundaryAreas(mesh);
        ASSERT_NEAR(before.at(20), 1.0, 1e-12);
        auto const surface = PartialRemeshing::extractSurface(mesh, 2);
        auto meshed = Mesher::GenerateVolumeMesh(surface, true, 0.7, 1);
        int outerFaces = 0;
        for (auto const& t : surface.triangles) outerFaces += t.attribute > 0;
        EXPECT_EQ(meshed.GetNBE(), outerFaces);
        auto spliced = PartialRemeshing::create_new_mesh(mesh, 2, meshed, surface.vertexMap);
        auto const after = boundaryAreas(*spliced.mesh);
        ASSERT_EQ(after.size(), before.size());
        for (auto const& [attribute, area] : before) EXPECT_NEAR(after.at(attribute), area, 1e-12) << attribute;
        EXPECT_EQ(spliced.mesh->GetNBE(), mesh.GetNBE());
    }
}

// What Netgen cannot fill fails with its volume failure code, also where the library says
// it succeeded; what it would crash on, or search for minutes on (an open surface), is
// refused before it is handed over. Each failure leaves the library shut down, so the next
// meshing starts afresh.
TEST(PartialRemeshing, SurfacesTheMesherCannotFillAreRefused)
{
    // The same process-local meshing on every process: once is enough.
    VORNEL_SERIAL_ONLY();
    auto mesh = slab({1, 2, 1});
    auto const cube = PartialRemeshing::extractSurface(mesh, 2);

    auto inverted = cube;
    for (auto& t : inverted.triangles) std::swap(t.corners[1], t.corners[2]);
    auto open = cube;
    open.triangles.pop_back();
    // A corner pushed through the opposite face: closed, but folded through itself.
    auto folded = cube;
    for (auto& v : folded.vertices)
        if (v.x == 2.0 && v.y == 1.0 && v.z == 1.0) v = {0.5, 0.5, 0.5};
    auto empty = cube;
    empty.triangles.clear();
    auto unbounded = cube;
    unbounded.vertices[3].y = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        char const* name;
        Surface const& surface;
        std::string message; // the whole message, or its start when it ends in "..."
    };
    for (auto const& [name, surface, message] : {
             Case{"inverted", inverted,
                  "Failed to generate volume mesh failed with error code 2: on the surface of 12 triangles, 0 "
                  "tetrahedra: it made no tetrahedra"},
             Case{"open", open,
                  "Failed to generate volume mesh failed with error code 1: the surface of 11 triangles handed to "
                  "the volume mesher is not closed: 3 of its edges are not shared by two triangles that run along them in opposite directions."},
             Case{"folded", folded, "Failed to generate volume mesh failed with error code 2: on the surface of 12 "
                                    "triangles, ..."},
             Case{"empty", empty,
                  "Failed to generate volume mesh failed with error code 1: the surface handed to the volume mesher "
                  "has no triangles (8 vertices)."},
             Case{"not finite", unbounded,
                  "Failed to generate volume mesh failed with error code 1: vertex 3 of the surface handed to the "
                  "volume mesher is at (1, nan, 1); every coordinate must be a finite number."},
         })
    {
        SCOPED_TRACE(name);
        try
        {
            Mesher::GenerateVolumeMesh(surface, true, 0.7, 1);
            ADD_FAILURE() << "no error";
        }
        catch (MeshingFailure const& e)
        {
            if (message.ends_with("..."))
            {
                EXPECT_TRUE(std::string(e.what()).starts_with(message.substr(0, message.size() - 3))) << e.what();
            }
            else
            {
                EXPECT_EQ(e.what(), message);
            }
        }
        EXPECT_EQ(Mesher::GenerateVolumeMesh(cube, true, 0.7, 1).GetNBE(), 8);
    }
}

// The surface checks only speak at DEBUG and stop nothing: a folded surface still goes to
// Netgen, whose failure is what the caller gets.
TEST(PartialRemeshing, SurfaceChecksSpeakOnlyAtDebug)
{
    auto mesh = slab({1, 2, 1});
    auto folded = PartialRemeshing::extractSurface(mesh, 2);
    for (auto& v : folded.vertices)
        if (v.x == 2.0 && v.y == 1.0 && v.z == 1.0) v = {0.5, 0.5, 0.5};
    auto open = PartialRemeshing::extractSurface(mesh, 2);
    open.triangles.pop_back();
    bool const hadLogger = Logger::getInstance() != nullptr;
    Verbosity const before = Logger::getLogLevel();
    for (Verbosity level : {Verbosity::DEBUG, Verbosity::DEFAULT})
    {
        Logger::createInstance(test::worldRank() == 0, level);
        std::string logged;
        for (auto const* surface : {&folded, &open})
        {
            test::OutputCapture capture;
            EXPECT_THROW(Mesher::GenerateVolumeMesh(*surface, true, 0.7, 1), MeshingFailure);
            logged += capture.text();
        }
        bool const shown = level == Verbosity::DEBUG && test::worldRank() == 0;
        for (char const* line : {"[DEBUG] Mesher: Surface mesh check is Not OK.\n",
                                 "[DEBUG] Mesher: Surface mesh boundary is NOT consistent.\n"})
            EXPECT_EQ(logged.find(line) != std::string::npos, shown) << line;
    }
    if (hadLogger)
        Logger::createInstance(test::worldRank() == 0, before);
    else
        detail::dropLoggerInstance();
}

// A triangulation from Netgen's planar mesher is valid when its triangles all turn one way,
// fill the region's area, and meet edge to edge, every edge inside shared by two triangles
// and every other lying on the boundary segments, whose length it then covers once.
void expectValidTriangulation(Mesher::Triangulation2D const& t, std::vector<std::array<double, 2>> const& points,
                              std::vector<std::array<int, 2>> const& segments, double area, double maxSize)
{
    ASSERT_FALSE(t.triangles.empty());
    auto const& x = t.points;
    double covered = 0.0;
    int sign = 0;
    std::map<std::pair<int, int>, int> edges;
    for (auto const& [a, b, c] : t.triangles)
    {
        for (int p : {a, b, c}) ASSERT_TRUE(p >= 0 && p < static_cast<int>(x.size()));
        double const doubled = (x[b][0] - x[a][0]) * (x[c][1] - x[a][1]) - (x[b][1] - x[a][1]) * (x[c][0] - x[a][0]);
        ASSERT_NE(doubled, 0.0);
        if (sign == 0) sign = doubled > 0 ? 1 : -1;
        EXPECT_EQ(doubled > 0 ? 1 : -1, sign);
        covered += std::abs(doubled) / 2;
        for (auto [p, q] : {std::pair{a, b}, std::pair{b, c}, std::pair{c, a}})
        {
            ++edges[{std::min(p, q), std::max(p, q)}];
            EXPECT_LE(std::hypot(x[q][0] - x[p][0], x[q][1] - x[p][1]), 2 * maxSize);
        }
    }
    EXPECT_NEAR(covered, area, 1e-12);
    auto onSegment = [&](std::array<double, 2> const& p) {
        for (auto [a, b] : segments)
        {
            auto const &u = points[a], &v = points[b];
            double const along = std::hypot(v[0] - u[0], v[1] - u[1]);
            double const across = (v[0] - u[0]) * (p[1] - u[1]) - (v[1] - u[1]) * (p[0] - u[0]);
            if (std::abs(across) <= 1e-12 * along &&
                std::hypot(p[0] - u[0], p[1] - u[1]) + std::hypot(p[0] - v[0], p[1] - v[1]) <= along * (1 + 1e-12))
                return true;
        }
        return false;
    };
    double boundary = 0.0, length = 0.0;
    for (auto [edge, count] : edges)
    {
        ASSERT_LE(count, 2);
        if (count == 2) continue;
        auto const &p = x[edge.first], &q = x[edge.second];
        EXPECT_TRUE(onSegment(p) && onSegment(q)) << edge.first << "-" << edge.second;
        boundary += std::hypot(q[0] - p[0], q[1] - p[1]);
    }
    for (auto [a, b] : segments) length += std::hypot(points[b][0] - points[a][0], points[b][1] - points[a][1]);
    EXPECT_NEAR(boundary, length, 1e-12);
}

TEST(Mesher, Triangulate2DMeshesAPolygonRegion)
{
    std::vector<std::array<double, 2>> square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    std::vector<std::array<int, 2>> const around{{0, 1}, {1, 2}, {2, 3}, {3, 0}};
    std::vector<std::array<int, 2>> const backwards{{1, 0}, {2, 1}, {3, 2}, {0, 3}};
    expectValidTriangulation(Mesher::Triangulate2D(square, around, 0.25), square, around, 1.0, 0.25);
    expectValidTriangulation(Mesher::Triangulate2D(square, backwards, 0.25), square, backwards, 1.0, 0.25);
    expectValidTriangulation(Mesher::Triangulate2D(square, around, 2.0), square, around, 1.0, 2.0);

    // A triangular hole, its loop running the other way.
    auto holed = square;
    holed.insert(holed.end(), {{0.25, 0.25}, {0.75, 0.25}, {0.5, 0.75}});
    auto withHole = around;
    withHole.insert(withHole.end(), {{4, 6}, {6, 5}, {5, 4}});
    expectValidTriangulation(Mesher::Triangulate2D(holed, withHole, 0.2), holed, withHole, 1.0 - 0.125, 0.2);

    for (auto const& empty : {Mesher::Triangulate2D({{0, 0}, {1, 0}}, {{0, 1}, {1, 0}}, 0.25),
                              Mesher::Triangulate2D(square, {}, 0.25)})
    {
        EXPECT_TRUE(empty.points.empty());
        EXPECT_TRUE(empty.triangles.empty());
    }
}

// Netgen's planar mesher crashes on these instead of failing.
TEST(Mesher, Triangulate2DRefusesWhatNetgenCannotTake)
{
    std::vector<std::array<double, 2>> const square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    std::vector<std::array<int, 2>> const around{{0, 1}, {1, 2}, {2, 3}, {3, 0}};
    auto unbounded = square;
    unbounded[2][0] = std::numeric_limits<double>::infinity();
    struct Case
    {
        std::vector<std::array<double, 2>> points;
        std::vector<std::array<int, 2>> segments;
        double size;
        char const* message;
    };
    for (auto const& [points, segments, size, message] : {
             Case{square, {{0, 1}, {1, 2}}, 0.25,
                  "Mesher::Triangulate2D: the segments do not close: 1 more of them leave point 0 than reach it."},
             Case{square, {{0, 2}, {2, 1}, {1, 3}, {3, 0}}, 0.25,
                  "Mesher::Triangulate2D: segments 0 and 2 cross or overlap; the boundary must not."},
             Case{square, {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 1}, {1, 0}}, 0.25,
                  "Mesher::Triangulate2D: segments 0 and 4 cross or overlap; the boundary must not."},
             Case{square, {{0, 1}, {1, 4}, {4, 0}}, 0.25,
                  "Mesher::Triangulate2D: segment 1 joins points 1 and 4; it must join two different points of the "
                  "4 given."},
             Case{unbounded, around, 0.25,
                  "Mesher::Triangulate2D: point 2 is at (inf, 1); every coordinate must be a finite number."},
             Case{square, around, 0.0,
                  "Mesher::Triangulate2D: the maximum element size is 0; it must be a positive number."},
         })
    {
        SCOPED_TRACE(message);
        EXPECT_THROW_MSG(Mesher::Triangulate2D(points, segments, size), std::runtime_error, message);
    }
}

TEST(PartialRemeshing, FlatBoundaryRelaxationStaysInItsPlane)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::TETRAHEDRON);
    mesh.EnsureNodes();
    auto& nodes = *mesh.GetNodes();
    auto const& space = *nodes.FESpace();
    // The centre of the face z = 0, pulled aside within the face.
    int centre = -1;
    for (int d = 0; d < space.GetNDofs(); ++d)
        if (nodes(space.DofToVDof(d, 0)) == 0.5 && nodes(space.DofToVDof(d, 1)) == 0.5 &&
            nodes(space.DofToVDof(d, 2)) == 0.0)
            centre = d;
    ASSERT_GE(centre, 0);
    nodes(space.DofToVDof(centre, 0)) = 0.7;
    nodes(space.DofToVDof(centre, 1)) = 0.4;
    mfem::Vector const before = nodes;
    PartialRemeshing::relaxRegionBoundary(mesh, 1, 0);
    mfem::Vector difference = nodes;
    difference -= before;
    EXPECT_EQ(difference.Normlinf(), 0.0);

    PartialRemeshing::relaxRegionBoundary(mesh, 1, 20);
    difference = nodes;
    difference -= before;
    // Only the centre moved, within z = 0, back towards the middle of its neighbours.
    for (int d = 0; d < space.GetNDofs(); ++d)
        for (int c = 0; c < 3; ++c)
            if (d != centre)
            {
                EXPECT_EQ(difference(space.DofToVDof(d, c)), 0.0);
            }
    EXPECT_EQ(nodes(space.DofToVDof(centre, 2)), 0.0);
    EXPECT_LT(std::hypot(nodes(space.DofToVDof(centre, 0)) - 0.5, nodes(space.DofToVDof(centre, 1)) - 0.5),
              std::hypot(0.2, 0.1));

    // The same centre stays put once it also belongs to cells outside the region.
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mfem::Vector c;
        mesh.GetElementCenter(e, c);
        mesh.SetAttribute(e, c(0) > 0.5 ? 2 : 1);
    }
    mesh.SetAttributes();
    nodes(space.DofToVDof(centre, 0)) = 0.7;
    nodes(space.DofToVDof(centre, 1)) = 0.4;
    mfem::Vector const pinned = nodes;
    PartialRemeshing::relaxRegionBoundary(mesh, 1, 20);
    difference = nodes;
    difference -= pinned;
    EXPECT_EQ(difference.Normlinf(), 0.0);

    mfem::Mesh bare = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::TETRAHEDRON);
    PartialRemeshing::relaxRegionBoundary(bare, 1, 5); // no nodes: nothing to do
    EXPECT_EQ(bare.GetNodes(), nullptr);
}

} // namespace
} // namespace vornel::test
