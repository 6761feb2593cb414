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
