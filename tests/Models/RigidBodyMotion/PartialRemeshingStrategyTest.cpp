// Partial remeshing on a live unsteady run: a cube turns inside the air of a box, and the
// air is meshed again in every step. What stays must stay exactly (the cube's elements,
// their owners and a field on them), what is rebuilt must fill the same volume, and the
// result must not depend on the number of processes.
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Mesh/SubDomainTransfer.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/RigidBodyMotion/MeshMotionPartialRemeshing.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"

#include "Models/RigidBodyMotion/MotionMeshes.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cmath>
#include <format>
#include <memory>
#include <stdexcept>

namespace vornel::test {
namespace {

using namespace Models::RigidBodyMotion;

// A piecewise-constant field that follows partial replacements over the kept elements,
// and checks after each one what the remesh promised.
class CellFieldModel : public ModelTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("walldistance.WallDistanceModel")

    std::string_view getName() const override { return ClassKey; }
    void registerCoefficientFunctions(CoefficientFunctionManager&) override {}
    bool initialize(Domain const&) override
    {
        build(*Simulation::getInstance().getMesh()->getParMesh());
        mfem::Vector c(3);
        for (int e = 0; e < space->GetNE(); ++e)
        {
            space->GetParMesh()->GetElementCenter(e, c);
            (*field)(e) = 1.0 + c(0) + 10.0 * c(1) + 100.0 * c(2);
        }
        return true;
    }
    std::optional<double> solve() override { return std::nullopt; }
    bool showResidual() const override { return false; }
    void load(Properties const&) override {}
    void save(Properties&) const override {}

    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override
    {
        ++changes;
        ASSERT_EQ(event, MeshChangeEvent::PartialReplace);
        auto const& partial = static_cast<MeshChangePartialReplaceContext const&>(context);
        auto oldCollection = std::move(collection);
        auto oldSpace = std::move(space);
        auto oldField = std::move(field);
        mfem::ParMesh& pmesh = *context.mesh->getParMesh();
        build(pmesh);
        // The old values on a space of the previous contents, as the models keep them.
        mfem::ParFiniteElementSpace previousSpace(partial.old_pmesh, oldCollection.get());
        mfem::ParGridFunction previous(&previousSpace);
        static_cast<mfem::Vector&>(previous) = *oldField;
        partial.transfer->Transfer(previous, *field);
        // Every cube element survives on its process, with its value.
        int cube = 0;
        for (auto [o, n] : partial.transfer->getPairs())
        {
            if (partial.old_pmesh->GetAttribute(o) != 1) continue;
            ++cube;
            if ((*field)(n) != (*oldField)(o)) ++changedValues;
            if (pmesh.GetAttribute(n) != 1) ++changedValues;
        }
        int oldCube = 0;
        for (int e = 0; e < partial.old_pmesh->GetNE(); ++e) oldCube += partial.old_pmesh->GetAttribute(e) == 1;
        if (cube != oldCube) ++lostCells;
    }

    int changes = 0;
    int changedValues = 0;
    int lostCells = 0;

  private:
    void build(mfem::ParMesh& pmesh)
    {
        collection = std::make_unique<mfem::L2_FECollection>(0, 3);
        space = std::make_unique<mfem::ParFiniteElementSpace>(&pmesh, collection.get());
        field = std::make_unique<mfem::ParGridFunction>(space.get());
        *field = 0.0;
    }

    std::unique_ptr<mfem::L2_FECollection> collection;
    std::unique_ptr<mfem::ParFiniteElementSpace> space;
    std::unique_ptr<mfem::ParGridFunction> field;
};

using PartialRemeshingTest = MotionSimulationTest;

TEST_F(PartialRemeshingTest, TurningCubeKeepsVolumesCellsAndOwners)
{
    simulation = Simulation::New("partial-remesh-test", writeBodyInBox("remesh", 3, 1.0, 1.0 / 3, 2.0 / 3));
    auto strategy = std::make_shared<MeshMotionPartialRemeshing>(Marker(Where::Volume, {2}), Marker(), 0.7, 1);
    auto model = std::make_shared<RigidBodyMotionModel>(strategy);
    model->addMotion(std::make_shared<RotatingMotion>("cube", Marker(Where::Volume, {1}), FixedVector(0.5, 0.5, 0.5),
                                                      FixedVector(0, 0, 1), 1.0 / 80));
    auto cells = std::make_shared<CellFieldModel>();
    simulation->getModelManager()->addModel(model);
    simulation->getModelManager()->addModel(cells);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(20.0, 1.0, 1));
    double const box = volume(0), cube = volume(1);
    simulation->run();

