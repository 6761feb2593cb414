/*
 * Rebuilds a tetrahedral mesh around a cylinder so that the two regions beside it carry the same
 * regular triangle grid there. Each region's surface is extracted, its cylinder triangles are
 * exchanged for the grid, and the result is meshed anew. The new mesh is then put together in a
 * fixed order: elements of other volumes, each region's elements and cylinder triangles, then the
 * source's remaining boundary triangles. Source vertices are added on first use through one shared
 * map, which keeps copied and remeshed parts connected. Each region's rim vertices are recorded by
 * column so that boundary triangles can follow the moved rims.
 */
#include "Models/RigidBodyMotion/ClockedMeshBuild.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Mesh/PartialRemeshing/Mesher.hpp"
#include "Models/RigidBodyMotion/MeshMotionPartialRemeshing.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <format>
#include <map>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornel::Models::RigidBodyMotion {

// Defined here, where mfem.hpp is included, because destroying the unique_ptr needs the complete
// mfem::Mesh type.
ClockedMeshResult::ClockedMeshResult() = default;
ClockedMeshResult::ClockedMeshResult(ClockedMeshResult&&) noexcept = default;
ClockedMeshResult::~ClockedMeshResult() = default;

namespace {

using Surface = PartialRemeshing::SurfaceMeshData;
using PositionKey = std::array<std::int64_t, 3>;

constexpr double twoPi = 2.0 * std::numbers::pi;

// Turns a position into an exact map key by rounding each coordinate to a multiple of 1e-9: x =
// 0.0125 becomes 12500000. Equal keys mean that the points differ by at most about 1e-9 in each
// coordinate.
PositionKey positionKey(double x, double y, double z)
{
    return {std::llround(1e9 * x), std::llround(1e9 * y), std::llround(1e9 * z)};
}

// The geometry of the cylinder that classifies points.
struct CylinderGeometry
{
    // The shell grows with the radius, while the rim tolerance is a millionth of the height but at
    // least 1e-9, so that a very flat cylinder still gets a usable one: a height of 0.05 gives
    // 5e-8, a height of 1e-4 gives 1e-9.
    explicit CylinderGeometry(ClockedCylinder const& c)
        : cylinder(c), shell(cylinderShell(c)), rim(std::max((c.z_max - c.z_min) * 1e-6, 1e-9)),
          zTolerance((c.z_max - c.z_min) * 1e-6)
    {
    }
    double deviation(double x, double y) const
    {
        return std::abs(std::hypot(x - cylinder.axis_x, y - cylinder.axis_y) - cylinder.radius);
    }
    bool onShell(double x, double y) const { return deviation(x, y) <= shell; }
    // Nearest grid column of a point, in 0 to n_circle - 1. With 12 columns a point at -30 degrees
    // rounds to -1 and becomes column 11.
    int column(double x, double y) const
    {
        int const n = cylinder.n_circle;
        int const k =
            static_cast<int>(std::llround(std::atan2(y - cylinder.axis_y, x - cylinder.axis_x) * n / twoPi));
        // In C++ the remainder keeps the sign of k, which is negative for angles below zero, hence
        // the added n.
        return ((k % n) + n) % n;
    }
    // 0 on the lower rim, 1 on the upper, -1 elsewhere; for points on the shell.
    int rimOf(double z) const
    {
        if (std::abs(z - cylinder.z_min) < rim) return 0;
        if (std::abs(z - cylinder.z_max) < rim) return 1;
        return -1;
    }

    ClockedCylinder cylinder;
    double shell;      // radial tolerance of "on the cylinder"
    double rim;        // axial tolerance of "on a rim"
    double zTolerance; // axial slack of a cylindrical triangle
};

} // namespace

