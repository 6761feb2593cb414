// The uniform-field objective and its adjoint shape gradient on a magnetostatic box: a
// uniform field B0 z is imposed through the tangential vector potential on the bottom and
// the sides, and the top is a pole face (natural condition, H tangential zero). On the flat
// box the field is exactly uniform, so F = (B0 - B_t)^2 is known; dents of the pole face
// move flux toward the middle, and the adjoint gradient of F with respect to the pole's
// B-spline control values must match finite differences of F. The same holds above a magnet,
// where a morpher that moves the target, or a forward solution not redone after the mesh
// moved, is refused.
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/Modules/Adjoint/AdjointSolver.hpp"
#include "Models/Electromagnetics/Modules/Adjoint/UniformFieldObjective.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Numerics/Optimization/BSplineSurface.hpp"
#include "Numerics/Optimization/DesignSurface.hpp"
#include "Numerics/Optimization/MeshMorpher.hpp"
#include "Numerics/Optimization/ShapeOptimizationDriver.hpp"

#include "Models/Electromagnetics/TimeDomainMagnetic/PrescribedPotentialSupport.hpp"
#include "MeshFileUtils.hpp"
#include "SerializationTestUtils.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <set>

using namespace vornel;
using namespace vornel::Electromagnetics::Optimization;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using namespace vornel::Numerics::Optimization;
using vornel::test::worldSize;

namespace {

constexpr double B0 = 1.0;

// Attribute 2 the target cube [1/3, 2/3]^3, 1 the rest; boundary 7 the middle of the top
// face, (1/6, 5/6)^2, which the design moves; the library's box numbers the other faces
// 1 z = 0, 2 y = 0, 3 x = 1, 4 y = 1, 5 x = 0, 6 z = 1.
std::string writePoleBox(int n, mfem::Element::Type type)
{
    return test::writeSharedMesh(std::format("pole-box-{}-{}-np{}.mesh", n, int(type), worldSize()), [=] {
        auto mesh = mfem::Mesh::MakeCartesian3D(n, n, n, type, 1.0, 1.0, 1.0);
        mfem::Vector c(3);
        auto inside = [](double t, double lo, double hi) { return t > lo && t < hi; };
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, c);
            bool const target =
                inside(c(0), 1.0 / 3, 2.0 / 3) && inside(c(1), 1.0 / 3, 2.0 / 3) && inside(c(2), 1.0 / 3, 2.0 / 3);
            mesh.SetAttribute(e, target ? 2 : 1);
        }
        mfem::Array<int> vertices;
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            if (mesh.GetBdrAttribute(b) != 6) continue;
            mesh.GetBdrElementVertices(b, vertices);
            bool patch = true;
            for (int v : vertices)
                for (int d = 0; d < 2; ++d) patch = patch && inside(mesh.GetVertex(v)[d], 0.1, 0.9);
            if (patch) mesh.SetBdrAttribute(b, 7);
        }
        mesh.SetAttributes();
        return mesh;
    });
}

// A = (-B0 y, 0, 0) on the bottom and the sides: B.n = B0 through the bottom, 0 through
// the sides. Prescribed as the change that takes the current A there.
std::shared_ptr<test::PrescribedPotentialCondition> imposedField()
{
    return std::make_shared<test::PrescribedPotentialCondition>(
        "imposed", Marker(Where::Boundary, {1, 2, 3, 4, 5}), [](mfem::Vector const& x, mfem::Vector& A) {
            A.SetSize(3);
            A = 0.0;
            A(0) = -B0 * x(1);
        });
}

