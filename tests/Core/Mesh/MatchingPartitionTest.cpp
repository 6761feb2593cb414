#include "Core/Mesh/FaceKey.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "MeshTestUtils.hpp"

#include <array>
#include <cmath>
#include <set>

using namespace vornel;
using vornel::test::LogEverywhere;
using vornel::test::TempMeshFile;

namespace {

// Maps the x = 1 side (side 1) onto the x = 0 side (side 0).
std::shared_ptr<MatchingInterfaceCondition> xMatching(std::string side0 = "xmin", std::string side1 = "xmax")
{
    Types::RigidTransform t;
    t.translation(0) = -1.0;
    return std::make_shared<MatchingInterfaceCondition>("x", std::move(side0), std::move(side1), t);
}

std::array<double, 3> mapped(Types::RigidTransform const& t, double const* x)
{
    std::array<double, 3> y{};
    for (int i = 0; i < 3; ++i)
        y[i] = t.rotation(i, 0) * x[0] + t.rotation(i, 1) * x[1] + t.rotation(i, 2) * x[2] + t.translation(i);
    return y;
}

std::array<double, 3> center(mfem::Mesh const& mesh, int be, Types::RigidTransform const& t = {})
{
    mfem::Array<int> v;
    mesh.GetBdrElementVertices(be, v);
    std::array<double, 3> c{};
    for (int k : v)
    {
        auto const y = mapped(t, mesh.GetVertex(k));
        for (int d = 0; d < 3; ++d) c[d] += y[d] / v.Size();
    }
    return c;
}

int countBoundary(mfem::Mesh const& mesh, int attribute)
{
    int n = 0;
    for (int b = 0; b < mesh.GetNBE(); ++b) n += mesh.GetBdrAttribute(b) == attribute;
    return n;
}

// For every local x = 0 boundary face, its x = 1 partner on the same process, with vertex
// k of the partner face (mapped by t, by default the shift by -1 in x) on vertex k of the
// x = 0 face.
void expectCorrespondingVertexOrder(mfem::Mesh const& mesh,
                                    Types::RigidTransform const& t = xMatching()->getTransform())
{
    int pairs = 0;
    for (int a = 0; a < mesh.GetNBE(); ++a)
    {
        if (mesh.GetBdrAttribute(a) != 5) continue;
        auto const ca = center(mesh, a);
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            if (mesh.GetBdrAttribute(b) != 3) continue;
            auto const cb = center(mesh, b, t);
            if (std::abs(ca[0] - cb[0]) + std::abs(ca[1] - cb[1]) + std::abs(ca[2] - cb[2]) > 1e-12) continue;
            ++pairs;
            mfem::Array<int> fa, fb;
            mesh.GetFaceVertices(mesh.GetBdrElementFaceIndex(a), fa);
            mesh.GetFaceVertices(mesh.GetBdrElementFaceIndex(b), fb);
            ASSERT_EQ(fa.Size(), fb.Size());
            for (int k = 0; k < fa.Size(); ++k)
            {
                auto const x1 = mapped(t, mesh.GetVertex(fb[k]));
                for (int i = 0; i < 3; ++i) EXPECT_EQ(x1[i], mesh.GetVertex(fa[k])[i]) << "vertex " << k;
            }
        }
    }
    EXPECT_EQ(pairs, countBoundary(mesh, 5));
}

} // namespace

TEST(MatchingPartition, NothingToDoOnOneProcessOrWithoutConditions)
{
    auto cube = vornel::test::makeCube(2);
    LogEverywhere log(Verbosity::DEBUG);
    test::OutputCapture capture;
    EXPECT_TRUE(Mesh::computeMatchingPartition(cube, {xMatching()}, 1).empty());
    EXPECT_TRUE(Mesh::computeMatchingPartition(cube, {}, 4).empty());
    EXPECT_EQ(capture.text(), "");
}