    // The model initialises after the motion model's first remesh: 20 steps follow.
    EXPECT_EQ(cells->changes, 20);
    EXPECT_EQ(Parallel::GetSum(cells->changedValues), 0);
    EXPECT_EQ(Parallel::GetSum(cells->lostCells), 0);
    EXPECT_NEAR(volume(0), box, 1e-12 * box);
    EXPECT_NEAR(volume(1), cube, 1e-12 * cube);
    EXPECT_NEAR(volume(2), box - cube, 1e-12 * box);
    double jacobian = minJacobian(pmesh());
    Parallel::GlobalMin(jacobian);
    EXPECT_GT(jacobian, 0.0);
    // A quarter turn: the cube's corner (2/3, 1/3, 1/3) now lies at (2/3, 2/3, 1/3).
    mfem::Vector c(3);
    bool found = false;
    for (int v = 0; v < pmesh().GetNV(); ++v)
    {
        double const* x = pmesh().GetVertex(v);
        found = found || (std::abs(x[0] - 2.0 / 3) < 1e-12 && std::abs(x[1] - 2.0 / 3) < 1e-12 &&
                          std::abs(x[2] - 1.0 / 3) < 1e-12);
    }
    int anywhere = found ? 1 : 0;
    Parallel::GlobalMax(anywhere);
    EXPECT_EQ(anywhere, 1);
    // The mesher sees a surface in canonical order, so the mesh is the same whatever the
    // number of processes: this count was observed on 1, 2 and 3 processes alike.
    EXPECT_EQ(pmesh().GetGlobalNE(), 676);
}

// With the face x = 0 (a plane through the y axis) named as a cut plane, it is meshed
// again in every step, and the volumes and the face's own area stay.
TEST_F(PartialRemeshingTest, CutPlaneIsMeshedAgainEachStep)
{
    simulation = Simulation::New("partial-remesh-test", writeBodyInBox("remesh-cut", 3, 1.0, 1.0 / 3, 2.0 / 3));
    auto strategy =
        std::make_shared<MeshMotionPartialRemeshing>(Marker(Where::Volume, {2}), Marker(Where::Boundary, {5}), 0.7, 1);
    auto model = std::make_shared<RigidBodyMotionModel>(strategy);
    model->addMotion(std::make_shared<RotatingMotion>("cube", Marker(Where::Volume, {1}), FixedVector(0.5, 0.5, 0.5),
                                                      FixedVector(0, 0, 1), 1.0 / 80));
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(3.0, 1.0, 1));
    int const before = pmesh().GetGlobalNE();
    double const box = volume(0), cube = volume(1);
    simulation->run();
    EXPECT_NEAR(volume(0), box, 1e-12 * box);
    EXPECT_NEAR(volume(1), cube, 1e-12 * cube);
    double face = 0.0;
    for (int b = 0; b < pmesh().GetNBE(); ++b)
        if (pmesh().GetBdrAttribute(b) == 5) face += pmesh().GetBdrElementTransformation(b)->Weight() / 2.0;
    // One-point weights of triangles: the Jacobian weight is twice the area.
    EXPECT_NEAR(Parallel::GetSum(face), 1.0, 1e-12);
    EXPECT_GT(pmesh().GetGlobalNE(), before); // the refined cut plane brings more elements
}

// A failure of the serial work on the main process alone reaches every process as the
// same error, before the broadcast the others would otherwise wait in forever.
TEST_F(PartialRemeshingTest, FailuresReachEveryProcess)
{
    auto const path = writeSharedMesh(std::format("motion-remesh-hex-np{}.mesh", worldSize()), [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::HEXAHEDRON);
        for (int e = 0; e < mesh.GetNE(); ++e) mesh.SetAttribute(e, 1 + e % 2);
        mesh.SetAttributes();
        return mesh;
    });
    simulation = Simulation::New("partial-remesh-test", path);
    MeshMotionPartialRemeshing hexahedra(Marker(Where::Volume, {2}), Marker(), 0.7, 1);
    EXPECT_THROW_MSG(hexahedra.apply(), std::runtime_error, "Only triangular faces are currently supported.");

    MeshMotionPartialRemeshing two(Marker(Where::Volume, {1, 2}), Marker(), 0.7, 1);
    EXPECT_THROW_MSG(two.apply(), std::runtime_error,
                     "MeshMotionPartialRemeshing: the remeshed region must be exactly one volume attribute, got 2.");
    MeshMotionPartialRemeshing none(Marker(), Marker(), 0.7, 1);
    EXPECT_THROW_MSG(none.apply(), std::runtime_error,
                     "MeshMotionPartialRemeshing: the remeshed region must be exactly one volume attribute, got 0.");
}