class PoleBox : public ::testing::Test
{
  protected:
    void build(int n, mfem::Element::Type type = mfem::Element::TETRAHEDRON, bool constrained = true)
    {
        simulation_ = Simulation::New("pole-box", writePoleBox(n, type));
        model_ = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                           Electromagnetics::Common::Formulation::A);
        model_->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, true),
                                                                                nullptr, nullptr, nullptr, false));
        if (constrained) model_->addCondition(imposedField());
        model_->getSolver()->setRelativeTolerance(1e-13);
        model_->getSolver()->setIterationNumber(2000);
        simulation_->getModelManager()->addModel(model_);
        simulation_->setRunner(std::make_shared<SteadyRunner>(1));
        test::OutputCapture quiet;
        simulation_->run();
    }
    void TearDown() override
    {
        model_.reset();
        simulation_.reset();
    }

    // The converged forward state on the current mesh: the problem is linear, so a second
    // Newton step only removes what the first left of the Krylov tolerance.
    double forward(UniformFieldObjective const& objective)
    {
        model_->solve();
        model_->solve();
        return objective.evaluate().Scalar();
    }

    std::shared_ptr<Simulation> simulation_;
    std::shared_ptr<TimeDomainMagneticModel> model_;
};

} // namespace

TEST_F(PoleBox, ObjectiveOfTheUniformField)
{
    build(3);
    // The flat box holds the uniform field, up to what the gauge's small mass term
    // (1e-5 of the curl-curl weight) takes from it, so every value is known.
    UniformFieldObjective const matching("matching", Marker(Where::Volume, {2}), B0, {0.0, 0.0, 1.0});
    EXPECT_LT(matching.evaluate().Scalar(), 1e-10 * B0 * B0);
    UniformFieldObjective const off("off", Marker(Where::Volume, {2}), 1.05 * B0, {0.0, 0.0, 1.0});
    EXPECT_NEAR(off.evaluate().Scalar(), 0.0025 * B0 * B0, 1e-7);
    UniformFieldObjective const once("once", Marker(Where::Volume, {2}), 0.0, {0.0, 0.0, 1.0});
    UniformFieldObjective const twice("twice", Marker(Where::Volume, {2}), 0.0, {0.0, 0.0, 2.0});
    EXPECT_NEAR(once.evaluate().Scalar(), B0 * B0, 1e-5);
    EXPECT_NEAR(twice.evaluate().Scalar(), 4.0 * once.evaluate().Scalar(), 1e-14);
    // No direction samples nothing: what is left is the target itself.
    UniformFieldObjective const nowhither("nowhither", Marker(Where::Volume, {2}), 0.5, {0.0, 0.0, 0.0});
    EXPECT_NEAR(nowhither.evaluate().Scalar(), 0.25, 1e-14);
    // On the pole face B comes from the element inside: the same uniform field.
    UniformFieldObjective const face("face", Marker(Where::Boundary, {7}), 0.0, {0.0, 0.0, 1.0});
    EXPECT_NEAR(face.evaluate().Scalar(), B0 * B0, 1e-5);
    // A target that selects nothing is an empty measure: no value, and no exception.
    for (auto const& target : {Marker(Where::Volume, {99}), Marker(Where::Boundary, std::vector<int>{})})
    {
        EXPECT_EQ(UniformFieldObjective("nowhere", target, 0.0, {0.0, 0.0, 1.0}).evaluate().getStatus(),
                  ValueStatus::Error);
    }

    // The direction is saved; a record without it restores the default.
    UniformFieldObjective const sideways("sideways", Marker(Where::Volume, {2}), 0.5, {1.0, 0.0, 0.0});
    auto restored = test::roundTrip<ReportTrait>(sideways);
    auto const& back = dynamic_cast<UniformFieldObjective const&>(*restored);
    EXPECT_EQ(back.getName(), "sideways");
    EXPECT_EQ(back.getTargetValue(), 0.5);
    EXPECT_EQ(back.getTargetMarker().getAssociatedAttributes()[0], 2);
    EXPECT_EQ(back.getSamplingDirection(), (std::array<double, 3>{1.0, 0.0, 0.0}));
    Properties record;
    sideways.save(record);
    record.getJson().erase("SamplingDirection");
    EXPECT_EQ(UniformFieldObjective(record).getSamplingDirection(), (std::array<double, 3>{0.0, 0.0, 1.0}));
}

