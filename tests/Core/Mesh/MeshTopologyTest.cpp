#include "Core/Mesh/MeshTopology.hpp"

#include "Core/Mesh/DomainTestMeshes.hpp"
#include "Core/Mesh/Marker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace vornel {
namespace {

// A row of six unit hexahedra along x: cells 0-1 are volume 1, 2-3 volume 2, 4-5 volume 3.
// Boundary attributes: 1 at x = 0, 2 at x = 6, 3 on the sides; internal faces 10 (x = 2,
// between volumes 1 and 2) and 11 (x = 4, between 2 and 3); 12 on the internal face x = 1
// and on one side face of cell 0. Cells go to processes in blocks, so on three processes
// the volumes meet only across process borders, internal boundaries included.
mfem::Mesh makeBar()
{
    int const n = 6;
    mfem::Mesh mesh(3, 4 * (n + 1), n, 4 * n + 5);
    auto v = [&](int i, int j, int k) { return i + (n + 1) * (j + 2 * k); };
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i <= n; ++i) mesh.AddVertex(double(i), double(j), double(k));
    auto xFace = [&](int i, int attribute) {
        int q[4] = {v(i, 0, 0), v(i, 1, 0), v(i, 1, 1), v(i, 0, 1)};
        mesh.AddBdrQuad(q, attribute);
    };
    for (int i = 0; i < n; ++i)
    {
        int hex[8] = {v(i, 0, 0), v(i + 1, 0, 0), v(i + 1, 1, 0), v(i, 1, 0),
                      v(i, 0, 1), v(i + 1, 0, 1), v(i + 1, 1, 1), v(i, 1, 1)};
        mesh.AddHex(hex, 1 + i / 2);
        int y0[4] = {v(i, 0, 0), v(i + 1, 0, 0), v(i + 1, 0, 1), v(i, 0, 1)};
        int y1[4] = {v(i, 1, 0), v(i, 1, 1), v(i + 1, 1, 1), v(i + 1, 1, 0)};
        int z0[4] = {v(i, 0, 0), v(i, 1, 0), v(i + 1, 1, 0), v(i + 1, 0, 0)};
        int z1[4] = {v(i, 0, 1), v(i + 1, 0, 1), v(i + 1, 1, 1), v(i, 1, 1)};
        mesh.AddBdrQuad(y0, i == 0 ? 12 : 3);
        mesh.AddBdrQuad(y1, 3);
        mesh.AddBdrQuad(z0, 3);
        mesh.AddBdrQuad(z1, 3);
    }
    xFace(0, 1);
    xFace(n, 2);
    xFace(1, 12);
    xFace(2, 10);
    xFace(4, 11);
    mesh.FinalizeTopology();
    mesh.Finalize(false, true);
    return mesh;
}

class MeshTopologyTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        auto serial = makeBar();
        pmesh = test::distribute(serial).release();
        topology = new MeshTopology(*pmesh);
    }
    static void TearDownTestSuite()
    {
        delete topology;
        delete pmesh;
    }
    static inline mfem::ParMesh* pmesh = nullptr;
    static inline MeshTopology* topology = nullptr;
};

using Set = std::set<int>;

TEST_F(MeshTopologyTest, AdjacencyMatchesTheWholeMesh)
{
    auto const& t = *topology;
    EXPECT_EQ(t.boundaryAttributes(1), (Set{1, 3, 10, 12}));
    EXPECT_EQ(t.boundaryAttributes(2), (Set{3, 10, 11}));
    EXPECT_EQ(t.boundaryAttributes(3), (Set{2, 3, 11}));
    EXPECT_EQ(t.boundaryAttributes(7), Set{});

    EXPECT_EQ(t.neighbourVolumes(1), Set{2});
    EXPECT_EQ(t.neighbourVolumes(2), (Set{1, 3}));
    EXPECT_EQ(t.neighbourVolumes(3), Set{2});

    EXPECT_EQ(t.touchingVolumes(10), (Set{1, 2}));
    EXPECT_EQ(t.touchingVolumes(11), (Set{2, 3}));
    EXPECT_EQ(t.touchingVolumes(12), Set{1});
    EXPECT_EQ(t.touchingVolumes(3), (Set{1, 2, 3}));
    EXPECT_TRUE(t.touchingVolumes(99).empty());

    EXPECT_EQ(t.exteriorBoundaryAttributes(), (Set{1, 2, 3, 12}));
}

