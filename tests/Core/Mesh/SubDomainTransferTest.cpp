#include "Core/Mesh/SubDomainTransfer.hpp"

#include "Core/Mesh/DomainTestMeshes.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Marker.hpp"

#include <gtest/gtest.h>

#include <cmath>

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

TEST_F(SubDomainTransferTest, SurvivorsCarryTheirValuesAndTheNewRegionIsInterpolated)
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
// freedom on the region's border are written by processes that may not own them, and the
// region's border reads the old function on them. The corner element at the origin moves to
// process 0 in the new mesh: no pair carries it, so it is interpolated like the region.
// Also on non-conforming meshes, whose spaces share degrees of freedom between processes
// their own way.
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
    test::expectVertexValues(to, test::PartialReplacement::expectedAfterTransfer);
}

INSTANTIATE_TEST_SUITE_P(ConformingAndNot, SubDomainTransferAcrossProcesses, ::testing::Bool(),
                         [](auto const& info) { return info.param ? "Nonconforming" : "Conforming"; });

// Every kind of space a model steps in time, in a region that the last process holds after
// the replacement and process 0 held before: the old function is read on another process
// than the one that writes it, and what the elements hold exactly comes over exactly, also
// at the region's moved inner vertex.
TEST(SubDomainTransferInterpolation, EverySpaceCarriesTheOldFunctionIntoTheRegion)
{
    int const size = test::worldSize();
    std::vector<int> oldOwners(16), newOwners(16);
    for (int s = 0; s < 16; ++s)
    {
        bool const survivor = s % 4 < 2;
        oldOwners[s] = survivor ? s % size : 0;
        newOwners[s] = survivor ? s % size : size - 1;
    }
    test::PartialReplacement setup(oldOwners, newOwners);
    auto oldMesh = test::distribute(setup.oldSerial, setup.oldParts);
    auto newMesh = test::distribute(setup.newSerial, setup.newParts);
    SubDomainTransfer transfer(*oldMesh, *newMesh, Marker(Where::Volume, {2}), setup.elementMap);

    auto linear = [](mfem::Vector const& x, mfem::Vector& v) {
        v(0) = 1.0 + x(0) + 2.0 * x(1) + 3.0 * x(2);
        if (v.Size() < 3) return;
        v(1) = 3.0 * x(0) - x(2);
        v(2) = -x(0) + 0.5 * x(1) + 2.0;
    };
    // Edge elements of order 1 on hexahedra hold the constants, however the cells are bent.
    auto constant = [](mfem::Vector const&, mfem::Vector& v) {
        v(0) = 1.0;
        v(1) = -2.0;
        v(2) = 0.5;
    };
    mfem::H1_FECollection nodes(1, 3);
    mfem::ND_FECollection edges(1, 3);
    mfem::L2_FECollection cells(1, 3);
    struct Case
    {
        char const* name;
        mfem::FiniteElementCollection* collection;
        int vdim;
        int components;
        void (*function)(mfem::Vector const&, mfem::Vector&);
    } const cases[] = {{"nodal scalar", &nodes, 1, 1, +linear},
                       {"nodal vector", &nodes, 3, 3, +linear},
                       {"edge elements", &edges, 1, 3, +constant},
                       {"discontinuous scalar", &cells, 1, 1, +linear}};
    for (auto const& c : cases)
    {
        mfem::ParFiniteElementSpace oldSpace(oldMesh.get(), c.collection, c.vdim);
        mfem::ParFiniteElementSpace newSpace(newMesh.get(), c.collection, c.vdim);
        mfem::VectorFunctionCoefficient exact(c.components, c.function);
        mfem::FunctionCoefficient scalar([&](mfem::Vector const& x) {
            mfem::Vector v(1);
            c.function(x, v);
            return v(0);
        });
        mfem::ParGridFunction from(&oldSpace), to(&newSpace);
        if (c.components == 1)
            from.ProjectCoefficient(scalar);
        else
            from.ProjectCoefficient(exact);
        to = 7.0;
        transfer.Transfer(from, to);
        double worst = 0.0;
        mfem::Vector value, expected(c.components);
        for (int e = 0; e < newMesh->GetNE(); ++e)
        {
            auto* T = newMesh->GetElementTransformation(e);
            auto const& rule = mfem::IntRules.Get(T->GetGeometryType(), 4);
            for (int q = 0; q < rule.GetNPoints(); ++q)
            {
                T->SetIntPoint(&rule.IntPoint(q));
                to.GetVectorValue(*T, rule.IntPoint(q), value);
                exact.Eval(expected, *T, rule.IntPoint(q));
                value -= expected;
                worst = std::max(worst, value.Normlinf());
            }
        }
        Parallel::GlobalMax(worst);
        EXPECT_LT(worst, 1e-12) << c.name;
    }
}

