// The design surface and the mesh morpher on a tetrahedral unit cube: vertices collected
// and parametrised on the marked face, control values applied from the reference, the
// harmonic extension and its transpose, the tangle check and the step limiter.
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Numerics/Optimization/BSplineSurface.hpp"
#include "Numerics/Optimization/DesignSurface.hpp"
#include "Numerics/Optimization/MeshMorpher.hpp"
#include "Numerics/Optimization/ShapeOptimizationDriver.hpp"
#include "Numerics/Optimization/ShapeSensitivity.hpp"

#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cstdio>
#include <filesystem>
#include <format>
#include <fstream>
#include <numeric>
#include <random>
#include <set>
#include <algorithm>
#include <functional>
#include <iostream>

using namespace vornel;
using namespace vornel::Numerics::Optimization;
using vornel::test::worldSize;

namespace {

// Boundary attributes of the library's box: 1 z = 0, 2 y = 0, 3 x = 1, 4 y = 1, 5 x = 0, 6 z = 1.
class MorphingCube : public ::testing::Test
{
  protected:
    // Each of the 64 cells is split into tetrahedra, which leaves 5^3 = 125 vertices, 0.25 apart.
    // The process count is part of the file name, so runs on different numbers of processes do not
    // use the same file.
    void SetUp() override
    {
        auto path = test::writeSharedMesh(std::format("morph-cube-np{}.mesh", worldSize()), [] {
            return mfem::Mesh::MakeCartesian3D(4, 4, 4, mfem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
        });
        simulation_ = Simulation::New("morph-cube", path);
        mesh_ = simulation_->getMesh();
        pmesh_ = mesh_->getParMesh();
    }
    void TearDown() override
    {
        // pmesh_ is a borrowed pointer into the mesh, so it must not be used after this point.
        mesh_.reset();
        simulation_.reset();
    }

    // Four control points each way at degree 3 give the 16 control values that the tests below
    // size their vectors by.
    std::shared_ptr<DesignSurface> top(std::array<double, 3> direction = {0.0, 0.0, 1.0})
    {
        return std::make_shared<DesignSurface>(*pmesh_, Marker(Where::Boundary, {6}),
                                               std::make_shared<BSplineSurface>(4, 4, 3, 3), direction);
    }
    // Every boundary vertex off the top face.
    std::vector<int> outerVertices() const
    {
        // A boundary vertex belongs to several elements; the set keeps it once and hands the list
        // back sorted.
        std::set<int> outer;
        mfem::Array<int> vertices;
        for (int b = 0; b < pmesh_->GetNBE(); ++b)
        {
            // Only the elements of the top face are skipped. The 16 vertices on its rim also
            // belong to side walls, so they end up both in this list and among the design
            // vertices.
            if (pmesh_->GetBdrAttribute(b) == 6) continue;
            pmesh_->GetBdrElementVertices(b, vertices);
            for (int v : vertices) outer.insert(v);
        }
        return {outer.begin(), outer.end()};
    }
    // Vertex v sits at entries 3v to 3v + 2. The tests compare two such snapshots with exact
    // equality, so a vertex that is off by one rounding error counts as moved.
    std::vector<double> coordinates() const
    {
        std::vector<double> all;
        for (int v = 0; v < pmesh_->GetNV(); ++v) all.insert(all.end(), pmesh_->GetVertex(v), pmesh_->GetVertex(v) + 3);
        return all;
    }

    std::shared_ptr<Simulation> simulation_;
    std::shared_ptr<Mesh> mesh_;
    mfem::ParMesh* pmesh_ = nullptr;
};

} // namespace

TEST_F(MorphingCube, DesignSurfaceParametrisesTheMarkedFace)
{
    // The direction is given with length 2 to show that it is stored as a unit vector.
    auto design = top({0.0, 0.0, 2.0});
    EXPECT_EQ(design->direction(), (std::array<double, 3>{0.0, 0.0, 1.0}));
    EXPECT_EQ(design->numberOfDesignVariables(), 16);
    auto const& ids = design->vertexIds();
    EXPECT_TRUE(std::ranges::is_sorted(ids));
    EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), ids.size());
    // Vertices on a partition border count once per process that holds them.
    if (worldSize() == 1)
    {
        // The marked face of a 4 by 4 by 4 grid has 5 * 5 vertices.
        EXPECT_EQ(design->numberOfDesignVertices(), 25);
    }
    EXPECT_GE(Parallel::GetSum(design->numberOfDesignVertices()), 25);
    // The face's bounding box is the unit square on every process: u follows x, v follows y.
    for (std::size_t k = 0; k < ids.size(); ++k)
    {
        double const* x = pmesh_->GetVertex(ids[k]);
        EXPECT_EQ(x[2], 1.0);
        EXPECT_NEAR(design->parameters()[k][0], x[0], 1e-15);
        EXPECT_NEAR(design->parameters()[k][1], x[1], 1e-15);
    }

    std::vector<double> c(16);
    for (std::size_t m = 0; m < c.size(); ++m) c[m] = 0.01 * double(m + 1);
    auto const displacements = design->applyControlDisplacements(c);
    auto const once = coordinates();
    // The same values are applied twice. Displacements are measured from the reference position,
    // so the second call changes nothing; if they were added to the current position, the heights
    // would double.
    design->applyControlDisplacements(c);
    EXPECT_EQ(coordinates(), once);
    for (std::size_t k = 0; k < ids.size(); ++k)
    {
        double const* x = pmesh_->GetVertex(ids[k]);
        EXPECT_EQ(displacements[3 * k], 0.0);
        EXPECT_NEAR(x[2], 1.0 + displacements[3 * k + 2], 1e-15);
        auto const& [u, v] = design->parameters()[k];
        // At its corners the surface takes the corner control value itself: c.front() = 0.01 at
        // (0, 0) and c.back() = 0.16 at (1, 1).
        if (u == 1.0 && v == 1.0)
        {
            EXPECT_NEAR(displacements[3 * k + 2], c.back(), 1e-15);
        }
        if (u == 0.0 && v == 0.0)
        {
            EXPECT_NEAR(displacements[3 * k + 2], c.front(), 1e-15);
        }
    }
    // Zero control values are a way back to the reference: the face returns to exactly z = 1, with
    // no rounding left over from the earlier displacement.
    auto const zero = design->applyControlDisplacements(std::vector<double>(16, 0.0));
    EXPECT_EQ(zero, std::vector<double>(zero.size(), 0.0));
    for (int v : ids) EXPECT_EQ(pmesh_->GetVertex(v)[2], 1.0);

    // A vector of the wrong length must be refused before the first vertex is moved, so the mesh
    // is compared across the failed call.
    auto const before = coordinates();
    EXPECT_THROW_MSG(design->applyControlDisplacements(std::vector<double>(15)), std::invalid_argument,
                     "DesignSurface::applyControlDisplacements: size mismatch");
    EXPECT_EQ(coordinates(), before);

    // Along x the in-plane frame is (0, 1, 0), (0, 0, 1).
    DesignSurface side(*pmesh_, Marker(Where::Boundary, {3}), std::make_shared<BSplineSurface>(2, 2, 1, 1),
                       {-1.0, 0.0, 0.0});
    // The direction here is -x, and the cross product of (-1, 0, 0) and (0, 1, 0) is (0, 0, -1).
    // The second parameter therefore runs down the face: a vertex at z = 0.25 has v = 0.75.
    for (std::size_t k = 0; k < side.vertexIds().size(); ++k)
    {
        double const* x = pmesh_->GetVertex(side.vertexIds()[k]);
        EXPECT_NEAR(side.parameters()[k][0], x[1], 1e-15);
        EXPECT_NEAR(side.parameters()[k][1], 1.0 - x[2], 1e-15);
    }

    // No boundary element carries attribute 99, so the selection is empty and the constructor
    // throws instead of building a surface without vertices.
    EXPECT_THROW_MSG(DesignSurface(*pmesh_, Marker(Where::Boundary, {99}), std::make_shared<BSplineSurface>(2, 2, 1, 1),
                                   {0.0, 0.0, 1.0}),
                     std::runtime_error, "DesignSurface: no vertices found on the supplied marker");
}

