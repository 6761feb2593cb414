#include "Core/Mesh/CurrentMesh.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "MeshTestUtils.hpp"

#include <cmath>
#include <limits>

using namespace vornel;
using vornel::test::LogEverywhere;
using vornel::test::TempMeshFile;

namespace {

SharedList<MatchingInterfaceCondition> const noMatching;
SharedList<MergedInterfaceCondition> const noMerged;

bool contains(std::string const& text, std::string const& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(Mesh, LoadsWithTheSameSummaryOnEveryProcessCount)
{
    auto cube = vornel::test::makeCube(4);
    TempMeshFile file(cube, "summary");
    LogEverywhere log;
    testing::internal::CaptureStdout();
    Mesh mesh(file.path(), noMatching, noMerged);
    auto const output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(output, "Mesh: Elements(64) Vertices(125) Edges(300) Faces(240) Order(1) Conforming\n"))
        << output;
    EXPECT_EQ(mesh.GetTotalNumberCells(), 64);
    EXPECT_EQ(mesh.getParMesh()->bdr_attribute_sets.GetAttributeSetNames().size(), 6u);
}

TEST(Mesh, MissingOrMalformedFilesFailOnEveryProcess)
{
    EXPECT_THROW_MSG(Mesh("/nonexistent/cube.mesh", noMatching, noMerged), std::runtime_error,
                     "Mesh: cannot open mesh file '/nonexistent/cube.mesh'.");

    for (auto const& [tag, text] : std::vector<std::pair<std::string, std::string>>{
             {"garbage", "this is not a mesh\n"},
             {"truncated", "MFEM mesh v1.0\n\ndimension\n3\n\nelements\n64\n1 5 0 1"},
             {"empty", ""}})
    {
        TempMeshFile file(text, tag);
        try
        {
            Mesh mesh(file.path(), noMatching, noMerged);
            ADD_FAILURE() << "no error for " << tag;
        }
        catch (std::runtime_error const& e)
        {
            EXPECT_TRUE(std::string(e.what()).starts_with("Mesh: cannot read mesh file '" + file.path() + "'"))
                << tag << ": " << e.what();
        }
    }
}

TEST(Mesh, AFailureOnOneProcessReachesAllOfThem)
{
    if (vornel::test::worldSize() < 2) GTEST_SKIP() << "needs two processes";
    auto cube = vornel::test::makeCube(2);
    TempMeshFile file(cube, "onlyhere");
    bool const main = vornel::test::worldRank() == 0;
    std::string const path = main ? file.path() : "/nonexistent/rank" + std::to_string(vornel::test::worldRank());
    // Rank 0 reads its file fine and must not go on alone into the partitioning; it
    // reports the failure of the lowest failing rank, the others their own.
    std::string const reported = main ? "/nonexistent/rank1" : path;
    EXPECT_THROW_MSG(Mesh(path, noMatching, noMerged), std::runtime_error,
                     "Mesh: cannot open mesh file '" + reported + "'.");
}

TEST(Mesh, NonFiniteGeometryFailsOnEveryProcess)
{
    auto cube = vornel::test::makeCube(2);
    TempMeshFile file(cube, "nan");
    Mesh mesh(file.path(), noMatching, noMerged);
    auto stamp = mesh.getTimeStamp();

    auto corrupt = vornel::test::makeCube(2);
    corrupt.GetVertex(0)[1] = std::numeric_limits<double>::quiet_NaN();
    try
    {
        mesh.swap(corrupt, noMatching, noMerged, Mesh::NonConformingOption::defaultOption(), nullptr,
                  MeshOrdering::NONE);
        ADD_FAILURE() << "no error";
    }
    catch (std::runtime_error const& e)
    {
        // One hexahedron and three boundary quadrilaterals touch the corner vertex.
        EXPECT_TRUE(std::string(e.what()).starts_with(
            "Mesh validation failed: 1 element(s) and 3 boundary face(s) have non-finite (NaN/Inf) Jacobians after "
            "load (first offending boundary face: index "))
            << e.what();
        EXPECT_TRUE(std::string(e.what()).ends_with(
            "). The mesh geometry is corrupt -- check the mesh file and any interface (matching/merging) "
            "conditions."))
            << e.what();
    }
    EXPECT_EQ(mesh.getTimeStamp(), stamp);
    EXPECT_EQ(mesh.GetTotalNumberCells(), 8);

    // Written to a file, the corrupt mesh does not load either.
    TempMeshFile corruptFile(corrupt, "nanfile");
    EXPECT_THROW(Mesh(corruptFile.path(), noMatching, noMerged), std::runtime_error);
}
