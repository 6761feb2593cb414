// The planar side of partial remeshing: the polygon mesher, the surface checks, and the
// re-triangulation of cut planes through the y axis.
#include "Core/Mesh/PartialRemeshing/PartialRemeshing.hpp"
#include "Core/Mesh/PartialRemeshing/PlanarMesher.hpp"

#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cmath>
#include <stdexcept>
#include <utility>

namespace vornel::test {
namespace {

using Surface = PartialRemeshing::SurfaceMeshData;

double area(PlanarTriangulation const& mesh)
{
    double sum = 0.0;
    for (auto const& [a, b, c] : mesh.triangles)
    {
        auto const &A = mesh.points[a], &B = mesh.points[b], &C = mesh.points[c];
        sum += 0.5 * ((B.s - A.s) * (C.t - A.t) - (B.t - A.t) * (C.s - A.s));
    }
    return sum;
}

std::vector<LoopPoint> square(int first, double low, double high, bool clockwise = false)
{
    std::vector<LoopPoint> loop{{first, low, low}, {first + 1, high, low}, {first + 2, high, high}, {first + 3, low, high}};
    if (clockwise) std::reverse(loop.begin(), loop.end());
    return loop;
}

TEST(PlanarMesher, SquareRefinesToFourTrianglesAroundItsCentre)
{
    auto const mesh = meshPlanarRegion(square(10, 0.0, 2.0), {});
    ASSERT_EQ(mesh.points.size(), 5u);
    EXPECT_EQ(mesh.points[4].vertex, -1);
    EXPECT_NEAR(mesh.points[4].s, 1.0, 1e-14);
    EXPECT_NEAR(mesh.points[4].t, 1.0, 1e-14);
    ASSERT_EQ(mesh.triangles.size(), 4u);
    for (auto const& t : mesh.triangles) EXPECT_NE(std::find(t.begin(), t.end(), 4), t.end());
    EXPECT_NEAR(area(mesh), 4.0, 1e-12);

    // A vertex visited twice is one point; two points or fewer give nothing.
    auto twice = square(0, 0.0, 1.0);
    twice.insert(twice.begin() + 2, twice[1]);
    EXPECT_EQ(meshPlanarRegion(twice, {}).points.size(), 5u);
    EXPECT_TRUE(meshPlanarRegion({{0, 0, 0}, {1, 1, 0}}, {}).triangles.empty());
}

TEST(PlanarMesher, HolesStayEmpty)
{
    auto const mesh = meshPlanarRegion(square(0, 0.0, 4.0), {square(4, 1.0, 3.0, true)});
    EXPECT_NEAR(area(mesh), 16.0 - 4.0, 1e-10);
    for (auto const& [a, b, c] : mesh.triangles)
    {
        double const s = (mesh.points[a].s + mesh.points[b].s + mesh.points[c].s) / 3;
        double const t = (mesh.points[a].t + mesh.points[b].t + mesh.points[c].t) / 3;
        EXPECT_FALSE(s > 1.0 && s < 3.0 && t > 1.0 && t < 3.0);
    }
    for (auto const& p : mesh.points)
        EXPECT_FALSE(p.vertex < 0 && p.s > 1.0 && p.s < 3.0 && p.t > 1.0 && p.t < 3.0);
}

// The tetrahedron (0,0,0), (1,0,0), (0,1,0), (0,0,1) with outward triangles, scaled.
Surface tetrahedron(double scale, double shift = 0.0)
{
    Surface s;
    s.vertices = {{shift, shift, shift}, {scale + shift, shift, shift}, {shift, scale + shift, shift},
                  {shift, shift, scale + shift}};
    s.triangles = {{{0, 2, 1}, 1}, {{0, 1, 3}, 1}, {{0, 3, 2}, 1}, {{1, 2, 3}, 1}};
    return s;
}

Surface joined(Surface a, Surface const& b)
{
    int const offset = static_cast<int>(a.vertices.size());
    a.vertices.insert(a.vertices.end(), b.vertices.begin(), b.vertices.end());
    for (auto t : b.triangles)
    {
        for (int& c : t.corners) c += offset;
        a.triangles.push_back(t);
    }
    return a;
}

// In metres and in millimetres alike: the candidate grid follows the triangles' size.
TEST(SurfaceChecks, ClosedOrientedAndFreeOfIntersections)
{
    for (double scale : {1.0, 1000.0})
    {
        std::unordered_set<int> const remesh{1};
        EXPECT_TRUE(PartialRemeshing::checkSurfaceValidity(tetrahedron(scale), remesh)) << scale;
        auto flipped = tetrahedron(scale);
        std::swap(flipped.triangles[3].corners[1], flipped.triangles[3].corners[2]);
        EXPECT_FALSE(PartialRemeshing::checkSurfaceValidity(flipped, remesh));
        PartialRemeshing::orientTrianglesConsistently(flipped);
        EXPECT_TRUE(PartialRemeshing::checkSurfaceValidity(flipped, remesh));
        auto open = tetrahedron(scale);
        open.triangles.pop_back();
        EXPECT_FALSE(PartialRemeshing::checkSurfaceValidity(open, remesh));
        // Two closed surfaces through each other, and two apart.
        EXPECT_FALSE(
            PartialRemeshing::checkSurfaceValidity(joined(tetrahedron(scale), tetrahedron(scale, 0.2 * scale)), remesh));
        EXPECT_TRUE(
            PartialRemeshing::checkSurfaceValidity(joined(tetrahedron(scale), tetrahedron(scale, 3.0 * scale)), remesh));
    }
    // A remesh triangle far smaller than the median of its kind fails.
    auto tiny = joined(tetrahedron(1.0), tetrahedron(1e-4, 5.0));
    EXPECT_FALSE(PartialRemeshing::checkSurfaceValidity(tiny, {1}));
    EXPECT_TRUE(PartialRemeshing::checkSurfaceValidity(tiny, {7}));
}

Surface cubeSurface()
{
    auto mesh = mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::TETRAHEDRON);
    mesh.EnsureNodes();
    return PartialRemeshing::extractSurface(mesh, 1);
}

double attributeArea(Surface const& s, int attribute, double* largestX = nullptr)
{
    double sum = 0.0;
    for (auto const& t : s.triangles)
    {
        if (t.attribute != attribute) continue;
        auto const p = s.vertices[t.corners[0]], q = s.vertices[t.corners[1]], r = s.vertices[t.corners[2]];
        double const a[3] = {q.x - p.x, q.y - p.y, q.z - p.z}, b[3] = {r.x - p.x, r.y - p.y, r.z - p.z};
        sum += 0.5 * std::hypot(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]);
        if (largestX)
            for (int c : t.corners) *largestX = std::max(*largestX, std::abs(s.vertices[c].x));
    }
    return sum;
}

