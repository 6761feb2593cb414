// The refinement model on a live simulation over a nonconforming cube, with a model double
// that marks chosen cells.
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Models/Partition/PartitionModel.hpp"
#include "Models/Refinement/RefinementModel.hpp"

#include "Core/Mesh/MeshTestUtils.hpp"
#include "SerializationTestUtils.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <algorithm>
#include <format>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <optional>
#include <vector>

namespace vornel::test {
namespace {

using Models::Refinement::RefinementModel;
using Models::Refinement::RefinementTrait;

// Marks the given local cells, in the given order, repeats included.
class MarkingModel : public ModelTrait, public SerializableObject, public RefinementTrait
{
  public:
    VORNEL_CLASS_KEY("flow.PassiveScalarModel")

    MarkingModel() {}
    std::string_view getName() const override { return "flow.PassiveScalarModel"; }
    void registerCoefficientFunctions(CoefficientFunctionManager&) override {}
    bool initialize(Domain const&) override { return true; }
    std::optional<double> solve() override { return std::nullopt; }
    void load(Properties const&) override {}
    void save(Properties&) const override {}
    void meshRefinement(mfem::Array<mfem::Refinement>& marks) const override
    {
        for (int cell : cells) marks.Append(mfem::Refinement(cell));
    }

    std::vector<int> cells;
};

class RefinementModelTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        auto cube = mfem::Mesh::MakeCartesian3D(4, 4, 4, mfem::Element::HEXAHEDRON);
        meshFile = std::make_unique<TempMeshFile>(cube, "refinement");
        simulation = Simulation::New("refinement-test", meshFile->path(), false, Verbosity::WARNING,
                                     MeshOrdering::NONE);
        simulation->getDomain()->loadMesh(meshFile->path(), {}, {}, {false, true}, MeshOrdering::NONE,
                                          Partitioning::Balanced);
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        simulation->getModelManager()->addModel(refinement);
        simulation->getModelManager()->addModel(marker);
        simulation->initialize();
    }

    void TearDown() override
    {
        simulation.reset();
        meshFile.reset();
    }

    mfem::ParMesh& pmesh() const { return *simulation->getMesh()->getParMesh(); }
    int cells() const { return simulation->getMesh()->GetTotalNumberCells(); }

    std::unique_ptr<TempMeshFile> meshFile;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<RefinementModel> refinement = std::make_shared<RefinementModel>();
    std::shared_ptr<MarkingModel> marker = std::make_shared<MarkingModel>();
};

TEST_F(RefinementModelTest, RepeatedMarksRefineACellOnceAndTheCapKeepsTheFirstMarks)
{
    marker->cells = {3, 0, 3, 1, 2, 0, 4, 5};
    // No cap, and a zero, negative or NaN one, which mean none, and one whose share of the cells
    // no int holds: the six distinct cells are refined.
    for (std::optional<double> uncapped : {std::optional<double>{}, std::optional(0.0), std::optional(-1.0),
                                           std::optional(std::nan("")), std::optional(1e300),
                                           std::optional(std::numeric_limits<double>::infinity())})
    {
        int const before = cells();
        refinement->refineMesh(uncapped);
        EXPECT_EQ(cells(), before + Parallel::GetSum(6 * 7));
    }
    // A cap of a tenth of this process's cells keeps only that many of the first marks.
    int const before = cells();
    int const capped = std::min(6, static_cast<int>(0.1 * pmesh().GetNE()));
    refinement->refineMesh(0.1);
    EXPECT_EQ(cells(), before + Parallel::GetSum(capped * 7));
}

