#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "MeshTestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cmath>
#include <memory>

using namespace vornel;

namespace {

struct Cube
{
    mfem::Mesh serial = test::makeCube(4); // volume attribute 1 for x < 0.5
    mfem::ParMesh mesh{MPI_COMM_WORLD, serial};
    mfem::H1_FECollection fec{1, 3};
    mfem::ParFiniteElementSpace space{&mesh, &fec};
};

int total(std::size_t local)
{
    return Parallel::GetSum(static_cast<int>(local));
}

} // namespace

TEST(DofExtraction, VolumeDofsOfTheLeftHalf)
{
    Cube cube;
    Marker const left(Where::Volume, {1});
    // Vertices with x <= 0.5: three layers of 5 x 5.
    mfem::Array<int> essential;
    DofExtraction::getEssentialTrueDofsVolume(cube.space, left, essential);
    EXPECT_EQ(total(essential.Size()), 75);
    int const once = essential.Size();
    DofExtraction::getEssentialTrueDofsVolume(cube.space, left, essential);
    ASSERT_EQ(essential.Size(), 2 * once);
    for (int i = 0; i < once; ++i) EXPECT_EQ(essential[i], essential[once + i]);

    EXPECT_EQ(total(DofExtraction::getVolumeDofsComplement(cube.space, left).size()), 50);

    int const pinned = DofExtraction::fixSingleDof(cube.space, left);
    EXPECT_EQ(Parallel::GetSum(pinned >= 0 ? 1 : 0), 1);
    if (pinned >= 0)
    {
        EXPECT_GE(essential.Find(pinned), 0);
    }

    // Three at the dofs of the marked elements, their boundary included, zero elsewhere.
    mfem::ParGridFunction field(&cube.space);
    field = 0.0;
    mfem::ConstantCoefficient three(3.0);
    DofExtraction::projectCoefficientVolume(cube.space, left, three, field);
    auto const volume = DofExtraction::getVolumeDofs(cube.space, left);
    for (int d = 0; d < field.Size(); ++d) EXPECT_EQ(field(d), volume.contains(d) ? 3.0 : 0.0) << d;

    // A boundary marker's numbers name faces, not the cells that carry the same number.
    Marker const face(Where::Boundary, {1});
    EXPECT_THROW(DofExtraction::getEssentialTrueDofsVolume(cube.space, face, essential), ApplicationException);
    EXPECT_THROW(DofExtraction::fixSingleDof(cube.space, face), ApplicationException);
}

TEST(DofExtraction, AnEmptySelectionPinsNothing)
{
    Cube cube;
    Marker const none(Where::Volume, {9});
    mfem::Array<int> essential;
    DofExtraction::getEssentialTrueDofsVolume(cube.space, none, essential);
    EXPECT_EQ(essential.Size(), 0);
    EXPECT_TRUE(DofExtraction::getVolumeDofs(cube.space, none).empty());
    EXPECT_EQ(total(DofExtraction::getVolumeDofsComplement(cube.space, none).size()), 125);
    EXPECT_THROW_MSG(DofExtraction::fixSingleDof(cube.space, none), std::runtime_error,
                     "No dof found inside the volume marker!");
}