void replaceCylindricalTrisInSurface(Surface& surface, ClockedCylinder const& cylinder)
{
    CylinderGeometry const geometry(cylinder);
    // A corner has to be close to the cylinder both radially and in z, and a triangle needs all
    // three, so an end-face triangle that touches the rim with only one or two corners is kept.
    auto onCylinder = [&](int v) {
        auto const& p = surface.vertices[v];
        return geometry.deviation(p.x, p.y) < geometry.shell && p.z >= cylinder.z_min - geometry.zTolerance &&
               p.z <= cylinder.z_max + geometry.zTolerance;
    };
    std::vector<Surface::Triangle> cylindrical, kept;
    for (auto const& t : surface.triangles)
        (onCylinder(t.corners[0]) && onCylinder(t.corners[1]) && onCylinder(t.corners[2]) ? cylindrical : kept)
            .push_back(t);
    // Without a cylinder triangle there is no orientation or attribute to copy, so the surface is
    // left exactly as it came.
    if (cylindrical.empty())
    {
        Logger::log(Verbosity::DEFAULT, "replaceCylindricalTrisInSurface: no cylindrical tris found (skipping).");
        return;
    }
    // The corners are copied, not referenced: the grid points appended below can reallocate the
    // vertex array.
    auto const first = cylindrical.front();
    auto const P = surface.vertices[first.corners[0]];
    auto const Q = surface.vertices[first.corners[1]];
    auto const R = surface.vertices[first.corners[2]];

    int const n = cylinder.n_circle;
    int const nz = cylinder.n_z;
    // Indices of the grid points by level and column. nz strips need nz + 1 levels, but the n
    // columns close on themselves, so no column is stored twice at the seam.
    std::vector<std::vector<int>> g(nz + 1, std::vector<int>(n));
    for (int i = 0; i <= nz; ++i)
    {
        double const z = cylinder.z_min + (cylinder.z_max - cylinder.z_min) * i / nz;
        for (int j = 0; j < n; ++j)
        {
            // Columns start at the axis's +x direction and not at a vertex of this surface, so
            // both regions get points at the same positions, and column() recovers the same
            // numbering from a position.
            double const theta = j * twoPi / n;
            g[i][j] = static_cast<int>(surface.vertices.size());
            surface.vertices.push_back({std::fma(cylinder.radius, std::cos(theta), cylinder.axis_x),
                                        std::fma(cylinder.radius, std::sin(theta), cylinder.axis_y), z});
        }
    }

    std::vector<Surface::Triangle> triangles;
    int degenerate = 0;
    // Works on a copy of each kept triangle and moves its rim corners to the grid's first or last
    // level, so that the end faces share their rim vertices with the grid, as a closed surface
    // needs.
    for (auto t : kept)
    {
        for (int& c : t.corners)
        {
            auto const p = surface.vertices[c];
            if (!geometry.onShell(p.x, p.y)) continue;
            int const rim = geometry.rimOf(p.z);
            if (rim >= 0) c = g[rim == 0 ? 0 : nz][geometry.column(p.x, p.y)];
        }
        // With 12 columns, rim vertices at 20 and 40 degrees both go to column 1 at 30 degrees; a
        // triangle holding both has no area left.
        if (t.corners[0] == t.corners[1] || t.corners[1] == t.corners[2] || t.corners[0] == t.corners[2])
        {
            ++degenerate;
            continue;
        }
        triangles.push_back(t);
    }

    // Two edges of the first old triangle; N holds the x and y parts of their cross product. Its z
    // part is not needed, since the radial direction it is compared with has none.
    double const a[3] = {Q.x - P.x, Q.y - P.y, Q.z - P.z};
    double const b[3] = {R.x - P.x, R.y - P.y, R.z - P.z};
    double const N[2] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2]};
    bool const outward = N[0] * (P.x - cylinder.axis_x) + N[1] * (P.y - cylinder.axis_y) >= 0.0;
    int generated = 0;
    for (int w = 0; w < nz; ++w)
        for (int j = 0; j < n; ++j)
        {
            int const jn = j + 1 == n ? 0 : j + 1;
            int const A = g[w][j], B = g[w + 1][j], C = g[w][jn], D = g[w + 1][jn];
            // Both orientations split the quad along the same diagonal A-D. The two regions see
            // the cylinder from opposite sides, and with different diagonals their triangles would
            // not coincide.
            if (outward)
            {
                triangles.push_back({{A, C, D}, first.attribute});
                triangles.push_back({{A, D, B}, first.attribute});
            }
            else
            {
                triangles.push_back({{A, D, C}, first.attribute});
                triangles.push_back({{A, B, D}, first.attribute});
            }
            generated += 2;
        }
    surface.triangles = std::move(triangles);
    Logger::log(Verbosity::DEBUG,
                "replaceCylindricalTrisInSurface: removed {} cyl tris, added {} clocked tris (n_circle={}, n_z={}); "
                "dropped {} degenerate kept tris after rim snap.",
                cylindrical.size(), generated, n, nz, degenerate);
}