TEST_F(MorphingCube, MorpherRefusesSeveralProcesses)
{
    // The refusal comes from the constructor and does not depend on the lists, which are empty
    // here.
    if (worldSize() == 1) GTEST_SKIP() << "parallel test";
    EXPECT_THROW_MSG(MeshMorpher(*mesh_, {}, {}), std::runtime_error,
                     "MeshMorpher: shape optimisation is serial-only; run with a single MPI rank");
}

// Checks the identity sum(w * (moved - reference)) = sum(dd * r) for each coordinate. The morph is
// linear in the design displacements and treats x, y and z alike, so one scalar weight per mesh
// vertex gives one scalar r per design vertex, which must fit all three components.
TEST_F(MorphingCube, MorphAndItsAdjointAreTransposes)
{
    VORNEL_SERIAL_ONLY();
    auto design = top();
    MeshMorpher morpher(*mesh_, design->vertexIds(), outerVertices());
    int const n = pmesh_->GetNV();
    // Of the 5^3 vertices, 3^3 = 27 lie off the boundary.
    EXPECT_EQ(morpher.numberOfInteriorVertices(), 27);
    // The fixed seed makes each run use the same numbers.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> dd(3 * design->vertexIds().size());
    // At most 0.01 per component against a spacing of 0.25, so the morph does not run into the
    // tangle check, which would throw.
    for (double& value : dd) value = 0.01 * uniform(random);
    std::vector<double> w(static_cast<std::size_t>(n));
    for (double& value : w) value = uniform(random);
    auto const reference = coordinates();
    morpher.morph(dd);
    auto const moved = coordinates();
    auto const r = morpher.morphAdjoint(w);
    for (int c = 0; c < 3; ++c)
    {
        // Outer vertices do not move, so their entries of w do not count on either side.
        double left = 0.0;
        for (int v = 0; v < n; ++v) left += (moved[3 * v + c] - reference[3 * v + c]) * w[std::size_t(v)];
        double right = 0.0;
        for (std::size_t k = 0; k < r.size(); ++k) right += dd[3 * k + std::size_t(c)] * r[k];
        // The bound is relative to the sum, with a small absolute part for the case where the sum
        // itself is close to zero.
        EXPECT_NEAR(left, right, 1e-10 * std::abs(right) + 1e-14) << "component " << c;
    }
    morpher.reset();
    EXPECT_EQ(coordinates(), reference);
    EXPECT_THROW_MSG(morpher.morph(std::vector<double>(dd.size() + 1)), std::invalid_argument,
                     "MeshMorpher::morph: design_displacements size mismatch");
    EXPECT_THROW_MSG(morpher.morphAdjoint(std::vector<double>(std::size_t(n) - 1)), std::invalid_argument,
                     "MeshMorpher::morphAdjoint: w_hat size must equal n_vertices");
}

