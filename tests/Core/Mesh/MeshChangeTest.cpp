/*
 * Changes a distributed mesh in place by refinement, rebalancing, reload or partial replacement,
 * then checks what applyMeshChange does to the fields living on it. The usual order is to project
 * known values, alter the ParMesh, and only then apply the event, which brings the space up to
 * date and treats each field by its policy. Linear test values are used because the spaces
 * represent them exactly, so carried-over values can be compared almost to rounding. Most calls
 * are collective and must be reached by all processes.
 */
#include "Core/Mesh/MeshChange.hpp"

#include "Core/Mesh/DomainTestFields.hpp"
#include "Core/Mesh/DomainTestMeshes.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/SubDomainTransfer.hpp"
#include "Core/Serialization/EnumNames.hpp"

#include <gtest/gtest.h>

#include <typeinfo>

namespace vornel {
namespace {

// Projects f onto the current space of gf and returns the largest difference over all processes.
// The field must already have the size of its space, or the subtraction would mix vectors of
// different lengths.
double maxError(mfem::ParGridFunction& gf, double (*f)(mfem::Vector const&))
{
    mfem::FunctionCoefficient c(f);
    mfem::ParGridFunction exact(gf.ParFESpace());
    exact.ProjectCoefficient(c);
    exact -= gf;
    double local = exact.Normlinf();
    double global = 0.0;
    // Normlinf sees local values only. The reduction gives all processes the same result, and each
    // of them has to call it or the others wait.
    MPI_Allreduce(&local, &global, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return global;
}


// Both enumerations are saved by name: one name per value.
TEST(MeshChangeFieldPolicy, EnumeratorNames)
{
    EXPECT_EQ(enums::values<MeshChangeAction>().size(), 4u);
    EXPECT_EQ(enums::name(MeshChangeAction::Interpolate), "Interpolate");
    EXPECT_EQ(enums::name(MeshChangeAction::SubdomainTransfer), "SubdomainTransfer");
    EXPECT_EQ(enums::fromName<MeshChangeAction>("Callback"), MeshChangeAction::Callback);
    EXPECT_EQ(enums::fromName<MeshChangeAction>("Zero"), MeshChangeAction::Zero);
    EXPECT_EQ(enums::values<MeshChangeEvent>().size(), 4u);
    EXPECT_EQ(enums::name(MeshChangeEvent::PartialReplace), "PartialReplace");
    EXPECT_EQ(enums::fromName<MeshChangeEvent>("Rebalance"), MeshChangeEvent::Rebalance);
}

TEST(MeshChangeFieldPolicy, DefaultsAndCallbacks)
{
    // Without any entry, the two events that bring in other mesh contents give Zero, and the two
    // that modify the existing mesh give Interpolate.
    MeshChangeFieldPolicy policy;
    EXPECT_EQ(policy.actionFor(MeshChangeEvent::Reload), MeshChangeAction::Zero);
    EXPECT_EQ(policy.actionFor(MeshChangeEvent::PartialReplace), MeshChangeAction::Zero);
    EXPECT_EQ(policy.actionFor(MeshChangeEvent::Refinement), MeshChangeAction::Interpolate);
    EXPECT_EQ(policy.actionFor(MeshChangeEvent::Rebalance), MeshChangeAction::Interpolate);

    int calls = 0;
    policy.set(MeshChangeEvent::Reload, MeshChangeAction::Callback, [&] { ++calls; });
    // Setting Callback again with an empty function keeps the stored one: the call below still
    // raises the counter to 1.
    policy.set(MeshChangeEvent::Reload, MeshChangeAction::Callback, {});
    ASSERT_TRUE(policy.callbacks.contains(MeshChangeEvent::Reload));
    policy.callbacks.at(MeshChangeEvent::Reload)();
    EXPECT_EQ(calls, 1);
    policy.set(MeshChangeEvent::Reload, MeshChangeAction::Zero);
    EXPECT_EQ(policy.actionFor(MeshChangeEvent::Reload), MeshChangeAction::Zero);
}

class MeshChangeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        auto serial = test::makeBox(2, 2, 2);
        pmesh = test::distribute(serial);
    }
    std::unique_ptr<mfem::ParMesh> pmesh;
};

TEST_F(MeshChangeTest, RefinementInterpolatesZeroesAndCallsBack)
{
    FeSpaceHOne space(pmesh.get(), 1, 3, 1, mfem::BasisType::GaussLobatto, 0);
    test::TestField kept(&space), zeroed(&space), called(&space);
    kept.project(test::linear);
    zeroed.project(test::linear);
    int calls = 0;
    // The field kept gets no entry and so takes the default for a refinement, Interpolate.
    zeroed.policy.set(MeshChangeEvent::Refinement, MeshChangeAction::Zero);
    called.policy.set(MeshChangeEvent::Refinement, MeshChangeAction::Callback, [&] { ++calls; });

    pmesh->UniformRefinement();
    // Read after the refinement but before the event: refining the mesh does not update the space,
    // so the difference counts the updates made by applyMeshChange.
    long const sequence = space.GetSequence();
    MeshChangeContext context(nullptr);
    applyMeshChange(MeshChangeEvent::Refinement, context, {&kept, &zeroed, &called});

    // Three fields on one space: the space is rebuilt once.
    EXPECT_EQ(space.GetSequence(), sequence + 1);
    // Two elements per edge become four, giving five vertices per edge and 5 * 5 * 5 = 125.
    // Vertices shared between processes count once, so the number holds for any partition.
    EXPECT_EQ(space.GlobalTrueVSize(), 125);
    EXPECT_EQ(kept.gf->Size(), space.GetVSize());
    EXPECT_LT(maxError(*kept.gf, test::linear), 1e-12);
    EXPECT_EQ(test::maxAbs(*zeroed.gf), 0.0);
    EXPECT_EQ(calls, 1);
    // The update operators are released once the fields have moved.
    EXPECT_EQ(space.GetUpdateOperator(), nullptr);

    // An empty field list is accepted.
    applyMeshChange(MeshChangeEvent::Refinement, context, {});
}

// Rebalancing moves elements between processes in place (non-conforming meshes only): a
// field without a policy entry goes along with its elements, one set to Zero is cleared.
TEST(MeshChangeRebalance, FieldsFollowTheirElements)
{
    auto serial = test::makeBox(2, 2, 2);
    // Must come before the distribution, so that the parallel mesh is built as a non-conforming
    // one.
    serial.EnsureNCMesh(true);
    auto pmesh = test::distribute(serial);
    FeSpaceHOne space(pmesh.get(), 1, 3, 1, mfem::BasisType::GaussLobatto, 0);
    test::TestField kept(&space), zeroed(&space);

    // Refine everything on process 0 so that there is something to balance.
    mfem::Array<int> refine;
    if (test::worldRank() == 0)
        for (int e = 0; e < pmesh->GetNE(); ++e) refine.Append(e);
    // Collective: the other processes take part with an empty list.
    pmesh->GeneralRefinement(refine);
    // The space has to catch up with the refinement before the rebalancing, because MFEM builds an
    // update operator across one mesh change at a time. Passing false skips that operator, so the
    // fields are merely resized here and have to be projected again.
    space.Update(false);
    kept.gf->Update();
    zeroed.gf->Update();
    kept.project(test::linear);
    zeroed.project(test::linear);
    zeroed.policy.set(MeshChangeEvent::Rebalance, MeshChangeAction::Zero);

    pmesh->Rebalance();
    MeshChangeContext context(nullptr);
    applyMeshChange(MeshChangeEvent::Rebalance, context, {&kept, &zeroed});

    EXPECT_EQ(kept.gf->Size(), space.GetVSize());
    EXPECT_LT(maxError(*kept.gf, test::linear), 1e-12);
    EXPECT_EQ(test::maxAbs(*zeroed.gf), 0.0);
    EXPECT_EQ(space.GetUpdateOperator(), nullptr);
}

TEST_F(MeshChangeTest, InterpolationPathForInPlaceChanges)
{
    FeSpaceHOne space(pmesh.get(), 2, 3, 1, mfem::BasisType::GaussLobatto, 0);
    test::TestField a(&space), b(&space);
    a.project(test::linear);
    pmesh->UniformRefinement();
    // Moves the fields directly, with no event given. The second field was not projected, so only
    // its size is checked.
    interpolateFieldsOnMeshChange(a, &b);
    EXPECT_EQ(a.gf->Size(), space.GetVSize());
    EXPECT_EQ(b.gf->Size(), space.GetVSize());
    EXPECT_LT(maxError(*a.gf, test::linear), 1e-12);
    EXPECT_EQ(space.GetUpdateOperator(), nullptr);
}

TEST_F(MeshChangeTest, FailingCallbackStillReleasesTheUpdateOperators)
{
    FeSpaceHOne space(pmesh.get(), 1, 3, 1, mfem::BasisType::GaussLobatto, 0);
    test::TestField field(&space);
    // The exception must reach the caller unchanged, and the space must still be left without an
    // update operator.
    field.policy.set(MeshChangeEvent::Refinement, MeshChangeAction::Callback,
                     [] { throw std::runtime_error("callback failed"); });
    pmesh->UniformRefinement();
    MeshChangeContext context(nullptr);
    EXPECT_THROW_MSG(applyMeshChange(MeshChangeEvent::Refinement, context, {&field}), std::runtime_error,
                     "callback failed");
    EXPECT_EQ(space.GetUpdateOperator(), nullptr);
}

TEST_F(MeshChangeTest, ReloadResizesAndZeroes)
{
    FeSpaceHOne space(pmesh.get(), 1, 3, 1, mfem::BasisType::GaussLobatto, 0);
    test::TestField plain(&space), called(&space);
    plain.project(test::linear);
    int calls = 0;
    called.policy.set(MeshChangeEvent::Reload, MeshChangeAction::Callback, [&] { ++calls; });

    auto serial = test::makeBox(3, 3, 1);
    auto replacement = test::distribute(serial);
    // Swap exchanges the contents and leaves the addresses alone, so the space still points at its
    // mesh. The old contents are now in replacement.
    pmesh->Swap(*replacement);
    MeshChangeContext context(nullptr);
    applyMeshChange(MeshChangeEvent::Reload, context, {&plain, &called});

    // A box of 3 x 3 x 1 elements has 4 * 4 * 2 = 32 vertices, against 27 for the mesh it
    // replaces.
    EXPECT_EQ(space.GlobalTrueVSize(), 4 * 4 * 2);
    EXPECT_EQ(plain.gf->Size(), space.GetVSize());
    // A field with a callback is resized as well; the callback does not have to do that.
    EXPECT_EQ(called.gf->Size(), space.GetVSize());
    EXPECT_EQ(test::maxAbs(*plain.gf), 0.0);
    EXPECT_EQ(calls, 1);
}

// Prepares two fields with the same linear values on the old mesh, one set to SubdomainTransfer
// and one left at its default. Tests call swapIn themselves, so that further fields can still be
// created on the old mesh before it.
class PartialReplaceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        pmesh = test::distribute(setup.oldSerial, setup.oldParts);
        space = std::make_unique<FeSpaceHOne>(pmesh.get(), 1, 3, 1, mfem::BasisType::GaussLobatto, 0);
        transferred = std::make_unique<test::TestField>(space.get());
        transferred->project(test::linear);
        transferred->policy.set(MeshChangeEvent::PartialReplace, MeshChangeAction::SubdomainTransfer);
        other = std::make_unique<test::TestField>(space.get());
        other->project(test::linear);
    }

    // What the domain does: swap the remeshed contents in, keep the previous ones.
    void swapIn()
    {
        // Holds the new mesh for one line only: after the swap, previous owns the old contents and
        // pmesh the new ones. The transfer is built after that, from old to new.
        previous = test::distribute(setup.newSerial, setup.newParts);
        pmesh->Swap(*previous);
        transfer = std::make_unique<SubDomainTransfer>(*previous, *pmesh, Marker(Where::Volume, {2}), setup.elementMap);
    }

    // Members are destroyed in reverse order: the transfer goes before the meshes it was built
    // from, the fields before their space, and the space before its mesh.
    test::PartialReplacement setup;
    std::unique_ptr<mfem::ParMesh> pmesh;
    std::unique_ptr<FeSpaceHOne> space;
    std::unique_ptr<test::TestField> transferred;
    std::unique_ptr<test::TestField> other;
    std::unique_ptr<mfem::ParMesh> previous;
    std::unique_ptr<SubDomainTransfer> transfer;
};