// Finalising a successor mesh may list a survivor's vertices in another order (a moved
// tetrahedron whose edges are nearly equally long is turned another way): its local dofs
// then belong to other edges and faces, and the function must still come over whole; the
// region's elements, interpolated, hold it too.
TEST(SubDomainTransferReordered, SurvivorsListedInAnotherOrderKeepTheirFunctions)
{
    auto oldSerial = mfem::Mesh::MakeCartesian3D(2, 1, 1, mfem::Element::TETRAHEDRON, 2.0, 1.0, 1.0);
    test::splitAttributesAtX(oldSerial, 1.0);
    int const ne = oldSerial.GetNE();
    mfem::Mesh newSerial(3, oldSerial.GetNV(), ne, 0);
    for (int v = 0; v < oldSerial.GetNV(); ++v) newSerial.AddVertex(oldSerial.GetVertex(v));
    // Even permutations, which keep the orientation.
    constexpr int turns[][4] = {{0, 1, 2, 3}, {1, 2, 0, 3}, {1, 0, 3, 2}, {2, 3, 0, 1}, {0, 2, 3, 1}, {3, 2, 1, 0}};
    mfem::Array<int> vertices;
    for (int e = 0; e < ne; ++e)
    {
        oldSerial.GetElementVertices(e, vertices);
        int const* turn = turns[oldSerial.GetAttribute(e) == 1 ? e % 6 : 0];
        newSerial.AddTet(vertices[turn[0]], vertices[turn[1]], vertices[turn[2]], vertices[turn[3]],
                         oldSerial.GetAttribute(e));
    }
    newSerial.FinalizeTopology();
    newSerial.Finalize(false, false);
    auto const parts = test::blockPartition(ne);
    auto oldMesh = test::distribute(oldSerial, parts);
    auto newMesh = test::distribute(newSerial, parts);
    auto const global = test::globalNumbers(parts);
    std::unordered_map<int, int> elementMap;
    for (int e = 0; e < ne; ++e)
        if (oldSerial.GetAttribute(e) == 1) elementMap[global[e]] = global[e];
    SubDomainTransfer transfer(*oldMesh, *newMesh, Marker(Where::Volume, {2}), elementMap);

    auto linear = [](mfem::Vector const& x, mfem::Vector& v) {
        v(0) = 1.0 + x(1) - 2.0 * x(2);
        v(1) = 3.0 * x(0) + x(2);
        v(2) = -x(0) + 0.5 * x(1) + 2.0;
    };
    auto quadratic = [](mfem::Vector const& x, mfem::Vector& v) { v(0) = 1.0 + x(0) * x(1) - 2.0 * x(2) * x(2); };
    mfem::ND_FECollection edges(2, 3);
    mfem::H1_FECollection nodes(2, 3);
    struct Case
    {
        char const* name;
        mfem::FiniteElementCollection* collection;
        int vdim;
        void (*function)(mfem::Vector const&, mfem::Vector&);
    } const cases[] = {{"edge elements of order 2", &edges, 1, +linear},
                       {"nodal scalar of order 2", &nodes, 1, +quadratic},
                       {"nodal vector of order 2", &nodes, 3, +linear}};
    for (auto const& c : cases)
    {
        mfem::ParFiniteElementSpace oldSpace(oldMesh.get(), c.collection, c.vdim);
        mfem::ParFiniteElementSpace newSpace(newMesh.get(), c.collection, c.vdim);
        int const components = c.vdim == 1 && c.collection == &nodes ? 1 : 3;
        mfem::VectorFunctionCoefficient exact(components, c.function);
        mfem::ParGridFunction from(&oldSpace), to(&newSpace);
        if (components == 1)
        {
            mfem::FunctionCoefficient scalar([&](mfem::Vector const& x) {
                mfem::Vector v(1);
                c.function(x, v);
                return v(0);
            });
            from.ProjectCoefficient(scalar);
        }
        else
            from.ProjectCoefficient(exact);
        transfer.Transfer(from, to);
        double worst = 0.0;
        mfem::Vector value, expected(components);
        for (int e = 0; e < newMesh->GetNE(); ++e)
        {
            auto* T = newMesh->GetElementTransformation(e);
            auto const& rule = mfem::IntRules.Get(T->GetGeometryType(), 4);
            for (int q = 0; q < rule.GetNPoints(); ++q)
            {
                T->SetIntPoint(&rule.IntPoint(q));
                to.GetVectorValue(*T, rule.IntPoint(q), value);
                exact.Eval(expected, *T, rule.IntPoint(q));
                value -= expected;
                worst = std::max(worst, value.Normlinf());
            }
        }
        Parallel::GlobalMax(worst);
        EXPECT_LT(worst, 1e-12) << c.name;
    }
}

