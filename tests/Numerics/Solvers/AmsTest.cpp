/*
 * Tests the auxiliary-space preconditioners for curl-curl plus mass systems on Nedelec elements,
 * mainly by how many PCG iterations they need. The usual path is to form A, X and B from a
 * NedelecProblem, build a preconditioner for A and pass all of them to pcgIterations; the count is
 * then held against a fixed limit, MFEM's HypreAMS or another build. Tests with constraints follow
 * a fixed order: the scalar H1 partner comes first, then the vector partner or the reduced AMS,
 * which depend on it. Where a solution is at stake, the tests check the field error or the
 * residual instead of the count.
 */
#include "Core/Mesh/ConstraintProjection.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "Core/Mesh/MeshTestUtils.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Solvers/NedelecFixture.hpp"
#include "Numerics/Solvers/SolverAms.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <algorithm>
#include <iostream>
#include <vector>

using namespace vornel;
using vornel::test::NedelecProblem;

namespace {

using vornel::test::pcgIterations;

// The parameter is the element order.
class AmsRefinement : public ::testing::TestWithParam<int>
{
};

// The auxiliary-space cycle is what makes the iteration count independent of the mesh
// size; a wrong gradient or coordinate set-up still converges but with growing counts.
// The library's own AMS on the same system is the reference. The counts are pinned at
// today's figures (the most over 1-3 processes; bench/hcurl_iterations prints them): on
// these small cubes they still grow by 2-4 per refinement before levelling off. Orders 3
// and 4 stop at 4^3, their 8^3 solves take a minute; the library's AMS is compared at
// orders 1 and 2.
TEST_P(AmsRefinement, IterationCountsArePinnedUnderRefinement)
{
    // The two lists run in parallel: mostIterations[k] is the limit for elementsPerSide[k], so
    // they must have the same length.
    struct Row
    {
        int order;
        std::vector<int> elementsPerSide;
        std::vector<int> mostIterations;
    };
    std::vector<Row> const table = {
        {1, {4, 8, 16}, {6, 8, 11}},
        {2, {3, 6, 12}, {7, 11, 13}},
        {3, {2, 4}, {9, 13}},
        {4, {2, 4}, {11, 15}},
    };
    // Rows are found by position, so the table must start at order 1 and skip none. A new order
    // needs its row here and its value in the instantiation below.
    Row const& row = table[GetParam() - 1];
    std::vector<int> counts;
    for (std::size_t k = 0; k < row.elementsPerSide.size(); ++k)
    {
        int const n = row.elementsPerSide[k];
        NedelecProblem problem(n, row.order);
        mfem::HypreParMatrix A;
        mfem::Vector X, B;
        problem.form(A, X, B);
        auto ams = makeUnconstrainedCoordinateAms(*problem.space, row.order, A, false);
        // Vertex coordinates are used at order 1 only; from order 2 on the preconditioner is given
        // an interpolation matrix.
        EXPECT_EQ(ams->usesCoordinates(), row.order == 1);
        counts.push_back(pcgIterations(A, X, B, *ams));
        // An upper limit, not an exact match: fewer iterations pass, and one more than the table
        // says fails.
        EXPECT_LE(counts.back(), row.mostIterations[k]) << n << " elements per side";
        if (row.order > 2) continue;
        mfem::HypreAMS plain(A, problem.space.get());
        plain.SetPrintLevel(0);
        // The library may be better by one iteration at most.
        EXPECT_LE(counts.back(), pcgIterations(A, X, B, plain) + 1) << n << " elements per side";
    }
    // One process prints, so that a parallel run shows the line once.
    if (vornel::test::worldRank() == 0)
    {
        std::cout << "[ AMS-PCG  ] order " << row.order << ":";
        for (std::size_t k = 0; k < counts.size(); ++k)
            std::cout << ' ' << row.elementsPerSide[k] << "^3 " << counts[k];
        std::cout << " iterations\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, AmsRefinement, ::testing::Values(1, 2, 3, 4));

// The interpolation from the first-order vector H1 space, with the gradient of the Nedelec
// order, and the side-by-side corrections must precondition nearly as well as the library's
// full-order multiplicative set-up, whose cycle costs about twice as much: at most half as
// many PCG iterations again, refinement after refinement, with a unit mass term and with the
// tiny one that regularises a non-conducting region.
TEST(AmsFirstOrderInterpolation, ConvergesAsTheLibrarysAmsAtOrderTwo)
{
    for (double const mass : {1.0, 1e-6})
        for (int const n : {3, 6, 12})
        {
            NedelecProblem problem(n, 2, mass);
            mfem::HypreParMatrix A;
            mfem::Vector X, B;
            problem.form(A, X, B);
            auto ams = makeFirstOrderInterpolationAms(*problem.space, A);
            EXPECT_FALSE(ams->usesCoordinates());
            mfem::H1_FECollection firstOrder(1, 3);
            mfem::ParFiniteElementSpace vectorH1(problem.mesh.get(), &firstOrder, 3);
            ASSERT_NE(ams->getInterpolation(), nullptr);
            // The width of the interpolation shows which space it starts from. For 3 elements per
            // side, first order has 4^3 = 64 vertices with three components each, so 192 columns.
            EXPECT_EQ(ams->getInterpolation()->GetGlobalNumCols(), vectorH1.GlobalTrueVSize()) << n;
            int const ours = pcgIterations(A, X, B, *ams);
            mfem::HypreAMS plain(A, problem.space.get());
            plain.SetPrintLevel(0);
            int const library = pcgIterations(A, X, B, plain);
            // If the library needs 8 iterations, up to 13 are accepted. The extra 1 keeps small
            // counts from failing through rounding.
            EXPECT_LE(ours, 1.5 * library + 1) << "mass " << mass << ", " << n << " elements per side";
            mfem::H1_FECollection secondOrder(2, 3);
            mfem::ParFiniteElementSpace h1(problem.mesh.get(), &secondOrder);
            // The gradient, unlike the interpolation, must start from the scalar H1 space of the
            // full order 2: 7^3 = 343 columns for 3 elements per side.
            EXPECT_EQ(ams->getGradient().GetGlobalNumCols(), h1.GlobalTrueVSize()) << n;
        }
}

TEST(SolverAms, ConvergesToTheAnalyticFieldAtTheElementRate)
{
    std::vector<double> errors;
    for (int n : {4, 8})
    {
        NedelecProblem problem(n, 1);
        SolverAms::Settings const settings{1e-12, 250, false};
        EXPECT_TRUE(SolverAms::solve(*problem.a, *problem.b, *problem.variable, problem.essentialTrueDofs, settings));
        errors.push_back(problem.l2Error());
    }
    // First-order Nedelec elements converge at rate 1 in L2.
    EXPECT_GT(errors[0] / errors[1], 1.8);
    EXPECT_LT(errors[1], 0.1);
}

TEST(SolverAms, ZeroRightHandSideConvergesWithoutIterating)
{
    NedelecProblem problem(3, 1);
    *problem.b = 0.0;
    // The grid function also carries the boundary values, so both it and the load must be zero for
    // the solution to be zero.
    problem.variable->getGridFunction() = 0.0;
    // Starting from -1 shows that the solver really writes the count, even when it is 0.
    int iterations = -1;
    SolverAms::Settings const settings{1e-12, 250, true, &iterations};
    EXPECT_TRUE(SolverAms::solve(*problem.a, *problem.b, *problem.variable, problem.essentialTrueDofs, settings));
    EXPECT_EQ(problem.variable->getGridFunction().Normlinf(), 0.0);
    EXPECT_EQ(iterations, 0);
}

TEST(SolverAms, ReportsAnIterationLimitAsNotConverged)
{
    NedelecProblem problem(4, 1);
    int iterations = -1;
    // One iteration cannot reach 1e-14, so the solve runs into its limit. That is reported by the
    // return value and not by an exception, and the count is still written.
    SolverAms::Settings const settings{1e-14, 1, false, &iterations};
    EXPECT_FALSE(SolverAms::solve(*problem.a, *problem.b, *problem.variable, problem.essentialTrueDofs, settings));
    EXPECT_EQ(iterations, 1);
}

TEST(HypreAmsWithAuxiliary, SetOperatorNeedsAHypreMatrixAndKeepsTheBetaPoissonChoice)
{
    NedelecProblem problem(3, 1);
    mfem::HypreParMatrix A;
    mfem::Vector X, B;
    problem.form(A, X, B);
    // Built with the beta-Poisson flag set, so that the check after SetOperator can tell a kept
    // flag from one that was lost on rebuilding.
    auto ams = makeUnconstrainedCoordinateAms(*problem.space, 1, A, true);
    // It has the right size and only the wrong type, so the refusal can have no other cause.
    mfem::IdentityOperator identity(A.Height());
    // The inner catch checks the text and throws again, so the outer macro can still check the
    // type.
    EXPECT_THROW(
        {
            try
            {
                ams->SetOperator(identity);
            }
            catch (std::invalid_argument const& e)
            {
                EXPECT_STREQ(e.what(), "HypreAmsWithAuxiliary::SetOperator requires a HypreParMatrix");
                throw;
            }
        },
        std::invalid_argument);

    // A scaled matrix: the new AMS object must still precondition it well.
    mfem::HypreParMatrix scaled(A);
    scaled *= 2.0;
    ams->SetOperator(scaled);
    EXPECT_TRUE(ams->getZeroBetaPoisson());
    EXPECT_LT(pcgIterations(scaled, X, B, *ams), 40);
}

// HYPRE would take a missing gradient, coordinate or interpolation as none and fault on the
// first application; a reduced build before the scalar partner would read a space that does
// not exist.
TEST(HypreAmsWithAuxiliary, AMissingAuxiliaryObjectIsRefusedAtConstruction)
{
    NedelecProblem problem(3, 2);
    mfem::HypreParMatrix A;
    mfem::Vector X, B;
    problem.form(A, X, B);
    auto const plain = makeUnconstrainedCoordinateAms(*problem.space, 2, A, false);
    // The constructor takes the gradient over by unique_ptr, so each attempt needs a copy of its
    // own.
    auto gradient = [&] { return std::make_unique<mfem::HypreParMatrix>(plain->getGradient()); };
    using Vector = std::unique_ptr<mfem::HypreParVector>;
    using Matrix = std::unique_ptr<mfem::HypreParMatrix>;
    auto const coordinates = "HypreAmsWithAuxiliary: the gradient and 'x' coordinates are required.";
    auto const interpolation = "HypreAmsWithAuxiliary: the gradient and 'Pi' are required.";
    // The null arguments are typed on purpose. Null vectors select the constructor that takes
    // coordinates and null matrices the one that takes interpolations, and each has its own
    // message.
    EXPECT_THROW_MSG(HypreAmsWithAuxiliary(A, 3, nullptr, Vector{}, Vector{}, Vector{}), std::invalid_argument,
                     coordinates);
    EXPECT_THROW_MSG(HypreAmsWithAuxiliary(A, 3, gradient(), Vector{}, Vector{}, Vector{}), std::invalid_argument,
                     coordinates);
    // The copied gradient fills the place of 'Pi' so that only the gradient itself is missing. It
    // need not be a real interpolation, as the constructor throws before anything is applied.
    EXPECT_THROW_MSG(HypreAmsWithAuxiliary(A, 3, nullptr, gradient(), Matrix{}, Matrix{}, Matrix{}),
                     std::invalid_argument, interpolation);
    EXPECT_THROW_MSG(HypreAmsWithAuxiliary(A, 3, gradient(), Matrix{}, Matrix{}, Matrix{}, Matrix{}),
                     std::invalid_argument, interpolation);

    ConstraintAmsSolver solver(*problem.space, 2);
    ConstraintProjection const edges({}, *problem.space);
    // No getOrBuildH1Partner call has been made on this solver, and that alone must stop the
    // build.
    EXPECT_THROW_MSG(solver.buildReducedAms(A, A, edges, edges), std::logic_error,
                     "ConstraintAmsSolver::buildReducedAms: the scalar H1 partner was not built.");
}

TEST(HypreAmsWithAuxiliary, TwoDimensionalSpaceHasNoThirdCoordinate)
{
    mfem::Mesh serial = mfem::Mesh::MakeCartesian2D(8, 8, mfem::Element::QUADRILATERAL);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    mfem::ND_FECollection collection(1, 2);
    mfem::ParFiniteElementSpace space(&mesh, &collection);
    mfem::ConstantCoefficient one(1.0);
    mfem::ParBilinearForm a(&space);
    a.AddDomainIntegrator(new mfem::CurlCurlIntegrator);
    // The mass term makes the matrix positive definite. The curl-curl term alone is zero on
    // gradients, and no boundary values are fixed here that would help.
    a.AddDomainIntegrator(new mfem::VectorFEMassIntegrator(one));
    a.Assemble();
    a.Finalize();
    std::unique_ptr<mfem::HypreParMatrix> A(a.ParallelAssemble());
    auto ams = makeUnconstrainedCoordinateAms(space, 1, *A, false);
    EXPECT_EQ(ams->getDim(), 2);
    EXPECT_NE(ams->getCoordinate(1), nullptr);
    // In two dimensions there is an x and a y vector only; asking for the third gives null and
    // does not fail.
    EXPECT_EQ(ams->getCoordinate(2), nullptr);
    mfem::Vector B(A->Height()), X(A->Height());
    B = 1.0;
    EXPECT_LT(pcgIterations(*A, X, B, *ams), 40);
}

// Supplies a fixed list of pairs whatever the space, so a test can choose the numbers itself. The
// solver's partner functions need only the dofPairs member.
struct PairCondition
{
    std::vector<DofPair> pairs;
    std::vector<DofPair> dofPairs(mfem::ParFiniteElementSpace const&) const { return pairs; }
};

TEST(ConstraintAmsSolver, VectorPartnerLiftsEachPairComponentByComponent)
{
    NedelecProblem problem(6, 1);
    ConstraintAmsSolver solver(*problem.space, 1);
    // The vector partner is derived from the pairs of the scalar one, so asking for it first must
    // throw.
    try
    {
        solver.getOrBuildVectorH1Partner(3);
        ADD_FAILURE() << "the vector partner needs the scalar one";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(),
                     "ConstraintAmsSolver: getOrBuildVectorH1Partner called before the scalar H1 partner exists");
    }

    // One pair with node 4 as master and node 9 as slave.
    std::vector<std::shared_ptr<PairCondition>> conditions{
        std::make_shared<PairCondition>(PairCondition{{DofPair{4, 9, 1.0}}})};
    ConstraintProjection const* scalar = solver.getOrBuildH1Partner(conditions);
    // The second call must return the same object, not build the partner again.
    EXPECT_EQ(solver.getOrBuildH1Partner(conditions), scalar);
    ConstraintProjection const* vector = solver.getOrBuildVectorH1Partner(3);
    ASSERT_EQ(vector->getPairs().size(), 3u);
    for (int c = 0; c < 3; ++c)
    {
        // The components of a node are numbered next to each other, as 3 * node + c. Master 4
        // becomes 12, 13, 14 and slave 9 becomes 27, 28, 29, with the coefficient unchanged.
        EXPECT_EQ(vector->getPairs()[c].master_tdof, 12 + c);
        EXPECT_EQ(vector->getPairs()[c].slave_tdof, 27 + c);
        EXPECT_EQ(vector->getPairs()[c].coefficient, 1.0);
    }
    solver.invalidate();
    // Invalidating drops the scalar partner too, so the solver is back in its first state and the
    // order of calls applies again.
    EXPECT_THROW(solver.getOrBuildVectorH1Partner(3), std::runtime_error);
}

// The parameter is the element order; both tests below run at each order.
class ReducedAms : public ::testing::TestWithParam<int>
{
};

// Without pairs the compact projections are identities, so the reduced AMS must
// precondition the full system as well as the unconstrained one does.
TEST_P(ReducedAms, WithoutPairsMatchesTheUnconstrainedPreconditioner)
{
    int const order = GetParam();
    NedelecProblem problem(4, order);
    mfem::HypreParMatrix A;
    mfem::Vector X, B;
    problem.form(A, X, B);
    ConstraintAmsSolver solver(*problem.space, order);
    std::vector<std::shared_ptr<PairCondition>> const none;
    ConstraintProjection const& nodes = *solver.getOrBuildH1Partner(none);
    ConstraintProjection edges({}, *problem.space);
    // The first matrix is the reduced system and the second the full one. Without pairs they are
    // the same, so A serves as both.
    auto reduced = solver.buildReducedAms(A, A, edges, nodes);
    EXPECT_EQ(reduced->usesCoordinates(), order == 1);
    auto plain = makeUnconstrainedCoordinateAms(*problem.space, order, A, false);
    EXPECT_EQ(reduced->getGradient().GetGlobalNumCols(), plain->getGradient().GetGlobalNumCols());
    int const reducedCount = pcgIterations(A, X, B, *reduced);
    int const plainCount = pcgIterations(A, X, B, *plain);
    // The difference is limited both ways, so a count that is clearly lower would fail as well.
    EXPECT_LE(std::abs(reducedCount - plainCount), 2);
}

// The pairs of the cube cut at x = 0.5 tie its halves back together: the reduced system
// is the uncut cube's in another numbering, so the reduced AMS must precondition it about
// as well as AMS does the uncut system, and give the uncut answer.
struct CutPairs
{
    // The solver calls this with its scalar H1 space and the test with the edge space, so both
    // sets of pairs come from the same two faces, attributes 7 and 8. The faces lie on top of each
    // other, so the identity transform matches them.
    std::vector<DofPair> dofPairs(mfem::ParFiniteElementSpace const& space) const
    {
        return make_dof_pairs(space, Marker(Where::Boundary, {7}), Marker(Where::Boundary, {8}),
                              Types::RigidTransform());
    }
};

TEST_P(ReducedAms, RealInterfacePairsPreconditionLikeTheUncutSystem)
{
    int const order = GetParam();
    int const n = 4;
    NedelecProblem plain(n, order);
    mfem::HypreParMatrix A;
    mfem::Vector X, B;
    plain.form(A, X, B);
    int const plainCount = pcgIterations(A, X, B, *makeUnconstrainedCoordinateAms(*plain.space, order, A, false));
    // The uncut solution and its error are taken first, as the figures the cut system has to
    // reproduce.
    plain.a->RecoverFEMSolution(X, *plain.b, plain.variable->getGridFunction());
    double const plainError = plain.l2Error();

    auto serial = test::cutCube(n);
    test::TempMeshFile file(serial, "reduced-ams");
    Mesh mesh(file.path(),
              SharedList<MatchingInterfaceCondition>{
                  std::make_shared<MatchingInterfaceCondition>("cut", "side0", "side1", Types::RigidTransform())},
              SharedList<MergedInterfaceCondition>{});
    mfem::ParMesh& pmesh = *mesh.getParMesh();
    mfem::ND_FECollection nd(order, 3);
    mfem::ParFiniteElementSpace space(&pmesh, &nd);
    mfem::Array<int> outer(pmesh.bdr_attributes.Max()), essential;
    outer = 0;
    // Only the six outer faces are fixed. Attributes 7 and 8, the two sides of the cut, stay free,
    // since the pairs have to tie them. Markers count from 0, hence a - 1.
    for (int a = 1; a <= 6; ++a) outer[a - 1] = 1;
    space.GetEssentialTrueDofs(outer, essential);
    mfem::ConstantCoefficient one(1.0);
    mfem::ParBilinearForm a(&space);
    a.AddDomainIntegrator(new mfem::CurlCurlIntegrator);
    a.AddDomainIntegrator(new mfem::VectorFEMassIntegrator(one));
    a.Assemble();
    a.Finalize();
    mfem::VectorFunctionCoefficient source(3, test::sourceField), exact(3, test::exactField);
    mfem::ParLinearForm b(&space);
    b.AddDomainIntegrator(new mfem::VectorFEDomainLFIntegrator(source));
    b.Assemble();
    mfem::ParGridFunction x(&space);
    x = 0.0;
    // The boundary values must be in x before FormLinearSystem, which moves them to the right-hand
    // side when it eliminates the fixed unknowns.
    x.ProjectBdrCoefficientTangent(exact, outer);
    mfem::HypreParMatrix cutA;
    mfem::Vector cutX, cutB;
    a.FormLinearSystem(essential, x, b, cutA, cutX, cutB);

    ConstraintProjection edges(CutPairs().dofPairs(space), space);
    auto reducedA = edges.reduceCompact(cutA);
    // This vector wraps the memory of cutB and does not copy it, so cutB has to stay alive and
    // keep its size while it is used.
    mfem::HypreParVector full(cutA.GetComm(), cutA.GetGlobalNumRows(), cutB.GetData(), cutA.GetRowStarts());
    mfem::HypreParVector reducedB(*reducedA);
    // The load has to be reduced with the same pairs as the matrix, or the two would describe
    // different systems.
    edges.restrictCompact(full, reducedB);
    ConstraintAmsSolver solver(space, order);
    std::vector<std::shared_ptr<CutPairs>> const conditions{std::make_shared<CutPairs>()};
    auto ams = solver.buildReducedAms(*reducedA, cutA, edges, *solver.getOrBuildH1Partner(conditions));
    mfem::Vector reducedX(reducedB.Size());
    int const reducedCount = pcgIterations(*reducedA, reducedX, reducedB, *ams);
    // The way back has two steps: the lift fills in the unknowns on both sides of the cut, and
    // RecoverFEMSolution then turns the true unknowns into the field x.
    edges.liftCompact(reducedX, cutX);
    a.RecoverFEMSolution(cutX, b, x);

    if (test::worldRank() == 0)
        std::cout << "AMS, order " << order << ": uncut " << plainCount << ", cut and reduced " << reducedCount
                  << " iterations\n";
    EXPECT_LE(reducedCount, plainCount + 2);
    // Both systems describe the same discrete problem, so the errors must agree far more closely
    // than either comes to zero.
    EXPECT_NEAR(x.ComputeL2Error(exact), plainError, 1e-6 * plainError);
}

INSTANTIATE_TEST_SUITE_P(Orders, ReducedAms, ::testing::Values(1, 2));

// Mesh nodes make the reduced build interpolate even at order 1, while the unconstrained
// factory keeps the vertex coordinates; the library-built variants precondition as well.
TEST(ConstraintAmsSolver, CurvedMeshUsesTheInterpolationForm)
{
    NedelecProblem problem(4, 1);
    // This gives the mesh a node function of order 2 without moving it. The form is then updated
    // and assembled again, so that the matrix belongs to the mesh in its new description.
    problem.mesh->SetCurvature(2);
    problem.a->Update();
    problem.a->Assemble();
    problem.a->Finalize();
    mfem::HypreParMatrix A;
    mfem::Vector X, B;
    problem.form(A, X, B);
    ConstraintAmsSolver solver(*problem.space, 1);
    std::vector<std::shared_ptr<PairCondition>> const none;
    ConstraintProjection const& nodes = *solver.getOrBuildH1Partner(none);
    ConstraintProjection edges({}, *problem.space);
    auto reduced = solver.buildReducedAms(A, A, edges, nodes);
    EXPECT_FALSE(reduced->usesCoordinates());
    EXPECT_TRUE(makeUnconstrainedCoordinateAms(*problem.space, 1, A, false)->usesCoordinates());
    int const count = pcgIterations(A, X, B, *reduced);
    EXPECT_LT(count, 40);
    // The two library-built preconditioners may need at most two iterations more than the reduced
    // one.
    EXPECT_LE(pcgIterations(A, X, B, *solver.buildUnconstrainedAms(A, false)), count + 2);
    EXPECT_LE(pcgIterations(A, X, B, *makeAms(*problem.space, A, false)), count + 2);
}

// The real-equivalent block system must reproduce the complex solution: the complex
// residual of (Ar + i Ai)(xr + i xi) - (br + i bi) vanishes for both solution paths.
TEST(SolverAmgGMRES, RealEquivalentSystemSolvesTheComplexEquation)
{
    mfem::Mesh serial = mfem::Mesh::MakeCartesian3D(4, 4, 4, mfem::Element::HEXAHEDRON);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    mfem::ND_FECollection collection(1, 3);
    mfem::ParFiniteElementSpace space(&mesh, &collection);
    mfem::ConstantCoefficient one(1.0), sigma(3.0);
    mfem::ParSesquilinearForm a(&space);
    a.AddDomainIntegrator(new mfem::CurlCurlIntegrator, nullptr);
    // The mass term has the real factor 1 and the imaginary factor 3, while curl-curl is purely
    // real. The imaginary part is what couples xr and xi.
    a.AddDomainIntegrator(new mfem::VectorFEMassIntegrator(one), new mfem::VectorFEMassIntegrator(sigma));
    a.Assemble();
    a.Finalize();
    mfem::VectorFunctionCoefficient source(3, vornel::test::sourceField);
    mfem::ParComplexLinearForm b(&space);
    b.AddDomainIntegrator(new mfem::VectorFEDomainLFIntegrator(source), new mfem::VectorFEDomainLFIntegrator(source));
    b.Assemble();
    // No unknown is eliminated, so the matrices assembled below are those of the solved system and
    // the residual can be formed from them directly.
    mfem::Array<int> const noEssential;

    std::unique_ptr<mfem::HypreParMatrix> Ar(a.real().ParallelAssemble());
    std::unique_ptr<mfem::HypreParMatrix> Ai(a.imag().ParallelAssemble());
    std::unique_ptr<mfem::HypreParVector> br(b.real().ParallelAssemble());
    std::unique_ptr<mfem::HypreParVector> bi(b.imag().ParallelAssemble());

    // Runs the direct solver and then FGMRES's counterpart check in one loop, in the order false,
    // true, with a new variable each time so that neither starts from the other's answer.
    for (bool direct : {false, true})
    {
        GfVariableComplex variable(space);
        SolverAmgGMRES::Settings const settings{1e-12, 200, direct, !direct, false};
        EXPECT_TRUE(SolverAmgGMRES::solve(a, b, variable, noEssential, settings));
        std::unique_ptr<mfem::HypreParVector> xr(variable.getGridFunction().real().ParallelProject());
        std::unique_ptr<mfem::HypreParVector> xi(variable.getGridFunction().imag().ParallelProject());
        mfem::HypreParVector rr(*Ar), ri(*Ar);
        Ar->Mult(*xr, rr);
        // Mult(a, x, b, y) sets y = a * A * x + b * y, so this subtracts Ai * xi from the product
        // already in rr. The real part is Ar xr - Ai xi - br, and the imaginary part below is Ai
        // xr + Ar xi - bi.
        Ai->Mult(-1.0, *xi, 1.0, rr);
        rr -= *br;
        Ai->Mult(*xr, ri);
        Ar->Mult(1.0, *xi, 1.0, ri);
        ri -= *bi;
        // Real and imaginary parts are summed before the root is taken, which gives the relative
        // residual of the complex system as a whole.
        double const scale = mfem::InnerProduct(*br, *br) + mfem::InnerProduct(*bi, *bi);
        double const residual = mfem::InnerProduct(rr, rr) + mfem::InnerProduct(ri, ri);
        EXPECT_LT(std::sqrt(residual / scale), 1e-9) << (direct ? "direct" : "FGMRES");
        // If the imaginary part were zero, the coupling terms would drop out and the residual
        // would say nothing about them.
        EXPECT_GT(xi->Normlinf(), 0.0);
    }
}

} // namespace
