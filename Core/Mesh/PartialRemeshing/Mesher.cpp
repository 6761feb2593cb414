#include "Core/Mesh/PartialRemeshing/Mesher.hpp"

#include "Core/Machine/Logger.hpp"

#include <mfem.hpp>

namespace nglib {
#include <netgen/nglib.h>
}

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>
#include <string>

namespace vornel {

namespace {

using TriangleKey = std::array<int, 3>;

TriangleKey sortedKey(int a, int b, int c)
{
    TriangleKey key{a, b, c};
    std::sort(key.begin(), key.end());
    return key;
}

// Whether every edge of the surface is used by exactly two triangles, once in each
// direction: what a closed, consistently oriented surface looks like.
bool consistentBoundary(PartialRemeshing::SurfaceMeshData const& surface)
{
    std::map<std::pair<int, int>, int> directed;
    for (auto const& t : surface.triangles)
        for (int k = 0; k < 3; ++k) ++directed[{t.corners[k], t.corners[(k + 1) % 3]}];
    for (auto const& [edge, count] : directed)
    {
        auto const reverse = directed.find({edge.second, edge.first});
        if (count != 1 || reverse == directed.end() || reverse->second != 1) return false;
    }
    return true;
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

} // namespace

std::unique_ptr<mfem::Mesh> Mesher::GenerateVolumeMesh(PartialRemeshing::SurfaceMeshData const& surface,
                                                       bool keepSurface, double grading, int optimizationSteps)
{
    // The library exports neither of its own surface checks; these are ours, and like
    // the library's they only report.
    if (Logger::getLogLevel() == Verbosity::DEBUG)
    {
        if (!consistentBoundary(surface)) Logger::log(Verbosity::DEBUG, "Mesher: Surface mesh boundary is NOT consistent.");
        if (!PartialRemeshing::checkSurfaceValidity(surface, {}))
            Logger::log(Verbosity::DEBUG, "Mesher: Surface mesh check is Not OK.");
    }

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
        throw std::runtime_error("Failed to generate volume mesh failed with error code " +
                                 std::to_string(static_cast<int>(result)));

    int const np = nglib::Ng_GetNP(session.get());
    int const ne = nglib::Ng_GetNE(session.get());
    int const nse = nglib::Ng_GetNSE(session.get());
    auto mesh = std::make_unique<mfem::Mesh>(3, np, ne, 0, 3);
    for (int p = 1; p <= np; ++p)
    {
        double x[3];
        nglib::Ng_GetPoint(session.get(), p, x);
        mesh->AddVertex(x);
    }
    int points[NG_VOLUME_ELEMENT_MAXPOINTS];
    for (int e = 1; e <= ne; ++e)
    {
        nglib::Ng_GetVolumeElement(session.get(), e, points);
        mesh->AddTet(points[0] - 1, points[1] - 1, points[2] - 1, points[3] - 1, 1);
    }
    // The library's interface keeps no attribute per surface element; the kept surface is
    // the given one, so each triangle finds its attribute by its corners. Triangles the
    // region shares with other volumes (attribute 0) get no boundary element.
    for (int s = 1; s <= nse; ++s)
    {
        nglib::Ng_GetSurfaceElement(session.get(), s, points);
        auto const found = attributeOf.find(sortedKey(points[0] - 1, points[1] - 1, points[2] - 1));
        if (found == attributeOf.end() || found->second <= 0) continue;
        mesh->AddBdrTriangle(points[0] - 1, points[1] - 1, points[2] - 1, found->second);
    }
    mesh->FinalizeTopology(true);
    mesh->Finalize(false, true);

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