TEST_F(MorphingCube, HarmonicExtensionOfARigidShift)
{
    VORNEL_SERIAL_ONLY();
    // Every boundary vertex prescribed with the same shift: the interior follows it exactly.
    auto design = top();
    std::vector<int> boundary = outerVertices();
    boundary.insert(boundary.end(), design->vertexIds().begin(), design->vertexIds().end());
    // std::unique drops only neighbouring duplicates, so the list has to be sorted first. The rim
    // vertices of the top face are the duplicates: both source lists contain them.
    std::ranges::sort(boundary);
    boundary.erase(std::unique(boundary.begin(), boundary.end()), boundary.end());
    // With the whole boundary in the design list, the outer list can be empty and only the
    // interior is left to solve for.
    MeshMorpher morpher(*mesh_, boundary, {});
    auto const reference = coordinates();
    std::vector<double> shift(3 * boundary.size(), 0.0);
    for (std::size_t k = 0; k < boundary.size(); ++k) shift[3 * k + 2] = 0.05;
    morpher.morph(shift);
    auto const moved = coordinates();
    for (int v = 0; v < pmesh_->GetNV(); ++v)
    {
        EXPECT_NEAR(moved[3 * v], reference[3 * v], 1e-12);
        EXPECT_NEAR(moved[3 * v + 2], reference[3 * v + 2] + 0.05, 1e-12);
    }
    // The comma operator puts the mesh back first, so the value read is that of the reference
    // mesh.
    double const reset = (morpher.reset(), morpher.minJacobian());
    EXPECT_GT(reset, 0.0);

    // Design and outer lists covering every vertex leave nothing to solve.
    std::vector<int> all(static_cast<std::size_t>(pmesh_->GetNV()));
    std::iota(all.begin(), all.end(), 0);
    // Vertex 0 is in both lists. The checks below show that the design list wins: vertex 0 moves
    // by 0.01 while vertex 1, held only by the outer list, stays. reference[2] and reference[5]
    // are the z values of vertices 0 and 1.
    MeshMorpher rigid(*mesh_, {0}, all);
    EXPECT_TRUE(rigid.solveInterior({}).empty());
    rigid.morph({0.0, 0.0, 0.01});
    EXPECT_EQ(pmesh_->GetVertex(0)[2], reference[2] + 0.01);
    EXPECT_EQ(pmesh_->GetVertex(1)[2], reference[5]);
}

