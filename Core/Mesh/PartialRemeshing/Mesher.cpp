#include "Core/Mesh/PartialRemeshing/Mesher.hpp"

#include "Core/Machine/Logger.hpp"

#include <mfem.hpp>

namespace nglib {
#include <netgen/nglib.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <format>
#include <limits>
#include <map>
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

// Owns one Netgen mesh and the library's session for the duration of one meshing.
class NetgenSession
{
  public:
    NetgenSession()
    {
        nglib::Ng_Init();
        mesh_ = nglib::Ng_NewMesh();
    }
    ~NetgenSession()
    {
        nglib::Ng_DeleteMesh(mesh_);
        nglib::Ng_Exit();
    }
    NetgenSession(NetgenSession const&) = delete;
    NetgenSession& operator=(NetgenSession const&) = delete;

    nglib::Ng_Mesh* get() const { return mesh_; }

  private:
    nglib::Ng_Mesh* mesh_;
};

// The library reports success also when it gave up on part of the volume (it says so on its
// own output only), and tetrahedra that leave holes or overlap would stop the mesh's own
// topology build: the result must cover every surface triangle once, pair every inner face
// and fill the enclosed volume.
void requireFilledSurface(nglib::Ng_Mesh* mesh, PartialRemeshing::SurfaceMeshData const& surface, int np, int ne)
{
    std::vector<std::array<double, 3>> x(static_cast<std::size_t>(np));
    for (int p = 1; p <= np; ++p) nglib::Ng_GetPoint(mesh, p, x[p - 1].data());
    auto volume = [&](int a, int b, int c, int d) {
        double u[3], v[3], w[3];
        for (int k = 0; k < 3; ++k)
        {
            u[k] = x[b][k] - x[a][k];
            v[k] = x[c][k] - x[a][k];
            w[k] = x[d][k] - x[a][k];
        }
        return (u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0]) +
                u[2] * (v[0] * w[1] - v[1] * w[0])) /
               6.0;
    };
    std::map<TriangleKey, int> faces;
    double filled = 0.0, smallest = std::numeric_limits<double>::infinity();
    int points[NG_VOLUME_ELEMENT_MAXPOINTS];
    bool outOfRange = false;
    for (int e = 1; e <= ne; ++e)
    {
        nglib::Ng_GetVolumeElement(mesh, e, points);
        int p[4];
        for (int k = 0; k < 4; ++k)
        {
            p[k] = points[k] - 1;
            outOfRange = outOfRange || p[k] < 0 || p[k] >= np;
        }
        if (outOfRange) break;
        double const v = std::abs(volume(p[0], p[1], p[2], p[3]));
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
    if (ne == 0)
        throw MeshingFailure(std::format("the volume mesher gave up on the surface of {} triangles and made no "
                                         "tetrahedra.",
                                         given.size()));
    std::vector<std::string> problems;
    if (outOfRange) problems.push_back("a tetrahedron has a corner that is not one of its points");
    if (uncovered > 0)
        problems.push_back(std::format("{} of the {} surface triangles not a face of exactly one tetrahedron",
                                       uncovered, given.size()));
    if (open > 0) problems.push_back(std::format("{} faces inside the volume left open", open));
    if (crowded > 0) problems.push_back(std::format("{} faces shared by more than two tetrahedra", crowded));
    if (!outOfRange && !(smallest > 1e-12 * filled / ne)) problems.push_back("flat tetrahedra");
    if (!outOfRange && !(std::abs(filled - std::abs(enclosed)) <= 1e-6 * std::abs(enclosed)))
        problems.push_back(std::format("the tetrahedra fill {:.6g} of the enclosed volume {:.6g}", filled, enclosed));
    if (problems.empty()) return;
    std::string list;
    for (auto const& problem : problems) list += (list.empty() ? "" : ", ") + problem;
    throw MeshingFailure(std::format("the volume mesher did not fill the surface of {} triangles ({} tetrahedra: {}).",
                                     given.size(), ne, list));
}

} // namespace

