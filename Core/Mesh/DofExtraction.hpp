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
    // Appends the owned true dofs (all components) of the marker's elements.
    static void getEssentialTrueDofsVolume(mfem::ParFiniteElementSpace const& pfes, Marker const& marker,
                                           mfem::Array<int>& ess_tdofs);
    // Local dofs of the marker's elements, including those only other processes' elements touch.
    static std::unordered_set<int> getVolumeDofs(mfem::ParFiniteElementSpace const& pfes, Marker const& marker);
    // Owned true dofs of all elements that are not volume dofs.
    static std::unordered_set<int> getVolumeDofsComplement(mfem::ParFiniteElementSpace const& pfes,
                                                           Marker const& marker);
    // The smallest global true dof touched by the marker's elements: its local number on
    // the owner, −1 elsewhere.
    static int fixSingleDof(mfem::ParFiniteElementSpace const& pfes, Marker const& marker);
    // Projects the coefficient onto the volume dofs only; other entries keep their values.
    static void projectCoefficientVolume(mfem::ParFiniteElementSpace const& pfes, Marker const& marker,
                                         mfem::Coefficient& coefficient, mfem::GridFunction& field);
};

} // namespace vornel
