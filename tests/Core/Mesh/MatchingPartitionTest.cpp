#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "MeshTestUtils.hpp"

#include <array>
#include <cmath>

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

std::array<double, 3> center(mfem::Mesh const& mesh, int be)
{
    mfem::Array<int> v;
    mesh.GetBdrElementVertices(be, v);
    std::array<double, 3> c{};
    for (int k : v)
        for (int d = 0; d < 3; ++d) c[d] += mesh.GetVertex(k)[d] / v.Size();
    return c;
}

int countBoundary(mfem::Mesh const& mesh, int attribute)
{
    int n = 0;
    for (int b = 0; b < mesh.GetNBE(); ++b) n += mesh.GetBdrAttribute(b) == attribute;
    return n;
}

// For every local x = 0 boundary face, its x = 1 partner on the same process, with vertex
// k of the partner face (moved by -1 in x) on vertex k of the x = 0 face.
void expectCorrespondingVertexOrder(mfem::Mesh const& mesh)
{
    int pairs = 0;
    for (int a = 0; a < mesh.GetNBE(); ++a)
    {
        if (mesh.GetBdrAttribute(a) != 5) continue;
        auto const ca = center(mesh, a);
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            if (mesh.GetBdrAttribute(b) != 3) continue;
            auto const cb = center(mesh, b);
            if (std::abs(ca[1] - cb[1]) > 1e-12 || std::abs(ca[2] - cb[2]) > 1e-12) continue;
            ++pairs;
            mfem::Array<int> fa, fb;
            mesh.GetFaceVertices(mesh.GetBdrElementFaceIndex(a), fa);
            mesh.GetFaceVertices(mesh.GetBdrElementFaceIndex(b), fb);
            ASSERT_EQ(fa.Size(), fb.Size());
            for (int k = 0; k < fa.Size(); ++k)
            {
                double const* x0 = mesh.GetVertex(fa[k]);
                double const* x1 = mesh.GetVertex(fb[k]);
                EXPECT_EQ(x1[0] - 1.0, x0[0]);
                EXPECT_EQ(x1[1], x0[1]);
                EXPECT_EQ(x1[2], x0[2]);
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
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Mesh::computeMatchingPartition(cube, {xMatching()}, 1).empty());
    EXPECT_TRUE(Mesh::computeMatchingPartition(cube, {}, 4).empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(MatchingPartition, UnknownSetsAndNonMatchingSidesFallBack)
{
    auto cube = vornel::test::makeCube(2);
    LogEverywhere log(Verbosity::WARNING);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Mesh::computeMatchingPartition(cube, {xMatching("nope", "xmax")}, 2).empty());
    // y = 0 does not land on x = 0 under the x shift.
    EXPECT_TRUE(Mesh::computeMatchingPartition(cube, {xMatching("front", "xmax")}, 2).empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[WARNING] MatchingInterfaceCondition: boundary attribute set 'nope' not found in mesh\n"
              "[WARNING] computeMatchingPartition: no matched cell pairs found; falling back to default METIS\n"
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
        testing::internal::CaptureStdout();
        Mesh mesh(file.path(), {xMatching()}, {});
        auto const output = testing::internal::GetCapturedStdout();

        auto const& pmesh = *mesh.getParMesh();
        bool const main = vornel::test::worldRank() == 0;
        EXPECT_EQ(countBoundary(pmesh, 5), main ? 16 : 0);
        EXPECT_EQ(countBoundary(pmesh, 3), main ? 16 : 0);
        EXPECT_EQ(mesh.GetTotalNumberCells(), 64);
        expectCorrespondingVertexOrder(pmesh);
        if (main) EXPECT_NE(output.find("Mesh: canonicalised "), std::string::npos) << output;

        // Matching merges nothing.
        mfem::H1_FECollection fec(1, 3);
        mfem::ParFiniteElementSpace space(mesh.getParMesh(), &fec);
        EXPECT_EQ(space.GlobalTrueVSize(), 125);
    }
}

TEST(MatchingPartition, FacesAlreadyInOrderAreLeftAlone)
{
    auto cube = vornel::test::makeCube(2);
    auto pmesh = mfem::ParMesh(MPI_COMM_WORLD, cube);
    // A side matched with itself under the identity is already in order.
    auto self = std::make_shared<MatchingInterfaceCondition>("self", "xmin", "xmin", Types::RigidTransform());
    LogEverywhere log(Verbosity::DEBUG);
    testing::internal::CaptureStdout();
    Mesh::canonicalizeMatchingFaces(pmesh, {self});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