// A field asked to be transferred is kept on the survivors and interpolated on the rest; one
// without a policy of its own is zeroed, a phasor too.
TEST_F(PartialReplaceTest, FieldsAreCarriedOverWhenAskedTheOthersZeroed)
{
    // Both parts are set to 1 so that the zeros checked below can only come from the mesh change.
    GfVariableComplex complexField(*space);
    complexField.getGridFunction().real() = 1.0;
    complexField.getGridFunction().imag() = 1.0;
    swapIn();
    // This context adds the previous mesh and the transfer, which SubdomainTransfer needs.
    MeshChangePartialReplaceContext context(nullptr, previous.get(), transfer.get());
    applyMeshChange(MeshChangeEvent::PartialReplace, context, {other.get(), transferred.get(), &complexField});

    ASSERT_EQ(transferred->gf->Size(), space->GetVSize());
    test::expectVertexValues(*transferred->gf, test::PartialReplacement::expectedAfterTransfer);
    ASSERT_EQ(other->gf->Size(), space->GetVSize());
    EXPECT_EQ(test::maxAbs(*other->gf), 0.0);
    EXPECT_EQ(complexField.getGridFunction().real().Size(), space->GetVSize());
    EXPECT_EQ(complexField.getGridFunction().real().Normlinf(), 0.0);
    EXPECT_EQ(complexField.getGridFunction().imag().Normlinf(), 0.0);
}

