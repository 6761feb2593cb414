/*
 * Sends a mesh, an int map and a 64-bit length from one root process to the others and checks that
 * the processes end up with the same contents. The calls are collective, so every process runs the
 * same sequence and differs only in what it holds beforehand. Receivers often start with stale
 * data, which shows that a broadcast replaces what was there.
 */
#include "Core/Mesh/MeshBroadcast.hpp"

#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <climits>
#include <cmath>
#include <cstdint>
#include <format>
#include <stdexcept>

namespace vornel {
namespace {

// Built the same way on every process, so each one can check what it received against
// its own copy. The coordinates need all 17 digits to read back exactly.
std::unique_ptr<mfem::Mesh> makeSenderMesh(bool curved)
{
    auto mesh = std::make_unique<mfem::Mesh>(
        mfem::Mesh::MakeCartesian3D(3, 2, 1, mfem::Element::HEXAHEDRON, 1.0 / 3.0, std::sqrt(2.0), 0.1, false));
    for (int e = 0; e < mesh->GetNE(); ++e) mesh->SetAttribute(e, 1 + e % 2);
    // The loop above changed single elements; this rebuilds the mesh's own list of attributes from
    // them.
    mesh->SetAttributes();
    if (curved) mesh->SetCurvature(2, false, 3, mfem::Ordering::byVDIM);
    return mesh;
}

// Coordinates are compared for exact equality, without a tolerance. The counts come first because
// the loops index both meshes by the sizes of a.
void expectSameMesh(mfem::Mesh const& a, mfem::Mesh const& b)
{
    ASSERT_EQ(a.GetNE(), b.GetNE());
    ASSERT_EQ(a.GetNV(), b.GetNV());
    ASSERT_EQ(a.GetNBE(), b.GetNBE());
    for (int e = 0; e < a.GetNE(); ++e) EXPECT_EQ(a.GetAttribute(e), b.GetAttribute(e));
    for (int be = 0; be < a.GetNBE(); ++be) EXPECT_EQ(a.GetBdrAttribute(be), b.GetBdrAttribute(be));
    for (int v = 0; v < a.GetNV(); ++v)
        for (int d = 0; d < 3; ++d) EXPECT_EQ(a.GetVertex(v)[d], b.GetVertex(v)[d]) << "vertex " << v;
    ASSERT_EQ(a.GetNodes() != nullptr, b.GetNodes() != nullptr);
    if (a.GetNodes())
    {
        ASSERT_EQ(a.GetNodes()->Size(), b.GetNodes()->Size());
        for (int i = 0; i < a.GetNodes()->Size(); ++i) EXPECT_EQ((*a.GetNodes())(i), (*b.GetNodes())(i));
    }
}

TEST(MeshBroadcast, EveryProcessHoldsAnExactCopyOfTheRootsMesh)
{
    int const last = test::worldSize() - 1;
    for (int root : {0, last})
        for (bool curved : {false, true})
        {
            auto const reference = makeSenderMesh(curved);
            std::unique_ptr<mfem::Mesh> mesh;
            // Receivers start in both possible states: odd ranks hold an unrelated 1D mesh, even
            // ranks hold null. With three processes and root 0, rank 1 has a mesh to replace and
            // rank 2 has none.
            if (test::worldRank() == root) mesh = makeSenderMesh(curved);
            else if (test::worldRank() % 2 == 1) mesh = std::make_unique<mfem::Mesh>(mfem::Mesh::MakeCartesian1D(2));
            mfem::Mesh const* sent = mesh.get();

            MeshBroadcast::broadcast(mesh, root);
            ASSERT_NE(mesh, nullptr);
            if (test::worldRank() == root)
            {
                // The root also ends up with a new Mesh object, so pointers taken before the call
                // do not refer to the result.
                EXPECT_NE(mesh.get(), sent);
            }
            expectSameMesh(*reference, *mesh);
        }
}

TEST(MeshBroadcast, BadRootsFailOnEveryProcess)
{
    std::unique_ptr<mfem::Mesh> mesh;
    // Only the root lacks a mesh, yet the receivers must throw too and keep the one they hold.
    if (test::worldRank() != 0) mesh = makeSenderMesh(false);
    mfem::Mesh const* before = mesh.get();
    EXPECT_THROW_MSG(MeshBroadcast::broadcast(mesh, 0), std::runtime_error,
                     "MeshBroadcast::broadcast: sender has no mesh");
    EXPECT_EQ(mesh.get(), before);

    int const size = test::worldSize();
    std::unordered_map<int, int> map{{1, 2}};
    // Valid roots run from 0 to size - 1, so size and -1 are the nearest values outside.
    EXPECT_THROW_MSG(MeshBroadcast::broadcast(mesh, size), std::invalid_argument,
                     std::format("MeshBroadcast::broadcast: root {} is not a process of the {} processes.", size, size));
    EXPECT_THROW_MSG(MeshBroadcast::broadcast(map, -1), std::invalid_argument,
                     std::format("MeshBroadcast::broadcast: root -1 is not a process of the {} processes.", size));
    EXPECT_EQ(mesh.get(), before);
    EXPECT_EQ(map.size(), 1u);
}

TEST(MeshBroadcast, MapReachesTheOtherProcesses)
{
    int const root = test::worldSize() - 1;
    std::unordered_map<int, int> map;
    // The entry 99 must be gone afterwards: the map is replaced, not merged.
    if (test::worldRank() == root) map = {{1, 10}, {5, 50}, {-3, 7}};
    else map = {{99, 99}};
    MeshBroadcast::broadcast(map, root);
    EXPECT_EQ(map, (std::unordered_map<int, int>{{1, 10}, {5, 50}, {-3, 7}}));

    std::unordered_map<int, int> empty;
    if (test::worldRank() != root) empty = {{4, 4}};
    MeshBroadcast::broadcast(empty, root);
    EXPECT_TRUE(empty.empty());
}

// A mesh text past 2 GiB is too large to make here; its length and its split are what an int
// count would get wrong, so they are checked with lengths of that size.
TEST(MeshBroadcast, LengthsBeyondAnIntArriveWholeAndTravelInIntPieces)
{
    // Cut to 32 bits this length would read as 5, a plausible value, while INT_MAX + 1 would turn
    // negative.
    std::int64_t const big = (std::int64_t{1} << 32) + 5;
    for (std::int64_t count : {std::int64_t{0}, std::int64_t{1}, std::int64_t{INT_MAX}, std::int64_t{INT_MAX} + 1, big,
                               std::int64_t{5'000'000'000}})
    {
        std::int64_t sum = 0;
        // For count 0 there must be no piece at all, since a piece has to be positive. INT_MAX + 1
        // needs at least two.
        for (int n : MeshBroadcast::detail::pieces(count))
        {
            EXPECT_GT(n, 0) << count;
            sum += n;
        }
        EXPECT_EQ(sum, count);
    }

    int const root = test::worldSize() - 1;
    // The other processes pass 0, so the right length can only have come from the root.
    for (std::int64_t length : {big, std::int64_t{INT_MAX} + 1})
        EXPECT_EQ(MeshBroadcast::detail::broadcastLength(test::worldRank() == root ? length : 0, root), length);
}

} // namespace
} // namespace vornel
