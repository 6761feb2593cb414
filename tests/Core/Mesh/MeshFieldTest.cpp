#include "Core/Mesh/MeshField.hpp"

#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "MeshTestUtils.hpp"

#include <gtest/gtest.h>

namespace vornel {
namespace {

struct VarCoilGroup : MeshField
{
    std::string name = "VarCoilGroup";
    std::string_view getName() const override { return name; }
};

struct VarTurns : MeshField
{
    std::string name = "VarTurns";
    std::string_view getName() const override { return name; }
};

// A second type under the same name shares the stored field.
struct VarTurnsAlias : MeshField
{
    std::string name = "VarTurns";
    std::string_view getName() const override { return name; }
};

class Recorder : public MeshChangeObserver
{
  public:
    void onMeshChange(MeshChangeEvent event, MeshChangeContext const&) override { events.push_back(event); }
    std::vector<MeshChangeEvent> events;
};

// The value each local element must hold: by its attribute.
void expectByAttribute(mfem::ParMesh const& pmesh, MeshField const& field, double left, double right)
{
    ASSERT_EQ(field.gf->Size(), pmesh.GetNE());
    for (int e = 0; e < pmesh.GetNE(); ++e)
        EXPECT_EQ((*field.gf)(e), pmesh.GetAttribute(e) == 1 ? left : right) << "element " << e;
}

class MeshFieldTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        auto serial = test::makeCube(2);
        test::TempMeshFile file(serial, "meshfield");
        mesh = std::make_unique<Mesh>(file.path(), SharedList<MatchingInterfaceCondition>{},
                                      SharedList<MergedInterfaceCondition>{});
    }
    void TearDown() override { MeshFieldManager::release(mesh->getParMesh()); }
    std::unique_ptr<Mesh> mesh;
};

TEST_F(MeshFieldTest, FieldsAreSharedByName)
{
    EXPECT_THROW_MSG(MeshFieldManager::get<VarCoilGroup>(mesh->getParMesh()), std::runtime_error,
                     "MeshFieldManager: MeshField named \"VarCoilGroup\" not found.");

    auto turns = MeshFieldManager::create<VarTurns>(*mesh, 4.0);
    ASSERT_NE(turns.gf, nullptr);
    EXPECT_EQ(turns.gf->Size(), mesh->getParMesh()->GetNE());
    EXPECT_EQ(turns.gf->Normlinf(), 4.0);

    auto alias = MeshFieldManager::get<VarTurnsAlias>(mesh->getParMesh());
    EXPECT_EQ(alias.gf, turns.gf);
    MeshFieldManager::create<VarTurns>(*mesh, 9.0);
    EXPECT_EQ((*alias.gf)(0), 9.0);

    auto* store = MeshFieldManager::getInstance(mesh->getParMesh());
    EXPECT_EQ(store->getScalarSpace()->GetVSize(), mesh->getParMesh()->GetNE());
    EXPECT_EQ(store->getVectorSpace()->GetVSize(), 3 * mesh->getParMesh()->GetNE());
}

TEST_F(MeshFieldTest, FillOverMarkersAndEverywhere)
{
    auto group = MeshFieldManager::create<VarCoilGroup>(*mesh, 0.0);
    fill(*mesh, group, Marker(Where::Volume, {1}), 5.0);
    expectByAttribute(*mesh->getParMesh(), group, 5.0, 0.0);
    fill(*mesh, group, Marker(Where::Volume, {7}), 1.0);
    expectByAttribute(*mesh->getParMesh(), group, 5.0, 0.0);
    fill(*mesh, group, 3.0);
    expectByAttribute(*mesh->getParMesh(), group, 3.0, 3.0);

    VarCoilGroup unbound;
    char const* message =
        "fill: the mesh field \"VarCoilGroup\" holds no values; obtain it from MeshFieldManager::create or get.";
    EXPECT_THROW_MSG(fill(*mesh, unbound, 1.0), std::invalid_argument, message);
    EXPECT_THROW_MSG(fill(*mesh, unbound, Marker(Where::Volume, {1}), 1.0), std::invalid_argument, message);
}

TEST_F(MeshFieldTest, FieldsSurviveRefinement)
{
    auto group = MeshFieldManager::create<VarCoilGroup>(*mesh, 2.0);
    fill(*mesh, group, Marker(Where::Volume, {1}), 5.0);
    auto const stamp = mesh->getTimeStamp();

    mesh->getParMesh()->UniformRefinement();
    Recorder models;
    MeshChangeContext context(mesh.get());
    signalMeshChange(MeshChangeEvent::Refinement, models, context);

    EXPECT_EQ(models.events, std::vector<MeshChangeEvent>{MeshChangeEvent::Refinement});
    EXPECT_NE(mesh->getTimeStamp(), stamp);
    expectByAttribute(*mesh->getParMesh(), group, 5.0, 2.0);
    EXPECT_EQ(MeshFieldManager::getInstance(mesh->getParMesh())->getVectorSpace()->GetVSize(),
              3 * mesh->getParMesh()->GetNE());

    // A create after the change resizes the stored field and sets every value.
    mesh->getParMesh()->UniformRefinement();
    mesh->markModified();
    auto again = MeshFieldManager::create<VarCoilGroup>(*mesh, 1.0);
    expectByAttribute(*mesh->getParMesh(), group, 1.0, 1.0);
}