std::unique_ptr<mfem::Mesh> Mesher::GenerateVolumeMesh(PartialRemeshing::SurfaceMeshData const& surface,
                                                       bool keepSurface, double grading, int optimizationSteps)
{
    // The library exports neither of its own surface checks; these are ours.
    // An open surface is refused: the library may crash on one instead of failing.
    if (int const open = inconsistentEdges(surface); open > 0)
    {
        Logger::log(Verbosity::DEBUG, "Mesher: Surface mesh boundary is NOT consistent.");
        throw MeshingFailure(std::format("the surface of {} triangles handed to the volume mesher is not closed: {} "
                                         "of its edges are not shared by two triangles that run along them in "
                                         "opposite directions.",
                                         surface.triangles.size(), open));
    }
    if (Logger::getLogLevel() == Verbosity::DEBUG && !PartialRemeshing::checkSurfaceValidity(surface, {}))
        Logger::log(Verbosity::DEBUG, "Mesher: Surface mesh check is Not OK.");

    NetgenSession session;
    for (auto const& v : surface.vertices)
    {
        double x[3] = {v.x, v.y, v.z};
        nglib::Ng_AddPoint(session.get(), x);
    }
    // The library's face descriptor holds the region on the side opposite the normal, so
    // the outward-oriented triangles go in as they are.
    std::map<TriangleKey, int> attributeOf;
    for (auto const& t : surface.triangles)
    {
        int points[3] = {t.corners[0] + 1, t.corners[1] + 1, t.corners[2] + 1};
        nglib::Ng_AddSurfaceElement(session.get(), nglib::NG_TRIG, points);
        attributeOf.emplace(sortedKey(t.corners[0], t.corners[1], t.corners[2]), t.attribute);
    }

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
    auto const result = nglib::Ng_GenerateVolumeMesh(session.get(), &parameters);
    if (result != nglib::NG_OK)
        throw MeshingFailure("Failed to generate volume mesh failed with error code " +
                             std::to_string(static_cast<int>(result)));

    int const np = nglib::Ng_GetNP(session.get());
    int const ne = nglib::Ng_GetNE(session.get());
    int const nse = nglib::Ng_GetNSE(session.get());
    requireFilledSurface(session.get(), surface, np, ne);
    auto mesh = std::make_unique<mfem::Mesh>(3, np, ne, 0, 3);
    for (int p = 1; p <= np; ++p)
    {
        double x[3];
        nglib::Ng_GetPoint(session.get(), p, x);
        mesh->AddVertex(x);
    }
    // The tetrahedra are oriented here, as the finite-element library would: its own fix of
    // the orientation also gives a mesh without boundary elements a full set of them.
    int points[NG_VOLUME_ELEMENT_MAXPOINTS];
    for (int e = 1; e <= ne; ++e)
    {
        nglib::Ng_GetVolumeElement(session.get(), e, points);
        int v[4] = {points[0] - 1, points[1] - 1, points[2] - 1, points[3] - 1};
        double const* x[4] = {mesh->GetVertex(v[0]), mesh->GetVertex(v[1]), mesh->GetVertex(v[2]),
                              mesh->GetVertex(v[3])};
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
        mesh->AddTet(v[0], v[1], v[2], v[3], 1);
    }
    // The library's interface keeps no attribute per surface element; the kept surface is
    // the given one, so each triangle finds its attribute by its corners. Triangles the
    // region shares with other volumes (attribute 0) get no boundary element, and none is
    // invented for them when the region has no outer face: a face numbered 1 there would
    // carry the conditions of the mesh's outer boundary into its inside.
    for (int s = 1; s <= nse; ++s)
    {
        nglib::Ng_GetSurfaceElement(session.get(), s, points);
        auto const found = attributeOf.find(sortedKey(points[0] - 1, points[1] - 1, points[2] - 1));
        if (found == attributeOf.end() || found->second <= 0) continue;
        mesh->AddBdrTriangle(points[0] - 1, points[1] - 1, points[2] - 1, found->second);
    }
    mesh->FinalizeTopology(false);
    mesh->Finalize(false, false);

    // The surface positions exactly, so that the region glues to the kept part bit for bit;
    // nodes are made afterwards from these vertices, so both agree.
    if (mesh->GetNV() >= static_cast<int>(surface.vertices.size()))
        for (std::size_t v = 0; v < surface.vertices.size(); ++v)
        {
            double* x = mesh->GetVertex(static_cast<int>(v));
            x[0] = surface.vertices[v].x;
            x[1] = surface.vertices[v].y;
            x[2] = surface.vertices[v].z;
        }
    mesh->EnsureNodes();
    return mesh;
}

} // namespace vornel
