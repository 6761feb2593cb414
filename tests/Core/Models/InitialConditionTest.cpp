/*
 * Covers three pieces of model support: writing a start value into a grid function, telling live
 * listeners of a time step, and checking a condition's marker against a mesh. The start value is a
 * coefficient that can be a constant, restored from saved properties or shared with the caller,
 * and it is evaluated when initialize runs. The marker checks need a simulation with a loaded
 * mesh, because they ask whether the marker selects anything there.
 */
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Base/Initialization/InitialCondition.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Models/TimeStepUpdateTrait.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Weakforms/GfVariable.hpp"

#include "Core/Simulation/SimulationFixtures.hpp"

#include <mfem.hpp>

using namespace vornel;
using namespace vornel::test;
using vornel::Base::Initialization::InitialCondition;

namespace {

// A first-order space on a 2 by 2 mesh. Members are built in declaration order and each later one
// refers to earlier ones (mesh to serial, space to mesh and collection, values to space), so the
// order must stay.
struct Field
{
    Field() : values(space)
    {
        // No test projects -1, so an entry left unwritten shows up.
        values.getGridFunction() = -1.0;
    }
    // Compares exactly, which suits constants set at the nodes. It looks at this process's entries
    // alone, and a process that holds none passes.
    bool all(double expected) const
    {
        auto const& v = values.getGridFunction();
        for (int i = 0; i < v.Size(); ++i)
            if (v(i) != expected) return false;
        return true;
    }
    mfem::Mesh serial = mfem::Mesh::MakeCartesian2D(2, 2, mfem::Element::QUADRILATERAL);
    mfem::ParMesh mesh{MPI_COMM_WORLD, serial};
    mfem::H1_FECollection collection{1, 2};
    mfem::ParFiniteElementSpace space{&mesh, &collection};
    GfVariable values;
};

// Makes no registration call of its own: being constructed is enough to be called, and being
// destroyed ends it.
struct Listener : TimeStepUpdateTrait
{
    void updateTimeStep() override { ++calls; }
    int calls = 0;
};

// Name and supported entities are fixed, so the marker is all that differs between the checks and
// "Inlet" is what the messages quote.
class OnMarker : public ConditionTrait
{
  public:
    explicit OnMarker(Marker marker) : marker_(std::move(marker)) {}
    std::string_view getName() const override { return "Inlet"; }
    Where supportedEntities() const override { return Where::Boundary; }
    Marker const& getMarker() const override { return marker_; }

  private:
    Marker marker_;
};

} // namespace

TEST(InitialCondition, ProjectsConstantsAndSharedFunctions)
{
    Field field;
    InitialCondition fromValue(300.0);
    fromValue.initialize(field.values);
    EXPECT_TRUE(field.all(300.0));

    Properties saved;
    fromValue.save(saved);
    EXPECT_EQ(saved.getJson()["ClassName"], "InitialCondition");
    EXPECT_EQ(saved.getJson()["CffScalar"]["ClassName"], "CffConstantScalar");
    // The condition is restored from "CffScalar" alone; its own "ClassName" is not read back.
    auto renamed = saved.getJson();
    renamed["ClassName"] = "SomethingElse";
    InitialCondition restored{Properties(renamed)};
    // Wiped first, or the 300 left by the earlier projection would let the next check pass without
    // any work.
    field.values.getGridFunction() = 0.0;
    restored.initialize(field.values);
    EXPECT_TRUE(field.all(300.0));

    // The function is shared, so a later change is seen.
    auto shared = std::make_shared<CffConstantScalar>(1.0);
    restored.setInitialCondition(shared);
    shared->setValue(4.0);
    restored.initialize(field.values);
    EXPECT_TRUE(field.all(4.0));

    // A null function is accepted at construction and fails only when initialize needs it;
    // setConstant then makes the same object usable.
    saved.getJson()["CffScalar"] = nullptr;
    InitialCondition empty(saved);
    EXPECT_THROW(empty.initialize(field.values), std::runtime_error);
    empty.setConstant(2.0);
    empty.initialize(field.values);
    EXPECT_TRUE(field.all(2.0));
}

TEST(TimeStepUpdate, OnlyLiveListenersAreCalled)
{
    TimeStepUpdateTrait::callAll();
    Listener kept;
    {
        Listener gone;
        TimeStepUpdateTrait::callAll();
        EXPECT_EQ(gone.calls, 1);
    }
    TimeStepUpdateTrait::callAll();
    // The two calls are the one made while gone was alive and the one after; the very first
    // callAll came before kept existed.
    EXPECT_EQ(kept.calls, 2);
}

TEST(Validation, MarkerMustSelectSomethingOnTheMesh)
{
    auto simulation = Simulation::New("validation", cubeMeshPath());
    auto const& pmesh = *simulation->getMesh()->getParMesh();
    MeshTopology topology(pmesh);
    ValidationContext context(topology, *simulation->getModelManager());

    EXPECT_TRUE(Validators::validateMarker(OnMarker(Marker(Where::Boundary, {1})), context).empty());

    // The wrong kind and a marker that selects nothing are two errors of their own.
    auto issues = Validators::validateMarker(OnMarker(Marker(Where::Volume, {1})), context).getIssues();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].message, "The marker is not supported by the condition Inlet");
    issues = Validators::validateMarker(OnMarker(Marker(Where::Volume, {7})), context).getIssues();
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues[0].message, "The marker is not supported by the condition Inlet");
    EXPECT_EQ(issues[1].message, "Condition 'Inlet' marker () matches no mesh entities.");

    // Numbers outside the mesh's range select nothing; beside one that selects faces they
    // leave the marker to those faces.
    issues = Validators::validateMarker(OnMarker(Marker(Where::Boundary, {0, -1, 99})), context).getIssues();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].message, "Condition 'Inlet' marker () matches no mesh entities.");
    EXPECT_TRUE(Validators::validateMarker(OnMarker(Marker(Where::Boundary, {99, 1, 0})), context).empty());
    EXPECT_TRUE(Validators::validateMarker(OnMarker(Marker(Where::Boundary, true)), context).empty());
}
