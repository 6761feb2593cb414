// A saved simulation with moving parts comes back whole: its motions with their state and
// its mesh-motion strategy, so that a loaded run moves the mesh as the original did, also
// when it was saved half-way through.
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/RigidBodyMotion/CffBodyFrameVector.hpp"
#include "Models/RigidBodyMotion/MeshMotionClockedSlidingInterface.hpp"
#include "Models/RigidBodyMotion/MeshMotionMorphing.hpp"
#include "Models/RigidBodyMotion/MeshMotionPartialRemeshing.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"

#include "Models/RigidBodyMotion/MotionMeshes.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cmath>
#include <format>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vornel::test {
namespace {

using namespace Models::RigidBodyMotion;

// Each motion comes back from its record and steps on from the state it was saved in.
TEST(MotionRecords, EveryMotionStepsOnFromItsSavedState)
{
    Marker const part(Where::Volume, {1});
    auto oscillating = std::make_shared<OscillatingMotion>("shake", part, FixedVector(0, 0, 2), 0.5, 2.0, 30.0, 0.1,
                                                           OscillatingMotion::Profile::Triangular);
    auto rotating = std::make_shared<RotatingMotion>("turn", part, FixedVector(1, 0, 0), FixedVector(0, 0, 5), -0.25);
    // Frozen for one step, then falling freely: no report is read before the first
    // integrating step, and none is needed here since the restored copy is not stepped on.
    auto dynamic = std::make_shared<DynamicMotion>("fall", part, FixedVector(0, 2, 0), 2.0, "force", 9.81, 0.5, 0.1, 1);
    dynamic->step(0.0, 0.1);

    for (std::shared_ptr<MotionTrait> const& motion :
         std::vector<std::shared_ptr<MotionTrait>>{oscillating, rotating, dynamic})
    {
        Properties record;
        motion->save(record);
        std::string className;
        record.load(className, "ClassName");
        auto restored = std::dynamic_pointer_cast<MotionTrait>(Serialization::getInstance().create(className, record));
        ASSERT_TRUE(restored) << className;
        EXPECT_EQ(restored->getName(), motion->getName());
        EXPECT_EQ(restored->getMarker().getAssociatedAttributes()[0], 1);
        Properties again;
        restored->save(again);
        EXPECT_EQ(again.getJson(), record.getJson()) << className;
        // The frozen start time comes back too: the dynamic motion does not move again at 0.
        for (auto [t, dt] : {std::pair{0.0, 0.1}, std::pair{0.3, 0.25}})
        {
            if (motion == dynamic && t > 0.0) continue; // would read the force report
            auto const a = motion->step(t, dt);
            auto const b = restored->step(t, dt);
            for (int i = 0; i < 3; ++i)
            {
                EXPECT_EQ(a.translation(i), b.translation(i)) << className;
                for (int j = 0; j < 3; ++j) EXPECT_EQ(a.rotation(i, j), b.rotation(i, j)) << className;
            }
        }
    }
    // A record that cannot be right is refused as the constructor refuses it.
    Properties record;
    rotating->save(record);
    Properties vector;
    FixedVector::Null.save(vector);
    record.getJson()["Axis"] = vector.getJson();
    EXPECT_THROW_MSG(RotatingMotion{record}, std::runtime_error, "RotatingMotion: rotation axis vector has zero length.");
}

// What tells two runs apart: the mesh's size, its squared element volumes (which tell two
// meshes of one volume apart), where the body stands and the whole volume. Collective.
std::vector<double> meshFigures(mfem::ParMesh& mesh)
{
    auto const volumes = elementVolumes(mesh);
    double squares = 0.0, body = 0.0, total = 0.0;
    mfem::Vector c(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        squares += volumes[e] * volumes[e];
        total += volumes[e];
        if (mesh.GetAttribute(e) != 1) continue;
        mesh.GetElementCenter(e, c);
        body += volumes[e] * (c(0) + 2 * c(1) + 3 * c(2) + c(0) * c(1));
    }
    return {double(mesh.GetGlobalNE()), Parallel::GetSum(squares), Parallel::GetSum(body), Parallel::GetSum(total)};
}

struct Case
{
    std::string name;
    std::function<std::shared_ptr<MeshMotionStrategy>()> strategy;
    std::function<std::shared_ptr<MotionTrait>()> motion;
    // The strategy makes the air anew from where it finds it: loaded half-way, it starts
    // from the file's mesh and a body turned in one go, not step by step, whose round-off
    // differs; the body stands where it stood and the volume is kept, while the air is
    // meshed as well but otherwise.
    bool airRemade = false;
    bool serialOnly = false;
    int cells = 3; // per side of the box
};

class SavedMotionTest : public MotionSimulationTest, public ::testing::WithParamInterface<Case>
{
};

// Saved before the run and half-way through, and loaded each time into a fresh simulation,
// the run ends with the mesh of the run that was never saved.
TEST_P(SavedMotionTest, LoadedRunsMoveTheMeshAsTheOriginal)
{
    auto const& param = GetParam();
    if (param.serialOnly && worldSize() > 1) GTEST_SKIP() << "the strategy runs on one process";
    auto const mesh =
        writeBodyInBox(std::format("records-{}", param.cells), param.cells, 1.0, 1.0 / 3, 2.0 / 3);
    std::string const before = std::format("motion-records-{}-before-np{}.json", param.name, worldSize());
    std::string const halfway = std::format("motion-records-{}-halfway-np{}.json", param.name, worldSize());
    auto fresh = [&] {
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
        simulation = Simulation::New("motion-records-test", mesh);
    };

    fresh();
    auto model = std::make_shared<RigidBodyMotionModel>(param.strategy());
    model->addMotion(param.motion());
    simulation->getModelManager()->addModel(model);
    auto runner = std::make_shared<UnsteadyRunner>(4.0, 1.0, 1);
    simulation->setRunner(runner);
    simulation->saveProperties(before);
    OutputCapture capture;
    runner->advance(2);
    simulation->saveProperties(halfway);
    runner->advance(2);
    auto const original = meshFigures(pmesh());

    for (auto const& file : {before, halfway})
    {
        fresh();
        simulation->loadFromFile(file);
        simulation->run();
        auto const loaded = meshFigures(pmesh());
        for (std::size_t k = 0; k < original.size(); ++k)
        {
            if (param.airRemade && file == halfway && k < 2) continue;
            EXPECT_NEAR(loaded[k], original[k], 1e-10 * std::abs(original[k])) << file << ", figure " << k;
        }
    }
    capture.text();
}

INSTANTIATE_TEST_SUITE_P(
    Strategies, SavedMotionTest,
    ::testing::Values(
        Case{"none", [] { return nullptr; },
             [] {
                 return std::make_shared<RotatingMotion>("body", Marker(Where::Volume, {1}), FixedVector(0.5, 0.5, 0),
                                                         FixedVector::Z, 0.01);
             }},
        Case{"remeshing",
             [] { return std::make_shared<MeshMotionPartialRemeshing>(Marker(Where::Volume, {2}), Marker(), 0.7, 1); },
             [] {
                 return std::make_shared<RotatingMotion>("body", Marker(Where::Volume, {1}), FixedVector(0.5, 0.5, 0.5),
                                                         FixedVector::Z, 1.0 / 40);
             },
             true},
        Case{"morphing", [] { return std::make_shared<MeshMotionMorphing>(Marker(Where::Volume, {2}), 20); },
             [] {
                 return std::make_shared<OscillatingMotion>("body", Marker(Where::Volume, {1}), FixedVector::X, 0.05,
                                                            0.125, 30.0, 0.0, OscillatingMotion::Profile::Sinusoidal);
             },
             true, true, 6}), // six cells a side leave air nodes away from the body to smooth
    [](auto const& info) { return info.param.name; });

// A body-frame vector keeps its vector and its motion's record; one saved before it did
// refuses to make an engine, naming why.
TEST(MotionRecords, BodyFrameVectorKeepsItsVectorAndItsMotion)
{
    auto rotor = std::make_shared<RotatingMotion>("rotor", Marker(Where::Volume, {1}), FixedVector::Null,
                                                  FixedVector::Z, 0.25);
    CffBodyFrameVector vector(FixedVector(1, 0, 0), rotor);
    Properties record;
    vector.save(record);
    CffBodyFrameVector restored(record);
    Properties again;
    restored.save(again);
    EXPECT_EQ(again.getJson(), record.getJson());
    EXPECT_EQ(record.getJson()["Motion"]["RotationRate"], 0.25);

    Properties bare;
    bare.save("ClassName", "CffBodyFrameVector");
    EXPECT_THROW_MSG(CffBodyFrameVector(bare).getEngine(), std::runtime_error,
                     "CffBodyFrameVector: the function has no motion (its saved record holds none; build "
                     "it again with its motion).");
}

} // namespace
} // namespace vornel::test
