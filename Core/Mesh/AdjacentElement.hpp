#pragma once
// A boundary element's point seen from a volume element beside it. Material properties
// belong to volume elements: on a boundary face they are read from the adjacent volume
// element that lies inside the model, never through the boundary attribute.
#include <functional>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

// When `boundary` is a boundary-element transformation at its current point, calls
// `evaluate` with the transformation of the adjacent volume element whose attribute
// satisfies `inside` and the same physical point in that element's reference coordinates,
// set on it, and returns true. Returns false, calling nothing, for any other transformation.
// On a face inside the mesh where both volumes or neither satisfy `inside` (a sheet), the
// volume is the one the boundary element's normal points away from, as on the outer
// boundary, whatever the numbering or the partition. Where that volume lies on another
// process it is the parallel mesh's face neighbour: its transformation numbers it past the
// local elements, and the fields read there need their face-neighbour values exchanged
// (`exchangeFaceNeighbourValues`). Thread-safe: it works on its own transformations and
// only the mesh's const queries.
bool onAdjacentVolume(mfem::ElementTransformation& boundary, std::function<bool(int)> const& inside,
                      std::function<void(mfem::ElementTransformation&, mfem::IntegrationPoint const&)> const& evaluate);

// The sign that turns boundary element `b`'s own normal out of the volumes whose attribute
// satisfies `inside`: -1 where it lies on a face inside the mesh with exactly one side
// inside and its normal points into that side, +1 everywhere else (the outer boundary,
// already turned outward, and sheets, which keep their orientation). Read from the
// topology, so it holds on curved elements, whatever the file's vertex order or the
// rebuilt boundary of a nonconforming mesh. The side across the partition is known once
// the mesh's face neighbours are exchanged; until then such a face reads as an outer one.
int outwardSign(mfem::Mesh const& mesh, int b, std::function<bool(int)> const& inside);

// The volume on side `side` (0 or 1, as the mesh's face information numbers the two) of
// face `face`: a local element, a face neighbour of a parallel mesh (numbered as its
// transformation numbers it; known once the face neighbours are exchanged), or none
// (element -1).
struct VolumeAcross
{
    int element = -1;
    bool neighbour = false;
    int attribute = 0;
};
VolumeAcross volumeOnSide(mfem::Mesh const& mesh, int face, int side);

// A mesh made nonconforming rebuilds its boundary elements from its faces, each turned as
// one of its cells sees it, which drops the orientation a sheet inside the mesh was given.
// `recordSheets` keeps, from the conforming mesh about to be converted, each sheet face's
// corners and normal for the process; on a nonconforming mesh a sheet then takes its normal
// from the recorded face that holds the point (its pieces after refinement included), and
// its own boundary element's only where none does. `clearSheets` forgets them (a mesh
// loaded conforming keeps its orientation); `scaleSheets` follows a scaled mesh.
void recordSheets(mfem::Mesh const& serial);
void clearSheets();
void scaleSheets(double factor);

// The solved fields whose values a sheet may read from a volume on another process. A
// field registers while it lives; registration order is creation order, the same on
// every process when the set-ups agree.
void registerFaceNeighbourField(mfem::ParGridFunction& field);
void unregisterFaceNeighbourField(mfem::ParGridFunction& field);

// Collective over the mesh. When the marked boundary elements of `attributes` include a
// face inside the mesh on any process, exchanges the mesh's face neighbours and the current
// values of every registered field on it, so that a sheet reads the volume across the
// partition. `marked` tells whether a boundary attribute is read.
void exchangeFaceNeighbourValues(mfem::ParMesh& mesh, std::function<bool(int)> const& marked);

} // namespace vornel
