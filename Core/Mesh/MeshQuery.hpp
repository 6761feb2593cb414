#pragma once
// Stateless geometric and topological questions about the distributed mesh that models
// ask while they set themselves up: boundary areas, point and plane tests against
// elements, the global bounding box, and the selection and splitting of boundary faces.
// Points are FixedVectors here, since the stored point type lives above the mesh layer.
#include "Core/Types/FixedVector.hpp"

#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class Marker;

namespace MeshProperties {

// Area of the local boundary element `b`, curved ones included.
double boundaryElementArea(mfem::ParMesh& mesh, int b);

// Total area per boundary attribute of the current mesh; every process holds every
// boundary attribute as a key. Collective.
std::unordered_map<int, double> calculateSurfaceArea();

// Total area of the marker's boundary attributes. Collective.
double getBoundaryArea(Marker const& marker);

} // namespace MeshProperties

namespace MeshQuery {

// (p − origin)·normal: a signed distance for a unit normal.
double distanceToPlane(FixedVector const& p, FixedVector const& origin, FixedVector const& normal);

mfem::Vector calculateAverage(mfem::Vector const& a, mfem::Vector const& b, mfem::Vector const& c);

// Whether the element's map reaches the point: holds on curved elements; a point on a
// face counts as inside.
bool isPointInsideElement(mfem::ParMesh& mesh, int element, FixedVector const& p);

// Whether some edge of the element has its ends strictly on both sides of the plane, or,
// on a curved element, some sampled point of it lies strictly on each side.
bool isElementCutByPlane(mfem::ParMesh const& mesh, int element, FixedVector const& origin,
                         FixedVector const& normal);

// Local edges of the local boundary elements carrying one of the attributes.
std::unordered_set<int> boundaryEdgesWithAttributes(mfem::ParMesh const& mesh, mfem::Array<int> const& attributes);

// Global minimum and maximum corner, curved elements sampled. Collective.
std::pair<mfem::Vector, mfem::Vector> boundingBox(mfem::ParMesh const& mesh);

} // namespace MeshQuery

// Faces of the local boundary elements that lie on the outer surface of the domain and
// whose adjacent element's attribute `accept` takes.
std::vector<int> compute_outer_faces(mfem::ParMesh const& mesh, std::function<bool(int)> const& accept);

// Whether every listed face carries a local boundary element with one of the attributes.
bool does_every_face_have_attribute(mfem::ParMesh const& mesh, std::vector<int> const& faces,
                                    std::set<int> const& attributes);

// Faces of the marker's boundary elements: (interior or process-shared faces, outer faces).
std::pair<std::unordered_set<int>, std::unordered_set<int>> split_boundary_faces(mfem::ParMesh const& mesh,
                                                                                 Marker const& marker);

// A piece of a face inside the mesh on which the marker's boundary elements lie, as one of
// this process's cells sees it. Where cells of different refinement meet, the pieces are the
// finer cells' faces, which the coarser cell sees as parts of its own; where the finer cell
// lies on another process, the piece is known here only as a shared face.
struct InteriorFacePiece
{
    int face;           // local face number, or the shared-face number when `shared`
    bool shared;        // a piece whose finer cell lies on another process
    int side;           // 1 or 2: the cell's side in the piece's face transformation
    double orientation; // +1 where the boundary element's normal agrees with the transformation's, else -1
};

// The transformation of a piece, from the mesh's own transformation objects (each call
// overwrites what the previous one returned).
mfem::FaceElementTransformations& piece_transformation(mfem::ParMesh& mesh, InteriorFacePiece const& piece);

// The pieces of the faces inside the mesh (cells on both sides, this process's or
// another's) on which the marker's boundary elements lie, by this process's cell. A face on
// the partition carries its boundary element on one process only, and a coarse cell's face
// none where finer cells meet it; the process across, or the coarse cell, finds the piece by
// its centre. Collective.
std::unordered_map<int, std::vector<InteriorFacePiece>> interior_boundary_pieces(mfem::ParMesh& mesh,
                                                                                 Marker const& marker);

} // namespace vornel
