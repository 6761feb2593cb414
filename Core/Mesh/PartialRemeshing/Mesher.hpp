#pragma once
// Volume meshing of a closed triangle surface with Netgen's mesher library.
#include "Core/Mesh/PartialRemeshing/PartialRemeshing.hpp"

#include <memory>

namespace vornel {

class Mesher
{
  public:
    // Tetrahedra filling `surface`; the first vertices of the result are the surface
    // vertices in order, with exactly their coordinates. Region elements carry attribute 1,
    // boundary triangles the surface triangles' positive attributes (none for 0). With
    // `keepSurface` Netgen leaves the surface triangulation as given.
    static std::unique_ptr<mfem::Mesh> GenerateVolumeMesh(PartialRemeshing::SurfaceMeshData const& surface,
                                                          bool keepSurface, double grading, int optimizationSteps);
};

} // namespace vornel