// The motion that a remesh repairs can squash an old element of the region flat. A point
// on it lies on its neighbours too, which give the old function there; the flat one, whose
// edge functions divide by its vanishing Jacobian, would give values that are not numbers
// wherever the locator takes it for a holder (its centre, where the search starts).
TEST(SubDomainTransferFlat, NewElementsReadTheOldFunctionBesideFlatOnes)
{
    auto base = mfem::Mesh::MakeCartesian3D(2, 1, 1, mfem::Element::TETRAHEDRON, 2.0, 1.0, 1.0);
    test::splitAttributesAtX(base, 1.0);
    // The old region: the cube x > 1 as cones from its boundary triangles to the centre of
    // its face x = 2, where the two cones over that face lie flat, their centres at
    // (2, 0.625, 0.375) and (2, 0.375, 0.625).
    mfem::Mesh oldSerial(3, base.GetNV() + 1, 0, 0, 3);
    for (int v = 0; v < base.GetNV(); ++v) oldSerial.AddVertex(base.GetVertex(v));
    int const apex = oldSerial.AddVertex(2.0, 0.5, 0.5);
    mfem::Array<int> vertices, faces, orientations;
    for (int e = 0; e < base.GetNE(); ++e)
        if (base.GetAttribute(e) == 1)
        {
            base.GetElementVertices(e, vertices);
            oldSerial.AddTet(vertices.GetData(), 1);
        }
    int flat = 0;
    for (int e = 0; e < base.GetNE(); ++e)
    {
        if (base.GetAttribute(e) != 2) continue;
        base.GetElementFaces(e, faces, orientations);
        for (int f : faces)
        {
            int e1 = -1, e2 = -1;
            base.GetFaceElements(f, &e1, &e2);
            int const other = e1 == e ? e2 : e1;
            if (other >= 0 && base.GetAttribute(other) == 2) continue;
            base.GetFaceVertices(f, vertices);
            oldSerial.AddTet(vertices[0], vertices[1], vertices[2], apex, 2);
            bool onFace = true;
            for (int v : vertices) onFace = onFace && base.GetVertex(v)[0] == 2.0;
            flat += onFace;
        }
    }
    ASSERT_EQ(flat, 2);
    oldSerial.FinalizeTopology();
    oldSerial.Finalize(false, true);
    // The new mesh, all of it new: the edges of its face x = 2 have their middles on a grid
    // of quarters, the flat cones' centres among them.
    auto newSerial = mfem::Mesh::MakeCartesian3D(8, 4, 4, mfem::Element::TETRAHEDRON, 2.0, 1.0, 1.0);
    test::splitAttributesAtX(newSerial, 1.0);
    auto oldMesh = test::distribute(oldSerial);
    auto newMesh = test::distribute(newSerial);
    SubDomainTransfer transfer(*oldMesh, *newMesh, Marker(Where::Volume, {2}), {});

    mfem::ND_FECollection edges(1, 3);
    mfem::ParFiniteElementSpace oldSpace(oldMesh.get(), &edges), newSpace(newMesh.get(), &edges);
    mfem::Vector constant(3);
    constant(0) = 1.0;
    constant(1) = -2.0;
    constant(2) = 0.5;
    mfem::VectorConstantCoefficient exact(constant);
    mfem::ParGridFunction from(&oldSpace), to(&newSpace);
    from.ProjectCoefficient(exact);
    transfer.Transfer(from, to);
    int notNumbers = 0;
    for (int k = 0; k < to.Size(); ++k) notNumbers += !std::isfinite(to(k));
    double worst = 0.0;
    mfem::Vector value;
    for (int e = 0; e < newMesh->GetNE(); ++e)
    {
        auto* T = newMesh->GetElementTransformation(e);
        auto const& rule = mfem::IntRules.Get(T->GetGeometryType(), 2);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            T->SetIntPoint(&rule.IntPoint(q));
            to.GetVectorValue(*T, rule.IntPoint(q), value);
            value -= constant;
            worst = std::max(worst, value.Normlinf());
        }
    }
    Parallel::AllReduce(&notNumbers, 1);
    Parallel::GlobalMax(worst);
    EXPECT_EQ(notNumbers, 0);
    EXPECT_LT(worst, 1e-12);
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

