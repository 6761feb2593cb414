#include "Core/Mesh/MeshTopology.hpp"

#include "Core/Mesh/DomainTestMeshes.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Models/Validation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

    // Face by face: 12 lies on the exterior beside 1 and between two cells of 1; 10 between 1
    // and 2, across a process border at three processes.
    using Sides = std::set<std::pair<int, int>>;
    EXPECT_EQ(t.faceSides(12), (Sides{{-1, 1}, {1, 1}}));
    EXPECT_EQ(t.faceSides(10), (Sides{{1, 2}}));
    EXPECT_EQ(t.faceSides(3), (Sides{{-1, 1}, {-1, 2}, {-1, 3}}));
    EXPECT_TRUE(t.faceSides(99).empty());

    EXPECT_EQ(t.exteriorBoundaryAttributes(), (Set{1, 2, 3, 12}));
    // 10 and 11 lie between cells, across process borders at three processes; 12 on both kinds.
    EXPECT_EQ(t.interiorBoundaryAttributes(), (Set{10, 11, 12}));
    EXPECT_EQ(t.presentVolumeAttributes(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(t.presentBoundaryAttributes(), (std::vector<int>{1, 2, 3, 10, 11, 12}));
}

// The one check every holder of a marker goes through, on the bar: each refusal names the
// owner and ends with what the mesh has.
TEST_F(MeshTopologyTest, MarkedPartsAreCheckedAgainstTheMesh)
{
    auto const& t = *topology;
    std::string const faces = " The mesh has boundary attributes 1 to 3, 10 to 12.";
    struct Case
    {
        Marker marker;
        MarkerNeed need;
        std::string condition;
        std::string expected; // empty: accepted
    };
    std::vector<Case> const cases{
        {Marker(Where::Boundary, {1, 10}), MarkerNeed{Where::Boundary}, "", ""},
        {Marker(Where::Boundary, {2}), MarkerNeed{Where::Boundary, true}, "", ""},
        {Marker(Where::Volume, {1}), MarkerNeed{Where::Boundary}, "",
         "Part 'p' is given a Volume marker; it lies on boundary attributes, so give it a boundary marker "
         "(@ vornel.Bnd)."},
        // A condition's marker is refused in the words of every condition, each check on its own.
        {Marker(Where::Volume, {1}), MarkerNeed{Where::Boundary}, "p", "The marker is not supported by the condition p"},
        {Marker(Where::Volume, {9}), MarkerNeed{Where::Boundary}, "p",
         "The marker is not supported by the condition p\nCondition 'p' marker () matches no mesh entities."},
        {Marker(Where::Boundary, {99}), MarkerNeed{Where::Boundary}, "p", "Condition 'p' marker () matches no mesh entities."},
        {Marker(Where::Boundary, std::vector<int>{}), MarkerNeed{Where::Boundary}, "p",
         "Condition 'p' marker () matches no mesh entities."},
        // Beside attributes that select faces, one the mesh lacks leaves the condition to those.
        {Marker(Where::Boundary, {1, 99}), MarkerNeed{Where::Boundary}, "p", ""},
        // Where the field ends, and only there, a port or a natural condition acts.
        {Marker(Where::Boundary, {1, 10}), MarkerNeed{Where::Boundary, true}, "p",
         "Part 'p' lies on boundary attribute(s) 10 with faces inside the mesh; it needs faces on the mesh's outer "
         "boundary. The boundary attributes wholly on the outside are 1 to 3."},
        {Marker(Where::Boundary, std::vector<int>{}), MarkerNeed{Where::Boundary}, "",
         "Part 'p' has an empty marker, which selects nothing; give it the boundary attributes it lies on." + faces},
        {Marker(Where::Boundary, std::vector<int>{}), MarkerNeed{Where::Boundary, false, true}, "", ""},
        {Marker(Where::Boundary, {99, 4, 5, 6}), MarkerNeed{Where::Boundary}, "",
         "Part 'p' marker (4 to 6, 99) matches no mesh entities." + faces},
        {Marker(Where::Boundary, {1, 0, 4, 7}), MarkerNeed{Where::Boundary}, "",
         "Part 'p' names boundary attribute(s) 0, 4, 7 that the mesh does not have; remove them from its marker or "
         "use the mesh's attribute numbers." +
             faces},
        {Marker(Where::Volume, {3, 9}), MarkerNeed{Where::Volume}, "",
         "Part 'p' names volume attribute(s) 9 that the mesh does not have; remove them from its marker or use the "
         "mesh's attribute numbers. The mesh has volume attributes 1 to 3."},
        // A port terminates the domain: faces with cells on both sides do not, wholly or in part.
        {Marker(Where::Boundary, {1, 10, 12}), MarkerNeed{Where::Boundary, true}, "",
         "Part 'p' lies on boundary attribute(s) 10, 12 with faces inside the mesh; it needs faces on the mesh's "
         "outer boundary. The boundary attributes wholly on the outside are 1 to 3."},
    };
    for (auto const& c : cases)
    {
        auto const issues =
            Validators::validateMarkedPart(MarkedPart{"Part 'p'", &c.marker, c.need, c.condition}, t).getIssues();
        if (c.expected.empty())
        {
            EXPECT_TRUE(issues.empty()) << c.marker << ": " << (issues.empty() ? "" : issues[0].message);
            continue;
        }
        std::string found;
        for (auto const& issue : issues) found += (found.empty() ? "" : "\n") + issue.message;
        EXPECT_EQ(found, c.expected) << c.marker;
    }

    // A condition's marker made from set names shows the names between the brackets.
    mfem::Mesh other = makeBar();
    mfem::Array<int> ghost, gap;
    ghost.Append(40);
    gap.Append(41);
    gap.Append(42);
    other.bdr_attribute_sets.SetAttributeSet("ghost", ghost);
    other.bdr_attribute_sets.SetAttributeSet("gap", gap);
    Marker const named(Where::Boundary, std::vector<std::string>{"ghost", "gap"}, other);
    auto const issues =
        Validators::validateMarkedPart(MarkedPart{"Part 'p'", &named, MarkerNeed{Where::Boundary}, "p"}, t).getIssues();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].message, "Condition 'p' marker (ghost, gap) matches no mesh entities.");
}

TEST(MarkerListing, LongListsAreShortened)
{
    std::vector<int> many(3'000'000);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int>(many.size() - i) - 1;
    EXPECT_EQ(detail::joinRanges(many), "0 to 2999999");
    EXPECT_EQ(detail::joinRanges({5, 1, 2, 2, 3, 9, 10, -4}), "-4, 1 to 3, 5, 9, 10");
    std::vector<int> scattered;
    for (int i = 0; i < 40; ++i) scattered.push_back(3 * i);
    EXPECT_EQ(detail::joinRanges(scattered), "0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33 and 28 more");
    EXPECT_EQ(detail::joinRanges({}), "");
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
    // The fine faces of 10 hang from the coarse cell of 1, here or on another process.
    using Sides = std::set<std::pair<int, int>>;
    EXPECT_EQ(t.faceSides(10), (Sides{{1, 2}}));
    EXPECT_EQ(t.faceSides(12), (Sides{{-1, 1}, {1, 1}}));
    EXPECT_EQ(t.exteriorBoundaryAttributes(), (Set{1, 2, 3, 12}));
    for (auto const& [attribute, count] : volumeCounts) EXPECT_EQ(t.volumeElementCount(attribute), count);
    for (auto const& [attribute, count] : boundaryCounts)
        EXPECT_EQ(t.boundaryFaceCount(attribute), count) << "boundary " << attribute;
}

} // namespace
} // namespace vornel
