#pragma once
// The mesh a clocked sliding interface swaps in, built once on the main process: the two
// regions next to the interface meshed anew, each with the clocked grid (evenly spaced
// columns, equal strips) on its side of the cylinder, and everything else copied.
#include "Core/Mesh/PartialRemeshing/PartialRemeshing.hpp"

#include <memory>
#include <string>
#include <unordered_map>

namespace vornel::Models::RigidBodyMotion {

struct ClockedCylinder
{
    double axis_x = 0.0; // the axis is parallel to z
    double axis_y = 0.0;
    double z_min = 0.0;
    double z_max = 0.0;
    double radius = 0.0;
    int n_circle = 0; // angular columns, at least 3
    int n_z = 0;      // strips, at least 1
};

// How far from the cylinder a point still counts as on it: the build takes the faces there
// for the cylinder's and replaces them by the grid.
inline double cylinderShell(ClockedCylinder const& cylinder)
{
    return 0.005 * cylinder.radius;
}

struct ClockedMeshResult
{
    ClockedMeshResult();
    ClockedMeshResult(ClockedMeshResult&&) noexcept;
    ~ClockedMeshResult();

    std::unordered_map<int, int> element_map; // source element → new element, copied elements only
    std::unique_ptr<mfem::Mesh> mesh;
};

// The mesher's failures pass through as it raises them.
ClockedMeshResult buildClockedMesh(mfem::Mesh const& source, ClockedCylinder const& cylinder, int rotatingVolume,
                                   int staticVolume, int rotatingBoundary, int staticBoundary);

// Replaces the surface's triangles on the cylinder by the clocked grid, oriented like the
// first of them; kept triangles whose rim vertices collapse onto one grid vertex are dropped.
void replaceCylindricalTrisInSurface(PartialRemeshing::SurfaceMeshData& surface, ClockedCylinder const& cylinder);

// A DEBUG line comparing a mesher's input surface with its output mesh.
void logMesherStatistics(std::string const& name, PartialRemeshing::SurfaceMeshData const& surface,
                         mfem::Mesh const& mesh);

} // namespace vornel::Models::RigidBodyMotion