TEST_F(PartialReplaceTest, FieldsWithoutRealValuesAreRefusedBeforeAnythingChanges)
{
    GfVariableComplex complexField(*space);
    complexField.meshChangePolicy().set(MeshChangeEvent::PartialReplace, MeshChangeAction::SubdomainTransfer);
    swapIn();
    // Swapping the meshes leaves the fields alone, so this is still the size on the old mesh. The
    // complex field shares the space and has the same one.
    int const size = other->gf->Size();
    MeshChangePartialReplaceContext context(nullptr, previous.get(), transfer.get());
    // The acceptable field comes first in the list: handling fields one by one would have changed
    // it before the complex one was refused.
    EXPECT_THROW_MSG(applyMeshChange(MeshChangeEvent::PartialReplace, context, {other.get(), &complexField}),
                     std::runtime_error, "applyMeshChange: SubdomainTransfer is only supported for real fields.");
    EXPECT_EQ(complexField.getGridFunction().real().Size(), size);
    EXPECT_EQ(other->gf->Size(), size);
}

// Values out of step with their space on one process only: every process stops before the
// collective space updates, and nothing changed.
TEST_F(PartialReplaceTest, FieldOutOfStepOnOneProcessStopsAll)
{
    swapIn();
    int const size = other->gf->Size();
    // One extra value on process 0 only; elsewhere the sizes still match. Those processes must
    // throw too, or they would wait in a collective update that process 0 does not join.
    if (test::worldRank() == 0) transferred->gf->SetSize(transferred->gf->Size() + 1);
    MeshChangePartialReplaceContext context(nullptr, previous.get(), transfer.get());
    EXPECT_THROW(applyMeshChange(MeshChangeEvent::PartialReplace, context, {other.get(), transferred.get()}),
                 std::runtime_error);
    EXPECT_EQ(other->gf->Size(), size);
}

TEST_F(PartialReplaceTest, TransferNeedsThePartialReplaceContext)
{
    swapIn();
    // The plain context does not have the type that the transfer asks for, and the failed cast
    // surfaces as std::bad_cast.
    MeshChangeContext context(nullptr);
    EXPECT_THROW(applyMeshChange(MeshChangeEvent::PartialReplace, context, {transferred.get()}), std::bad_cast);
}

} // namespace
} // namespace vornel