TEST(UniformFieldObjective, NeedsATimeDomainMagneticModel)
{
    auto simulation = Simulation::New("no-magnetics", writePoleBox(2, mfem::Element::TETRAHEDRON));
    UniformFieldObjective const objective("F", Marker(Where::Volume, {2}), 0.0, {0.0, 0.0, 1.0});
    EXPECT_THROW_MSG(objective.evaluate(), std::runtime_error,
                     "UniformFieldObjective::evaluate: a TimeDomainMagneticModel must be registered before evaluating");
    simulation.reset();
}

TEST_F(PoleBox, AdjointStatesAndErrors)
{
    build(3);
    UniformFieldObjective const objective("F", Marker(Where::Volume, {2}), 1.05 * B0, {0.0, 0.0, 1.0});
    AdjointSolver adjoint(*model_, objective);
    mfem::Vector w;
    EXPECT_THROW_MSG(adjoint.assembleShapeGradient(w), std::runtime_error,
                     "AdjointSolver::assembleShapeGradient: solve() not called");
    EXPECT_THROW_MSG(adjoint.residualDotAdjoint(), std::runtime_error,
                     "AdjointSolver::residualDotAdjoint: solve() not called");
    EXPECT_THROW_MSG(adjoint.getAdjointTrueDofs(w), std::runtime_error,
                     "AdjointSolver::getAdjointTrueDofs: solve() not called");
    adjoint.solve();
    EXPECT_THROW_MSG(adjoint.assembleShapeGradient(w), std::runtime_error,
                     "AdjointSolver::assembleShapeGradient: snapshotForwardSolution() not called");
    EXPECT_THROW_MSG(adjoint.residualDotAdjoint(), std::runtime_error,
                     "AdjointSolver::residualDotAdjoint: snapshotForwardSolution() not called");
    adjoint.snapshotForwardSolution();
    adjoint.assembleShapeGradient(w);
    EXPECT_EQ(w.Size(), 3 * model_->getMesh().GetNV());
    // The adjoint vanishes on the forward's essential dofs.
    mfem::Vector lambda;
    adjoint.getAdjointTrueDofs(lambda);
    mfem::Array<int> boundary(model_->getMesh().bdr_attributes.Max());
    boundary = 0;
    for (int a = 0; a < 5; ++a) boundary[a] = 1;
    mfem::Array<int> essential;
    model_->getFeSpace().GetEssentialTrueDofs(boundary, essential);
    for (int dof : essential) EXPECT_EQ(lambda(dof), 0.0);
    EXPECT_GT(std::sqrt(mfem::InnerProduct(MPI_COMM_WORLD, lambda, lambda)), 0.0);

    UniformFieldObjective const matching("matching", Marker(Where::Volume, {2}), B0, {0.0, 0.0, 1.0});
    AdjointSolver still(*model_, matching);
    still.solveAdjoint();
    still.getAdjointTrueDofs(lambda);
    EXPECT_LT(lambda.Normlinf(), 1e-8 * std::max(1.0, std::sqrt(mfem::InnerProduct(MPI_COMM_WORLD, lambda, lambda))));

    // On the pole face the load follows the normal flux: reversing the direction and the
    // target describes the same objective, the face's sign turning with d, so the same adjoint.
    UniformFieldObjective const up("up", Marker(Where::Boundary, {7}), 0.5 * B0, {0.0, 0.0, 1.0});
    UniformFieldObjective const down("down", Marker(Where::Boundary, {7}), -0.5 * B0, {0.0, 0.0, -1.0});
    AdjointSolver upward(*model_, up);
    AdjointSolver downward(*model_, down);
    upward.solveAdjoint();
    downward.solveAdjoint();
    mfem::Vector lambdaUp;
    mfem::Vector lambdaDown;
    upward.getAdjointTrueDofs(lambdaUp);
    downward.getAdjointTrueDofs(lambdaDown);
    double const size = std::sqrt(mfem::InnerProduct(MPI_COMM_WORLD, lambdaUp, lambdaUp));
    EXPECT_GT(size, 0.0);
    lambdaDown -= lambdaUp;
    EXPECT_LT(std::sqrt(mfem::InnerProduct(MPI_COMM_WORLD, lambdaDown, lambdaDown)), 1e-8 * size);

    // The target measures: the cube (1/3)^3 and the pole face's middle square (1/3)^2.
    EXPECT_NEAR(adjoint.computeTargetVolume(), 1.0 / 27, 1e-14);
    EXPECT_NEAR(upward.computeTargetVolume(), 1.0 / 9, 1e-14);

    UniformFieldObjective const nowhere("nowhere", Marker(Where::Volume, {99}), 0.0, {0.0, 0.0, 1.0});
    EXPECT_EQ(AdjointSolver(*model_, nowhere).computeTargetVolume(), 0.0);
    EXPECT_THROW_MSG(AdjointSolver(*model_, nowhere).solve(), std::runtime_error,
                     "AdjointSolver: target marker has zero volume");
    int const n = model_->getMesh().GetNV();
    EXPECT_THROW_MSG(adjoint.nodeFDCheck(n, 1e-6), std::invalid_argument,
                     std::format("AdjointSolver.node_fd_check: vertex {} is not a vertex of the mesh (0..{})", n,
                                 n - 1));
    EXPECT_THROW_MSG(adjoint.nodeFDCheck(-1, 1e-6), ValueRefused,
                     "AdjointSolver.node_fd_check: vertex_id is -1; it must be a whole number from 0 to 2147483647.");
    // A vertex refused on one process of three: every process raises instead of waiting in
    // the residual's assembly.
    if (worldSize() == 3)
    {
        bool const refused = test::worldRank() == 2;
        try
        {
            adjoint.nodeFDCheck(refused ? -1 : 0, 1e-6);
            ADD_FAILURE() << "no process may go on";
        }
        catch (std::exception const& error)
        {
            EXPECT_NE(std::string(error.what()).find("AdjointSolver.node_fd_check: vertex_id is -1"),
                      std::string::npos)
                << error.what();
        }
    }
}

