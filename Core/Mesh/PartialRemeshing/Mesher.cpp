#include "Core/Mesh/PartialRemeshing/Mesher.hpp"

#include "Core/Machine/Logger.hpp"

#include <mfem.hpp>

// The package's classes are laid out as its build had them, with the parallel topology
// member of its mesh; a different layout here would read the library's objects wrongly.
// Their inline code stays inside our library: exported, a program's own copies of Netgen's
// templates would replace ours, or ours the library's, at load time.
#define PARALLEL
#pragma GCC visibility push(hidden)
#include <geometry2d.hpp>
#include <meshing.hpp>
namespace nglib {
#include <nglib.h>
}
#pragma GCC visibility pop

// The parameters the package's mesh functions read, which its C interface fills from
// Ng_Meshing_Parameters but for the number of threads; the package exports them without
// declaring them in a header.
namespace netgen {
extern MeshingParameters mparam;
}

#include <algorithm>
#include <array>
#include <cmath>
#include <format>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vornel {

namespace {

using TriangleKey = std::array<int, 3>;

TriangleKey sortedKey(int a, int b, int c)
{
    TriangleKey key{a, b, c};
    std::sort(key.begin(), key.end());
    return key;
}

// Netgen numbers its points from 1.
int pointNumber(netgen::PointIndex p)
{
    return static_cast<int>(p - netgen::IndexBASE<netgen::PointIndex>());
}

// The edges of the surface not used by exactly two triangles, once in each direction: none
// on a closed, consistently oriented surface.
int inconsistentEdges(PartialRemeshing::SurfaceMeshData const& surface)
{
    std::map<std::pair<int, int>, int> directed;
    for (auto const& t : surface.triangles)
        for (int k = 0; k < 3; ++k) ++directed[{t.corners[k], t.corners[(k + 1) % 3]}];
    int bad = 0;
    for (auto const& [edge, count] : directed)
    {
        auto const reverse = directed.find({edge.second, edge.first});
        if (count != 1 || reverse == directed.end() || reverse->second != 1) ++bad;
    }
    return bad;
}

// Every failure to fill a surface says so in the same words with Netgen's result code, so
// that a caller tells them by one text; what we found wrong follows.
MeshingFailure volumeFailure(int code, std::string const& detail)
{
    return MeshingFailure("Failed to generate volume mesh failed with error code " + std::to_string(code) +
                          (detail.empty() ? "" : ": " + detail));
}

// What Netgen cannot be handed at all: it crashes on a mesh without surface elements and
// on non-finite coordinates instead of failing, and on an open surface it searches for
// many minutes before giving up. They are refused as the surface input error it would
// give.
void refuseUnmeshable(PartialRemeshing::SurfaceMeshData const& surface)
{
    auto refused = [](std::string const& detail) { return volumeFailure(nglib::NG_SURFACE_INPUT_ERROR, detail); };
    if (surface.triangles.empty())
        throw refused(std::format("the surface handed to the volume mesher has no triangles ({} vertices).",
                                         surface.vertices.size()));
    for (std::size_t v = 0; v < surface.vertices.size(); ++v)
    {
        auto const& p = surface.vertices[v];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            throw refused(std::format("vertex {} of the surface handed to the volume mesher is at ({}, {}, {}); "
                                             "every coordinate must be a finite number.",
                                             v, p.x, p.y, p.z));
    }
    int const count = static_cast<int>(surface.vertices.size());
    for (std::size_t t = 0; t < surface.triangles.size(); ++t)
        for (int c : surface.triangles[t].corners)
            if (c < 0 || c >= count)
                throw refused(std::format("triangle {} of the surface handed to the volume mesher names vertex "
                                                 "{} of {}.",
                                                 t, c, count));
    if (int const open = inconsistentEdges(surface); open > 0)
    {
        Logger::log(Verbosity::DEBUG, "Mesher: Surface mesh boundary is NOT consistent.");
        throw refused(std::format("the surface of {} triangles handed to the volume mesher is not closed: {} "
                                         "of its edges are not shared by two triangles that run along them in "
                                         "opposite directions.",
                                         surface.triangles.size(), open));
    }
}

// One Netgen session: the library started, one mesh owned, both ended by the destructor
// (also when Netgen throws), the mesh first, since its destruction may still write to the
// library's streams.
class NetgenSession
{
  public:
    NetgenSession()
    {
        nglib::Ng_Init();
        mesh_ = std::make_unique<netgen::Mesh>();
    }
    ~NetgenSession() { close(); }
    NetgenSession(NetgenSession const&) = delete;
    NetgenSession& operator=(NetgenSession const&) = delete;