// Boundary elements the region meshed anew would have no place for are refused, naming
// them, on every process: on faces between two elements of the region (attribute 9 on the
// air's faces in the plane x = 1/3 below the body) and a second one on an outer face
// (attribute 7 on the air's floor, which carries 1).
TEST_F(PartialRemeshingTest, BoundariesARemeshWouldLoseAreRefused)
{
    struct Case
    {
        char const* tag;
        int attribute;
        bool (*marks)(mfem::Mesh const&, int face, mfem::Array<int> const& vertices);
        char const* message;
    };
    Case const cases[] = {
        {"inside", 9,
         [](mfem::Mesh const& box, int face, mfem::Array<int> const& vertices) {
             int e1 = -1, e2 = -1;
             box.GetFaceElements(face, &e1, &e2);
             if (e2 < 0 || box.GetAttribute(e1) != 2 || box.GetAttribute(e2) != 2) return false;
             for (int v : vertices)
                 if (std::abs(box.GetVertex(v)[0] - 1.0 / 3) > 1e-12 || box.GetVertex(v)[2] > 0.34) return false;
             return true;
         },
         "MeshMotionPartialRemeshing: boundary attribute 9 lies on faces inside the remeshed region (volume attribute "
         "2), which is meshed anew without them: a remesh would lose it. Give the volumes on the two sides of such "
         "faces different attributes, or remesh a region they do not cross."},
        {"stacked", 7,
         [](mfem::Mesh const& box, int face, mfem::Array<int> const& vertices) {
             int e1 = -1, e2 = -1;
             box.GetFaceElements(face, &e1, &e2);
             if (e2 >= 0) return false;
             for (int v : vertices)
                 if (box.GetVertex(v)[2] != 0.0) return false;
             return true;
         },
         "MeshMotionPartialRemeshing: boundary attributes 1, 7 lie on the same outer faces of the remeshed region "
         "(volume attribute 2), which a remesh gives one boundary element each: it would keep only one of them. Give "
         "each such face one boundary attribute."},
    };
    for (auto const& [tag, attribute, marks, message] : cases)
    {
        SCOPED_TRACE(tag);
        auto const path = writeSharedMesh(std::format("motion-remesh-{}-np{}.mesh", tag, worldSize()), [&] {
            auto box = makeBodyInBox(3, 1.0, 1.0 / 3, 2.0 / 3, 0.0);
            mfem::Mesh mesh(3, box.GetNV(), box.GetNE(), 0, 3);
            mfem::Array<int> vertices;
            for (int v = 0; v < box.GetNV(); ++v) mesh.AddVertex(box.GetVertex(v));
            for (int e = 0; e < box.GetNE(); ++e)
            {
                box.GetElementVertices(e, vertices);
                mesh.AddTet(vertices.GetData(), box.GetAttribute(e));
            }
            for (int b = 0; b < box.GetNBE(); ++b)
            {
                box.GetBdrElementVertices(b, vertices);
                mesh.AddBdrTriangle(vertices.GetData(), box.GetBdrAttribute(b));
            }
            for (int f = 0; f < box.GetNumFaces(); ++f)
            {
                box.GetFaceVertices(f, vertices);
                if (marks(box, f, vertices)) mesh.AddBdrTriangle(vertices.GetData(), attribute);
            }
            mesh.FinalizeTopology(false);
            mesh.Finalize(false, true);
            return mesh;
        });
        simulation = Simulation::New("partial-remesh-test", path);
        MeshMotionPartialRemeshing strategy(Marker(Where::Volume, {2}), Marker(), 0.7, 1);
        EXPECT_THROW_MSG(strategy.apply(), std::runtime_error, message);
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
    }
}

// A column through the whole height of the box turns, and the air around it is meshed
// again without its top and bottom faces being triangulated anew: the faces there shear
// with every step until the mesher cannot fill the air. The mesher's error ends the run as
// it raised it, on every process.
TEST_F(PartialRemeshingTest, AMesherFailureEndsTheRunWithTheMeshersOwnError)
{
    auto const path = writeSharedMesh(std::format("motion-remesh-column-np{}.mesh", worldSize()), [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(4, 4, 2, mfem::Element::TETRAHEDRON);
        mfem::Vector c(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, c);
            bool const column = c(0) > 0.25 && c(0) < 0.75 && c(1) > 0.25 && c(1) < 0.75;
            mesh.SetAttribute(e, column ? 1 : 2);
        }
        mesh.SetAttributes();
        return mesh;
    });
    simulation = Simulation::New("partial-remesh-test", path);
    auto model = std::make_shared<RigidBodyMotionModel>(
        std::make_shared<MeshMotionPartialRemeshing>(Marker(Where::Volume, {2}), Marker(), 0.7, 1));
    model->addMotion(std::make_shared<RotatingMotion>("column", Marker(Where::Volume, {1}), FixedVector(0.5, 0.5, 0.0),
                                                      FixedVector(0, 0, 1), 1.0 / 12));
    simulation->getModelManager()->addModel(model);
    auto runner = std::make_shared<UnsteadyRunner>(6.0, 1.0, 1);
    simulation->setRunner(runner);
    std::string message;
    {
        OutputCapture quiet;
        try
        {
            runner->advance(6);
        }
        catch (std::runtime_error const& e)
        {
            message = e.what();
        }
    }
    ASSERT_FALSE(message.empty()) << "six steps of 30 degrees went through";
    EXPECT_EQ(message.rfind("Failed to generate volume mesh failed with error code ", 0), 0u) << message;
}

} // namespace
} // namespace vornel::test
