/*
 * Replaces the tetrahedra of one volume attribute in an MFEM mesh while the rest of the mesh is
 * carried over. extractSurface turns the faces around the region into a triangle surface and
 * records which old vertex became which surface vertex. Once that surface has been filled with
 * tetrahedra, create_new_mesh takes the region mesh and the same vertex map, copies the other
 * elements through copy_mesh and joins both parts at the shared vertices. This works only if the
 * region mesh begins with the surface vertices in their order. relaxRegionBoundary is a separate
 * step that evens out the nodes on the region's flat outer faces in place.
 */
#include "Core/Mesh/PartialRemeshing/PartialRemeshing.hpp"

#include <mfem.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace vornel {

// Defaulted here, after mfem.hpp, because deleting the owned mesh needs mfem::Mesh as a complete
// type.
PartialRemeshing::NewMeshWithMapping::NewMeshWithMapping() = default;
PartialRemeshing::NewMeshWithMapping::NewMeshWithMapping(NewMeshWithMapping&&) noexcept = default;
PartialRemeshing::NewMeshWithMapping::~NewMeshWithMapping() = default;

namespace {

// The position of a vertex from the node grid function, which motion moves; the vertex
// array is not kept up to date.
std::array<double, 3> nodePosition(mfem::GridFunction const& nodes, int vertex, char const* who)
{
    mfem::Array<int> vdofs;
    nodes.FESpace()->GetVertexVDofs(vertex, vdofs);
    // A node space without dofs at the vertices, such as a discontinuous one, gives an empty list
    // and is refused here.
    if (vdofs.Size() != 3) throw std::runtime_error(std::string(who) + ": expected 3 vertex vdofs");
    return {nodes(vdofs[0]), nodes(vdofs[1]), nodes(vdofs[2])};
}

} // namespace