    netgen::Mesh& mesh() { return *mesh_; }

    void close()
    {
        if (open_)
        {
            mesh_.reset();
            nglib::Ng_Exit();
            open_ = false;
        }
    }

  private:
    std::unique_ptr<netgen::Mesh> mesh_;
    bool open_ = true;
};

// Netgen reports success also when it gave up on part of the volume (it says so on its
// own output only), and tetrahedra that leave holes or overlap would stop the mesh's own
// topology build: the result must cover every surface triangle once, pair every inner face
// and fill the enclosed volume. Returns what is wrong, empty when nothing is.
std::string unfilledSurface(netgen::Mesh const& mesh, PartialRemeshing::SurfaceMeshData const& surface)
{
    int const np = static_cast<int>(mesh.GetNP());
    int const ne = static_cast<int>(mesh.GetNE());
    auto volume = [&](std::array<int, 4> const& p) {
        auto const& a = mesh.Point(p[0] + 1);
        auto const& b = mesh.Point(p[1] + 1);
        auto const& c = mesh.Point(p[2] + 1);
        auto const& d = mesh.Point(p[3] + 1);
        double u[3], v[3], w[3];
        for (int k = 0; k < 3; ++k)
        {
            u[k] = b(k) - a(k);
            v[k] = c(k) - a(k);
            w[k] = d(k) - a(k);
        }
        return (u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0]) +
                u[2] * (v[0] * w[1] - v[1] * w[0])) /
               6.0;
    };
    std::map<TriangleKey, int> faces;
    double filled = 0.0, smallest = std::numeric_limits<double>::infinity();
    bool outOfRange = false;
    for (int e = 1; e <= ne && !outOfRange; ++e)
    {
        auto const& element = mesh.VolumeElement(e);
        std::array<int, 4> p{};
        for (int k = 0; k < 4; ++k)
        {
            p[k] = pointNumber(element[k]);
            outOfRange = outOfRange || p[k] < 0 || p[k] >= np;
        }
        outOfRange = outOfRange || element.GetNP() != 4;
        if (outOfRange) break;
        double const v = std::abs(volume(p));
        filled += v;
        smallest = std::min(smallest, v);
        for (int k = 0; k < 4; ++k) ++faces[sortedKey(p[k], p[(k + 1) % 4], p[(k + 2) % 4])];
    }
    double enclosed = 0.0;
    std::map<TriangleKey, int> given;
    for (auto const& t : surface.triangles)
    {
        auto const& [a, b, c] = t.corners;
        auto const& p = surface.vertices[a];
        auto const& q = surface.vertices[b];
        auto const& r = surface.vertices[c];
        enclosed +=
            (p.x * (q.y * r.z - q.z * r.y) - p.y * (q.x * r.z - q.z * r.x) + p.z * (q.x * r.y - q.y * r.x)) / 6.0;
        ++given[sortedKey(a, b, c)];
    }
    std::vector<std::string> problems;
    if (ne == 0)
        problems.push_back("it made no tetrahedra");
    else
    {
        int uncovered = 0, open = 0, crowded = 0;
        for (auto const& [key, count] : given)
        {
            auto const found = faces.find(key);
            if (found == faces.end() || found->second != 1) ++uncovered;
        }
        for (auto const& [key, count] : faces)
        {
            if (count > 2) ++crowded;
            if (count == 1 && !given.contains(key)) ++open;
        }
        if (outOfRange) problems.push_back("a tetrahedron has a corner that is not one of its points");
        if (uncovered > 0)
            problems.push_back(std::format("{} of the {} surface triangles not a face of exactly one tetrahedron",
                                           uncovered, given.size()));
        if (open > 0) problems.push_back(std::format("{} faces inside the volume left open", open));
        if (crowded > 0) problems.push_back(std::format("{} faces shared by more than two tetrahedra", crowded));
        if (!outOfRange && !(smallest > 1e-12 * filled / ne)) problems.push_back("flat tetrahedra");
        if (!outOfRange && !(std::abs(filled - std::abs(enclosed)) <= 1e-6 * std::abs(enclosed)))
            problems.push_back(
                std::format("the tetrahedra fill {:.6g} of the enclosed volume {:.6g}", filled, enclosed));
    }
    if (problems.empty()) return {};
    std::string list;
    for (auto const& problem : problems) list += (list.empty() ? "" : ", ") + problem;
    return std::format("on the surface of {} triangles, {} tetrahedra: {}", given.size(), ne, list);
}

} // namespace

