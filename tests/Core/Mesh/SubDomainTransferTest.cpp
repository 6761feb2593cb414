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
