#pragma once
// The dofs of a space that touch an element outside a set of attributes: what the T-Omega
// solves eliminate so that the current vector potential vanishes outside the conductors
// and on their surfaces.
#include <set>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::Common {

// Sets flags[d] for every local dof d of every local element whose attribute is not in
// `attributes`; flags set before stay set. `flags` holds one entry per local vdof.
void mark_dofs_outside_subdomain(mfem::ParMesh const& mesh, mfem::ParFiniteElementSpace const& space,
                                 std::set<int> const& attributes, std::vector<bool>& flags);

} // namespace vornel::Electromagnetics::Common