TEST_F(MeshTopologyTest, CountsAreGlobal)
{
    auto const& t = *topology;
    for (int v : {1, 2, 3}) EXPECT_EQ(t.volumeElementCount(v), 2);
    EXPECT_EQ(t.volumeElementCount(4), 0);
    EXPECT_EQ(t.boundaryFaceCount(1), 1);
    EXPECT_EQ(t.boundaryFaceCount(2), 1);
    EXPECT_EQ(t.boundaryFaceCount(3), 23);
    EXPECT_EQ(t.boundaryFaceCount(10), 1);
    EXPECT_EQ(t.boundaryFaceCount(12), 2);
    EXPECT_EQ(t.boundaryFaceCount(50), 0);
}

TEST_F(MeshTopologyTest, MarkerQueries)
{
    auto const& t = *topology;
    EXPECT_EQ(t.boundaryAttributes(Marker(Where::Volume, {2, 3})), (Set{2, 3, 10, 11}));
    EXPECT_EQ(t.neighbourVolumes(Marker(Where::Volume, {1, 2})), Set{3});
    EXPECT_EQ(t.neighbourVolumes(Marker(Where::Volume, {1, 2, 3})), Set{});

    EXPECT_TRUE(t.boundsExterior(Marker(Where::Boundary, std::vector<int>{})));
    EXPECT_TRUE(t.boundsExterior(Marker(Where::Boundary, {1, 12})));
    EXPECT_FALSE(t.boundsExterior(Marker(Where::Boundary, {1, 10})));

    EXPECT_EQ(t.getCount(Marker(Where::Volume, {3, 3})), 4);
    EXPECT_EQ(t.getCount(Marker(Where::Volume, {1, 9})), 2);
    EXPECT_FALSE(t.isPopulated(Marker(Where::Volume, {9})));
    EXPECT_TRUE(t.isPopulated(Marker(Where::Volume, {2})));
    EXPECT_EQ(t.getCount(Marker(Where::Boundary, {3, 12})), 25);
    // Locations other than Volume count boundary elements.
    EXPECT_EQ(t.getCount(Marker(Where::Face, {12})), 2);
}

// The bar made non-conforming, with cell 2 (the first of volume 2) refined: on several
// processes the border between volumes 1 and 2, internal boundary 10 included, is a
// coarse face on one process against fine faces on another. The answers stay those of the
// conforming bar; the counts are those of the refined serial mesh.
TEST(MeshTopologyNonconforming, HangingFacesAcrossProcesses)
{
    auto serial = makeBar();
    serial.EnsureNCMesh(true);
    mfem::Array<int> refine;
    refine.Append(2);
    serial.GeneralRefinement(refine);
    std::map<int, int> volumeCounts, boundaryCounts;
    for (int e = 0; e < serial.GetNE(); ++e) ++volumeCounts[serial.GetAttribute(e)];
    for (int be = 0; be < serial.GetNBE(); ++be) ++boundaryCounts[serial.GetBdrAttribute(be)];
    ASSERT_EQ(volumeCounts[2], 9);

    // Cells in element order, fine cells of volume 2 with cell 2's neighbours around them.
    std::vector<int> parts(static_cast<std::size_t>(serial.GetNE()));
    int const size = test::worldSize();
    for (int e = 0; e < serial.GetNE(); ++e) parts[e] = std::min(size - 1, serial.GetAttribute(e) - 1);
    auto pmesh = test::distribute(serial, parts);
    MeshTopology const t(*pmesh);

    EXPECT_EQ(t.boundaryAttributes(1), (Set{1, 3, 10, 12}));
    EXPECT_EQ(t.boundaryAttributes(2), (Set{3, 10, 11}));
    EXPECT_EQ(t.neighbourVolumes(1), Set{2});
    EXPECT_EQ(t.neighbourVolumes(2), (Set{1, 3}));
    EXPECT_EQ(t.touchingVolumes(10), (Set{1, 2}));
    EXPECT_EQ(t.exteriorBoundaryAttributes(), (Set{1, 2, 3, 12}));
    for (auto const& [attribute, count] : volumeCounts) EXPECT_EQ(t.volumeElementCount(attribute), count);
    for (auto const& [attribute, count] : boundaryCounts)
        EXPECT_EQ(t.boundaryFaceCount(attribute), count) << "boundary " << attribute;
}

} // namespace
} // namespace vornel