// Collects the faces with the region on exactly one side and winds each so that its normal points
// out of the region. Surface vertices are numbered in order of first use: corners (7, 3, 9) and
// then (3, 7, 4) give 7→0, 3→1, 9→2, 4→3. An attribute that no element carries gives an empty
// surface.
PartialRemeshing::SurfaceMeshData PartialRemeshing::extractSurface(mfem::Mesh& mesh, int attribute)
{
    SurfaceMeshData surface;
    mfem::GridFunction const* nodes = mesh.GetNodes();
    if (nodes == nullptr)
        throw std::runtime_error("extractSurface: the mesh carries no node coordinates; give it nodes first.");
    if (nodes->FESpace()->GetVDim() != 3)
        throw std::runtime_error("extractSurface: expected VDim==3 for node coordinates");

    // Boundary attributes are stored per boundary element, so they are indexed by face for the
    // loop below. If two boundary elements lie on one face, the later one wins.
    std::unordered_map<int, int> faceAttribute;
    for (int b = 0; b < mesh.GetNBE(); ++b) faceAttribute[mesh.GetBdrElementFaceIndex(b)] = mesh.GetBdrAttribute(b);

    mfem::Array<int> faceVertices;
    mfem::Vector centre(3);
    for (int f = 0; f < mesh.GetNumFaces(); ++f)
    {
        if (mesh.GetFaceGeometry(f) != mfem::Geometry::TRIANGLE)
            throw std::runtime_error("Only triangular faces are currently supported.");
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        bool const in1 = e1 >= 0 && mesh.GetAttribute(e1) == attribute;
        bool const in2 = e2 >= 0 && mesh.GetAttribute(e2) == attribute;
        // Equal flags mean the face is inside the region or does not touch it; neither belongs to
        // the surface.
        if (in1 == in2) continue;
        mesh.GetFaceVertices(f, faceVertices);
        if (faceVertices.Size() != 3) throw std::runtime_error("Only tetrahedral meshes are currently supported.");
        int const P = faceVertices[0], Q = faceVertices[1], R = faceVertices[2];
        auto const p = nodePosition(*nodes, P, "extractSurface");
        auto const q = nodePosition(*nodes, Q, "extractSurface");
        auto const r = nodePosition(*nodes, R, "extractSurface");
        double const a[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
        double const b[3] = {r[0] - p[0], r[1] - p[1], r[2] - p[2]};
        double const n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        int const regionElement = in1 ? e1 : e2;
        int const outside = in1 ? e2 : e1;
        // The reference point is the centre of the element across the face, or of the region's own
        // element when there is none. The sign test below is therefore reversed between the two
        // cases: the normal must point towards an outside element but away from the region's own.
        mesh.GetElementCenter(outside >= 0 ? outside : regionElement, centre);
        double s = 0.0;
        for (int i = 0; i < 3; ++i) s += n[i] * (centre(i) - (p[i] + q[i] + r[i]) / 3.0);
        bool const flip = outside >= 0 ? s < 0.0 : s > 0.0;
        // Swapping the last two corners reverses the normal and keeps the same three vertices.
        std::array<int, 3> const corners = flip ? std::array<int, 3>{P, R, Q} : std::array<int, 3>{P, Q, R};
        SurfaceMeshData::Triangle triangle;
        // Only faces on the outside of the whole mesh take a boundary attribute, 0 if no boundary
        // element lies there. A face shared with another element keeps the default, since
        // copy_mesh already carries over boundary elements on such faces.
        if (outside < 0)
        {
            auto const found = faceAttribute.find(f);
            triangle.attribute = found == faceAttribute.end() ? 0 : found->second;
        }
        for (int k = 0; k < 3; ++k)
        {
            // try_emplace leaves an existing entry alone, so a corner shared by several triangles
            // keeps its first number and its position is stored once.
            auto const [entry, added] =
                surface.vertexMap.try_emplace(corners[k], static_cast<int>(surface.vertices.size()));
            if (added)
            {
                auto const x = nodePosition(*nodes, corners[k], "extractSurface");
                surface.vertices.push_back({x[0], x[1], x[2]});
            }
            triangle.corners[k] = entry->second;
        }
        surface.triangles.push_back(triangle);
    }
    return surface;
}

// Adds all elements except those with `attribute` to `target`, and returns the old-to-new maps for
// vertices and elements. Vertices go in first because the element and boundary loops look them up
// with at(). The caller finalizes `target`.
std::pair<IndexMap, IndexMap> PartialRemeshing::copy_mesh(mfem::Mesh const& source, mfem::Mesh& target, int attribute)
{
    IndexMap vertexMap;
    IndexMap elementMap;
    mfem::GridFunction const* nodes = source.GetNodes();
    if (nodes != nullptr && nodes->FESpace() != nullptr && nodes->FESpace()->GetVDim() != 3)
        throw std::runtime_error("copy_mesh: expected VDim==3 for node coordinates");

    // Vertices used only by the dropped region are left out. The ordered set makes the new numbers
    // follow the old order: used vertices 2, 5 and 9 become 0, 1 and 2 in an empty target.
    std::set<int> used;
    mfem::Array<int> vertices;
    for (int e = 0; e < source.GetNE(); ++e)
    {
        if (source.GetAttribute(e) == attribute) continue;
        source.GetElementVertices(e, vertices);
        used.insert(vertices.begin(), vertices.end());
    }
    for (int v : used)
    {
        if (nodes != nullptr && nodes->FESpace() != nullptr)
        {
            auto const x = nodePosition(*nodes, v, "copy_mesh");
            vertexMap[v] = target.AddVertex(x.data());
        }
        else
            vertexMap[v] = target.AddVertex(source.GetVertex(v));
    }

    elementMap.reserve(source.GetNE());
    for (int e = 0; e < source.GetNE(); ++e)
    {
        if (source.GetAttribute(e) == attribute) continue;
        if (source.GetElementGeometry(e) != mfem::Geometry::TETRAHEDRON)
            throw std::runtime_error("make_mesh_without_volume_attribute: unsupported element geometry");
        source.GetElementVertices(e, vertices);
        elementMap[e] = target.AddTet(vertexMap.at(vertices[0]), vertexMap.at(vertices[1]), vertexMap.at(vertices[2]),
                                      vertexMap.at(vertices[3]), source.GetAttribute(e));
    }

    // Every boundary element on a face of a kept element stays: the outer faces, the
    // internal boundaries between two kept elements, and those between a kept element and
    // the region, whose faces the new region mesh keeps as they are. Only the region's own
    // outer faces come back through the region mesh.
    for (int b = 0; b < source.GetNBE(); ++b)
    {
        int e1 = -1, e2 = -1;
        source.GetFaceElements(source.GetBdrElementFaceIndex(b), &e1, &e2);
        bool const kept1 = e1 >= 0 && source.GetAttribute(e1) != attribute;
        bool const kept2 = e2 >= 0 && source.GetAttribute(e2) != attribute;
        if (!kept1 && !kept2) continue;
        source.GetBdrElementVertices(b, vertices);
        if (vertices.Size() != 3) throw std::runtime_error("unsupported boundary element vertex count");
        target.AddBdrTriangle(vertexMap.at(vertices[0]), vertexMap.at(vertices[1]), vertexMap.at(vertices[2]),
                              source.GetBdrAttribute(b));
    }
    return {std::move(vertexMap), std::move(elementMap)};
}

// Swaps keys and values. A repeated value throws, because one surface vertex would then stand for
// two old vertices.
IndexMap PartialRemeshing::inverse_unordered_map(IndexMap const& map)
{
    IndexMap inverse;
    inverse.reserve(map.size());
    for (auto const& [key, value] : map)
        if (!inverse.emplace(value, key).second)
            throw std::runtime_error(
                "inverse_unordered_map: input map has duplicate values; inverse would not be 1-to-1");
    return inverse;
}

// Builds the finalized mesh from the kept elements of `old`, followed by the tetrahedra of
// `region` under `attribute`. The returned vertexMap also covers old surface vertices that only
// the region used; elementMap holds kept elements only, as the new tetrahedra have no old
// counterpart.
PartialRemeshing::NewMeshWithMapping PartialRemeshing::create_new_mesh(mfem::Mesh& old, int attribute,
                                                                       mfem::Mesh& region,
                                                                       IndexMap const& surfaceVertexMap)
{
    auto mesh = std::make_unique<mfem::Mesh>(3, 0, 0, 0, 3);
    auto [vertexMap, elementMap] = copy_mesh(old, *mesh, attribute);
    IndexMap const surfaceToOld = inverse_unordered_map(surfaceVertexMap);
    IndexMap fresh;
    // Gives the new number of a region vertex, adding it on first use. If old vertex 7 was surface
    // vertex 0 and copy_mesh made it 5, region vertex 0 yields 5, so both parts share one vertex
    // there. Without that lookup the mesh would be split along the interface.
    auto mapVertex = [&](int r) {
        if (auto const s = surfaceToOld.find(r); s != surfaceToOld.end())
        {
            int const o = s->second;
            if (auto const kept = vertexMap.find(o); kept != vertexMap.end()) return kept->second;
            int const added = mesh->AddVertex(region.GetVertex(r));
            // Recording the vertex under its old number makes later uses find it and puts it in
            // the returned map.
            vertexMap[o] = added;
            return added;
        }
        // Vertices the mesher created inside the region have no old number, so they are remembered
        // apart from vertexMap.
        if (auto const known = fresh.find(r); known != fresh.end()) return known->second;
        int const added = mesh->AddVertex(region.GetVertex(r));
        fresh[r] = added;
        return added;
    };
    mfem::Array<int> vertices;
    for (int e = 0; e < region.GetNE(); ++e)
    {
        region.GetElementVertices(e, vertices);
        if (vertices.Size() != 4) throw std::runtime_error("unexpected tet vertex count");
        if (region.GetElementGeometry(e) != mfem::Geometry::TETRAHEDRON) continue;
        int const a = mapVertex(vertices[0]), b = mapVertex(vertices[1]), c = mapVertex(vertices[2]),
                  d = mapVertex(vertices[3]);
        mesh->AddTet(a, b, c, d, attribute);
    }
    for (int b = 0; b < region.GetNBE(); ++b)
    {
        if (region.GetBdrAttribute(b) <= 0) continue;
        region.GetBdrElementVertices(b, vertices);
        if (vertices.Size() != 3)
            throw std::runtime_error("create_new_mesh: unsupported remeshed boundary element vertex count");
        int const p = mapVertex(vertices[0]), q = mapVertex(vertices[1]), r = mapVertex(vertices[2]);
        mesh->AddBdrTriangle(p, q, r, region.GetBdrAttribute(b));
    }
    old.attributes.Copy(mesh->attributes);
    old.bdr_attributes.Copy(mesh->bdr_attributes);
    // The named attribute sets do not come with the added elements, so they are taken over from
    // the old mesh.
    old.attribute_sets.Copy(mesh->attribute_sets);
    old.bdr_attribute_sets.Copy(mesh->bdr_attribute_sets);
    // The topology has to exist before Finalize can check orientations. Here `true` lets MFEM
    // generate boundary elements only if none were added; in Finalize, `false` skips marking for
    // refinement and `true` corrects wrongly oriented elements.
    mesh->FinalizeTopology(true);
    mesh->Finalize(false, true);

    NewMeshWithMapping result;
    result.mesh = std::move(mesh);
    result.vertexMap = std::move(vertexMap);
    result.elementMap = std::move(elementMap);
    return result;
}

// Moves nodes on the region's outer faces towards the average of their neighbours, `sweeps` times,
// without changing the shape: a node moves only if it lies in a single plane and belongs to no
// other element. Does nothing without 3D nodes.
void PartialRemeshing::relaxRegionBoundary(mfem::Mesh& mesh, int attribute, int sweeps)
{
    mfem::GridFunction* nodes = mesh.GetNodes();
    if (nodes == nullptr || nodes->FESpace()->GetVDim() != 3) return;
    mfem::FiniteElementSpace const& space = *nodes->FESpace();
    // Returns a reference into the node function, so assigning to it moves the mesh; DofToVDof
    // hides how the components are ordered.
    auto position = [&](int d, int c) -> double& { return (*nodes)(space.DofToVDof(d, c)); };

    // Nodes shared with elements outside the region stay put, otherwise those elements would be
    // deformed.
    std::vector<char> pinned(space.GetNDofs(), 0);
    mfem::Array<int> dofs;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        if (mesh.GetAttribute(e) == attribute) continue;
        space.GetElementDofs(e, dofs);
        for (int d : dofs) pinned[d] = 1;
    }

    using Key = std::array<std::int64_t, 4>;
    // Outer faces grouped by plane. The key is the rounded unit normal and the rounded distance
    // from the origin.
    std::map<Key, std::vector<int>> groups;
    for (int f = 0; f < mesh.GetNumFaces(); ++f)
    {
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        if (e1 < 0 || e2 >= 0 || mesh.GetAttribute(e1) != attribute) continue;
        space.GetFaceDofs(f, dofs);
        double X[3][3];
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 3; ++c) X[k][c] = position(dofs[k], c);
        double const a[3] = {X[1][0] - X[0][0], X[1][1] - X[0][1], X[1][2] - X[0][2]};
        double const b[3] = {X[2][0] - X[0][0], X[2][1] - X[0][1], X[2][2] - X[0][2]};
        double n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        double const length2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
        if (length2 > 0.0)
            for (double& component : n) component /= std::sqrt(length2);
        // Opposite windings of one plane must give the same key, so the first component that is
        // not nearly zero is made positive. The plane z = 2 with normal (0, 0, -1) becomes (0, 0,
        // 1) with d = 2 and key (0, 0, 10000, 200000).
        for (double const component : n)
            if (std::abs(component) > 1e-9)
            {
                if (component < 0.0)
                    for (double& c : n) c = -c;
                break;
            }
        double const d = n[0] * X[0][0] + n[1] * X[0][1] + n[2] * X[0][2];
        Key const key{std::llround(1e4 * n[0]), std::llround(1e4 * n[1]), std::llround(1e4 * n[2]),
                      std::llround(1e5 * d)};
        groups[key].push_back(f);
    }

    // Number of different planes each node touches: 1 inside a flat patch, 2 on an edge between
    // two planes, usually 3 at a corner. Groups are visited one after another, so comparing with
    // the last key seen is enough to count each plane once.
    std::vector<int> groupCount(space.GetNDofs(), 0);
    std::vector<Key> lastSeen(space.GetNDofs(), Key{INT64_MIN, 0, 0, 0});
    for (auto const& [key, faces] : groups)
        for (int f : faces)
        {
            space.GetFaceDofs(f, dofs);
            for (int d : dofs)
                if (lastSeen[d] != key)
                {
                    lastSeen[d] = key;
                    ++groupCount[d];
                }
        }

    for (auto const& [key, faces] : groups)
    {
        std::map<int, std::set<int>> neighbours;
        for (int f : faces)
        {
            space.GetFaceDofs(f, dofs);
            for (int a : dofs)
                for (int b : dofs)
                    if (a != b) neighbours[a].insert(b);
        }
        std::vector<int> free;
        // Nodes on edges and corners are held, which preserves the outline. A free node has all
        // its neighbours in its own plane, so their average lies there too.
        for (auto const& [d, set] : neighbours)
            if (!pinned[d] && groupCount[d] == 1) free.push_back(d);
        if (sweeps <= 0 || free.empty()) continue;
        for (int sweep = 0; sweep < sweeps; ++sweep)
            for (int u : free)
            {
                auto const& set = neighbours.at(u);
                for (int c = 0; c < 3; ++c)
                {
                    double sum = 0.0;
                    for (int v : set) sum += position(v, c);
                    // Written in place, so nodes later in the sweep already use the moved
                    // position. Neighbours at x = 0, 1, 2 and 5 put the node at x = 2.
                    position(u, c) = sum / static_cast<double>(set.size());
                }
            }
    }
    // The coordinates were changed directly in the node function, so MFEM must be told to drop
    // geometric data cached from the old positions.
    mesh.NodesUpdated();
}

} // namespace vornel