TEST_F(MorphingCube, TangleCheckAndStepLimiter)
{
    VORNEL_SERIAL_ONLY();
    auto design = top();
    MeshMorpher morpher(*mesh_, design->vertexIds(), outerVertices());
    morpher.reset();
    double const Jref = morpher.minJacobian();
    EXPECT_GT(Jref, 0.0);
    // A stamp change tells the mesh's dependents about every refresh.
    auto const stamp = mesh_->getTimeStamp();
    // Even a morph by zero must refresh the mesh and change its stamp, while the smallest Jacobian
    // stays exactly the same.
    morpher.morph(std::vector<double>(3 * design->vertexIds().size(), 0.0));
    EXPECT_NE(mesh_->getTimeStamp(), stamp);
    EXPECT_EQ(morpher.minJacobian(), Jref);

    // The centre of the top face pushed through the cube.
    std::vector<double> dent(3 * design->vertexIds().size(), 0.0);
    // With four cells per side there is a vertex at (0.5, 0.5) on the top face. It is pushed from
    // z = 1 to z = 0.1 while the rest of the boundary stays put, which turns elements inside out.
    for (std::size_t k = 0; k < design->vertexIds().size(); ++k)
    {
        double const* x = pmesh_->GetVertex(design->vertexIds()[k]);
        if (std::abs(x[0] - 0.5) < 1e-12 && std::abs(x[1] - 0.5) < 1e-12) dent[3 * k + 2] = -0.9;
    }
    // The message contains the Jacobian that was found, so it can only be composed after the
    // throw; hence the catch block instead of the throw macro. The smallest Jacobian is still not
    // positive there: the failed morph leaves the tangled mesh in place, and the caller has to
    // reset it.
    try
    {
        morpher.morph(dent);
        ADD_FAILURE() << "a tangled mesh was accepted";
    }
    catch (std::runtime_error const& error)
    {
        EXPECT_LE(morpher.minJacobian(), 0.0);
        char value[64];
        std::snprintf(value, sizeof value, "%f", morpher.minJacobian());
        EXPECT_EQ(std::string(error.what()),
                  std::string("MeshMorpher: mesh tangled \u2014 min element Jacobian ") + value + " <= 0 after morph");
    }

    auto const reference = (morpher.reset(), coordinates());
    // The limiter looks for a fraction of the dent that keeps the smallest Jacobian at or above
    // 0.1 of the reference value. It tries out meshes on the way but must hand back the reference
    // mesh.
    double const s = morpher.maxFeasibleScale(dent, 0.1, 24);
    EXPECT_EQ(coordinates(), reference);
    EXPECT_GT(s, 0.0);
    EXPECT_LT(s, 1.0);
    std::vector<double> scaled(dent);
    for (double& value : scaled) value *= s;
    morpher.morph(scaled);
    // Applying the scaled dent confirms the answer: the fraction returned is one that passes, not
    // the first one that fails.
    EXPECT_GE(morpher.minJacobian(), 0.1 * Jref);

    std::vector<double> small(dent);
    for (double& value : small) value *= 0.01;
    // A dent of only 0.009 is feasible as a whole, so the answer is exactly 1 and the caller's
    // step is not shortened.
    EXPECT_EQ(morpher.maxFeasibleScale(small, 0.1, 24), 1.0);
    // Without any bisection steps no fraction of the dent is known to pass, and the answer is 0.
    EXPECT_EQ(morpher.maxFeasibleScale(dent, 0.1, 0), 0.0);
    EXPECT_EQ(coordinates(), reference);
    // The check is back on afterwards.
    EXPECT_THROW(morpher.morph(dent), std::runtime_error);
    morpher.reset();
}

