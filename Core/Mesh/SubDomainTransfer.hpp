#pragma once
// Carries finite-element functions from a mesh to its partially replaced successor: the
// elements outside the replaced region keep their values as they are, and every other
// element of the successor takes the old function interpolated where its nodes lie.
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
    // `oldMesh` must outlive the transfer: the new elements read the old function on it.
    SubDomainTransfer(mfem::ParMesh& oldMesh, mfem::ParMesh& newMesh, Marker const& replaced,
                      std::unordered_map<int, int> const& elementMap);

    // Collective. `from` lives on the old mesh, `to` on the matching space of the new one;
    // `to` is overwritten.
    void Transfer(mfem::ParGridFunction const& from, mfem::ParGridFunction& to) const;

    // (old local element, new local element), ascending in the old index.
    std::vector<std::pair<int, int>> const& getPairs() const { return pairs_; }

  private:
    // Collective. Writes into `to` the old function interpolated on the new elements no
    // pair carries, except on the degrees of freedom a pair wrote (`tally` 1); marks what
    // it wrote.
    void interpolateFresh(mfem::ParGridFunction const& from, mfem::ParGridFunction& to, mfem::Array<int>& tally) const;

    std::vector<std::pair<int, int>> pairs_;
    std::vector<int> fresh_; // new local elements that no pair carries
    mfem::ParMesh* old_mesh_;
    // Per pair: empty when the new element lists its vertices in the old element's order,
    // else the old local vertex of each new local vertex.
    std::vector<std::vector<int>> permutations_;
};

} // namespace vornel