TEST_F(PoleBox, ShapeGradientRefusesHexahedra)
{
    build(3, mfem::Element::HEXAHEDRON);
    UniformFieldObjective const objective("F", Marker(Where::Volume, {2}), 1.05 * B0, {0.0, 0.0, 1.0});
    AdjointSolver adjoint(*model_, objective);
    adjoint.solveAdjoint();
    mfem::Vector w;
    EXPECT_THROW_MSG(adjoint.assembleShapeStress(w), std::runtime_error,
                     "AdjointSolver: element 0 is a Cube; the shape gradient needs straight-sided tetrahedra");
}

TEST_F(PoleBox, ShapeGradientRefusesCurvedMeshes)
{
    build(3);
    UniformFieldObjective const objective("F", Marker(Where::Volume, {2}), 1.05 * B0, {0.0, 0.0, 1.0});
    AdjointSolver adjoint(*model_, objective);
    adjoint.solveAdjoint();
    model_->getMesh().SetCurvature(2);
    mfem::Vector w;
    EXPECT_THROW_MSG(adjoint.assembleShapeGradient(w), std::runtime_error,
                     "AdjointSolver: curved (order 2) meshes are not supported; the shape gradient needs "
                     "straight-sided tetrahedra");
}

TEST_F(PoleBox, NodeCheckAgreesWithTheResidual)
{
    VORNEL_SERIAL_ONLY();
    build(4);
    UniformFieldObjective const objective("F", Marker(Where::Volume, {2}), 1.05 * B0, {0.0, 0.0, 1.0});
    AdjointSolver adjoint(*model_, objective);
    adjoint.solveAdjoint();
    auto& mesh = model_->getMesh();
    // A vertex on the top of the target cube, where the adjoint's source ends.
    int vertex = -1;
    for (int v = 0; v < mesh.GetNV() && vertex < 0; ++v)
    {
        double const* x = mesh.GetVertex(v);
        if (std::abs(x[0] - 0.5) < 1e-12 && std::abs(x[1] - 0.5) < 1e-12 && std::abs(x[2] - 0.75) < 1e-12) vertex = v;
    }
    ASSERT_GE(vertex, 0);
    std::vector<double> before(mesh.GetVertex(vertex), mesh.GetVertex(vertex) + 3);
    auto const check = adjoint.nodeFDCheck(vertex, 1e-6);
    EXPECT_EQ(std::vector<double>(mesh.GetVertex(vertex), mesh.GetVertex(vertex) + 3), before);
    double const scale = std::max({std::abs(check[0]), std::abs(check[1]), std::abs(check[2])});
    EXPECT_GT(scale, 0.0);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(check[std::size_t(k)], check[std::size_t(k + 3)], 1e-3 * scale) << k << " w " << check[0] << " " << check[1] << " " << check[2];
}

