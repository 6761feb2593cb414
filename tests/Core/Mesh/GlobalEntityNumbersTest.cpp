/*
 * Checks that the numbers given to the vertices, edges and faces of a distributed nonconforming
 * mesh agree between processes, taking an entity's position as its identity. Each process turns
 * its local entities into records of a number and a rounded centre, and the records of all
 * processes are gathered everywhere. Two maps, one for each direction, then expose a number used
 * at two places or a place that holds two numbers. The gathering is collective, so every process
 * has to go through the kinds in the same order.
 */
#include "Core/Mesh/GlobalEntityNumbers.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <array>
#include <cmath>
#include <format>
#include <map>
#include <vector>

namespace {

using Numbering = void (*)(mfem::ParMesh const&, mfem::Array<HYPRE_BigInt>&);

// The centre of a local entity's vertices, rounded so that every process finds it alike.
std::array<long, 3> centre(mfem::ParMesh& mesh, mfem::Array<int> const& vertices)
{
    // The average is scaled by 1e6 and rounded to integers, so sums taken in another vertex order
    // still compare equal. A fine edge from (0.5, 0, 0) to (0.5, 0.125, 0) gives (500000, 62500,
    // 0), while the coarse edge it hangs from ends at y = 0.25 and gives (500000, 125000, 0). The
    // list must not be empty, since its size is the divisor.
    std::array<double, 3> sum{};
    for (int v : vertices)
        for (int d = 0; d < 3; ++d) sum[static_cast<std::size_t>(d)] += mesh.GetVertex(v)[d];
    std::array<long, 3> key{};
    for (int d = 0; d < 3; ++d)
        key[static_cast<std::size_t>(d)] = std::lround(1e6 * sum[static_cast<std::size_t>(d)] / vertices.Size());
    return key;
}

} // namespace

// A cube of 4^3 cells loaded nonconforming and split over the processes, its left half
// refined once: the vertices, edges and faces at x = 0.5 hang from the coarse cells on the
// right, and the processes share entities they do not all own. Every entity, wherever it
// is held, takes one number, and distinct entities distinct numbers.
TEST(GlobalEntityNumbers, EveryEntityOfANonconformingMeshTakesOneNumberOnEveryProcess)
{
    auto serial = mfem::Mesh::MakeCartesian3D(4, 4, 4, mfem::Element::HEXAHEDRON);
    serial.EnsureNCMesh();
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    mfem::Array<int> left;
    mfem::Vector c(3);
    // Cell centres lie at x = 0.125, 0.375, 0.625 and 0.875, so the first two layers are taken. A
    // process holding none of them still has to join the refinement with an empty list.
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementCenter(e, c);
        if (c(0) < 0.5) left.Append(e);
    }
    mesh.GeneralRefinement(left);
    ASSERT_FALSE(mesh.Conforming());

    struct Kind
    {
        char const* name;
        Numbering number;
        int count;
        void (mfem::Mesh::*vertices)(int, mfem::Array<int>&) const;
    };
    // The null pointer marks the kind whose entities are their own single vertex.
    auto vertexOf = static_cast<void (mfem::Mesh::*)(int, mfem::Array<int>&) const>(nullptr);
    for (Kind const kind : {Kind{"vertices", &vornel::GlobalEntityNumbers::vertices, mesh.GetNV(), vertexOf},
                            Kind{"edges", &vornel::GlobalEntityNumbers::edges, mesh.GetNEdges(),
                                 &mfem::Mesh::GetEdgeVertices},
                            Kind{"faces", &vornel::GlobalEntityNumbers::faces, mesh.GetNFaces(),
                                 &mfem::Mesh::GetFaceVertices}})
    {
        SCOPED_TRACE(kind.name);
        mfem::Array<HYPRE_BigInt> numbers;
        kind.number(mesh, numbers);
        ASSERT_EQ(numbers.Size(), kind.count);
        std::vector<long> local;
        mfem::Array<int> vertices;
        for (int i = 0; i < kind.count; ++i)
        {
            if (kind.vertices)
                (mesh.*kind.vertices)(i, vertices);
            else
            {
                vertices.SetSize(1);
                vertices[0] = i;
            }
            auto const key = centre(mesh, vertices);
            local.insert(local.end(), {static_cast<long>(numbers[i]), key[0], key[1], key[2]});
        }
        int size = 1;
        MPI_Comm_size(MPI_COMM_WORLD, &size);
        // Counts and offsets are in longs, four to an entity, not in entities.
        int const count = static_cast<int>(local.size());
        std::vector<int> counts(static_cast<std::size_t>(size)), offsets(static_cast<std::size_t>(size), 0);
        MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
        for (int r = 1; r < size; ++r)
            offsets[static_cast<std::size_t>(r)] = offsets[static_cast<std::size_t>(r - 1)] + counts[static_cast<std::size_t>(r - 1)];
        std::vector<long> all(static_cast<std::size_t>(offsets.back() + counts.back()));
        MPI_Allgatherv(local.data(), count, MPI_LONG, all.data(), counts.data(), offsets.data(), MPI_LONG,
                       MPI_COMM_WORLD);
        std::map<long, std::array<long, 3>> placeOf;
        std::map<std::array<long, 3>, long> numberOf;
        for (std::size_t i = 0; i < all.size(); i += 4)
        {
            std::array<long, 3> const place{all[i + 1], all[i + 2], all[i + 3]};
            EXPECT_GE(all[i], 0);
            // emplace leaves an existing entry alone, so a later record is compared with the first
            // one seen for its number and for its place.
            auto const n = placeOf.emplace(all[i], place).first;
            auto const p = numberOf.emplace(place, all[i]).first;
            EXPECT_EQ(n->second, place) << "number " << all[i];
            EXPECT_EQ(p->second, all[i]) << std::format("entity at ({}, {}, {})", place[0], place[1], place[2]);
        }
        EXPECT_EQ(placeOf.size(), numberOf.size());
    }
}
