#pragma once
// The degrees of freedom of a parallel space that belong to the elements of a volume
// marker: for fixing a field inside a region, and for pinning one dof of a floating
// problem. Every operation synchronises over the processes sharing the space.
#include <unordered_set>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class Marker;

struct DofExtraction
{
    // Appends, ascending, the owned true dofs (all components) that the field on the marker's
    // elements depends on: their own dofs and, on a nonconforming mesh, the masters of their
    // hanging dofs, which may belong to a neighbour outside the marker.
    static void getEssentialTrueDofsVolume(mfem::ParFiniteElementSpace const& pfes, Marker const& marker,
                                           mfem::Array<int>& ess_tdofs);
    // Local dofs of the marker's elements, including those only other processes' elements touch.
    static std::unordered_set<int> getVolumeDofs(mfem::ParFiniteElementSpace const& pfes, Marker const& marker);
    // Owned true dofs of all elements that are not volume true dofs (as above).
    static std::unordered_set<int> getVolumeDofsComplement(mfem::ParFiniteElementSpace const& pfes,
                                                           Marker const& marker);
    // The smallest global volume true dof (as above): its local number on the owner, −1
    // elsewhere.
    static int fixSingleDof(mfem::ParFiniteElementSpace const& pfes, Marker const& marker);
    // Projects the coefficient onto the volume dofs and the owned local dofs of the volume
    // true dofs only; other entries keep their values.
    static void projectCoefficientVolume(mfem::ParFiniteElementSpace const& pfes, Marker const& marker,
                                         mfem::Coefficient& coefficient, mfem::GridFunction& field);
};

} // namespace vornel