// The unit cube's face x = 0 (boundary attribute 5) lies in a plane through the y axis;
// the face x = 1 (attribute 3) does not.
TEST(PlanarRetriangulation, CutPlaneThroughTheAxisIsMeshedAgain)
{
    auto surface = cubeSurface();
    auto const input = surface;
    PartialRemeshing::retriangulatePlanarSurfaces(surface, {});
    EXPECT_EQ(surface.triangles.size(), input.triangles.size());

    PartialRemeshing::retriangulatePlanarSurfaces(surface, {5});
    double largestX = 0.0;
    EXPECT_NEAR(attributeArea(surface, 5, &largestX), 1.0, 1e-12);
    EXPECT_EQ(largestX, 0.0);
    EXPECT_TRUE(PartialRemeshing::checkSurfaceValidity(surface, {5}));
    // The rim stays and maps from its mesh vertices; the face's one interior vertex is
    // replaced by points of the mesher's own (refined to an eighth of the face), which map
    // from none.
    EXPECT_EQ(surface.vertexMap.size(), input.vertexMap.size() - 1);
    EXPECT_GT(surface.vertices.size(), input.vertices.size() + 50);

    // Projected onto the plane through the axis, the face x = 1 would be moved onto x = 0,
    // the body's boundary with it; it is left alone and x = 0 is still done.
    auto both = cubeSurface();
    PartialRemeshing::retriangulatePlanarSurfaces(both, {3, 5});
    EXPECT_GT(both.vertices.size(), input.vertices.size() + 50);
    int aside = 0;
    for (auto const& t : both.triangles)
        if (t.attribute == 3)
        {
            ++aside;
            for (int c : t.corners) EXPECT_EQ(both.vertices[c].x, 1.0);
        }
    EXPECT_EQ(aside, 8);
}

// Motion leaves the cut plane's vertices a rounding-sized drift off it, which the remeshing
// takes out; a vertex as far off as a tenth of a millimetre on a metre is a face of another
// shape, which it keeps. The line between lies at a millionth of the patch's extent (here
// sqrt 2).
TEST(PlanarRetriangulation, DriftOffTheCutPlaneIsProjectedAndAFaceBeyondItKept)
{
    for (auto const& [drift, projected] : {std::pair{1e-7, true}, std::pair{1e-6, true}, std::pair{2e-6, false},
                                          std::pair{1e-4, false}})
    {
        auto surface = cubeSurface();
        auto const input = surface;
        auto const driftedVertices = [&] {
            int count = 0;
            for (auto const& x : surface.vertices) count += x.x == drift && x.y == 0.5 && x.z == 0.5;
            return count;
        };
        for (auto& x : surface.vertices)
            if (x.x == 0.0 && x.y == 0.5 && x.z == 0.5) x.x = drift;
        ASSERT_EQ(driftedVertices(), 1);
        PartialRemeshing::retriangulatePlanarSurfaces(surface, {5});
        EXPECT_NEAR(attributeArea(surface, 5), 1.0, 1e-5) << drift;
        if (projected)
        {
            EXPECT_EQ(driftedVertices(), 0) << drift;
            EXPECT_GT(surface.vertices.size(), input.vertices.size() + 50) << drift;
        }
        else
        {
            EXPECT_EQ(driftedVertices(), 1) << drift;
            EXPECT_EQ(surface.triangles.size(), input.triangles.size()) << drift;
        }
    }
}

TEST(PlanarRetriangulation, CreaseInOneAttributeIsRefusedOnEveryCall)
{
    std::string const crease = "retriangulatePlanarSurfaces: sharp crease inside a single remesh attribute - a "
                               "cut-plane attribute is spanning a non-planar face; give each planar face its own "
                               "boundary attribute";
    for (int call = 0; call < 2; ++call)
    {
        auto surface = cubeSurface();
        for (auto& t : surface.triangles)
            if (t.attribute == 1) t.attribute = 5; // z = 0 joins x = 0 at a right angle
        EXPECT_THROW_MSG(PartialRemeshing::retriangulatePlanarSurfaces(surface, {5}), std::runtime_error, crease);
    }
}

} // namespace
} // namespace vornel::test