// Every survivor lies on the last process, before and after: only that one meets the
// mismatch, and the others, which have no pair to compare, must stop with it rather than go
// on into the exchanges that it leaves.
TEST(SubDomainTransferMismatch, OneProcessThatSeesItStopsEveryProcess)
{
    int const size = test::worldSize();
    std::vector<int> owners(16);
    for (int s = 0; s < 16; ++s) owners[s] = size == 1 ? 0 : (s % 4 < 2 ? size - 1 : (s / 4) % (size - 1));
    test::PartialReplacement setup(owners, owners);
    auto oldMesh = test::distribute(setup.oldSerial, setup.oldParts);
    auto newMesh = test::distribute(setup.newSerial, setup.newParts);
    SubDomainTransfer transfer(*oldMesh, *newMesh, Marker(Where::Volume, {2}), setup.elementMap);
    EXPECT_EQ(transfer.getPairs().empty(), test::worldRank() != size - 1);

    FeSpaceHOne oldSpace(oldMesh.get(), 1, 3, 1, mfem::BasisType::GaussLobatto, 0);
    FeSpaceHOne newSpace(newMesh.get(), 2, 3, 1, mfem::BasisType::GaussLobatto, 0);
    mfem::ParGridFunction from(&oldSpace);
    mfem::ParGridFunction to(&newSpace);
    from = 1.0;
    EXPECT_THROW(
        {
            try
            {
                transfer.Transfer(from, to);
            }
            catch (std::runtime_error const& e)
            {
                EXPECT_EQ(std::string(e.what()).rfind("SubDomainTransfer: element vdof size mismatch", 0), 0u);
                throw;
            }
        },
        std::runtime_error);
}

} // namespace
} // namespace vornel