void logMesherStatistics(std::string const& name, Surface const& surface, mfem::Mesh const& mesh)
{
    // The comparisons below grow with the product of input and output vertices, so other log
    // levels skip them.
    if (Logger::getLogLevel() != Verbosity::DEBUG) return;
    auto matches = [&](Surface::Vertex const& s, double const* x) {
        return std::abs(s.x - x[0]) < 1e-9 && std::abs(s.y - x[1]) < 1e-9 && std::abs(s.z - x[2]) < 1e-9;
    };
    auto onInput = [&](int v) {
        for (auto const& s : surface.vertices)
            if (matches(s, mesh.GetVertex(v))) return true;
        return false;
    };
    int found = 0;
    for (auto const& s : surface.vertices)
        for (int v = 0; v < mesh.GetNV(); ++v)
            if (matches(s, mesh.GetVertex(v)))
            {
                ++found;
                break;
            }
    int allOnInput = 0, withNew = 0;
    mfem::Array<int> vertices;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        mesh.GetBdrElementVertices(b, vertices);
        if (vertices.Size() != 3) continue;
        bool const all = !surface.vertices.empty() && onInput(vertices[0]) && onInput(vertices[1]) && onInput(vertices[2]);
        ++(all ? allOnInput : withNew);
    }
    Logger::log(Verbosity::DEBUG,
                "Mesher[{}]: INPUT surf verts={}, tris={}; OUTPUT verts={}, tets={}, bdrs={}; INPUT verts found in "
                "OUTPUT={} / {}; OUTPUT bdrs all-3-verts-on-input={}, OUTPUT bdrs with new verts={}",
                name, surface.vertices.size(), surface.triangles.size(), mesh.GetNV(), mesh.GetNE(), mesh.GetNBE(),
                found, surface.vertices.size(), allOnInput, withNew);
}