// A planar mesh gets planar order-0 elements: the fields follow a refinement there too.
TEST(MeshField2D, FieldsSurviveRefinementOnAPlanarMesh)
{
    mfem::Mesh serial = mfem::Mesh::MakeCartesian2D(4, 4, mfem::Element::QUADRILATERAL, true, 1.0, 1.0);
    test::TempMeshFile file(serial, "meshfield2d");
    Mesh mesh(file.path(), SharedList<MatchingInterfaceCondition>{}, SharedList<MergedInterfaceCondition>{});
    auto turns = MeshFieldManager::create<VarTurns>(mesh, 7.0);

    mesh.getParMesh()->UniformRefinement();
    Recorder models;
    MeshChangeContext context(&mesh);
    signalMeshChange(MeshChangeEvent::Refinement, models, context);

    ASSERT_EQ(turns.gf->Size(), mesh.getParMesh()->GetNE());
    EXPECT_EQ(turns.gf->Min(), 7.0);
    EXPECT_EQ(turns.gf->Max(), 7.0);
    EXPECT_EQ(MeshFieldManager::getInstance(mesh.getParMesh())->getVectorSpace()->GetVSize(),
              3 * mesh.getParMesh()->GetNE());
    MeshFieldManager::release(mesh.getParMesh());
}

// Rebalancing moves elements between processes (non-conforming meshes only); their
// values go with them.
TEST(MeshFieldRebalance, ValuesTravelWithTheirElements)
{
    auto serial = test::makeCube(2);
    test::TempMeshFile file(serial, "meshfield_nc");
    Mesh mesh(file.path(), {}, {}, Mesh::NonConformingOption{true, true});
    auto* pmesh = mesh.getParMesh();
    auto group = MeshFieldManager::create<VarCoilGroup>(mesh, 2.0);
    fill(mesh, group, Marker(Where::Volume, {1}), 5.0);

    // Everything refined on process 0 only, so that there is something to balance.
    mfem::Array<int> refine;
    if (test::worldRank() == 0)
        for (int e = 0; e < pmesh->GetNE(); ++e) refine.Append(e);
    pmesh->GeneralRefinement(refine);
    Recorder models;
    MeshChangeContext context(&mesh);
    signalMeshChange(MeshChangeEvent::Refinement, models, context);
    pmesh->Rebalance();
    signalMeshChange(MeshChangeEvent::Rebalance, models, context);

    EXPECT_EQ(models.events, (std::vector<MeshChangeEvent>{MeshChangeEvent::Refinement, MeshChangeEvent::Rebalance}));
    expectByAttribute(*pmesh, group, 5.0, 2.0);
    EXPECT_EQ(MeshFieldManager::getInstance(pmesh)->getVectorSpace()->GetVSize(), 3 * pmesh->GetNE());
    MeshFieldManager::release(pmesh);
}

// Nothing maps per-element values onto a reloaded mesh: the fields take its size and 0.
TEST_F(MeshFieldTest, ReloadResizesAndClearsTheFields)
{
    auto group = MeshFieldManager::create<VarCoilGroup>(*mesh, 5.0);
    auto serial = test::makeCube(3);
    test::TempMeshFile file(serial, "meshfield_reload");
    auto previous = mesh->swap(file.path(), {}, {}, Mesh::NonConformingOption::defaultOption(), nullptr,
                               MeshOrdering::NONE);
    ASSERT_NE(previous, nullptr);
    previous.reset();

    MeshFieldManager::update(MeshChangeEvent::Reload, *mesh);
    int const ne = mesh->getParMesh()->GetNE();
    ASSERT_EQ(group.gf->Size(), ne);
    for (int e = 0; e < ne; ++e) EXPECT_EQ((*group.gf)(e), 0.0) << "element " << e;
    EXPECT_EQ(MeshFieldManager::getInstance(mesh->getParMesh())->getVectorSpace()->GetVSize(), 3 * ne);
    EXPECT_EQ(MeshFieldManager::getInstance(mesh->getParMesh())->getScalarSpace()->GlobalTrueVSize(), 27);
}