TEST_F(MorphingCube, WriteMesh)
{
    VORNEL_SERIAL_ONLY();
    MeshMorpher morpher(*mesh_, top()->vertexIds(), {});
    std::string const path = "morph-cube-written.mesh";
    morpher.writeMesh(path);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // MFEM's own mesh output carries explanatory lines that start with '#'; the written file must
    // have none, and must still load below.
    EXPECT_EQ(text.find('#'), std::string::npos);
    mfem::Mesh back(path.c_str());
    EXPECT_EQ(back.GetNE(), pmesh_->GetNE());
    std::filesystem::remove(path);
    // The directory does not exist, so opening the file fails, and that must surface as an
    // exception with the path in it.
    EXPECT_THROW_MSG(morpher.writeMesh("no-such-directory/cube.mesh"), std::runtime_error,
                     "MeshMorpher.write_mesh: cannot open 'no-such-directory/cube.mesh' for writing");
}

namespace {

// F = sum over design vertices of (z - t)^2, t a B-spline surface of known control values:
// a shape objective whose minimiser is known, with its exact shape stress -dF/dx.
class HeightMismatch : public ShapeSensitivity
{
  public:
    // The reference face lies at z = 1, so the target height is 1 plus the spline of cTrue at the
    // vertex's parameters. With the control values at cTrue the face meets the target and F is 0.
    // Mesh and design surface are held by reference and must outlive this object.
    HeightMismatch(mfem::ParMesh& mesh, DesignSurface const& design, std::vector<double> const& cTrue)
        : mesh_(mesh), design_(design)
    {
        for (auto const& [u, v] : design.parameters()) target_.push_back(1.0 + design.getSpline().evaluate(u, v, cTrue));
    }
    // Reads the vertices where they are now, so the result depends on what was last applied to the
    // mesh.
    double objective() const
    {
        double F = 0.0;
        for (std::size_t k = 0; k < target_.size(); ++k)
            F += std::pow(mesh_.GetVertex(design_.vertexIds()[k])[2] - target_[k], 2);
        return F;
    }
    // F depends on the vertex heights directly and there is no adjoint state to solve for; the
    // call is only counted, for comparison with the driver's evaluations.
    void solveAdjoint() override { ++adjoints; }
    void assembleShapeStress(mfem::Vector& w) const override
    {
        w.SetSize(3 * mesh_.GetNV());
        w = 0.0;
        for (std::size_t k = 0; k < target_.size(); ++k)
        {
            int const v = design_.vertexIds()[k];
            // The derivative of (z - t)^2 with its sign turned. A vertex at z = 1 with target 1.01
            // gets +0.02, which points up towards the target. All other entries stay zero.
            w(3 * v + 2) = -2.0 * (mesh_.GetVertex(v)[2] - target_[k]);
        }
    }
    int adjoints = 0;

  private:
    mfem::ParMesh& mesh_;
    DesignSurface const& design_;
    std::vector<double> target_;
};

} // namespace

TEST_F(MorphingCube, DriverFindsAKnownShape)
{
    VORNEL_SERIAL_ONLY();
    auto design = top();
    BSplineSurface const& spline = design->getSpline();
    MeshMorpher morpher(*mesh_, design->vertexIds(), outerVertices());
    std::vector<double> cTrue(16);
    // The values stay within 0.03 of zero, inside the displacement bound of 0.05, so the bounds do
    // not keep the optimiser from the known answer.
    for (std::size_t m = 0; m < cTrue.size(); ++m) cTrue[m] = 0.03 * std::sin(1.0 + double(m));
    HeightMismatch physics(*pmesh_, *design, cTrue);
    ShapeOptimizationDriver::Options options;
    options.displacement_bound = 0.05;
    options.max_iterations = 40;
    // Both stopping tolerances are set very tight, so that the search goes on until the control
    // values agree to 1e-5.
    options.lbfgsb.pgtol = 1e-10;
    options.lbfgsb.factr = 10.0;
    // Unsmoothed, the gradient is the true one and the minimiser is reached closely.
    options.sobolev_length = 0.0;
    // The driver takes the spline by non-const reference, while the design surface gives out a
    // const one.
    ShapeOptimizationDriver driver(morpher, *design, const_cast<BSplineSurface&>(spline), physics, {0.0, 0.0, 1.0},
                                   options);
    int solves = 0;
    auto forward = [&] {
        ++solves;
        return physics.objective();
    };
    int iterates = 0;
    std::vector<double> const x0(16, 0.0);
    // The zero step is applied first, so F0 is the mismatch of the undeformed face, the scale for
    // the final check.
    double const F0 = (design->applyControlDisplacements(x0), physics.objective());
    auto const result = driver.optimize(x0, forward, [&](std::vector<double> const&, double) { ++iterates; });
    // Each evaluation costs two forward solves and one adjoint solve.
    EXPECT_EQ(solves, 2 * result.evaluations);
    EXPECT_EQ(physics.adjoints, result.evaluations);
    EXPECT_EQ(iterates, result.iterations);
    EXPECT_LT(result.f, 1e-10 * F0) << result.message;
    for (std::size_t m = 0; m < cTrue.size(); ++m) EXPECT_NEAR(result.x[m], cTrue[m], 1e-5);
    // The result is not applied: only the design vertices of the last evaluation have moved.
    design->resetToReference();
    // Once the design vertices are back, a full reset must change nothing more. That shows that
    // the driver left the interior vertices at the reference.
    auto const interiorAsLeft = coordinates();
    morpher.reset();
    EXPECT_EQ(coordinates(), interiorAsLeft);
}

