#pragma once
// Volume meshing of a closed triangle surface with Netgen's mesher library.
#include "Core/Mesh/PartialRemeshing/PartialRemeshing.hpp"

#include <memory>
#include <stdexcept>

namespace vornel {

// The mesher could not fill a surface: it refused it, or what it returned is not a mesh of
// the enclosed volume.
class MeshingFailure : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

class Mesher
{
  public:
    // Tetrahedra filling `surface`; the first vertices of the result are the surface
    // vertices in order, with exactly their coordinates. Region elements carry attribute 1,
    // boundary triangles the surface triangles' positive attributes, and only those. With
    // `keepSurface` Netgen leaves the surface triangulation as given. Raises MeshingFailure
    // when the result does not fill the surface face to face.
    static std::unique_ptr<mfem::Mesh> GenerateVolumeMesh(PartialRemeshing::SurfaceMeshData const& surface,
                                                          bool keepSurface, double grading, int optimizationSteps);
};

} // namespace vornel