// Each process caps its own marks by its own cells: with 100 cells (one process; a share
// near it on more) and a cap of one half, 80 distinct marks refine their first 50 and say
// so; 40 marks are all refined, without the capping line. The marks come in reverse cell
// order, and the unit cubes of the box tell which cells were split.
TEST(RefinementModelCap, EightyMarksOfAHundredCellsRefineTheFirstFifty)
{
    int const layers = 4 * worldSize();
    auto box = mfem::Mesh::MakeCartesian3D(5, 5, layers, mfem::Element::HEXAHEDRON, 5.0, 5.0, layers);
    TempMeshFile file(box, "refinement-cap");
    auto cubeOf = [](mfem::ParMesh& mesh, int cell) {
        mfem::Vector c(3);
        mesh.GetElementCenter(cell, c);
        return static_cast<int>(c(0)) + 5 * static_cast<int>(c(1)) + 25 * static_cast<int>(c(2));
    };
    for (double share : {0.8, 0.4})
    {
        auto simulation = Simulation::New("refinement-cap", file.path(), false, Verbosity::DEFAULT, MeshOrdering::NONE);
        simulation->getDomain()->loadMesh(file.path(), {}, {}, {false, true}, MeshOrdering::NONE,
                                          Partitioning::Contiguous);
        auto refinement = std::make_shared<RefinementModel>();
        auto marker = std::make_shared<MarkingModel>();
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        simulation->getModelManager()->addModel(refinement);
        simulation->getModelManager()->addModel(marker);
        simulation->initialize();
        auto& pmesh = *simulation->getMesh()->getParMesh();
        int const cells = pmesh.GetNE(), marked = static_cast<int>(share * cells), cap = cells / 2;
        if (worldSize() == 1)
        {
            ASSERT_EQ(cells, 100);
        }
        std::set<int> expected;
        for (int cell = marked - 1; cell >= 0; --cell)
        {
            marker->cells.push_back(cell);
            if (static_cast<int>(expected.size()) < cap) expected.insert(cubeOf(pmesh, cell));
        }
        std::string text;
        {
            OutputCapture printed;
            refinement->refineMesh(0.5);
            text = printed.text();
        }
        std::map<int, int> pieces;
        for (int cell = 0; cell < pmesh.GetNE(); ++cell) ++pieces[cubeOf(pmesh, cell)];
        std::set<int> split;
        for (auto const& [cube, count] : pieces)
            if (count > 1) split.insert(cube);
        EXPECT_EQ(split, expected) << marked;
        std::string const line =
            std::format("RefinementModel: capping refinement to {} of {} marked cells (<= 50% of {}).", cap, marked, cells);
        if (worldRank() == 0)
        {
            EXPECT_EQ(text.find(line) != std::string::npos, marked > cap) << text;
            EXPECT_EQ(text.find("capping") != std::string::npos, marked > cap) << text;
        }
        simulation.reset();
    }
}

TEST_F(RefinementModelTest, EquilibrationRefinesTheShallowSideOfADeepContrast)
{
    if (worldSize() > 1) GTEST_SKIP() << "the cells around the contrast must all be on one process";
    // Refine the corner cell, then its child nearest the cube's centre: depth 2 now meets depth 0
    // across that child's three outer faces.
    mfem::Array<mfem::Refinement> marks;
    marks.Append(mfem::Refinement(0));
    pmesh().GeneralRefinement(marks, -1, 0);
    mfem::Vector centre(3);
    int inner = -1;
    double furthest = -1.0;
    for (int cell = 0; cell < pmesh().GetNE(); ++cell)
    {
        if (pmesh().ncmesh->GetElementDepth(cell) != 1) continue;
        pmesh().GetElementCenter(cell, centre);
        if (centre.Sum() > furthest) furthest = centre.Sum(), inner = cell;
    }
    marks[0] = mfem::Refinement(inner);
    pmesh().GeneralRefinement(marks, -1, 0);
    int const before = cells();
    ASSERT_EQ(before, 64 + 7 + 7);

    refinement->equilibrateRefinement(2);
    EXPECT_EQ(cells(), before);
    refinement->equilibrateRefinement(1);
    EXPECT_EQ(cells(), before + 3 * 7);
}

// The first process refines all its cells and then holds eight times its share; the
// partition model evens the counts out again, and both models come back from their records.
TEST_F(RefinementModelTest, RebalanceMovesCellsAndBothModelsRestoreFromTheirRecords)
{
    if (worldRank() == 0)
        for (int cell = 0; cell < pmesh().GetNE(); ++cell) marker->cells.push_back(cell);
    refinement->refineMesh(std::nullopt);
    int const total = cells();
    auto spread = [&] {
        int low = pmesh().GetNE(), high = low;
        MPI_Allreduce(MPI_IN_PLACE, &low, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
        MPI_Allreduce(MPI_IN_PLACE, &high, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
        return std::pair{low, high};
    };
    auto const before = spread();
    auto partition = std::make_shared<Models::Partition::PartitionModel>();
    partition->rebalance();
    auto const after = spread();
    EXPECT_EQ(cells(), total);
    if (worldSize() > 1)
    {
        EXPECT_GE(before.second, 4 * before.first);
        EXPECT_LE(after.second - after.first, 1);
    }

    Properties record;
    partition->save(record);
    EXPECT_EQ(record.getJson().at("ClassName"), "vornel.Models.PartitionModel");
    EXPECT_TRUE(record.getJson().contains("ID"));
    // The refinement model keeps nothing but what brings it back.
    Properties refinementRecord;
    refinement->save(refinementRecord);
    EXPECT_EQ(refinementRecord.getJson(), nlohmann::json({{"ClassName", "vornel.Models.RefinementModel"}}));
    EXPECT_TRUE(roundTrip(*partition));
    EXPECT_TRUE(roundTrip(*refinement));
}

} // namespace
} // namespace vornel::test
