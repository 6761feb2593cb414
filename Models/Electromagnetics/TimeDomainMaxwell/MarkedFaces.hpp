#pragma once
// The faces that a boundary marker selects, as every process sees them. A face on the
// partition carries its boundary element on one process only, while the element on the
// other side belongs to the other process: each process finds the marked shared faces by
// their centres, so that both sides of such a face can be treated where their elements live.
#include "Core/Mesh/Marker.hpp"

#include <linalg/vector.hpp>

#include <unordered_set>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::TimeDomainMaxwell {

class TimeDomainMaxwellModel;

// Refuses a marker that is not a boundary marker, with the message of the face iteration.
void require_boundary_marker(Marker const& marker);

// The interior faces of a model's elements, by local face number (faces cut by the partition
// included): those between two of its elements, and those on the edge of a model that covers
// part of the mesh, with one of its elements on one side only.
struct DomainFaces
{
    std::unordered_set<int> inside;
    std::unordered_set<int> edge;
};
DomainFaces domain_faces(mfem::ParMesh& mesh, Marker const& domain);

// Local face numbers: those of the marker's local boundary elements, then the shared faces
// whose boundary element another process holds. Collective.
std::vector<int> marked_faces(mfem::ParMesh& mesh, Marker const& marker);

// The outer faces of the model's elements (boundary faces of the mesh, none cut by the
// partition) that no condition of the model closes (TimeDomainMaxwellConditionTrait::
// closesOuterFaces), by local face number. Collective.
std::unordered_set<int> open_outer_faces(TimeDomainMaxwellModel const& model);

// The load of a face source integrator on the marked faces: on an outer face into its
// element, on an interior face into both, and on a face cut by the partition into each
// process's own side. Collective.
mfem::Vector assemble_surface_source(mfem::ParFiniteElementSpace& space, Marker const& marker,
                                     mfem::LinearFormIntegrator& integrator);

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
