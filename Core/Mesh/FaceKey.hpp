#pragma once
// Keys that identify a boundary face by its vertex positions, rounded to a fixed grid, so
// that the two sides of a matching interface meet in a hash map in linear time.
#include "Core/Types/RigidTransform.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

// Sorted triples of rounded vertex coordinates: independent of the vertex order.
using FaceKey = std::vector<std::array<std::int64_t, 3>>;

struct FaceKeyHash
{
    std::size_t operator()(FaceKey const& key) const noexcept;
};

// The grid step of every face key, an absolute length in mesh units.
inline constexpr double faceKeyTolerance = 1e-5;

// Vertex `vertex` of the mesh moved by `transform`. A mesh of fewer space dimensions than
// three stores no further coordinates to read: they are taken as zero.
std::array<double, 3> movedVertex(mfem::Mesh const& mesh, int vertex, Types::RigidTransform const& transform);

// Key of boundary element `be` after moving its vertices by `transform`.
FaceKey face_key_for_bdr(mfem::Mesh const& mesh, int boundaryElement, double tolerance,
                      Types::RigidTransform const& transform);

// Keys that a face within a fraction of the grid step of `boundaryElement` may carry:
// its own key first, then those where a coordinate lying near a rounding midpoint went
// to the other neighbouring grid line. Two positions that agree to well within the step
// can round apart; probing these finds them anyway.
std::vector<FaceKey> face_key_candidates(mfem::Mesh const& mesh, int boundaryElement, double tolerance,
                                         Types::RigidTransform const& transform);

// The entry of `index` for boundary element `be`: its own key, else the first probed
// neighbour key whose entry `usable` accepts. `index.end()` when there is none.
template <typename Map, typename Usable>
auto findFaceKey(Map& index, mfem::Mesh const& mesh, int be, Types::RigidTransform const& transform,
                 Usable const& usable)
{
    auto it = index.find(face_key_for_bdr(mesh, be, faceKeyTolerance, transform));
    if (it != index.end() && usable(it->second)) return it;
    for (auto const& key : face_key_candidates(mesh, be, faceKeyTolerance, transform))
    {
        it = index.find(key);
        if (it != index.end() && usable(it->second)) return it;
    }
    return index.end();
}

} // namespace vornel
