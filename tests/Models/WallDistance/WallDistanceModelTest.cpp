// The wall-distance potential against the slab's exact solution, its mesh changes, its
// refusals and its saved records.
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/WallDistance/WallDistanceModel.hpp"
#include "Models/WallDistance/conditions/WallConditions.hpp"

#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <format>
#include <fstream>

using namespace vornel;
using namespace vornel::Models::WallDistance;
using vornel::test::worldSize;

namespace {

// Both the mesh length and the exact solution in slabError use this value, so they stay consistent
// when it changes.
constexpr double thickness = 2.0;
// Boundary attributes of the library's Cartesian box: 5 is x = 0, 3 is x = h.
constexpr int wallAttribute = 5;

// The process count is part of the file name, so runs on different numbers of processes use
// different files. Eight cells along x put the nodes 0.25 apart.
std::string writeSlab()
{
    return vornel::test::writeSharedMesh(std::format("wall-distance-np{}.mesh", worldSize()), [&] {
        return mfem::Mesh::MakeCartesian3D(8, 2, 2, mfem::Element::HEXAHEDRON, thickness, 1.0, 1.0);
    });
}

// Each call creates a separate object, so two calls give two conditions on the same boundary.
std::shared_ptr<WallCondition> wall(std::string const& name = "wall")
{
    return std::make_shared<WallCondition>(name, Marker(Where::Boundary, {wallAttribute}));
}

// The largest nodal deviation from x²/2 − h x (wall at x = 0), or from x (x − h) / 2 (walls at
// both faces), over all processes.
double slabError(GfWallDistance const& distance, bool bothWalls = false)
{
    auto const& gf = distance.getGridFunction();
    auto* space = gf.ParFESpace();
    auto const& mesh = *space->GetParMesh();
    double error = 0.0;
    for (int v = 0; v < mesh.GetNV(); ++v)
    {
        mfem::Array<int> dofs;
        // Only the value at the vertex itself is compared. A vertex shared between processes may
        // be visited more than once, which leaves a maximum unchanged.
        space->GetVertexDofs(v, dofs);
        double const x = mesh.GetVertex(v)[0];
        // At x = 1 with h = 2 the single-wall value is 1/2 - 2 = -1.5 and the two-wall value is 1
        // * (1 - 2) / 2 = -0.5. Both have second derivative 1; the single-wall form also has zero
        // slope at x = h, the free face.
        double const exact = bothWalls ? x * (x - thickness) / 2 : x * x / 2 - thickness * x;
        error = std::max(error, std::abs(gf(dofs[0]) - exact));
    }
    double global = 0.0;
    // The reduction is collective: every process has to call slabError, and all of them then judge
    // the same number.
    MPI_Allreduce(&error, &global, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return global;
}

class WallDistanceModelTest : public ::testing::Test
{
  protected:
    // Each test gets its own simulation, so the refinement in one test does not reach the mesh of
    // another.
    void SetUp() override { simulation = Simulation::New("wall-distance-test", writeSlab()); }
    void TearDown() override
    {
        // The simulation is released before the barrier, so no process goes on to the next test
        // while another still holds its own.
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
    }

    // Conditions go in before initialize, and the forms are registered after it. The model is
    // returned unsolved, so a test can observe its first solve.
    std::shared_ptr<WallDistanceModel> prepared(std::vector<std::shared_ptr<WallConditionTrait>> const& conditions)
    {
        auto model = std::make_shared<WallDistanceModel>(Marker(Where::Volume, true));
        model->addConditions(conditions);
        model->initialize(*simulation->getDomain());
        model->registerForms(*simulation->getModelManager(), false);
        return model;
    }

    // Issues of lower severity are dropped, so an empty result means no errors rather than no
    // issues. The model need not be initialized.
    std::vector<std::string> errors(WallDistanceModel const& model) const
    {
        MeshTopology topology(*simulation->getMesh()->getParMesh());
        std::vector<std::string> texts;
        auto const validation = model.validate(ValidationContext(topology, *simulation->getModelManager()));
        for (auto const& issue : validation.getIssues())
            if (issue.severity == Validation::Severity::Error) texts.push_back(issue.message);
        return texts;
    }

    std::shared_ptr<Simulation> simulation;
};

} // namespace

TEST_F(WallDistanceModelTest, SlabSolvesToTheParabolaAndASecondSolveCorrectsNothing)
{
    auto model = prepared({wall()});
    EXPECT_EQ(model->getName(), "walldistance.WallDistanceModel");
    // Its display name is its class key as well.
    EXPECT_EQ(model->getModelName(), "walldistance.WallDistanceModel");
    // The first solve reports exactly 1, while a repeat that starts from the solved field reports
    // almost nothing. Linear elements reproduce this parabola at the nodes, so the tight bound on
    // slabError tests the solve and not the mesh width.
    EXPECT_DOUBLE_EQ(model->solve().value(), 1.0);
    EXPECT_LT(slabError(*model->getWallDistance()), 1e-7);
    EXPECT_LT(model->solve().value(), 1e-6);
    EXPECT_LT(slabError(*model->getWallDistance()), 1e-7);
}

TEST_F(WallDistanceModelTest, FreeBoundariesAndRepeatedWallsGiveTheSameField)
{
    // The other faces declared wall-free, and the wall given twice (under two names).
    auto model = prepared({wall(), wall("same wall"),
                           std::make_shared<NoWallCondition>("free", Marker(Where::Boundary, {1, 2, 3, 4, 6}))});
    model->solve();
    EXPECT_LT(slabError(*model->getWallDistance()), 1e-7);
}

TEST_F(WallDistanceModelTest, AWallGivenTwiceAfterASolveHoldsTheFieldAtZeroThere)
{
    // The second solve starts from the field of the first, which is not zero on the new wall.
    auto model = prepared({wall()});
    model->solve();
    Marker const far(Where::Boundary, {3});
    // These walls arrive after the forms are registered, with no new initialize. The first solve
    // left 4/2 - 4 = -2 at x = h, which has to become 0 even though two conditions name that face.
    model->addConditions({std::make_shared<WallCondition>("far", far), std::make_shared<WallCondition>("far again", far)});
    model->solve();
    EXPECT_LT(slabError(*model->getWallDistance(), true), 1e-7);
}

TEST_F(WallDistanceModelTest, RefinementCarriesTheFieldOverAndTheNextSolveCorrectsIt)
{
    auto model = prepared({wall()});
    model->solve();
    simulation->getMesh()->getParMesh()->UniformRefinement();
    // The model is told after the mesh has changed, and before the next solve.
    model->meshChange(MeshChangeEvent::Refinement, MeshChangeContext(simulation->getMesh().get()));
    // The carried-over field is linear between the old nodes, the parabola is not.
    double const residual = model->solve().value();
    // At x = 0.125 the carried-over value is -0.234375 and the exact one -0.2421875, so some
    // residual must remain. The upper bound separates this from a start at zero, which would
    // report 1.
    EXPECT_GT(residual, 1e-4);
    EXPECT_LT(residual, 0.1);
    EXPECT_LT(slabError(*model->getWallDistance()), 1e-7);
    // Refinement doubles 8 x 2 x 2 cells to 16 x 4 x 4, with one unknown per vertex: 17 * 5 * 5 =
    // 425.
    EXPECT_EQ(model->getFeSpace().GlobalTrueVSize(), 17 * 5 * 5);
}

TEST_F(WallDistanceModelTest, ModelWithoutAWallIsRefused)
{
    WallDistanceModel model(Marker(Where::Volume, true));
    model.addCondition(std::make_shared<NoWallCondition>("free", Marker(Where::Boundary, {1})));
    // Comparing the whole list also checks that this is the only error.
    EXPECT_EQ(errors(model), std::vector<std::string>{
                                 "WallDistanceModel: no WallCondition marks a wall; the wall distance needs at least one."});
    // The same model passes once a wall is added, so validation follows the current conditions.
    model.addCondition(wall());
    EXPECT_TRUE(errors(model).empty());
}

TEST_F(WallDistanceModelTest, SavedModelRestoresItsConditionsAndSolvesAlike)
{
    WallDistanceModel model(Marker(Where::Volume, true));
    model.addConditions({wall(), std::make_shared<NoWallCondition>("free", Marker(Where::Boundary, {3}))});
    Properties record;
    model.save(record);
    auto restored = std::dynamic_pointer_cast<WallDistanceModel>(
        Serialization::getInstance().create("walldistance.WallDistanceModel", record));
    ASSERT_TRUE(restored);
    Properties again;
    restored->save(again);
    // Saving the restored model again compares everything the record holds, including parts not
    // checked one by one below.
    EXPECT_EQ(again.getJson(), record.getJson());
    ASSERT_EQ(restored->getConditions().size(), 2u);
    EXPECT_TRUE(restored->getConditions()[0]->isWall());
    EXPECT_EQ(restored->getConditions()[1]->getName(), "free");

    // A restored model needs the same preparation as a new one before it can solve.
    restored->initialize(*simulation->getDomain());
    restored->registerForms(*simulation->getModelManager(), false);
    restored->solve();
    EXPECT_LT(slabError(*restored->getWallDistance()), 1e-7);
}

TEST_F(WallDistanceModelTest, ForeignConditionRecordIsRefused)
{
    WallDistanceModel model(Marker(Where::Volume, true));
    Properties record;
    model.save(record);
    auto json = record.getJson();
    // Only the conditions are replaced; the rest of the record stays as the model saved it, so the
    // refusal comes from this entry.
    json["Conditions"] = nlohmann::json::array({{{"ClassName", "vornel.Models.RefinementModel"}}});
    try
    {
        Serialization::getInstance().create("walldistance.WallDistanceModel", Properties(json));
        // FAIL returns from the test without throwing, so the handler below does not swallow it.
        FAIL() << "restored";
    }
    catch (std::runtime_error const& error)
    {
        EXPECT_STREQ(error.what(), "Could not restore object of type "
                                   "\"vornel.Models.RefinementModel\".");
    }
}

TEST_F(WallDistanceModelTest, PublishedFieldNeedsTheModelInitialized)
{
    WallDistanceModel model(Marker(Where::Volume, true));
    // Construction on an uninitialized model succeeds and the name is available; the refusal comes
    // only when the engine is requested.
    CffWallDistance function(model);
    EXPECT_EQ(function.getName(), "WallDistance");
    EXPECT_EQ(model.getWallDistance(), nullptr);
    try
    {
        function.getEngine();
        FAIL() << "engine built";
    }
    catch (std::runtime_error const& error)
    {
        EXPECT_STREQ(error.what(), "CffWallDistance: the wall distance exists only after the WallDistanceModel is "
                                   "initialized.");
    }
}