mfem::Mesh Mesher::GenerateVolumeMesh(PartialRemeshing::SurfaceMeshData const& surface, bool keepSurface,
                                      double grading, int optimizationSteps)
{
    refuseUnmeshable(surface);
    NetgenSession session;
    netgen::Mesh& mesh = session.mesh();
    for (auto const& v : surface.vertices) mesh.AddPoint(netgen::Point3d(v.x, v.y, v.z));

    // One face descriptor per attribute, in the order the attributes are met, carrying the
    // attribute as its boundary-condition property. The region (domain 1) lies on the inner
    // side, opposite the normal of the outward-oriented triangles.
    std::map<int, int> descriptorOf;
    for (auto const& t : surface.triangles)
    {
        auto found = descriptorOf.find(t.attribute);
        if (found == descriptorOf.end())
        {
            netgen::FaceDescriptor descriptor(static_cast<int>(descriptorOf.size()) + 1, 1, 0, 0);
            descriptor.SetBCProperty(t.attribute);
            found = descriptorOf.emplace(t.attribute, mesh.AddFaceDescriptor(descriptor)).first;
        }
        netgen::Element2d triangle(netgen::PointIndex(t.corners[0] + 1), netgen::PointIndex(t.corners[1] + 1),
                                   netgen::PointIndex(t.corners[2] + 1));
        triangle.SetIndex(found->second);
        mesh.AddSurfaceElement(triangle);
    }

    if (Logger::getLogLevel() == Verbosity::DEBUG)
    {
        if (mesh.CheckConsistentBoundary() != 0)
            Logger::log(Verbosity::DEBUG, "Mesher: Surface mesh boundary is NOT consistent.");
        // The package does not export its own surface check; this is ours.
        if (!PartialRemeshing::checkSurfaceValidity(surface, {}))
            Logger::log(Verbosity::DEBUG, "Mesher: Surface mesh check is Not OK.");
    }
    mesh.SurfaceMeshOrientation();
    mesh.CheckOverlappingBoundary();

    nglib::Ng_Meshing_Parameters parameters;
    parameters.Reset_Parameters();
    parameters.grading = grading;
    parameters.optvolmeshenable = 1;
    parameters.optsteps_3d = optimizationSteps;
    if (keepSurface)
    {
        parameters.optsurfmeshenable = 0;
        parameters.optsteps_2d = 0;
        parameters.closeedgeenable = 0;
    }
    // The optimiser would otherwise start worker threads of its own, and wait for them
    // spinning: beside the processes of the job, or on a core shared with another, that burns
    // more time than the threads save on a region's mesh. On this thread alone it does the same
    // steps in the same order.
    netgen::mparam.nthreads = 0;
    auto const result = nglib::Ng_GenerateVolumeMesh(reinterpret_cast<nglib::Ng_Mesh*>(&mesh), &parameters);
    // The library's own volume failure code also stands for a failure it reports as
    // success: it returns 0 when it gave up, and says so on its output only.
    std::string unfilled;
    if (result == nglib::NG_OK) unfilled = unfilledSurface(mesh, surface);
    if (result != nglib::NG_OK || !unfilled.empty())
    {
        session.close();
        int const code = result != nglib::NG_OK ? static_cast<int>(result) : static_cast<int>(nglib::NG_VOLUME_FAILURE);
        throw volumeFailure(code, unfilled);
    }

    mfem::Mesh volume = NetgenToMfemMesh(mesh);
    // The surface positions exactly, so that the region glues to the kept part bit for bit.
    int const count = static_cast<int>(surface.vertices.size());
    if (volume.GetNV() >= count && count > 0)
        for (int v = 0; v < count; ++v)
        {
            double* vertex = volume.GetVertex(v);
            vertex[0] = surface.vertices[v].x;
            vertex[1] = surface.vertices[v].y;
            vertex[2] = surface.vertices[v].z;
        }
    session.close();
    return volume;
}

