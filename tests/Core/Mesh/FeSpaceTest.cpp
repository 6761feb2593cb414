#include "Core/Mesh/FeSpace.hpp"

#include "Core/Mesh/DomainTestMeshes.hpp"
#include "Core/Support/MemoryRefusal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>
#include <vector>

namespace vornel {
namespace {

class FeSpaceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        auto serial = test::makeBox(2, 2, 2);
        pmesh = test::distribute(serial);
    }
    std::unique_ptr<mfem::ParMesh> pmesh;
};

TEST_F(FeSpaceTest, EachFamilyHasItsBasisAndGlobalSize)
{
    FeSpaceHOne h1(pmesh.get(), 2, 3, 1, mfem::BasisType::GaussLobatto, mfem::Ordering::byNODES);
    auto const* h1c = dynamic_cast<mfem::H1_FECollection const*>(h1.FEColl());
    ASSERT_NE(h1c, nullptr);
    EXPECT_EQ(h1c->GetBasisType(), mfem::BasisType::GaussLobatto);
    EXPECT_EQ(h1c->GetOrder(), 2);
    EXPECT_EQ(h1.GetVDim(), 1);
    EXPECT_EQ(h1.GetOrdering(), mfem::Ordering::byNODES);
    EXPECT_EQ(h1.GlobalTrueVSize(), 5 * 5 * 5);

    FeSpaceHCurl nd(pmesh.get(), 1, 3, 1, 0);
    ASSERT_NE(dynamic_cast<mfem::ND_FECollection const*>(nd.FEColl()), nullptr);
    EXPECT_EQ(nd.GlobalTrueVSize(), 3 * 2 * 3 * 3); // edges of a 2x2x2 box

    FeSpaceHDiv rt(pmesh.get(), 0, 3, 1, 0);
    ASSERT_NE(dynamic_cast<mfem::RT_FECollection const*>(rt.FEColl()), nullptr);
    EXPECT_EQ(rt.GlobalTrueVSize(), 3 * 3 * 2 * 2); // faces

    FeSpaceLTwo l2(pmesh.get(), 0, 3, 3, 0);
    auto const* l2c = dynamic_cast<mfem::L2_FECollection const*>(l2.FEColl());
    ASSERT_NE(l2c, nullptr);
    EXPECT_EQ(l2c->GetBasisType(), mfem::BasisType::GaussLegendre);
    EXPECT_EQ(l2.GetVSize(), 3 * pmesh->GetNE());

    FeSpaceDG dg(pmesh.get(), 1, 3, 1, 0);
    EXPECT_EQ(dg.getCollection().GetBasisType(), mfem::BasisType::GaussLobatto);
    EXPECT_EQ(dg.GetVSize(), 8 * pmesh->GetNE());

    EXPECT_NE(static_cast<void const*>(h1.FEColl()), static_cast<void const*>(l2.FEColl()));
    FeSpaceLTwo other(pmesh.get(), 0, 3, 3, 0);
    EXPECT_NE(other.FEColl(), l2.FEColl());
}

// The library builds a collection's elements when it is made: one of an order no machine holds
// is refused before, on every process alike, as its allocation would be, naming the order.
TEST_F(FeSpaceTest, AnOrderBeyondTheMachineIsRefusedNamingIt)
{
    auto* mesh = pmesh.get();
    std::vector<std::function<void()>> const spaces = {
        [&] { FeSpaceHOne(mesh, 1000, 3, 1, mfem::BasisType::GaussLobatto, 0); },
        [&] { FeSpaceHCurl(mesh, 1000, 3, 1, 0); },
        [&] { FeSpaceHDiv(mesh, 1000, 3, 1, 0); },
        [&] { FeSpaceLTwo(mesh, 1000, 3, 1, 0); },
        [&] { FeSpaceDG(mesh, 1000, 3, 1, 0); },
    };
    for (std::size_t i = 0; i < spaces.size(); ++i)
    {
        try
        {
            spaces[i]();
            ADD_FAILURE() << "space " << i << " was built";
        }
        catch (MemoryRefusal const& refusal)
        {
            EXPECT_STREQ(refusal.what(), "order 1000 needs more memory than this machine holds.") << i;
        }
    }
    EXPECT_THROW(refuseOrderBeyondMemory(ElementFamily::HOne, 1000, 2, *mesh), std::bad_alloc);
    EXPECT_NO_THROW(refuseOrderBeyondMemory(ElementFamily::HCurl, 8, 3, *mesh));
}