// A side named by a set the mesh lacks matches nothing; the partition names the set and
// falls back, the reordering passes it by in silence.
TEST(MatchingPartition, UnknownSetsAreNamedAndNonMatchingSidesFallBack)
{
    auto cube = vornel::test::makeCube(2);
    LogEverywhere log(Verbosity::WARNING);
    {
        test::OutputCapture capture;
        EXPECT_TRUE(Mesh::computeMatchingPartition(cube, {xMatching("nope", "xmax"), xMatching("xmin", "no")}, 1)
                        .empty());
        Mesh::canonicalizeMatchingFaces(cube, {xMatching("nope", "xmax"), xMatching("xmin", "no")});
        EXPECT_EQ(capture.text(), "");
    }
    {
        // The second condition still pairs its known side 0 with nothing.
        test::OutputCapture capture;
        EXPECT_TRUE(
            Mesh::computeMatchingPartition(cube, {xMatching("nope", "xmax"), xMatching("xmin", "no")}, 2).empty());
        EXPECT_EQ(capture.text(),
                  "[WARNING] MatchingInterfaceCondition: boundary attribute set 'nope' not found in mesh\n"
                  "[WARNING] MatchingInterfaceCondition: boundary attribute set 'no' not found in mesh\n"
                  "[WARNING] computeMatchingPartition: no matched cell pairs found; falling back to default METIS\n");
    }
    test::OutputCapture capture;
    // y = 0 does not land on x = 0 under the x shift.
    EXPECT_TRUE(Mesh::computeMatchingPartition(cube, {xMatching("front", "xmax")}, 2).empty());
    EXPECT_EQ(capture.text(),
              "[WARNING] computeMatchingPartition: no matched cell pairs found; falling back to default METIS\n");
}

TEST(MatchingPartition, MatchedCellsGoToTheFirstProcess)
{
    auto cube = vornel::test::makeCube(4);
    auto const part = Mesh::computeMatchingPartition(cube, {xMatching()}, 3);
    ASSERT_EQ(part.size(), 64u);
    mfem::Vector c(3);
    int elsewhere = 0;
    for (int e = 0; e < cube.GetNE(); ++e)
    {
        cube.GetElementCenter(e, c);
        if (c(0) < 0.25 || c(0) > 0.75)
            EXPECT_EQ(part[e], 0) << e;
        else
            elsewhere += part[e] != 0;
    }
    EXPECT_GT(elsewhere, 0);
}

TEST(MatchingPartition, LoadedMeshKeepsMatchedFacesTogetherAndInOrder)
{
    for (bool renumber : {false, true})
    {
        auto cube = vornel::test::makeCube(4);
        if (renumber) cube = vornel::test::renumberVertices(cube, vornel::test::reverseVerticesAtX(cube, 1.0));
        TempMeshFile file(cube, "matching");
        LogEverywhere log(Verbosity::DEBUG);
        test::OutputCapture capture;
        Mesh mesh(file.path(), {xMatching()}, {});
        auto const output = capture.text();

        auto const& pmesh = *mesh.getParMesh();
        bool const main = vornel::test::worldRank() == 0;
        EXPECT_EQ(countBoundary(pmesh, 5), main ? 16 : 0);
        EXPECT_EQ(countBoundary(pmesh, 3), main ? 16 : 0);
        EXPECT_EQ(mesh.GetTotalNumberCells(), 64);
        expectCorrespondingVertexOrder(pmesh);
        if (main)
        {
            EXPECT_NE(output.find("Mesh: canonicalised "), std::string::npos) << output;
        }

        // Matching merges nothing.
        mfem::H1_FECollection fec(1, 3);
        mfem::ParFiniteElementSpace space(mesh.getParMesh(), &fec);
        EXPECT_EQ(space.GlobalTrueVSize(), 125);
    }
}