mfem::Mesh Mesher::NetgenToMfemMesh(netgen::Mesh const& netgenMesh)
{
    int const np = static_cast<int>(netgenMesh.GetNP());
    int const ne = static_cast<int>(netgenMesh.GetNE());
    int const nse = static_cast<int>(netgenMesh.GetNSE());
    auto property = [&](int s) {
        return netgenMesh.GetFaceDescriptor(netgenMesh.SurfaceElement(s).GetIndex()).BCProperty();
    };
    int boundaryCount = 0;
    for (int s = 1; s <= nse; ++s) boundaryCount += property(s) > 0;
    mfem::Mesh mesh(3, np, ne, boundaryCount, 3);
    for (int p = 1; p <= np; ++p)
    {
        auto const& point = netgenMesh.Point(p);
        double const x[3] = {point(0), point(1), point(2)};
        mesh.AddVertex(x);
    }
    // The tetrahedra are oriented here, as the finite-element library's own fix would: that
    // fix also gives a mesh without boundary elements a full set of them (below).
    for (int e = 1; e <= ne; ++e)
    {
        auto const& element = netgenMesh.VolumeElement(e);
        int v[4] = {pointNumber(element[0]), pointNumber(element[1]), pointNumber(element[2]),
                    pointNumber(element[3])};
        double const* x[4] = {mesh.GetVertex(v[0]), mesh.GetVertex(v[1]), mesh.GetVertex(v[2]),
                              mesh.GetVertex(v[3])};
        double a[3], b[3], c[3];
        for (int k = 0; k < 3; ++k)
        {
            a[k] = x[1][k] - x[0][k];
            b[k] = x[2][k] - x[0][k];
            c[k] = x[3][k] - x[0][k];
        }
        double const det = a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                           a[2] * (b[0] * c[1] - b[1] * c[0]);
        if (det < 0.0) std::swap(v[0], v[1]);
        mesh.AddTet(v[0], v[1], v[2], v[3], element.GetIndex());
    }
    // Surface elements without a positive property are faces the region shares with other
    // volumes: they get no boundary element.
    for (int s = 1; s <= nse; ++s)
    {
        if (property(s) <= 0) continue;
        auto const& element = netgenMesh.SurfaceElement(s);
        mesh.AddBdrTriangle(pointNumber(element[0]), pointNumber(element[1]), pointNumber(element[2]), property(s));
    }
    // None is made up either when no face has one: the region's faces would become boundary
    // attribute 1, and a splice would carry the conditions of the mesh's outer boundary
    // into its inside.
    mesh.FinalizeTopology(false);
    mesh.Finalize(false, false);
    mesh.EnsureNodes();
    return mesh;
}

namespace {

double cross(std::array<double, 2> const& o, std::array<double, 2> const& a, std::array<double, 2> const& b)
{
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
}

// Whether two segments meet anywhere but at an end they share.
bool segmentsMeet(std::vector<std::array<double, 2>> const& x, std::array<int, 2> const& s,
                  std::array<int, 2> const& t)
{
    int shared = 0;
    for (int a : s)
        for (int b : t) shared += a == b;
    if (shared == 2) return true; // the same segment twice
    auto const &p = x[s[0]], &q = x[s[1]], &r = x[t[0]], &u = x[t[1]];
    double const d1 = cross(p, q, r), d2 = cross(p, q, u), d3 = cross(r, u, p), d4 = cross(r, u, q);
    if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) return true;
    // An end lying on the other segment, other than a shared end.
    auto onSegment = [](auto const& a, auto const& b, auto const& c) {
        return std::min(a[0], b[0]) <= c[0] && c[0] <= std::max(a[0], b[0]) && std::min(a[1], b[1]) <= c[1] &&
               c[1] <= std::max(a[1], b[1]);
    };
    if (d1 == 0 && t[0] != s[0] && t[0] != s[1] && onSegment(p, q, r)) return true;
    if (d2 == 0 && t[1] != s[0] && t[1] != s[1] && onSegment(p, q, u)) return true;
    if (d3 == 0 && s[0] != t[0] && s[0] != t[1] && onSegment(r, u, p)) return true;
    if (d4 == 0 && s[1] != t[0] && s[1] != t[1] && onSegment(r, u, q)) return true;
    return false;
}