namespace {

// The design loop on the pole box: the middle of the top face on a 3 x 3 quadratic net,
// the target cube and every other boundary vertex fixed, so that only the free region
// between them moves.
struct PoleDesign
{
    PoleDesign(Mesh const& mesh, mfem::ParMesh& pmesh)
        : spline(std::make_shared<BSplineSurface>(3, 3, 2, 2)),
          design(pmesh, Marker(Where::Boundary, {7}), spline, {0.0, 0.0, 1.0}),
          morpher(mesh, design.vertexIds(), fixedVertices(pmesh, design.vertexIds()))
    {
    }
    static std::vector<int> fixedVertices(mfem::ParMesh& pmesh, std::vector<int> const& designIds)
    {
        std::set<int> fixed;
        mfem::Array<int> vertices;
        for (int b = 0; b < pmesh.GetNBE(); ++b)
        {
            pmesh.GetBdrElementVertices(b, vertices);
            for (int v : vertices) fixed.insert(v);
        }
        for (int e = 0; e < pmesh.GetNE(); ++e)
        {
            if (pmesh.GetAttribute(e) != 2) continue;
            pmesh.GetElementVertices(e, vertices);
            for (int v : vertices) fixed.insert(v);
        }
        for (int v : designIds) fixed.erase(v);
        return {fixed.begin(), fixed.end()};
    }
    std::shared_ptr<BSplineSurface> spline;
    DesignSurface design;
    MeshMorpher morpher;
};

} // namespace

TEST_F(PoleBox, DesignGradientMatchesFiniteDifferencesAndTheLoopReducesF)
{
    VORNEL_SERIAL_ONLY();
    build(6);
    UniformFieldObjective const objective("F", Marker(Where::Volume, {2}), 1.05 * B0, {0.0, 0.0, 1.0});
    AdjointSolver adjoint(*model_, objective);
    PoleDesign pole(*simulation_->getMesh(), model_->getMesh());
    ShapeOptimizationDriver::Options options;
    options.displacement_bound = 0.15;
    options.sobolev_length = 0.0;
    ShapeOptimizationDriver gradientOnly(pole.morpher, pole.design, *pole.spline, adjoint, {0.0, 0.0, 1.0}, options);
    auto const forward = [&] { return this->forward(objective); };

    std::vector<double> x(9);
    for (std::size_t m = 0; m < x.size(); ++m) x[m] = -0.02 - 0.01 * std::sin(double(m));
    std::vector<double> g;
    gradientOnly.evaluate(x, g, forward);
    auto Fat = [&](std::vector<double> const& c) {
        pole.morpher.reset();
        pole.morpher.morph(pole.design.applyControlDisplacements(c));
        return forward();
    };
    double const h = 1e-4;
    double gmax = 0.0;
    for (double value : g) gmax = std::max(gmax, std::abs(value));
    ASSERT_GT(gmax, 0.0);
    for (std::size_t m : {0u, 4u, 5u})
    {
        auto plus = x;
        auto minus = x;
        plus[m] += h;
        minus[m] -= h;
        double const fd = (Fat(plus) - Fat(minus)) / (2 * h);
        EXPECT_NEAR(g[m], fd, 1e-3 * gmax) << "control " << m;
    }

    // The loop itself, with the smoothing and limits a script gets.
    pole.morpher.reset();
    double const Jref = pole.morpher.minJacobian();
    double const F0 = forward();
    ShapeOptimizationDriver::Options loop;
    loop.displacement_bound = 0.15;
    loop.max_iterations = 25;
    ShapeOptimizationDriver driver(pole.morpher, pole.design, *pole.spline, adjoint, {0.0, 0.0, 1.0}, loop);
    int iterates = 0;
    auto const result = driver.optimize(std::vector<double>(9, 0.0), forward,
                                        [&](std::vector<double> const&, double) { ++iterates; });
    EXPECT_LE(result.iterations, 25);
    EXPECT_LE(result.f, 0.5 * F0) << result.message << " F0 " << F0;
    EXPECT_GE(pole.morpher.minJacobian(), 0.1 * Jref);
    EXPECT_EQ(iterates, result.iterations);
}

