#pragma once
// Cutting one volume region out of a tetrahedral mesh and putting a new mesh of it back:
// the region's closed, outward-oriented surface, the kept rest of the mesh, and the splice
// of a region mesh into that rest. Serial meshes, one process.
#include "Core/MFEM/Forward.hpp"

#include <array>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vornel {

using IndexMap = std::unordered_map<int, int>;

class PartialRemeshing
{
  public:
    struct SurfaceMeshData
    {
        struct Vertex
        {
            double x = 0.0, y = 0.0, z = 0.0;
        };
        struct Triangle
        {
            std::array<int, 3> corners{};
            int attribute = 0; // the face's boundary attribute; 0 between volumes or without one
        };

        std::vector<Vertex> vertices;
        std::vector<Triangle> triangles; // (c1 − c0) × (c2 − c0) points out of the region
        IndexMap vertexMap;              // mesh vertex → surface vertex
    };

    struct NewMeshWithMapping
    {
        NewMeshWithMapping();
        NewMeshWithMapping(NewMeshWithMapping&&) noexcept;
        ~NewMeshWithMapping();

        std::unique_ptr<mfem::Mesh> mesh;
        IndexMap vertexMap;  // old vertex → new vertex, for the old vertices the new mesh uses
        IndexMap elementMap; // old element → new element, for the kept elements
    };

    // The surface of the elements with `attribute`, from the current node positions.
    static SurfaceMeshData extractSurface(mfem::Mesh& mesh, int attribute);

    // Appends every element of `source` without `attribute` to `target`, with its vertices
    // and every boundary triangle on a face of such an element (outer faces, faces between
    // two kept elements and faces between a kept element and the region). Returns (vertex
    // map, element map), source → target.
    static std::pair<IndexMap, IndexMap> copy_mesh(mfem::Mesh const& source, mfem::Mesh& target, int attribute);

    // The kept part of `old` with `region` (whose first vertices are the surface vertices,
    // in order) in place of the elements with `attribute`.
    static NewMeshWithMapping create_new_mesh(mfem::Mesh& old, int attribute, mfem::Mesh& region,
                                              IndexMap const& surfaceVertexMap);

    static IndexMap inverse_unordered_map(IndexMap const& map);

    // Re-triangulates, in place, every planar patch of the surface whose attribute is in
    // `attributes` (cut planes through the y axis), keeping each patch's rim. A patch that
    // cannot be re-meshed keeps its triangles; a result that fails the validity check is
    // rolled back to the input. A patch with a crease raises.
    static void retriangulatePlanarSurfaces(SurfaceMeshData& surface, std::unordered_set<int> const& attributes);

    // Gives every triangle reachable over edges shared by exactly two triangles the
    // orientation of the lowest-numbered triangle of its connected set.
    static void orientTrianglesConsistently(SurfaceMeshData& surface);

    // Removes the vertices no triangle uses and renumbers the rest in their order; the
    // vertex map keeps only the mesh vertices whose surface vertex stays.
    static void dropUnusedVertices(SurfaceMeshData& surface);

    // Closed, consistently oriented, free of self-intersections, and without a re-meshed
    // triangle far smaller than the median of those.
    static bool checkSurfaceValidity(SurfaceMeshData const& surface, std::unordered_set<int> const& attributes);

    // Gauss-Seidel smoothing of the nodes inside the flat patches of the region's outer
    // boundary; patch rims and nodes shared with other regions stay.
    static void relaxRegionBoundary(mfem::Mesh& mesh, int attribute, int sweeps);
};

} // namespace vornel
