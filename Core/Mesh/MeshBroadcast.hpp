#pragma once
// Hands a mesh made on one process (a remeshed region, a sliding-interface mesh) and its
// attribute correspondence to every process, so that all of them rebuild the distributed
// mesh from identical input.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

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

    struct detail
    {
        // The counts of the broadcasts that carry `count` items, each within MPI's int.
        static std::vector<int> pieces(std::int64_t count);
        // Collective: the root's length on every process, whatever its size.
        static std::int64_t broadcastLength(std::int64_t length, int root);
    };
};

} // namespace vornel