TEST_F(MorphingCube, DriverEvaluationsPenaliseTanglesAndLeaveAConsistentMesh)
{
    VORNEL_SERIAL_ONLY();
    auto design = top();
    auto spline = std::make_shared<BSplineSurface>(4, 4, 3, 3);
    MeshMorpher morpher(*mesh_, design->vertexIds(), outerVertices());
    HeightMismatch physics(*pmesh_, *design, std::vector<double>(16, 0.0));
    ShapeOptimizationDriver driver(morpher, *design, *spline, physics, {0.0, 0.0, 1.0}, {});
    std::vector<double> x(16);
    for (std::size_t m = 0; m < x.size(); ++m) x[m] = 0.001 * double(m);
    std::vector<double> g;
    int calls = 0;
    // Returns a forward solve that throws on call number bad and gives value otherwise. The
    // counter is shared by all solves made here, so it runs on from one evaluation to the next
    // until it is set to 0. The message has TANGLED in capitals, so recognising it must not depend
    // on case.
    auto tangledAt = [&](int bad, double value) {
        return [&calls, bad, value]() -> double {
            if (++calls == bad) throw std::runtime_error("forward solve: Mesh TANGLED near the pole");
            return value;
        };
    };
    // Before any objective value the penalty is built on penalty_value 1.
    EXPECT_EQ(driver.evaluate(x, g, tangledAt(1, 0.0)), 11.0);
    // The gradient is twice the penalty times x, here 2 * 11 * x, so x[3] = 0.003 gives 0.066. It
    // points away from zero, and a descent step leads back to the reference shape.
    for (std::size_t m = 0; m < x.size(); ++m) EXPECT_DOUBLE_EQ(g[m], 22.0 * x[m]);
    // A tangle leaves the reference mesh.
    auto const afterTangle = coordinates();
    morpher.reset();
    EXPECT_EQ(afterTangle, coordinates());

    ShapeOptimizationDriver fresh(morpher, *design, *spline, physics, {0.0, 0.0, 1.0}, {});
    calls = 0;
    // Call 99 is never reached, so both solves return -2.5 and the driver now has an objective
    // value to build a penalty on.
    fresh.evaluate(x, g, tangledAt(99, -2.5));
    EXPECT_EQ(calls, 2);
    // An evaluation leaves the design vertices at the step and every other vertex at the reference.
    auto const evaluated = coordinates();
    // Rebuilds the expected state by hand: reset everything, then move only the design vertices.
    // The full morph after it also moves the interior and so must give a different mesh.
    morpher.reset();
    design->applyControlDisplacements(x);
    EXPECT_EQ(coordinates(), evaluated);
    morpher.morph(design->applyControlDisplacements(x));
    EXPECT_NE(coordinates(), evaluated);
    // The counter stands at 2, so the first solve of this evaluation throws. The penalty now
    // follows the stored -2.5: 10 * 2.5 + 1 = 26, just as 10 * 1 + 1 = 11 above.
    EXPECT_EQ(fresh.evaluate(x, g, tangledAt(3, 0.0)), 26.0);
    for (std::size_t m = 0; m < x.size(); ++m) EXPECT_DOUBLE_EQ(g[m], 52.0 * x[m]);

    // Any other failure is not a tangle.
    EXPECT_THROW(fresh.evaluate(x, g, [] () -> double { throw std::logic_error("no model"); }), std::logic_error);
    // Calling an empty std::function throws std::bad_function_call, which must also come through
    // unchanged.
    EXPECT_THROW(fresh.evaluate(x, g, {}), std::bad_function_call);
    EXPECT_THROW_MSG(driver.optimize(std::vector<double>(15, 0.0), [] { return 1.0; }, {}), std::invalid_argument,
                     "DesignSurface::applyControlDisplacements: size mismatch");

    // A step that would crush the top layer is limited by the bisected fraction and the margin.
    std::vector<double> deep(16, -0.6);
    auto const limited = driver.feasibleControlPoints(deep);
    auto const afterLimiter = coordinates();
    morpher.reset();
    EXPECT_EQ(afterLimiter, coordinates());
    double const s = morpher.maxFeasibleScale(design->applyControlDisplacements(deep), 0.1, 24);
    EXPECT_GT(s, 0.0);
    EXPECT_LT(s, 1.0);
    // The step is cut to the feasible fraction s and then by a further 2 per cent. If s were 0.5,
    // each value would be -0.6 * 0.5 * 0.98 = -0.294.
    for (double value : limited) EXPECT_DOUBLE_EQ(value, -0.6 * s * 0.98);
}