// A copy would share the collection its original frees, and models hand the spaces to forms
// by address: none of the five is copied or moved.
template <typename Space>
constexpr bool heldInPlace = std::is_base_of_v<NonCopyableTrait, Space> && !std::is_copy_constructible_v<Space> &&
                             !std::is_move_constructible_v<Space> && !std::is_copy_assignable_v<Space> &&
                             !std::is_move_assignable_v<Space>;
static_assert(heldInPlace<FeSpaceHOne> && heldInPlace<FeSpaceHCurl> && heldInPlace<FeSpaceHDiv> &&
              heldInPlace<FeSpaceLTwo> && heldInPlace<FeSpaceDG>);

// Swapping new contents into the distributed mesh keeps its address and may keep its
// sequence counter; a replaced-mesh update must rebuild the space all the same.
TEST_F(FeSpaceTest, ReplacedMeshRebuildsTheSpace)
{
    FeSpaceHOne h1(pmesh.get(), 1, 3, 1, mfem::BasisType::GaussLobatto, 0);
    FeSpaceLTwo l2(pmesh.get(), 0, 3, 1, 0);
    ASSERT_EQ(h1.GlobalTrueVSize(), 27);

    auto serial = test::makeBox(3, 2, 2);
    auto replacement = test::distribute(serial);
    pmesh->Swap(*replacement);

    for (auto* space : {static_cast<mfem::ParFiniteElementSpace*>(&h1), static_cast<mfem::ParFiniteElementSpace*>(&l2)})
    {
        updateMeshPointer(*space, pmesh.get());
        updateSpace(*space, true, true);
    }
    EXPECT_EQ(h1.GlobalTrueVSize(), 4 * 3 * 3);
    EXPECT_EQ(l2.GetVSize(), pmesh->GetNE());
    EXPECT_EQ(l2.GlobalTrueVSize(), 12);
    EXPECT_EQ(h1.GetUpdateOperator(), nullptr);
}

// The same on non-conforming meshes, whose parallel extension goes away with the previous
// contents.
TEST(FeSpaceNonconforming, ReplacedMeshRebuildsTheSpace)
{
    auto first = test::makeBox(2, 2, 2);
    first.EnsureNCMesh(true);
    auto pmesh = test::distribute(first);
    FeSpaceHOne h1(pmesh.get(), 1, 3, 1, mfem::BasisType::GaussLobatto, 0);
    ASSERT_EQ(h1.GlobalTrueVSize(), 27);
    {
        auto second = test::makeBox(3, 2, 2);
        second.EnsureNCMesh(true);
        auto replacement = test::distribute(second);
        pmesh->Swap(*replacement);
    }
    updateMeshPointer(h1, pmesh.get());
    updateSpace(h1, true, true);
    EXPECT_EQ(h1.GlobalTrueVSize(), 4 * 3 * 3);
}

TEST_F(FeSpaceTest, RefinementKeepsTheLibraryTransfer)
{
    FeSpaceHOne h1(pmesh.get(), 1, 3, 1, mfem::BasisType::GaussLobatto, 0);
    pmesh->UniformRefinement();
    updateSpace(h1, true, false);
    EXPECT_EQ(h1.GlobalTrueVSize(), 5 * 5 * 5);
    EXPECT_NE(h1.GetUpdateOperator(), nullptr);
    h1.UpdatesFinished();
}

} // namespace
} // namespace vornel