namespace {

// A magnet (attribute 2, Br = 1 T along z) below z = 0.25, the target region (3) between
// 0.25 and 0.5 and air (1) above, on the library's 4 x 4 x 4 tetrahedral unit cube, with no
// condition (H tangential zero on every face). The top face (boundary 6) is the design
// surface on a 3 x 3 quadratic net; F = mean over the target of (B_z - 0.3)^2.
class MagnetBelowTarget : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        auto const path = test::writeSharedMesh(std::format("magnet-below-target-np{}.mesh", worldSize()), [] {
            auto mesh = mfem::Mesh::MakeCartesian3D(4, 4, 4, mfem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
            mfem::Vector c(3);
            for (int e = 0; e < mesh.GetNE(); ++e)
            {
                mesh.GetElementCenter(e, c);
                mesh.SetAttribute(e, c(2) < 0.25 ? 2 : c(2) < 0.5 ? 3 : 1);
            }
            mesh.SetAttributes();
            return mesh;
        });
        simulation_ = Simulation::New("magnet-below-target", path);
        model_ = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                           Electromagnetics::Common::Formulation::A);
        model_->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, {1, 3}),
                                                                                nullptr, nullptr, nullptr, false));
        model_->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "magnet", Marker(Where::Volume, {2}), nullptr, nullptr,
            std::make_shared<MagnetizationPropertyMethodConstant>(0.0, 0.0, 1.0), false));
        model_->getSolver()->setRelativeTolerance(1e-12);
        model_->getSolver()->setIterationNumber(2000);
        simulation_->getModelManager()->addModel(model_);
        simulation_->setRunner(std::make_shared<SteadyRunner>(1));
        test::OutputCapture quiet;
        simulation_->run();
    }
    void TearDown() override
    {
        model_.reset();
        simulation_.reset();
    }

    // The mesh's own numbers of the vertices at z <= `top`.
    std::vector<int> verticesUpTo(double top) const
    {
        auto& mesh = model_->getMesh();
        std::vector<int> ids;
        for (int v = 0; v < mesh.GetNV(); ++v)
            if (mesh.GetVertex(v)[2] <= top + 1e-12) ids.push_back(v);
        return ids;
    }

    double forward()
    {
        test::OutputCapture quiet;
        model_->solve();
        model_->solve();
        return objective_.evaluate().Scalar();
    }

    std::shared_ptr<Simulation> simulation_;
    std::shared_ptr<TimeDomainMagneticModel> model_;
    UniformFieldObjective const objective_{"F", Marker(Where::Volume, {3}), 0.3, {0.0, 0.0, 1.0}};
};

} // namespace

