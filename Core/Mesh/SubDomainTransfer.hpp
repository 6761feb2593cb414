#pragma once
// Carries finite-element functions from a mesh to its partially replaced successor over
// the elements outside the replaced region. Values inside the region are left at 0 for
// the caller.
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class Marker;

class SubDomainTransfer
{
  public:
    // Collective. `elementMap` maps each surviving element's global number in the old mesh
    // to its global number in the new one; `replaced` is the volume marker of the region.
    SubDomainTransfer(mfem::ParMesh const& oldMesh, mfem::ParMesh& newMesh, Marker const& replaced,
                      std::unordered_map<int, int> const& elementMap);

    // Collective. `from` lives on the old mesh, `to` on the matching space of the new one;
    // `to` is overwritten.
    void Transfer(mfem::ParGridFunction const& from, mfem::ParGridFunction& to) const;

    // (old local element, new local element), ascending in the old index.
    std::vector<std::pair<int, int>> const& getPairs() const { return pairs_; }

  private:
    std::vector<std::pair<int, int>> pairs_;
    // Per pair: empty when the new element lists its vertices in the old element's order,
    // else the old local vertex of each new local vertex.
    std::vector<std::vector<int>> permutations_;
};

} // namespace vornel