// Netgen's planar mesher crashes, instead of failing, on segments that leave a loop open
// or cross one another.
void refuseUnsafeBoundary(std::vector<std::array<double, 2>> const& points,
                          std::vector<std::array<int, 2>> const& segments, double maxSize)
{
    if (!std::isfinite(maxSize) || maxSize <= 0.0)
        throw std::runtime_error(
            std::format("Mesher::Triangulate2D: the maximum element size is {}; it must be a positive number.",
                        maxSize));
    int const n = static_cast<int>(points.size());
    for (int p = 0; p < n; ++p)
        if (!std::isfinite(points[p][0]) || !std::isfinite(points[p][1]))
            throw std::runtime_error(std::format(
                "Mesher::Triangulate2D: point {} is at ({}, {}); every coordinate must be a finite number.", p,
                points[p][0], points[p][1]));
    std::vector<int> balance(n, 0);
    for (std::size_t s = 0; s < segments.size(); ++s)
    {
        auto const [a, b] = segments[s];
        if (a < 0 || a >= n || b < 0 || b >= n || a == b)
            throw std::runtime_error(std::format(
                "Mesher::Triangulate2D: segment {} joins points {} and {}; it must join two different points of "
                "the {} given.",
                s, a, b, n));
        ++balance[a];
        --balance[b];
    }
    for (int p = 0; p < n; ++p)
        if (balance[p] != 0)
            throw std::runtime_error(std::format("Mesher::Triangulate2D: the segments do not close: {} more of them "
                                                 "{} point {} than {} it.",
                                                 std::abs(balance[p]), balance[p] > 0 ? "leave" : "reach", p,
                                                 balance[p] > 0 ? "reach" : "leave"));
    for (std::size_t s = 0; s < segments.size(); ++s)
        for (std::size_t t = s + 1; t < segments.size(); ++t)
            if (segmentsMeet(points, segments[s], segments[t]))
                throw std::runtime_error(std::format(
                    "Mesher::Triangulate2D: segments {} and {} cross or overlap; the boundary must not.", s, t));
}

} // namespace

Mesher::Triangulation2D Mesher::Triangulate2D(std::vector<std::array<double, 2>> const& points,
                                              std::vector<std::array<int, 2>> const& segments, double maxSize)
{
    Triangulation2D result;
    if (points.size() < 3 || segments.empty()) return result;
    refuseUnsafeBoundary(points, segments, maxSize);

    nglib::Ng_Init();
    // Netgen's planar mesher works from a geometry: the segments become straight edges (a
    // quadratic spline through their middle), with the region, domain 1, on the side the
    // segments' winding gives.
    double winding = 0.0;
    for (auto const [a, b] : segments) winding += cross({0.0, 0.0}, points[a], points[b]);
    int const left = winding >= 0.0 ? 1 : 0;
    auto geometry = std::make_unique<netgen::SplineGeometry2d>();
    for (auto const& p : points) geometry->AppendPoint(netgen::Point<2>(p[0], p[1]));
    for (auto const [a, b] : segments)
    {
        auto const& start = geometry->GetPoint(a);
        auto const& end = geometry->GetPoint(b);
        netgen::GeomPoint<2> const middle(netgen::Point<2>(0.5 * (start(0) + end(0)), 0.5 * (start(1) + end(1))));
        auto edge = std::make_unique<netgen::SplineSegExt>(*new netgen::SplineSeg3<2>(start, middle, end, 1.0));
        edge->leftdom = left;
        edge->rightdom = 1 - left;
        edge->reffak = 1.0;
        edge->hmax = 1e99;
        edge->bc = 1;
        edge->copyfrom = -1;
        edge->hpref_left = 0.0;
        edge->hpref_right = 0.0;
        geometry->AppendSegment(edge.release());
    }
    geometry->SetMaterial(1, "region");
    geometry->SetDomainMaxh(1, 1e99);

    netgen::MeshingParameters parameters;
    parameters.maxh = maxSize;
    parameters.grading = 0.3;
    parameters.optsteps2d = 5;
    auto mesh = std::make_shared<netgen::Mesh>();
    try
    {
        geometry->GenerateMesh(mesh, parameters);
    }
    catch (std::exception const&)
    {
        // Netgen gives up by throwing; what it left behind is no triangulation.
        return result;
    }
    int const np = static_cast<int>(mesh->GetNP());
    int const ne = static_cast<int>(mesh->GetNSE());
    if (np > 0 && ne > 0)
    {
        result.points.reserve(np);
        for (int p = 1; p <= np; ++p) result.points.push_back({mesh->Point(p)(0), mesh->Point(p)(1)});
        result.triangles.reserve(ne);
        for (int e = 1; e <= ne; ++e)
        {
            auto const& element = mesh->SurfaceElement(e);
            if (element.GetNP() != 3) continue;
            result.triangles.push_back({pointNumber(element[0]), pointNumber(element[1]), pointNumber(element[2])});
        }
    }
    return result;
}

} // namespace vornel