// A caller holding another mesh (the one of before a partial replacement, say) reaches the
// store of the mesh it follows and wipes nothing; only create or update with that mesh moves
// the store, and the fields keep their holders.
TEST_F(MeshFieldTest, TheStoreFollowsItsMeshNotAnyPointerPassed)
{
    auto group = MeshFieldManager::create<VarCoilGroup>(*mesh, 2.0);
    auto serial = test::makeCube(3);
    test::TempMeshFile file(serial, "meshfield2");
    Mesh other(file.path(), {}, {});
    auto* store = MeshFieldManager::getInstance(other.getParMesh());
    EXPECT_EQ(store->getParMesh(), mesh->getParMesh());
    EXPECT_EQ(store->getScalarSpace()->GetMesh(), mesh->getParMesh());
    auto same = MeshFieldManager::get<VarCoilGroup>(other.getParMesh());
    EXPECT_EQ(same.gf, group.gf);
    EXPECT_EQ(same.gf->Size(), mesh->getParMesh()->GetNE());
    EXPECT_EQ(same.gf->Normlinf(), 2.0);

    auto moved = MeshFieldManager::create<VarCoilGroup>(other, 1.0);
    EXPECT_EQ(store->getParMesh(), other.getParMesh());
    EXPECT_EQ(moved.gf, group.gf);
    EXPECT_EQ(moved.gf->Size(), other.getParMesh()->GetNE());
    EXPECT_EQ(group.gf->Normlinf(), 1.0);
    MeshFieldManager::release(other.getParMesh());
}

// Order-2 tetrahedra: straight ones keep the straight weight order 0, an element with a
// node moved off the straight position gets its transformation's own order.
// A sheet inside the mesh reads a cell field on the cell across the partition: the value that
// cell holds on its own process once the values are exchanged, and a refusal before, where
// the read would fall past the local values.
TEST_F(MeshFieldTest, ACellAcrossThePartitionIsReadOnceItsValuesAreExchanged)
{
    auto& pmesh = *mesh->getParMesh();
    if (pmesh.GetNRanks() < 2) GTEST_SKIP() << "needs a partition";
    auto turns = MeshFieldManager::create<VarTurns>(*mesh, 1.0 + pmesh.GetMyRank());
    pmesh.ExchangeFaceNbrData();
    int const local = pmesh.GetNE();
    bool const bordered = pmesh.GetNFaceNeighborElements() > 0;
    mfem::IsoparametricTransformation T;
    T.ElementNo = local;
    if (bordered)
        EXPECT_THROW_MSG(valueOnCell(turns, T), std::logic_error,
                         "The cell field 'VarTurns' was read on a cell across the partition before its values there "
                         "were exchanged.");
    turns.gf->ExchangeFaceNbrData();
    T.ElementNo = 0;
    EXPECT_EQ(valueOnCell(turns, T), 1.0 + pmesh.GetMyRank());
    for (int n = 0; n < pmesh.GetNFaceNeighborElements(); ++n)
    {
        T.ElementNo = local + n;
        double const value = valueOnCell(turns, T);
        EXPECT_NE(value, 1.0 + pmesh.GetMyRank());
        EXPECT_GE(value, 1.0);
        EXPECT_LE(value, static_cast<double>(pmesh.GetNRanks()));
    }
}

TEST(EffectiveOrderW, CurvedOnlyWhereTheNodesSaySo)
{
    auto straight = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::TETRAHEDRON);
    straight.SetCurvature(2, false, 3, mfem::Ordering::byVDIM);
    for (int e = 0; e < straight.GetNE(); ++e) EXPECT_EQ(cachedEffectiveOrderW(straight, e), 0);

    auto bent = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::TETRAHEDRON);
    bent.SetCurvature(2, false, 3, mfem::Ordering::byVDIM);
    mfem::Array<int> vdofs;
    bent.GetNodes()->FESpace()->GetElementVDofs(0, vdofs);
    // Local node 4 is the first edge midpoint; move it by about 5 % of the element size.
    (*bent.GetNodes())(vdofs[4]) += 0.05;
    mfem::IsoparametricTransformation T;
    bent.GetElementTransformation(0, &T);
    EXPECT_EQ(cachedEffectiveOrderW(bent, 0), T.OrderW());
    EXPECT_GT(T.OrderW(), 0);

    // An element that does not hold the moved node stays straight.
    bent.GetNodes()->FESpace()->GetElementDofs(0, vdofs);
    int const node = vdofs[4];
    for (int e = 1; e < bent.GetNE(); ++e)
    {
        mfem::Array<int> dofs;
        bent.GetNodes()->FESpace()->GetElementDofs(e, dofs);
        if (dofs.Find(node) < 0)
        {
            EXPECT_EQ(cachedEffectiveOrderW(bent, e), 0) << "element " << e;
        }
    }

    // Contents swapped into the mesh object (as a reload does), with the same element
    // count and sequence number: the cache must see the other nodes.
    auto swapped = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::TETRAHEDRON);
    swapped.SetCurvature(2, false, 3, mfem::Ordering::byVDIM);
    ASSERT_EQ(cachedEffectiveOrderW(swapped, 0), 0);
    ASSERT_EQ(swapped.GetSequence(), bent.GetSequence());
    swapped.Swap(bent, true);
    EXPECT_EQ(cachedEffectiveOrderW(swapped, 0), T.OrderW());

    auto hex = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::HEXAHEDRON);
    hex.SetCurvature(2, false, 3, mfem::Ordering::byVDIM);
    EXPECT_EQ(cachedEffectiveOrderW(hex, 0), 2);
}

} // namespace
} // namespace vornel
