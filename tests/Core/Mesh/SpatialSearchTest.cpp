/*
 * Checks a tree of bounding boxes and the routine that computes such boxes for mesh elements. The
 * tree tests build boxes from a fixed seed, so a failure repeats, and compare each query with a
 * plain scan over the boxes. The element tests take boxes from straight, flat and bent meshes;
 * there a lattice of mapped points serves as the independent measure of where an element reaches.
 * Box bounds count as inside throughout.
 */
#include "Core/Mesh/SpatialSearch.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <random>

using namespace vornel::SpatialSearch;

namespace {

std::vector<Box> randomBoxes(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> pos(0.0, 1.0), size(0.0, 0.1);
    std::vector<Box> boxes(n);
    for (auto& box : boxes)
        for (int a = 0; a < 3; ++a)
        {
            box.min[a] = pos(gen);
            // The added size is never negative, so min <= max holds on each axis and no box is
            // inverted.
            box.max[a] = box.min[a] + size(gen);
        }
    return boxes;
}

// Every point that the element's map reaches, sampled on a reference lattice that
// includes the element's edges, lies inside the element's box.
void expectBoxesHoldElements(mfem::Mesh& mesh, std::vector<Box> const& boxes, std::string const& tag)
{
    int const dim = mesh.SpaceDimension();
    mfem::Vector x(dim);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto* T = mesh.GetElementTransformation(e);
        auto const& lattice = mfem::GlobGeometryRefiner.Refine(mesh.GetElementBaseGeometry(e), 24)->RefPts;
        for (int q = 0; q < lattice.GetNPoints(); ++q)
        {
            T->SetIntPoint(&lattice.IntPoint(q));
            T->Transform(lattice.IntPoint(q), x);
            // A planar mesh fills two components only; the third stays 0, where the flat boxes
            // lie.
            std::array<double, 3> p{0.0, 0.0, 0.0};
            for (int c = 0; c < dim; ++c) p[c] = x(c);
            // A copy, so the widening for rounding does not reach the boxes that the caller goes
            // on to check.
            auto box = boxes[e];
            box.enlarge(1e-12); // the lattice points are mapped with rounding
            ASSERT_TRUE(box.contains(p)) << tag << ": element " << e << " point " << q;
        }
    }
}

// The unit square as two triangles with a nodes field of the given collection, bent so
// that the edge y = 0 of a quadratic interpolant, x(t) = t - 1.6 t (1 - t), reaches
// x = -0.05625 at t = 0.1875, beyond every node.
mfem::Mesh bentTriangles(mfem::FiniteElementCollection* collection)
{
    auto mesh = mfem::Mesh::MakeCartesian2D(1, 1, mfem::Element::TRIANGLE, true, 1.0, 1.0);
    auto* space = new mfem::FiniteElementSpace(&mesh, collection, 2, mfem::Ordering::byVDIM);
    auto* nodes = new mfem::GridFunction(space);
    // The grid function now frees the space and the collection, and the mesh takes the grid
    // function below, so a caller passes a fresh collection and must not delete it.
    nodes->MakeOwner(collection);
    mfem::VectorFunctionCoefficient bend(2, [](mfem::Vector const& x, mfem::Vector& y) {
        y = x;
        y(0) -= 1.6 * x(0) * (1.0 - x(0)) * (1.0 - x(1));
    });
    // Projected before the mesh takes the nodes: bend is still evaluated on the straight
    // triangles.
    nodes->ProjectCoefficient(bend);
    mesh.NewNodes(*nodes, true);
    return mesh;
}

} // namespace

TEST(BoxTree, LevelsGroupSixteenEntries)
{
    // Columns are boxes, levels and leaves. Each level has one node per sixteen entries below it,
    // rounded up: 257 boxes need 17 leaves, those need 2 nodes, and these need 1 root, hence three
    // levels.
    for (auto [n, levels, leaves] : std::vector<std::tuple<int, int, int>>{{0, 0, 0}, {1, 1, 1}, {16, 1, 1},
                                                                           {17, 2, 2}, {257, 3, 17}})
    {
        auto boxes = randomBoxes(n, 3);
        BoxTree tree(boxes);
        ASSERT_EQ(static_cast<int>(tree.getLevels().size()), levels) << n;
        // Without boxes there is no level, so neither the first nor the last may be read.
        if (n == 0) continue;
        EXPECT_EQ(static_cast<int>(tree.getLevels()[0].size()), leaves) << n;
        EXPECT_EQ(tree.getLevels().back().size(), 1u) << n;
        auto order = tree.getOrder();
        std::sort(order.begin(), order.end());
        // Sorted, the order must be 0 to n - 1: no box is lost or listed twice.
        for (int i = 0; i < n; ++i) ASSERT_EQ(order[i], i);
    }
}

