#pragma once
// Face-connected groups of selected elements over the distributed mesh, numbered the same
// on every process, and the disjoint-set merge behind the numbering.
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class UnionFind
{
  public:
    explicit UnionFind(int n);

    // The root of x; every element on the walked path is attached to it directly.
    int find(int x);
    // Union by rank; on equal ranks b's root goes below a's.
    void unite(int a, int b);

  private:
    std::vector<std::int32_t> parent_;
    std::vector<std::int32_t> rank_;
};

// One value per local element: > 0 selects it. Afterwards a selected element holds its
// global component label (0, 1, ...) and every other element −1. Collective.
void assign_connected_components(mfem::ParGridFunction& field);

// Maps every number 0..n−1 to a consecutive final label, merging the numbers of each
// pair; pairs with a negative member are ignored.
std::unordered_map<int, int> calculate_disjoint_sets(std::vector<std::pair<int, int>> const& pairs);

// The vertex-connected pieces of a set of local boundary elements (`faces`) over the
// distributed mesh: each vertex of them holds the smallest number, among the processes' own
// numbers of their vertices, of a vertex connected to it through those elements, the same on
// every process that holds it; every other vertex holds +inf. The processes' own numbers,
// since a hanging vertex has no true dof. `vertexSpace`, a first-order H1 space on the mesh,
// carries the vertices the processes share. Collective.
mfem::Array<double> connected_boundary_pieces(mfem::ParMesh& mesh, mfem::ParFiniteElementSpace& vertexSpace,
                                              std::vector<int> const& faces);

} // namespace vornel
