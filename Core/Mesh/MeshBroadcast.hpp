#pragma once
// Hands a mesh made on one process (a remeshed region, a sliding-interface mesh) and its
// attribute correspondence to every process, so that all of them rebuild the distributed
// mesh from identical input.
#include <memory>
#include <unordered_map>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class MeshBroadcast
{
  public:
    // Both refuse a root that is not a process of MPI_COMM_WORLD, on every process alike.

    // Collective over MPI_COMM_WORLD, same root everywhere. Afterwards every process, the
    // root included, holds a mesh read from the root's text; earlier meshes are destroyed.
    // A root without a mesh makes every process fail.
    static void broadcast(std::unique_ptr<mfem::Mesh>& mesh, int root);

    // Collective; every process other than the root ends with the root's pairs.
    static void broadcast(std::unordered_map<int, int>& map, int root);
};

} // namespace vornel