TEST_F(MorphingCube, DriverPrintsOneLinePerIterate)
{
    VORNEL_SERIAL_ONLY();
    auto design = top();
    MeshMorpher morpher(*mesh_, design->vertexIds(), outerVertices());
    std::vector<double> cTrue(16, 0.01);
    HeightMismatch physics(*pmesh_, *design, cTrue);
    ShapeOptimizationDriver::Options options;
    options.verbose = true;
    options.max_iterations = 1;
    ShapeOptimizationDriver driver(morpher, *design, const_cast<BSplineSurface&>(design->getSpline()), physics,
                                   {0.0, 0.0, 1.0}, options);
    std::string printedAtCallback;
    test::OutputCapture capture;
    auto const result = driver.optimize(std::vector<double>(16, 0.0), [&] { return physics.objective(); },
                                        [&](std::vector<double> const&, double) { std::cout.flush(); printedAtCallback = "x"; });
    std::string const printed = capture.text();
    EXPECT_EQ(result.message, "maximum iterations reached");
    EXPECT_EQ(result.iterations, 1);
    EXPECT_EQ(printedAtCallback, "x");
    std::string const expected = std::format("[shape-opt] iter {:2}:  F={:.6e}  |proj grad|={:.3e}  (evals {})\n", 1,
                                             result.f, 0.0, result.evaluations);
    // The iteration number is padded to two columns, hence two blanks before the 1. Beyond this
    // head, only the number of line ends and the printed F are compared; the full expected line is
    // shown on failure.
    ASSERT_EQ(printed.substr(0, 22), "[shape-opt] iter  1:  ");
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    EXPECT_NE(printed.find(std::format("F={:.6e}", result.f)), std::string::npos) << printed << expected;
    EXPECT_EQ(std::format("{:.6e} {:.3e}", 0.00123, 4.5e-4), "1.230000e-03 4.500e-04");
}

TEST_F(MorphingCube, DesignGradientOfOneVertex)
{
    VORNEL_SERIAL_ONLY();
    auto design = top();
    MeshMorpher morpher(*mesh_, design->vertexIds(), outerVertices());
    // A stress on one design vertex only, along the direction: -J row of that vertex.
    std::size_t const k = 7;
    std::vector<double> w(3 * std::size_t(pmesh_->GetNV()), 0.0);
    w[3 * std::size_t(design->vertexIds()[k]) + 2] = 2.0;
    w[3 * std::size_t(design->vertexIds()[k])] = 5.0; // across the direction: ignored
    // The interior entries of w are zero, so the transposed extension adds nothing to vertex 7's
    // own entry. What remains is row 7 of the spline's Jacobian times the stress 2, with a minus
    // sign because w holds -dF/dx.
    auto const g = assemble_design_gradient(w, {0.0, 0.0, 1.0}, morpher, *design);
    for (std::size_t m = 0; m < g.size(); ++m) EXPECT_DOUBLE_EQ(g[m], -2.0 * design->jacobian()[k][m]);
}