TEST(BoxTree, QueryFindsExactlyTheContainingBoxes)
{
    auto boxes = randomBoxes(5000, 7);
    BoxTree tree(boxes);
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> pos(-0.05, 1.1);
    std::vector<int> found;
    for (int k = 0; k < 2000; ++k)
    {
        std::array<double, 3> p{pos(gen), pos(gen), pos(gen)};
        if (k % 10 == 0) p = boxes[k].max; // a corner is inside its own box
        // The same vector serves every point, so a query has to replace the earlier result, not
        // append to it.
        tree.query(p, found);
        std::vector<int> expected;
        for (int b = 0; b < static_cast<int>(boxes.size()); ++b)
            if (boxes[b].contains(p)) expected.push_back(b);
        // The tree reports hits in its own order, while the scan lists them by rising index.
        std::sort(found.begin(), found.end());
        ASSERT_EQ(found, expected) << "point " << k;
    }
}

TEST(ElementBoxes, StraightElementsTouchOnTheirCommonFace)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(2, 1, 1, mfem::Element::HEXAHEDRON, 2.0, 1.0, 1.0);
    // With no margin, the shared face x = 1 belongs to both boxes only because their bounds are
    // inclusive.
    auto boxes = elementBoxes(mesh, 0.0);
    ASSERT_EQ(boxes.size(), 2u);
    BoxTree tree(boxes);
    std::vector<int> found;
    tree.query({1.0, 0.5, 0.5}, found);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<int>{0, 1}));
    tree.query({1.5, 0.5, 0.5}, found);
    EXPECT_EQ(found, (std::vector<int>{1}));
    tree.query({2.5, 0.5, 0.5}, found);
    EXPECT_TRUE(found.empty());
}

TEST(ElementBoxes, PlanarMeshesAreFlatInTheThirdComponent)
{
    auto mesh = mfem::Mesh::MakeCartesian2D(3, 3, mfem::Element::QUADRILATERAL, false, 1.0, 1.0);
    for (bool curved : {false, true})
    {
        // The curvature stays on the mesh, so the straight pass must come first.
        if (curved) mesh.SetCurvature(2);
        for (auto const& box : elementBoxes(mesh, 0.125))
        {
            EXPECT_DOUBLE_EQ(box.min[2], -0.125);
            EXPECT_DOUBLE_EQ(box.max[2], 0.125);
        }
    }
}

TEST(ElementBoxes, CurvedElementsLieInsideTheirBoxes)
{
    struct Case
    {
        std::string tag;
        // A factory rather than an object, since each mesh takes ownership of its collection.
        std::function<mfem::FiniteElementCollection*()> collection;
        // Selects the numeric check at the end; containment is tested in all four cases.
        bool bulgesBeyondNodes;
    };
    for (auto const& c : std::vector<Case>{
             {"H1 order 2", [] { return new mfem::H1_FECollection(2, 2); }, true},
             {"L2 order 2", [] { return new mfem::L2_FECollection(2, 2); }, false},
             {"L2 order 1", [] { return new mfem::L2_FECollection(1, 2); }, false},
             {"positive order 2", [] { return new mfem::H1_FECollection(2, 2, mfem::BasisType::Positive); }, false}})
    {
        auto mesh = bentTriangles(c.collection());
        auto boxes = elementBoxes(mesh, 0.0);
        expectBoxesHoldElements(mesh, boxes, c.tag);
        if (!c.bulgesBeyondNodes) continue;
        double lowestNode = 0.0, lowestBox = 0.0;
        auto const& nodes = *mesh.GetNodes();
        // Ordering byVDIM stores x and y in turn, so a step of two visits the x values alone.
        for (int k = 0; k < nodes.Size(); k += 2) lowestNode = std::min(lowestNode, nodes(k));
        for (auto const& box : boxes) lowestBox = std::min(lowestBox, box.min[0]);
        EXPECT_GE(lowestNode, 0.0) << c.tag;
        // On y = 0 the nodes have x = 0, 0.1 and 1, yet the curve between them dips to 0.1875 -
        // 1.6 * 0.1875 * 0.8125 = -0.05625. A box drawn around the nodes alone would end at 0 and
        // fail here.
        EXPECT_LE(lowestBox, -0.05625) << c.tag;
    }
}