namespace {

// Two cells along x whose second cell lists its vertices turned `turns` times about an
// axis (hexahedra: quarter turns about x; tetrahedra: the first three vertices cycled),
// so that its x = 1 face starts at another corner than the x = 0 face of the first cell.
mfem::Mesh turnedSecondCell(mfem::Element::Type type, int turns)
{
    auto base = mfem::Mesh::MakeCartesian3D(2, 1, 1, type, 1.0, 1.0, 1.0);
    mfem::Mesh mesh(3, base.GetNV(), base.GetNE(), base.GetNBE(), 3);
    for (int v = 0; v < base.GetNV(); ++v) mesh.AddVertex(base.GetVertex(v));
    mfem::Vector c(3);
    mfem::Array<int> v;
    for (int e = 0; e < base.GetNE(); ++e)
    {
        auto* element = base.GetElement(e)->Duplicate(&mesh);
        base.GetElementCenter(e, c);
        element->GetVertices(v);
        for (int t = 0; t < turns && c(0) > 0.5; ++t)
        {
            mfem::Array<int> turned(v.Size());
            if (type == mfem::Element::HEXAHEDRON)
            {
                // (x, y, z) -> (x, 1 - z, y) on the reference cube: a proper rotation.
                int const sigma[8] = {3, 2, 6, 7, 0, 1, 5, 4};
                for (int k = 0; k < 8; ++k) turned[k] = v[sigma[k]];
            }
            else
            {
                // An even permutation keeps the tetrahedron positively oriented.
                turned[0] = v[1], turned[1] = v[2], turned[2] = v[0], turned[3] = v[3];
            }
            v = turned;
        }
        element->SetVertices(v);
        mesh.AddElement(element);
    }
    for (int b = 0; b < base.GetNBE(); ++b) mesh.AddBdrElement(base.GetBdrElement(b)->Duplicate(&mesh));
    mesh.FinalizeTopology();
    mesh.Finalize(false, false);
    mesh.bdr_attribute_sets.SetAttributeSet("xmin", vornel::test::toArray({5}));
    mesh.bdr_attribute_sets.SetAttributeSet("xmax", vornel::test::toArray({3}));
    return mesh;
}

// Largest distance between a boundary face's own mapping and that of its cell seen
// through the face orientation the mesh records.
double faceGeometryMismatch(mfem::Mesh& mesh)
{
    double worst = 0.0;
    for (int b = 0; b < mesh.GetNBE(); ++b)
        worst = std::max(worst, mesh.GetBdrFaceTransformations(b)->CheckConsistency());
    return worst;
}

} // namespace

TEST(MatchingPartition, ReorderedFacesKeepTheirCellGeometry)
{
    // Under a shift the two outward-listed faces are mirror images, so the reordering is
    // a reflection; under the mirror (x, y, z) -> (x - 1, z, y) it is a turn, which
    // differs from its inverse.
    auto shift = xMatching();
    Types::RigidTransform mirror;
    mirror.rotation(1, 1) = mirror.rotation(2, 2) = 0.0;
    mirror.rotation(1, 2) = mirror.rotation(2, 1) = 1.0;
    mirror.translation(0) = -1.0;
    auto mirrored = std::make_shared<MatchingInterfaceCondition>("mirror", "xmin", "xmax", mirror);
    for (auto const& condition : {shift, mirrored})
        for (auto type : {mfem::Element::HEXAHEDRON, mfem::Element::TETRAHEDRON})
            for (int turns = 0; turns < 4; ++turns)
            {
                auto mesh = turnedSecondCell(type, turns);
                ASSERT_LT(faceGeometryMismatch(mesh), 1e-12);
                Mesh::canonicalizeMatchingFaces(mesh, {condition});
                expectCorrespondingVertexOrder(mesh, condition->getTransform());
                EXPECT_LT(faceGeometryMismatch(mesh), 1e-12)
                    << condition->getName() << ", type " << type << ", turns " << turns;
            }
}