// With the magnet and the target held, the adjoint dF/dC is the central difference of F.
TEST_F(MagnetBelowTarget, DesignGradientMatchesCentralDifferences)
{
    VORNEL_SERIAL_ONLY();
    auto spline = std::make_shared<BSplineSurface>(3, 3, 2, 2);
    DesignSurface design(model_->getMesh(), Marker(Where::Boundary, {6}), spline, {0.0, 0.0, 1.0});
    MeshMorpher morpher(*simulation_->getMesh(), design.vertexIds(), verticesUpTo(0.5));
    AdjointSolver adjoint(*model_, objective_);
    auto F = [&](std::vector<double> const& c) {
        morpher.reset();
        morpher.morph(design.applyControlDisplacements(c));
        return forward();
    };
    std::vector<double> c0(9);
    for (std::size_t m = 0; m < c0.size(); ++m) c0[m] = 0.05 * double(m % 3) - 0.03;
    F(c0);
    adjoint.solveAdjoint();
    mfem::Vector w;
    adjoint.assembleShapeStress(w);
    auto const g = assemble_design_gradient(std::vector<double>(w.begin(), w.end()), {0.0, 0.0, 1.0}, morpher, design);
    double const h = 1e-3;
    std::vector<double> fd(9);
    double scale = 0.0;
    for (std::size_t m = 0; m < 9; ++m)
    {
        auto plus = c0;
        auto minus = c0;
        plus[m] += h;
        minus[m] -= h;
        fd[m] = (F(plus) - F(minus)) / (2 * h);
        scale = std::max(scale, std::abs(fd[m]));
    }
    ASSERT_GT(scale, 0.0);
    for (std::size_t m = 0; m < 9; ++m) EXPECT_NEAR(g[m], fd[m], 1e-4 * scale) << "control " << m;
}

// The gradient leaves out the target region's own motion and needs a forward solution of
// the moved mesh: a morpher that moves the target, and a snapshot of a stale solution, are
// refused by name.
TEST_F(MagnetBelowTarget, MovingTheTargetOrAStaleForwardSolutionIsRefused)
{
    VORNEL_SERIAL_ONLY();
    auto spline = std::make_shared<BSplineSurface>(3, 3, 2, 2);
    DesignSurface design(model_->getMesh(), Marker(Where::Boundary, {6}), spline, {0.0, 0.0, 1.0});
    std::vector<double> const up(9, 0.05);
    auto& mesh = model_->getMesh();
    {
        AdjointSolver adjoint(*model_, objective_);
        MeshMorpher magnetOnly(*simulation_->getMesh(), design.vertexIds(), verticesUpTo(0.25));
        auto const before = verticesUpTo(0.5);
        std::vector<double> z(before.size());
        for (std::size_t i = 0; i < before.size(); ++i) z[i] = mesh.GetVertex(before[i])[2];
        magnetOnly.morph(design.applyControlDisplacements(up));
        forward();
        // The first vertex of the target's elements, in the mesh's numbering, that moved.
        int moved = -1;
        for (std::size_t i = 0; i < before.size() && moved < 0; ++i)
            if (z[i] > 0.25 + 1e-12 && mesh.GetVertex(before[i])[2] != z[i]) moved = before[i];
        ASSERT_GE(moved, 0);
        EXPECT_THROW_MSG(adjoint.solveAdjoint(), std::runtime_error,
                         std::format("AdjointSolver: vertex {} of the objective's target region 'F' has moved; the "
                                     "shape gradient does not differentiate the objective's target region nor the "
                                     "sources, so the mesh must not move there: give the MeshMorpher every vertex of "
                                     "them as an outer vertex, by the mesh's own vertex numbers (the simulation's "
                                     "mesh ordering renumbers those of the mesh file)",
                                     moved));
        magnetOnly.reset();
        forward();
    }
    AdjointSolver adjoint(*model_, objective_);
    MeshMorpher morpher(*simulation_->getMesh(), design.vertexIds(), verticesUpTo(0.5));
    morpher.morph(design.applyControlDisplacements(up));
    EXPECT_THROW_MSG(adjoint.snapshotForwardSolution(), std::runtime_error,
                     "AdjointSolver: the mesh has moved since the forward solution was last seen but the solution "
                     "has not changed; solve the model on the moved mesh before the adjoint (a runner that has "
                     "finished solves nothing when the simulation runs again: advance the steady runner, or reset "
                     "the simulation and run it)");
    forward();
    EXPECT_NO_THROW(adjoint.snapshotForwardSolution());
    // The same shape again, solved or not, is no change.
    EXPECT_NO_THROW(adjoint.snapshotForwardSolution());
}

