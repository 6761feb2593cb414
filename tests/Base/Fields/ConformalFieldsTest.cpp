// The depth potential of a spherical shell and the curvature of its level sets, against the
// radial Laplace solution and the sphere's curvature 1/r.
#include "Base/Fields/ShapeOperatorField.hpp"
#include "Base/Fields/SmoothHatFunction.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation/Simulation.hpp"

#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cmath>
#include <format>
#include <numeric>
#include <vector>

using namespace vornel;

namespace {

// Radii at which the exact potential is 0 and 1; halfway, at r = 2.5, the formula in the test
// gives (0.5 - 0.4) / (0.5 - 1/3) = 0.6.
constexpr double r0 = 2.0, r1 = 3.0;

// The potential's forms are resolved on the simulation's mesh, as a layer's are.
struct Shell : ::testing::Test
{
    // The process count is part of the file name, so runs with different counts do not write over
    // each other's mesh.
    std::shared_ptr<Simulation> simulation = Simulation::New(
        "smooth-hat",
        test::writeSharedMesh(std::format("smooth-hat-shell-np{}.mesh", test::worldSize()), test::cubedBall(4, r0, r1, 3)),
        false, Verbosity::WARNING);
    // Must stay declared after simulation: members initialise in declaration order, and this
    // reference points into the mesh the simulation owns.
    mfem::ParMesh& mesh = *simulation->getDomain()->getMesh()->getParMesh();
    ~Shell() override { simulation.reset(); }

    SmoothHatFunction potential()
    {
        // Takes all boundary elements this process holds as the wall, by local index; the list may
        // be empty on a process without boundary.
        std::vector<int> wall(static_cast<std::size_t>(mesh.GetNBE()));
        std::iota(wall.begin(), wall.end(), 0);
        return SmoothHatFunction(mesh, Marker(Where::Volume, {2}), Marker(Where::Volume, {1}), wall, "shell", 3);
    }
};

} // namespace

TEST_F(Shell, PotentialIsTheRadialLaplaceSolutionAndItsLevelSetsAreSpheres)
{
    SmoothHatFunction const phi = potential();
    ShapeOperatorField const shape(phi.getGradient());
    auto depth = phi.getPotentialCoefficient();
    auto normal = phi.getNormalCoefficient();
    auto S = shape.getCoefficient();
    double worstDepth = 0.0, worstNormal = 0.0, worstCurvature = 0.0;
    int samples = 0;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        // The radial formula holds only between the two radii, so elements of the inner region are
        // skipped.
        if (mesh.GetAttribute(e) != 2) continue;
        auto* T = mesh.GetElementTransformation(e);
        mfem::IntegrationPoint const& ip = mfem::Geometries.GetCenter(mesh.GetElementGeometry(e));
        T->SetIntPoint(&ip);
        mfem::Vector x(3);
        T->Transform(ip, x);
        double const r = x.Norml2();
        double const exact = (1.0 / r0 - 1.0 / r) / (1.0 / r0 - 1.0 / r1);
        worstDepth = std::max(worstDepth, std::abs(depth->Eval(*T, ip) - exact));
        FixedVector n;
        normal->Eval(n, *T, ip);
        // One minus the cosine of the angle to the radius: the 1e-3 limit allows about 2.6
        // degrees, and an inward normal would give about 2.
        worstNormal = std::max(worstNormal, 1.0 - (n * x) / r);
        mfem::Vector s(9);
        S->Eval(s, *T, ip);
        mfem::DenseMatrix M(3, 3);
        // The nine values arrive row by row, so s(5) lands in M(1, 2).
        for (int k = 0; k < 9; ++k) M(k / 3, k % 3) = s(k);
        PrincipalFrame frame;
        decompose_shape_operator(n, M, frame);
        // Both curvatures of a sphere are 1/r, so multiplying by r gives a relative error that
        // also catches a wrong sign.
        worstCurvature = std::max({worstCurvature, std::abs(frame.kappa1 * r - 1.0), std::abs(frame.kappa2 * r - 1.0)});
        ++samples;
    }
    // Counted per process: without a sampled element the three error limits would pass on their
    // initial zeros.
    EXPECT_GT(samples, 0);
    EXPECT_LT(worstDepth, 5e-3);
    EXPECT_LT(worstNormal, 1e-3);
    EXPECT_LT(worstCurvature, 0.05);
    // Fixed at 0 inside and 1 on the wall, nowhere outside [0, 1].
    double lo = phi.getPotential().Min(), hi = phi.getPotential().Max();
    // Each process sees only its own extremes. The reductions are collective, so every process
    // must reach both in this order.
    MPI_Allreduce(MPI_IN_PLACE, &lo, 1, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
    MPI_Allreduce(MPI_IN_PLACE, &hi, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    EXPECT_NEAR(lo, 0.0, 1e-6);
    EXPECT_NEAR(hi, 1.0, 1e-6);
}

TEST(ShapeOperatorDecomposition, FrameStartsFromTheSmallestNormalComponentAndOrdersTheCurvatures)
{
    FixedVector const n(0.0, 0.0, 1.0);
    mfem::DenseMatrix S(3, 3);
    S = 0.0;
    S(0, 0) = 1.0;
    S(1, 1) = 3.0;
    PrincipalFrame frame;
    decompose_shape_operator(n, S, frame);
    EXPECT_DOUBLE_EQ(frame.kappa1, 3.0);
    EXPECT_DOUBLE_EQ(frame.kappa2, 1.0);
    // The larger curvature lies along y, and direction1 x direction2 = y x (-x) = z, so the frame
    // is right-handed about the normal.
    EXPECT_NEAR(frame.direction1(1), 1.0, 1e-15);
    EXPECT_NEAR(frame.direction2(0), -1.0, 1e-15);
    // A tilted normal and an off-diagonal term: the directions stay orthonormal and tangent.
    FixedVector const m(0.6, 0.0, 0.8);
    S = 0.0;
    S(1, 1) = 2.0;
    // This S maps m to (0, 0.3, 0) rather than to zero, so the tangency checks below are a real
    // test of the handling of the normal part.
    S(0, 1) = S(1, 0) = 0.5;
    decompose_shape_operator(m, S, frame);
    EXPECT_GE(frame.kappa1, frame.kappa2);
    EXPECT_NEAR(frame.direction1 * m, 0.0, 1e-15);
    EXPECT_NEAR(frame.direction2 * m, 0.0, 1e-15);
    EXPECT_NEAR(frame.direction1 * frame.direction2, 0.0, 1e-15);
    // A planar potential has no curvature.
    S = 0.0;
    // Equal curvatures leave the directions undetermined; exact comparison with zero would also
    // fail on a NaN.
    decompose_shape_operator(m, S, frame);
    EXPECT_EQ(frame.kappa1, 0.0);
    EXPECT_EQ(frame.kappa2, 0.0);
}
