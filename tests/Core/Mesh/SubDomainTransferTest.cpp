#include "Core/Mesh/SubDomainTransfer.hpp"

#include "Core/Mesh/DomainTestMeshes.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Marker.hpp"

#include <gtest/gtest.h>

namespace vornel {
namespace {

class SubDomainTransferTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        oldMesh = test::distribute(setup.oldSerial, setup.oldParts);
        newMesh = test::distribute(setup.newSerial, setup.newParts);
    }
    test::PartialReplacement setup;
    std::unique_ptr<mfem::ParMesh> oldMesh;
    std::unique_ptr<mfem::ParMesh> newMesh;
    Marker const replaced{Where::Volume, {2}};
};

TEST_F(SubDomainTransferTest, SurvivorsCarryTheirValuesAndTheNewRegionStartsAtZero)
{
    SubDomainTransfer transfer(*oldMesh, *newMesh, replaced, setup.elementMap);
    for (auto const& [i, j] : transfer.getPairs())
    {
        EXPECT_EQ(oldMesh->GetAttribute(i), 1);
        EXPECT_EQ(newMesh->GetAttribute(j), 1);
    }
    int survivors = static_cast<int>(transfer.getPairs().size());
    MPI_Allreduce(MPI_IN_PLACE, &survivors, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    EXPECT_EQ(survivors, 8);

    FeSpaceHOne oldSpace(oldMesh.get(), 1, 3, 1, mfem::BasisType::GaussLobatto, 0);
    FeSpaceHOne newSpace(newMesh.get(), 1, 3, 1, mfem::BasisType::GaussLobatto, 0);
    mfem::ParGridFunction from(&oldSpace);
    mfem::FunctionCoefficient linear(test::PartialReplacement::linear);
    from.ProjectCoefficient(linear);
    mfem::ParGridFunction to(&newSpace);
    to = 7.0;

    transfer.Transfer(from, to);
    test::expectVertexValues(to, test::PartialReplacement::expectedAfterTransfer);
}

// The replaced region lies on process 0 and the survivors on the others, so the degrees of
// freedom on the region's border are written only by processes that may not own them. The
// corner element at the origin moves to process 0 in the new mesh: it contributes on
// neither side, and the corner vertex that only it touches stays 0. Also on non-conforming
// meshes, whose spaces share degrees of freedom between processes their own way.
class SubDomainTransferAcrossProcesses : public ::testing::TestWithParam<bool>
{
};

TEST_P(SubDomainTransferAcrossProcesses, WritersReachOwnersAndMovedSurvivorsAreSkipped)
{
    int const size = test::worldSize();
    std::vector<int> oldOwners(16);
    for (int s = 0; s < 16; ++s)
    {
        bool const survivor = s % 4 < 2;
        oldOwners[s] = (!survivor || size == 1) ? 0 : 1 + (s / 8) % (size - 1);
    }
    auto newOwners = oldOwners;
    newOwners[0] = 0;
    test::PartialReplacement setup(oldOwners, newOwners);
    if (GetParam())
    {
        setup.oldSerial.EnsureNCMesh(true);
        setup.newSerial.EnsureNCMesh(true);
    }
    auto oldMesh = test::distribute(setup.oldSerial, setup.oldParts);
    auto newMesh = test::distribute(setup.newSerial, setup.newParts);

    SubDomainTransfer transfer(*oldMesh, *newMesh, Marker(Where::Volume, {2}), setup.elementMap);
    int survivors = static_cast<int>(transfer.getPairs().size());
    MPI_Allreduce(MPI_IN_PLACE, &survivors, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    EXPECT_EQ(survivors, size == 1 ? 8 : 7);

    FeSpaceHOne oldSpace(oldMesh.get(), 1, 3, 1, mfem::BasisType::GaussLobatto, 0);
    FeSpaceHOne newSpace(newMesh.get(), 1, 3, 1, mfem::BasisType::GaussLobatto, 0);
    mfem::ParGridFunction from(&oldSpace);
    mfem::FunctionCoefficient linear(test::PartialReplacement::linear);
    from.ProjectCoefficient(linear);
    mfem::ParGridFunction to(&newSpace);

    transfer.Transfer(from, to);
    test::expectVertexValues(to, [size](double const* x) {
        bool const lonelyCorner = x[0] == 0.0 && x[1] == 0.0 && x[2] == 0.0;
        return size > 1 && lonelyCorner ? 0.0 : test::PartialReplacement::expectedAfterTransfer(x);
    });
}

INSTANTIATE_TEST_SUITE_P(ConformingAndNot, SubDomainTransferAcrossProcesses, ::testing::Bool(),
                         [](auto const& info) { return info.param ? "Nonconforming" : "Conforming"; });

TEST_F(SubDomainTransferTest, SpacesOfDifferentOrderAreRefusedOnEveryProcess)
{
    SubDomainTransfer transfer(*oldMesh, *newMesh, replaced, setup.elementMap);
    FeSpaceHOne oldSpace(oldMesh.get(), 1, 3, 1, mfem::BasisType::GaussLobatto, 0);
    FeSpaceHOne newSpace(newMesh.get(), 2, 3, 1, mfem::BasisType::GaussLobatto, 0);
    mfem::ParGridFunction from(&oldSpace);
    mfem::ParGridFunction to(&newSpace);
    from = 1.0;
    try
    {
        transfer.Transfer(from, to);
        ADD_FAILURE() << "expected a size mismatch";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_EQ(std::string(e.what()).rfind("SubDomainTransfer: element vdof size mismatch", 0), 0u) << e.what();
    }
}

} // namespace
} // namespace vornel
