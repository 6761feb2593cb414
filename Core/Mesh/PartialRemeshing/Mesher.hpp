#pragma once
// Meshing with Netgen: the volume inside a closed triangle surface, the conversion of a
// Netgen volume mesh, and the triangulation of a planar polygon region. Netgen's headers
// stay in Mesher.cpp; they are heavy and bring macros of their own.
#include "Core/Mesh/PartialRemeshing/PartialRemeshing.hpp"

#include <array>
#include <stdexcept>
#include <vector>

namespace netgen {
class Mesh;
}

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
    struct Triangulation2D
    {
        std::vector<std::array<double, 2>> points; // (x, y), numbered from 0
        std::vector<std::array<int, 3>> triangles; // point numbers
    };

    // Tetrahedra filling `surface`; the first vertices of the result are the surface
    // vertices in order, with exactly their coordinates, in the vertex array and in the
    // nodes. Region elements carry attribute 1, boundary triangles the surface triangles'
    // positive attributes, and only those. With `keepSurface` Netgen leaves the surface
    // triangulation as given. Raises MeshingFailure when Netgen fails, also when it says
    // it succeeded but the result does not fill the surface face to face, and for a surface
    // it could not take (as its surface input error); the message starts with Netgen's
    // result code in the same words each time.
    static mfem::Mesh GenerateVolumeMesh(PartialRemeshing::SurfaceMeshData const& surface, bool keepSurface,
                                         double grading, int optimizationSteps);

    // Points, tetrahedra (attribute: the domain) and, for the surface elements whose face
    // descriptor carries a positive boundary-condition property, boundary triangles with
    // that property as attribute.
    static mfem::Mesh NetgenToMfemMesh(netgen::Mesh const& mesh);

    // Netgen's triangulation, no coarser than `maxSize`, of the planar region bounded by
    // `segments` (pairs of point numbers from 0). The segments form closed loops that do
    // not cross, with the region on the left of every segment, or on the right of every
    // one. Fewer than three points, no segment, or a region Netgen cannot mesh give an
    // empty result; segments that name no point, leave a loop open or cross, non-finite
    // coordinates and a size that is not positive are refused.
    static Triangulation2D Triangulate2D(std::vector<std::array<double, 2>> const& points,
                                         std::vector<std::array<int, 2>> const& segments, double maxSize);
};

} // namespace vornel