TEST(MatchingPartition, ReorderedEdgesOfAPlaneMeshKeepTheirCellGeometry)
{
    // Boundary numbering of the library's square: y = 0: 1, x = 1: 2, y = 1: 3, x = 0: 4.
    auto square = mfem::Mesh::MakeCartesian2D(2, 2, mfem::Element::QUADRILATERAL, false, 1.0, 1.0);
    square.bdr_attribute_sets.SetAttributeSet("left", vornel::test::toArray({4}));
    square.bdr_attribute_sets.SetAttributeSet("right", vornel::test::toArray({2}));
    Types::RigidTransform shift;
    shift.translation(0) = -1.0;
    auto const condition = std::make_shared<MatchingInterfaceCondition>("x", "left", "right", shift);

    LogEverywhere log(Verbosity::DEBUG);
    test::OutputCapture capture;
    Mesh::canonicalizeMatchingFaces(square, {condition});
    // Both outward-listed edges of a pair run in opposite directions: every one turns round.
    EXPECT_EQ(capture.text(),
              "[DEBUG] Mesh: canonicalised 2 matching mesh-face vertex orderings\n");
    EXPECT_LT(faceGeometryMismatch(square), 1e-12);
    // Vertex k of each right edge lies beside vertex k of its left partner.
    for (int a = 0; a < square.GetNBE(); ++a)
        for (int b = 0; b < square.GetNBE(); ++b)
        {
            if (square.GetBdrAttribute(a) != 4 || square.GetBdrAttribute(b) != 2) continue;
            mfem::Array<int> va, vb;
            square.GetFaceVertices(square.GetBdrElementFaceIndex(a), va);
            square.GetFaceVertices(square.GetBdrElementFaceIndex(b), vb);
            double const* a0 = square.GetVertex(va[0]);
            double const* a1 = square.GetVertex(va[1]);
            double const* b0 = square.GetVertex(vb[0]);
            double const* b1 = square.GetVertex(vb[1]);
            if (a0[1] + a1[1] != b0[1] + b1[1]) continue;
            EXPECT_EQ(a0[1], b0[1]);
            EXPECT_EQ(a1[1], b1[1]);
        }
}

TEST(MatchingPartition, FacesAlreadyInOrderAreLeftAlone)
{
    // Once put in order, a second pass finds nothing to turn.
    auto mesh = turnedSecondCell(mfem::Element::HEXAHEDRON, 1);
    auto const shift = xMatching();
    Mesh::canonicalizeMatchingFaces(mesh, {shift});
    {
        LogEverywhere log(Verbosity::DEBUG);
        test::OutputCapture capture;
        Mesh::canonicalizeMatchingFaces(mesh, {shift});
        EXPECT_EQ(capture.text(), "");
    }
    // A set on both sides matches each face with itself, which leaves it as it is.
    auto const self = std::make_shared<MatchingInterfaceCondition>("self", "xmin", "xmin", Types::RigidTransform());
    {
        LogEverywhere log(Verbosity::DEBUG);
        test::OutputCapture capture;
        Mesh::canonicalizeMatchingFaces(mesh, {self});
        EXPECT_EQ(capture.text(), "");
    }
}

// Side 1 keyed through the transform meets side 0 keyed as it is, whatever the vertex order.
TEST(MatchingPartition, BoundaryFaceKeysMeetAcrossTheTransform)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(2, 3, 2, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    auto const& shift = xMatching()->getTransform();
    std::set<FaceKey> side0, side1;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        if (mesh.GetBdrAttribute(b) == 5) side0.insert(face_key_for_bdr(mesh, b, faceKeyTolerance, {}));
        if (mesh.GetBdrAttribute(b) == 3) side1.insert(face_key_for_bdr(mesh, b, faceKeyTolerance, shift));
    }
    EXPECT_EQ(side0.size(), 6u);
    EXPECT_EQ(side0, side1);

    for (int missing : {-1, mesh.GetNBE()})
    {
        try
        {
            face_key_for_bdr(mesh, missing, faceKeyTolerance, {});
            ADD_FAILURE() << "no error for boundary element " << missing;
        }
        catch (mfem::ErrorException const& e)
        {
            EXPECT_NE(std::string(e.what()).find("computeMatchingPartition: null boundary element"), std::string::npos)
                << e.what();
        }
    }
}