// A target vertex moved on one process of three: every process refuses the snapshot instead
// of waiting in the adjoint's assembly.
TEST_F(MagnetBelowTarget, AMovedTargetOnOneProcessIsRefusedOnAll)
{
    if (worldSize() != 3) GTEST_SKIP() << "three processes";
    AdjointSolver adjoint(*model_, objective_);
    auto& mesh = model_->getMesh();
    int vertex = -1;
    if (test::worldRank() == 2)
        for (int e = 0; e < mesh.GetNE() && vertex < 0; ++e)
            if (mesh.GetAttribute(e) == 3)
            {
                mfem::Array<int> vertices;
                mesh.GetElementVertices(e, vertices);
                vertex = vertices[0];
            }
    if (vertex >= 0) mesh.GetVertex(vertex)[0] += 1e-3;
    std::string message;
    try
    {
        adjoint.solveAdjoint();
    }
    catch (std::runtime_error const& error)
    {
        message = error.what();
    }
    if (vertex >= 0) mesh.GetVertex(vertex)[0] -= 1e-3;
    int const anyMoved = Parallel::GetSum(vertex >= 0 ? 1 : 0);
    ASSERT_EQ(anyMoved, 1) << "the partition gave process 2 no target element";
    EXPECT_NE(message.find("of the objective's target region 'F' has moved"), std::string::npos) << message;
}

namespace {

// A field that tells which volume it was read in: B = (attribute, 0, 0).
class AttributeAsField : public mfem::VectorCoefficient
{
  public:
    AttributeAsField() : mfem::VectorCoefficient(3) {}
    void Eval(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const&) override
    {
        V.SetSize(3);
        V = 0.0;
        V(0) = T.Attribute;
    }
};

} // namespace

// On a sheet between two volumes the objective reads B in the volume the sheet's normal points
// away from, whichever of the face's two elements the mesh numbers first: the answer follows
// the surface as given, not the numbering.
TEST(UniformFieldObjectiveReader, ASheetReadsTheVolumeItsNormalPointsAwayFrom)
{
    AttributeAsField field;
    std::set<double> read;
    for (bool flipped : {false, true})
    {
        auto mesh = mfem::Mesh::MakeCartesian3D(1, 1, 2, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
        mfem::Vector centre(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, centre);
            mesh.SetAttribute(e, centre(2) > 0.5 ? 2 : 1);
        }
        for (int f = 0; f < mesh.GetNumFaces(); ++f)
        {
            int e1 = -1, e2 = -1;
            mesh.GetFaceElements(f, &e1, &e2);
            if (e2 < 0) continue;
            auto* sheet = mesh.GetFace(f)->Duplicate(&mesh);
            if (flipped) std::reverse(sheet->GetVertices() + 1, sheet->GetVertices() + sheet->GetNVertices());
            mesh.AddBdrElement(sheet);
            mesh.SetBdrAttribute(mesh.GetNBE() - 1, 7);
        }
        mesh.FinalizeTopology();
        mesh.Finalize();
        mesh.SetAttributes();
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            if (mesh.GetBdrAttribute(b) != 7) continue;
            auto& T = *mesh.GetBdrElementTransformation(b);
            auto const& ip = mfem::Geometries.GetCenter(mesh.GetBdrElementGeometry(b));
            T.SetIntPoint(&ip);
            mfem::Vector normal(3);
            mfem::CalcOrtho(T.Jacobian(), normal);
            double const value = directedFluxDensity(field, {1.0, 0.0, 0.0}, T, ip);
            EXPECT_EQ(value, normal(2) > 0.0 ? 1.0 : 2.0) << (flipped ? "flipped" : "as numbered");
            read.insert(value);
        }
    }
    // Both orientations were met, so each side was read once.
    EXPECT_EQ(read, (std::set<double>{1.0, 2.0}));
}