namespace {

// The left half refined once beside the coarse right half: the hanging dofs of the left
// cells' faces at x = 0.5 follow the coarse faces there, whose bubbles (order 2 and above)
// no left cell holds, and whose masters may be owned by another process.
struct RefinedCube
{
    explicit RefinedCube(int order) : fec(order, 3)
    {
        auto serial = test::makeCube(2);
        serial.EnsureNCMesh();
        mesh = std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, serial);
        mfem::Array<int> left;
        for (int e = 0; e < mesh->GetNE(); ++e)
            if (mesh->GetAttribute(e) == 1) left.Append(e);
        mesh->GeneralRefinement(left);
        space = std::make_unique<mfem::ParFiniteElementSpace>(mesh.get(), &fec);
    }
    // Whether every local dof of the left cells has the value, after the field was made
    // conforming from its true dofs.
    bool leftHolds(mfem::ParGridFunction& field, double value) const
    {
        mfem::Vector t;
        field.GetTrueDofs(t);
        field.SetFromTrueDofs(t);
        mfem::Array<int> dofs;
        int wrong = 0;
        for (int e = 0; e < mesh->GetNE(); ++e)
        {
            if (mesh->GetAttribute(e) != 1) continue;
            space->GetElementDofs(e, dofs);
            for (int d : dofs)
                if (std::abs(field(mfem::FiniteElementSpace::DecodeDof(d)) - value) > 1e-12) ++wrong;
        }
        return Parallel::GetSum(wrong) == 0;
    }
    mfem::H1_FECollection fec;
    std::unique_ptr<mfem::ParMesh> mesh;
    std::unique_ptr<mfem::ParFiniteElementSpace> space;
};

} // namespace

TEST(DofExtraction, AVolumeBesideCoarserCellsTakesTheMastersOfItsHangingDofs)
{
    Marker const left(Where::Volume, {1});
    for (int order : {1, 2, 3})
    {
        SCOPED_TRACE(order);
        RefinedCube cube(order);
        ASSERT_EQ(cube.mesh->GetGlobalNE(), 4 + 4 * 8);

        // Ones on the volume's true dofs make every dof of its cells one.
        mfem::Array<int> essential;
        DofExtraction::getEssentialTrueDofsVolume(*cube.space, left, essential);
        mfem::Vector marks(cube.space->GetTrueVSize());
        marks = 0.0;
        for (int t : essential) marks(t) = 1.0;
        mfem::ParGridFunction field(cube.space.get());
        field.SetFromTrueDofs(marks);
        EXPECT_TRUE(cube.leftHolds(field, 1.0));

        // The complement is every other owned true dof.
        auto const complement = DofExtraction::getVolumeDofsComplement(*cube.space, left);
        for (int t : essential) EXPECT_FALSE(complement.contains(t)) << t;
        EXPECT_EQ(static_cast<int>(complement.size()) + essential.Size(), cube.space->GetTrueVSize());

        // A projection holds the volume at its value, hanging dofs included.
        field = 0.0;
        mfem::ConstantCoefficient three(3.0);
        DofExtraction::projectCoefficientVolume(*cube.space, left, three, field);
        EXPECT_TRUE(cube.leftHolds(field, 3.0));

        int const pinned = DofExtraction::fixSingleDof(*cube.space, left);
        EXPECT_EQ(Parallel::GetSum(pinned >= 0 ? 1 : 0), 1);
        if (pinned >= 0)
        {
            EXPECT_GE(essential.Find(pinned), 0);
        }
    }
}

// The left half refined and the right half not: the dofs of the left cells' faces on x = 0.5
// hang on those of the right cells' coarse faces, which therefore belong to the left half as
// well. Only the right half's dofs off that plane stay outside: 2 x 5 x 5 nodes of order 2.
TEST(DofExtraction, DofsThatCarryHangingOnesBelongToTheCellsTheyCarry)
{
    mfem::Mesh serial = test::makeCube(2);
    serial.EnsureNCMesh();
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    mfem::Array<mfem::Refinement> marks;
    for (int e = 0; e < mesh.GetNE(); ++e)
        if (mesh.GetAttribute(e) == 1) marks.Append(mfem::Refinement(e));
    mesh.GeneralRefinement(marks, -1, 0);
    ASSERT_EQ(Parallel::GetSum(mesh.GetNE()), 4 * 8 + 4);
    mfem::H1_FECollection fec(2, 3);
    mfem::ParFiniteElementSpace space(&mesh, &fec);
    Marker const left(Where::Volume, {1});
    EXPECT_EQ(total(DofExtraction::getVolumeDofsComplement(space, left).size()), 50);
}
