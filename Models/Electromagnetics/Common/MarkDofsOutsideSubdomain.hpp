#pragma once
// The dofs of a space that touch an element outside a set of attributes, or an outer face of
// an element inside it: what the T-Omega solves eliminate so that the current vector
// potential vanishes outside the conductors and on their surfaces.
#include <set>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::Common {

// Sets flags[d] for every local dof d of every local element whose attribute is not in
// `attributes`; flags set before stay set. `flags` holds one entry per local vdof.
void mark_dofs_outside_subdomain(mfem::ParMesh const& mesh, mfem::ParFiniteElementSpace const& space,
                                 std::set<int> const& attributes, std::vector<bool>& flags);

// Sets flags[d] for every local dof d on a face of the mesh's outer boundary whose element has
// one of `attributes`, but for the faces of the boundary attributes `open`. A coil's conductor
// takes its current through its source field alone: where it lies on the outer boundary, a T
// left free there would let its eddy currents leave through those faces as through an
// electrode, and the conductor would carry less than its coil's current. Its terminals stay
// open: T free on them keeps each an equipotential, and the edges round them are held with
// the faces beside them, so that no net eddy current crosses a terminal.
void mark_dofs_on_outer_faces(mfem::ParMesh const& mesh, mfem::ParFiniteElementSpace const& space,
                              std::set<int> const& attributes, std::set<int> const& open,
                              std::vector<bool>& flags);

// The true dofs that the marks hold, sorted: a dof shared between processes is held when any
// of them marks it, and on a nonconforming mesh a marked hanging dof holds the dofs of the
// coarse edge or face it hangs from, which the elements on the other side carry alone (a
// conductor's coarse face against refined air: left free, T would not vanish there). On
// return `flags` marks every local dof whose true dof is held. Collective.
mfem::Array<int> heldTrueDofs(mfem::ParFiniteElementSpace& space, std::vector<bool>& flags);

} // namespace vornel::Electromagnetics::Common