// Works on the complete mesh held by one process and needs n_circle and n_z already set, since
// both are used as divisors. Elements of the two remeshed volumes get no entry in element_map.
ClockedMeshResult buildClockedMesh(mfem::Mesh const& source, ClockedCylinder const& cylinder, int rotatingVolume,
                                   int staticVolume, int rotatingBoundary, int staticBoundary)
{
    CylinderGeometry const geometry(cylinder);
    auto mesh = std::make_unique<mfem::Mesh>(3, 0, 0, 0, 3);
    // Source vertex to new vertex, filled on first use, so vertices that nothing asks for are not
    // carried over.
    std::unordered_map<int, int> vertexMap;
    ClockedMeshResult result;
    result.element_map.reserve(source.GetNE());

    mfem::GridFunction const* nodes = source.GetNodes();
    // Node values take precedence over the vertex array where the mesh has them, because a moved
    // mesh may have changed its nodes alone.
    bool const useNodes = nodes != nullptr && nodes->FESpace() != nullptr && nodes->FESpace()->GetVDim() == 3;
    auto sourceVertexCoordinates = [&](int v) {
        std::array<double, 3> x;
        if (useNodes)
        {
            mfem::Array<int> vdofs;
            nodes->FESpace()->GetVertexVDofs(v, vdofs);
            for (int c = 0; c < 3; ++c) x[c] = (*nodes)(vdofs[c]);
        }
        else
        {
            double const* p = source.GetVertex(v);
            x = {p[0], p[1], p[2]};
        }
        return x;
    };
    auto mapSourceVertex = [&](int v) {
        if (auto const found = vertexMap.find(v); found != vertexMap.end()) return found->second;
        auto const x = sourceVertexCoordinates(v);
        int const added = mesh->AddVertex(x.data());
        vertexMap[v] = added;
        return added;
    };

    // Both regions are meshed before anything is copied, from the source as it is.
    struct Region
    {
        int volume;
        int boundary;
        char const* name;
        Surface surface;
        std::unique_ptr<mfem::Mesh> mesh;
        std::vector<std::array<int, 2>> rims; // per column: lower, upper new vertex
    };
    // Extraction needs the source's own faces; it only reads, through a non-const view.
    auto& readable = const_cast<mfem::Mesh&>(source);
    // The order matters: index 0 is the rotating and 1 the static region, which the choice of side
    // for the boundary triangles relies on.
    std::array<Region, 2> regions{Region{rotatingVolume, rotatingBoundary, "rotating", {}, {}, {}},
                                  Region{staticVolume, staticBoundary, "static", {}, {}, {}}};
    for (auto& region : regions)
    {
        region.surface = PartialRemeshing::extractSurface(readable, region.volume);
        // The gathered source lists its elements process by process: in an order of its
        // own geometry the surface gives the mesher, and so the build, the same input at
        // every process count.
        MeshMotionPartialRemeshing::canonicalizeSurface(region.surface);
        replaceCylindricalTrisInSurface(region.surface, cylinder);
        // The replaced cylinder triangles leave vertices the grid does not reuse. The mesher
        // takes every point it is given as a vertex of the volume mesh: a stray point on a
        // grid edge, left where the source mesh had a layer the grid does not, gives
        // overlapping tetrahedra.
        PartialRemeshing::dropUnusedVertices(region.surface);
        region.mesh = std::make_unique<mfem::Mesh>(Mesher::GenerateVolumeMesh(region.surface, true, 0.7, 1));
        logMesherStatistics(region.name, region.surface, *region.mesh);
        region.rims.assign(cylinder.n_circle, {-1, -1});
    }

    mfem::Array<int> vertices;
    for (int e = 0; e < source.GetNE(); ++e)
    {
        int const attribute = source.GetAttribute(e);
        // These two volumes come from the region meshes below; copying them too would fill the
        // same space twice.
        if (attribute == rotatingVolume || attribute == staticVolume) continue;
        source.GetElementVertices(e, vertices);
        if (vertices.Size() != 4)
            throw std::runtime_error("MeshMotionClockedSlidingInterface: only tetrahedral meshes are supported.");
        int v[4];
        for (int k = 0; k < 4; ++k) v[k] = mapSourceVertex(vertices[k]);
        result.element_map[e] = mesh->AddTet(v, attribute);
    }

    for (auto& region : regions)
    {
        // The mesher's output has its own numbering, so a region vertex is matched with its source
        // vertex by position. replaceCylindricalTrisInSurface adds no grid points to vertexMap, so
        // they are not listed here.
        std::map<PositionKey, int> positionIndex;
        for (auto const& [sourceVertex, surfaceVertex] : region.surface.vertexMap)
        {
            auto const& p = region.surface.vertices[surfaceVertex];
            positionIndex.emplace(positionKey(p.x, p.y, p.z), sourceVertex);
        }
        std::unordered_map<int, int> cache;
        mfem::Mesh& regionMesh = *region.mesh;
        // A vertex with a known source position goes through mapSourceVertex and is shared with
        // the copied elements. Any other is added once per region, so coincident grid points of
        // the two sides become separate vertices and the sides can slide.
        auto mapRegionVertex = [&](int r) {
            if (auto const found = cache.find(r); found != cache.end()) return found->second;
            double const* x = regionMesh.GetVertex(r);
            int added;
            if (auto const indexed = positionIndex.find(positionKey(x[0], x[1], x[2])); indexed != positionIndex.end())
                added = mapSourceVertex(indexed->second);
            else
                added = mesh->AddVertex(x);
            cache[r] = added;
            return added;
        };
        for (int e = 0; e < regionMesh.GetNE(); ++e)
        {
            regionMesh.GetElementVertices(e, vertices);
            if (vertices.Size() != 4) continue;
            int v[4];
            for (int k = 0; k < 4; ++k) v[k] = mapRegionVertex(vertices[k]);
            mesh->AddTet(v, region.volume);
        }
        // Only the mesher's triangles on the cylinder are taken, as the interface's boundary;
        // those on the rest of the region's surface come from the source further down.
        for (int b = 0; b < regionMesh.GetNBE(); ++b)
        {
            regionMesh.GetBdrElementVertices(b, vertices);
            if (vertices.Size() != 3) continue;
            bool onCylinder = true;
            for (int k = 0; k < 3; ++k)
            {
                double const* x = regionMesh.GetVertex(vertices[k]);
                onCylinder = onCylinder && geometry.deviation(x[0], x[1]) <= geometry.shell;
            }
            if (!onCylinder) continue;
            int v[3];
            for (int k = 0; k < 3; ++k) v[k] = mapRegionVertex(vertices[k]);
            mesh->AddBdrTriangle(v, region.boundary);
        }
        // Notes which new vertex stands at each column of the two rims. Columns that get none keep
        // their -1, and the boundary pass then uses the source vertex.
        for (auto const& [r, added] : cache)
        {
            double const* x = regionMesh.GetVertex(r);
            if (!geometry.onShell(x[0], x[1])) continue;
            int const rim = geometry.rimOf(x[2]);
            if (rim >= 0) region.rims[geometry.column(x[0], x[1])][rim] = added;
        }
    }

    // Built only now, with all elements in place, to test whether a source boundary triangle is
    // still a face of some element.
    std::unordered_map<int, std::vector<int>> adjacency;
    for (int e = 0; e < mesh->GetNE(); ++e)
    {
        mesh->GetElementVertices(e, vertices);
        for (int v : vertices) adjacency[v].push_back(e);
    }
    auto verticesShareTet = [&](int a, int b) {
        auto const ia = adjacency.find(a), ib = adjacency.find(b);
        if (ia == adjacency.end() || ib == adjacency.end()) return false;
        for (int e : ia->second)
            if (std::find(ib->second.begin(), ib->second.end(), e) != ib->second.end()) return true;
        return false;
    };

    std::map<int, int> dropped, pairSharing;
    // The first few drops without a pair sharing an element, for the whole life of the process.
    static int deepDives = 0;
    for (int b = 0; b < source.GetNBE(); ++b)
    {
        int const attribute = source.GetBdrAttribute(b);
        if (attribute == rotatingBoundary || attribute == staticBoundary) continue;
        source.GetBdrElementVertices(b, vertices);
        if (vertices.Size() != 3) continue;
        int e1 = -1, e2 = -1;
        source.GetFaceElements(source.GetBdrElementFaceIndex(b), &e1, &e2);
        int const next = e1 >= 0 ? e1 : e2;
        int const nextAttribute = next >= 0 ? source.GetAttribute(next) : -1;
        Region const* side = nextAttribute == rotatingVolume ? &regions[0]
                             : nextAttribute == staticVolume ? &regions[1]
                                                             : nullptr;
        std::array<int, 3> mapped;
        for (int k = 0; k < 3; ++k)
        {
            mapped[k] = -1;
            if (side != nullptr)
            {
                // Follows the rim snap of replaceCylindricalTrisInSurface: with 12 columns, a
                // source rim vertex at 40 degrees is replaced by the region's vertex in column 1.
                auto const x = sourceVertexCoordinates(vertices[k]);
                if (geometry.onShell(x[0], x[1]))
                    if (int const rim = geometry.rimOf(x[2]); rim >= 0)
                        mapped[k] = side->rims[geometry.column(x[0], x[1])][rim];
            }
            if (mapped[k] < 0) mapped[k] = mapSourceVertex(vertices[k]);
        }
        // Only this copy is sorted; the triangle is added with its source vertex order, which
        // carries its orientation.
        std::array<int, 3> key = mapped;
        std::sort(key.begin(), key.end());
        bool matched = false;
        // Any three different corners of a tetrahedron form one of its faces, so it is enough to
        // search the elements around one vertex for the other two.
        if (auto const around = adjacency.find(key[0]); around != adjacency.end())
        {
            mfem::Array<int> elementVertices;
            for (int e : around->second)
            {
                mesh->GetElementVertices(e, elementVertices);
                if (elementVertices.Find(key[1]) >= 0 && elementVertices.Find(key[2]) >= 0)
                {
                    matched = true;
                    break;
                }
            }
        }
        if (matched)
        {
            mesh->AddBdrTriangle(mapped.data(), attribute);
            continue;
        }
        // An unmatched triangle is left out and counted, because a boundary element has to lie on
        // a face of the mesh.
        ++dropped[attribute];
        if (verticesShareTet(mapped[0], mapped[1]) || verticesShareTet(mapped[1], mapped[2]) ||
            verticesShareTet(mapped[0], mapped[2]))
            ++pairSharing[attribute];
        else if (attribute == 9 && deepDives < 5)
        {
            ++deepDives;
            Logger::log(Verbosity::DEBUG, "  drop deep-dive (attr=9): src be={}, src verts=({},{},{}), dst verts=({},{},{})",
                        b, vertices[0], vertices[1], vertices[2], mapped[0], mapped[1], mapped[2]);
            for (int k = 0; k < 3; ++k)
            {
                double const* x = mesh->GetVertex(mapped[k]);
                auto const around = adjacency.find(mapped[k]);
                std::size_t const count = around == adjacency.end() ? 0 : around->second.size();
                std::string attributes;
                for (std::size_t i = 0; i < std::min<std::size_t>(count, 8); ++i)
                    attributes += (i == 0 ? "" : ",") + std::to_string(mesh->GetAttribute(around->second[i]));
                Logger::log(Verbosity::DEBUG, "    dst v{}={}  pos=({:.5},{:.5},{:.5})  on {} tets [attrs: {}]", k,
                            mapped[k], x[0], x[1], x[2], count, attributes);
            }
        }
    }
    if (!dropped.empty() && Logger::getLogLevel() <= Verbosity::DEFAULT)
    {
        std::string entries;
        for (auto const& [attribute, count] : dropped)
        {
            if (!entries.empty()) entries += ", ";
            auto const sharing = pairSharing.find(attribute);
            // An attribute absent from pairSharing had no such pair and prints 0, as in "attr 4:
            // 12 (0 have a pair sharing a tet)".
            entries += std::format("attr {}: {} ({} have a pair sharing a tet)", attribute, count,
                                   sharing == pairSharing.end() ? 0 : sharing->second);
        }
        Logger::log(Verbosity::DEFAULT,
                    std::format("MeshMotionClockedSlidingInterface: dropped src bdr tris whose face Mesher did not "
                                "preserve (per-attr): {}. \"pair sharing a tet\" means at least one pair of the 3 "
                                "verts is on a common dst tet but the third isn't — i.e. the face WAS retessellated "
                                "by Mesher (the high-count case implicates nglib). A drop with ZERO pairs sharing "
                                "means the verts are entirely disconnected, which would be an assembly bug on our "
                                "side.",
                                entries));
    }

    source.attributes.Copy(mesh->attributes);
    source.bdr_attributes.Copy(mesh->bdr_attributes);
    // Names given to groups of attributes cannot be derived from the elements and would be lost
    // without the copy.
    source.attribute_sets.Copy(mesh->attribute_sets);
    source.bdr_attribute_sets.Copy(mesh->bdr_attribute_sets);
    // The boundary stays as listed above, with nothing generated for faces without a triangle.
    // Finalize needs the topology first; it may reorder the corners of a tetrahedron to fix its
    // orientation, which leaves element indices, and so element_map, valid.
    mesh->FinalizeTopology(false);
    mesh->Finalize(false, true);
    result.mesh = std::move(mesh);
    return result;
}

} // namespace vornel::Models::RigidBodyMotion
