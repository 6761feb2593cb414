/*
 * Runs SolverAmg on small finite element problems, mostly with a known solution, and checks three
 * results: the returned convergence flag, the values written back into the variable, and the text
 * on stdout. A typical test builds a problem, fills in a Settings, solves, and then measures the
 * error of the variable. Non-convergence surfaces as a false return, a printed line or an
 * ApplicationException, depending on the policy set. The solves run over MPI_COMM_WORLD, so every
 * process must reach them, and expectations on printed text differ between rank 0 and the others.
 */
#include "Core/Machine/Logger.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Numerics/Solvers/PoissonFixture.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <limits>
#include <string>

using namespace vornel;
using vornel::test::PoissonProblem;

namespace {

// One row of the parameter table below; every field but the label is copied into the settings of
// the solve.
struct KrylovCase
{
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // characters GoogleTest accepts there.
    char const* label;
    KrylovMethod krylov;
    bool lineSmoother;
    bool flexible;
    AmgRelaxation relaxation;
};

class SolverAmgKrylov : public ::testing::TestWithParam<KrylovCase>
{
};

// The same problem must come out right with each solver combination. The relative tolerance of
// 1e-12 lies four orders below the allowed error of 1e-8, which leaves room for the factor between
// residual and solution error.
TEST_P(SolverAmgKrylov, ReproducesTheLinearSolution)
{
    KrylovCase const c = GetParam();
    PoissonProblem problem(5);
    SolverAmg::Settings settings;
    settings.relativeTolerance = 1e-12;
    settings.krylov = c.krylov;
    settings.useLineSmoother = c.lineSmoother;
    settings.flexiblePcg = c.flexible;
    settings.relaxation = c.relaxation;
    // With Throw, a stalled solve ends the test with the solver's own message and never reaches
    // the error check.
    settings.nonConvergencePolicy = SolverNonConvergencePolicy::Throw;
    EXPECT_TRUE(SolverAmg::solve(*problem.a, *problem.b, *problem.variable, problem.essentialTrueDofs, settings));
    EXPECT_LT(problem.maxError(), 1e-8);
}

// Each row yields one test named by its label, such as
// EachMethod/SolverAmgKrylov.ReproducesTheLinearSolution/PCG. The line smoother is paired with
// GMRES, which does not need a symmetric preconditioner.
INSTANTIATE_TEST_SUITE_P(
    EachMethod, SolverAmgKrylov,
    ::testing::Values(KrylovCase{"PCG", KrylovMethod::PCG, false, false, AmgRelaxation::Default},
                      KrylovCase{"FlexiblePCG", KrylovMethod::PCG, false, true, AmgRelaxation::HybridGaussSeidel},
                      KrylovCase{"GMRES", KrylovMethod::GMRES, false, false, AmgRelaxation::Default},
                      KrylovCase{"BiCGSTAB", KrylovMethod::BiCGSTAB, false, false, AmgRelaxation::Chebyshev},
                      KrylovCase{"LineSmoother", KrylovMethod::GMRES, true, false, AmgRelaxation::Default}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(SolverAmg, DiagonalSolveReproducesTheLinearSolution)
{
    PoissonProblem problem(4);
    SolverAmg::Settings settings;
    settings.relativeTolerance = 1e-12;
    // More than the default limit of 200 iterations that the settings printout below shows.
    settings.maxIterations = 500;
    EXPECT_TRUE(
        SolverAmg::solveDiagonal(*problem.a, *problem.b, *problem.variable, problem.essentialTrueDofs, settings));
    EXPECT_LT(problem.maxError(), 1e-8);
}

// A vector field ordered by nodes numbers its second component after all of the first, in
// the full space as in the condensed one: the essential list of the full space names other
// rows of the condensed matrix there, and the diagonal solve must not hand it on.
TEST(SolverAmg, CondensedDiagonalSolveOfAVectorField)
{
    // On one process, 3 by 3 cubic elements give 10 x 10 = 100 nodes per component. Condensation
    // removes the 4 interior nodes of each of the 9 elements, leaving 64. The second component
    // thus starts at row 100 in the full space but at row 64 in the condensed matrix.
    mfem::Mesh serial = mfem::Mesh::MakeCartesian2D(3, 3, mfem::Element::QUADRILATERAL);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    mfem::H1_FECollection collection(3, 2);
    mfem::ParFiniteElementSpace space(&mesh, &collection, 2, mfem::Ordering::byNODES);
    GfVariable variable(space);
    // Linear in each component, so harmonic and reproduced exactly by cubic elements.
    mfem::VectorFunctionCoefficient exact(2, [](mfem::Vector const& p, mfem::Vector& u) {
        // The components differ, so exchanging them would show as an error: at (1, 1) the first is
        // 4 and the second 2.
        u(0) = 1.0 + p(0) + 2.0 * p(1);
        u(1) = 3.0 * p(0) - p(1);
    });
    mfem::Array<int> boundary(mesh.bdr_attributes.Max());
    boundary = 1;
    mfem::Array<int> essential;
    space.GetEssentialTrueDofs(boundary, essential);
    // The interior starts from zero, then the boundary takes the exact values. The solve reads its
    // Dirichlet data from the variable, so both lines must come before it.
    variable.getGridFunction() = 0.0;
    variable.getGridFunction().ProjectBdrCoefficient(exact, boundary);

    mfem::ParBilinearForm a(&space);
    a.AddDomainIntegrator(new mfem::VectorDiffusionIntegrator(2));
    // Has to precede Assemble, because the element matrices are condensed as they are assembled.
    a.EnableStaticCondensation();
    a.Assemble();
    a.Finalize();
    mfem::ParLinearForm b(&space);
    // No integrator is added, so the load is zero, as a harmonic solution needs. The assignment is
    // required because the form's vector is not initialised on construction.
    b = 0.0;
    SolverAmg::Settings settings;
    settings.relativeTolerance = 1e-12;
    settings.maxIterations = 500;
    EXPECT_TRUE(SolverAmg::solveDiagonal(a, b, variable, essential, settings));
    EXPECT_LT(variable.getGridFunction().ComputeMaxError(exact), 1e-8);
}

TEST(SolverAmg, StaticCondensationSolvesTheCondensedSystem)
{
    PoissonProblem problem(3, 3, true);
    SolverAmg::Settings settings;
    settings.relativeTolerance = 1e-12;
    EXPECT_TRUE(SolverAmg::solve(*problem.a, *problem.b, *problem.variable, problem.essentialTrueDofs, settings));
    EXPECT_LT(problem.maxError(), 1e-8);
}

TEST(SolverAmg, HangingNodesSolveThroughTheTwoMatrixGalerkinProducts)
{
    PoissonProblem problem(3, 1, false, true);
    // Stops the test if the mesh has no hanging nodes, since a conforming mesh would pass without
    // exercising this case.
    ASSERT_TRUE(problem.mesh->Nonconforming());
    SolverAmg::Settings settings;
    settings.relativeTolerance = 1e-12;
    // The settings, and with them the GPU line checked below, are printed only in verbose mode.
    settings.verbose = true;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(SolverAmg::solve(*problem.a, *problem.b, *problem.variable, problem.essentialTrueDofs, settings));
    std::string const printed = ::testing::internal::GetCapturedStdout();
    EXPECT_LT(problem.maxError(), 1e-8);
    // The GPU line reports the setting, not the path the mesh forced.
    if (test::worldRank() == 0)
    {
        EXPECT_NE(printed.find("  - GPU: Disabled\n"), std::string::npos);
    }
}

TEST(SolverAmg, SettingsPrintoutNamesTheRequestedKrylovMethod)
{
    PoissonProblem problem(3);
    SolverAmg::Settings settings;
    settings.name = "Potential";
    settings.verbose = true;
    settings.useLineSmoother = true;
    settings.krylov = KrylovMethod::GMRES;
    ::testing::internal::CaptureStdout();
    SolverAmg::solve(*problem.a, *problem.b, *problem.variable, problem.essentialTrueDofs, settings);
    std::string const printed = ::testing::internal::GetCapturedStdout();
    // The tolerance and the iteration limit are not set above, so these two lines pin the defaults
    // of 1e-8 and 200.
    std::string const expected = "[SolverAmg] Solving with settings:\n"
                                 "  - Solution: Potential\n"
                                 "  - Tolerance: 1e-08\n"
                                 "  - Max Iterations: 200\n"
                                 "  - Orthogonalization: Disabled\n"
                                 "  - GPU: Disabled\n"
                                 "  - Krylov: GMRES\n"
                                 "  - Flexible PCG: Disabled\n";
    if (test::worldRank() == 0)
    {
        // Only the beginning is compared; whatever the solver prints after the settings is free to
        // change.
        EXPECT_EQ(printed.substr(0, expected.size()), expected);
    }
    else
        EXPECT_EQ(printed.find("[SolverAmg]"), std::string::npos);
}

TEST(SolverAmg, NonConvergencePolicies)
{
    struct Case
    {
        SolverNonConvergencePolicy policy;
        Verbosity level;
        // The exact text expected on rank 0; the other ranks must print nothing under any policy.
        std::string printedOnMain;
    };
    // The line is the policy's to print: the log level does not silence it.
    for (auto const& c :
         {Case{SolverNonConvergencePolicy::Ignore, Verbosity::DEFAULT, ""},
          Case{SolverNonConvergencePolicy::Print, Verbosity::DEFAULT, "'Stalled' solver failed to converge.\n"},
          Case{SolverNonConvergencePolicy::Print, Verbosity::ERROR, "'Stalled' solver failed to converge.\n"}})
    {
        // The log level is global to the process, so it is saved here and put back right after the
        // solve, before other tests can see it.
        Verbosity const before = Logger::getLogLevel();
        Logger::setLogLevel(c.level);
        PoissonProblem problem(4);
        SolverAmg::Settings settings;
        settings.name = "Stalled";
        // A single iteration cannot reach a relative tolerance of 1e-14 on this problem, which
        // makes the failure certain.
        settings.maxIterations = 1;
        settings.relativeTolerance = 1e-14;
        settings.nonConvergencePolicy = c.policy;
        ::testing::internal::CaptureStdout();
        bool const converged =
            SolverAmg::solve(*problem.a, *problem.b, *problem.variable, problem.essentialTrueDofs, settings);
        std::string const printed = ::testing::internal::GetCapturedStdout();
        Logger::setLogLevel(before);
        EXPECT_FALSE(converged);
        EXPECT_EQ(printed, test::worldRank() == 0 ? c.printedOnMain : "");
    }
}

TEST(SolverAmg, ThrowPolicyRaisesAfterWritingTheIterateBack)
{
    PoissonProblem problem(4);
    SolverAmg::Settings settings;
    settings.name = "Stalled";
    settings.maxIterations = 1;
    settings.relativeTolerance = 1e-14;
    settings.krylov = KrylovMethod::GMRES;
    settings.nonConvergencePolicy = SolverNonConvergencePolicy::Throw;
    // A copy taken before the solve, because the solve overwrites the variable in place.
    mfem::Vector const before = problem.trueSolution();
    EXPECT_THROW_MSG(
        SolverAmg::solve(*problem.a, *problem.b, *problem.variable, problem.essentialTrueDofs, settings),
        ApplicationException, "'Stalled' solver failed to converge.");
    // The one iteration's iterate reached the variable before the raise.
    mfem::Vector change = problem.trueSolution();
    change -= before;
    double changed = change.Normlinf();
    // A process may see no change in its own dofs, so the largest change over all processes is
    // tested. The call is collective and every process must get here.
    MPI_Allreduce(MPI_IN_PLACE, &changed, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    EXPECT_GT(changed, 0.0);
}

TEST(SolverAmg, PcgOnAZeroRightHandSideCountsAsConverged)
{
    PoissonProblem problem(3);
    // This clears the boundary values too; left in place, they would enter the right-hand side
    // when the essential dofs are eliminated. The solution is then exactly zero, hence the
    // comparison without a tolerance.
    problem.variable->getGridFunction() = 0.0;
    SolverAmg::Settings settings;
    settings.nonConvergencePolicy = SolverNonConvergencePolicy::Throw;
    EXPECT_TRUE(SolverAmg::solve(*problem.a, *problem.b, *problem.variable, problem.essentialTrueDofs, settings));
    EXPECT_EQ(problem.variable->getGridFunction().Normlinf(), 0.0);
}

// Neither a method allowed no iteration nor one run on a system holding a NaN has solved
// anything, although each stops at once on a residual that reads as small.
TEST(SolverAmg, ASolveThatComputedNothingIsNotConverged)
{
    struct Case
    {
        char const* label;
        int maxIterations;
        bool nanInRightHandSide;
    };
    for (auto const& c : {Case{"no iteration allowed", 0, false}, Case{"NaN in the right-hand side", 200, true}})
    {
        // Both methods run for each case, four solves in all. Each gets a fresh problem, so no NaN
        // or iterate carries over from the one before.
        for (KrylovMethod krylov : {KrylovMethod::PCG, KrylovMethod::GMRES})
        {
            SCOPED_TRACE(c.label);
            PoissonProblem problem(3);
            // Every element of the first process touches an interior node.
            if (c.nanInRightHandSide && test::worldRank() == 0) *problem.b = std::numeric_limits<double>::quiet_NaN();
            SolverAmg::Settings settings;
            settings.name = "Nothing";
            settings.maxIterations = c.maxIterations;
            settings.krylov = krylov;
            settings.nonConvergencePolicy = SolverNonConvergencePolicy::Throw;
            EXPECT_THROW_MSG(
                SolverAmg::solve(*problem.a, *problem.b, *problem.variable, problem.essentialTrueDofs, settings),
                ApplicationException, "'Nothing' solver failed to converge.");
        }
    }
}

TEST(SolverAmg, AnUnknownKrylovMethodRunsNothingAndFails)
{
    PoissonProblem problem(3);
    SolverAmg::Settings settings;
    settings.name = "Unknown";
    // The cast passes a value meant to match no method. The failure must take the same route as a
    // stalled solve, with the policy's exception and message.
    settings.krylov = static_cast<KrylovMethod>(7);
    settings.nonConvergencePolicy = SolverNonConvergencePolicy::Throw;
    EXPECT_THROW_MSG(
        SolverAmg::solve(*problem.a, *problem.b, *problem.variable, problem.essentialTrueDofs, settings),
        ApplicationException, "'Unknown' solver failed to converge.");
}

TEST(SolverAmg, OrthogonalizedSolveOfAPureNeumannProblemHasZeroMean)
{
    // -Δu = cos(πx) with natural boundaries: solvable, and unique up to a constant.
    PoissonProblem problem(4);
    mfem::FunctionCoefficient source([](mfem::Vector const& p) { return std::cos(M_PI * p(0)); });
    mfem::ParLinearForm b(problem.space.get());
    b.AddDomainIntegrator(new mfem::DomainLFIntegrator(source));
    b.Assemble();
    problem.variable->getGridFunction() = 0.0;
    // With no essential dofs the matrix is singular, its null space being the constants. The
    // source integrates to zero over 0 to 1, so a solution exists, and orthogonalize picks the one
    // of zero mean.
    mfem::Array<int> none;
    SolverAmg::Settings settings;
    settings.orthogonalize = true;
    settings.relativeTolerance = 1e-10;
    settings.maxIterations = 400;
    settings.nonConvergencePolicy = SolverNonConvergencePolicy::Throw;
    EXPECT_TRUE(SolverAmg::solve(*problem.a, b, *problem.variable, none, settings));
    mfem::Vector values = problem.trueSolution();
    // Sum and count travel in one reduction. Their quotient is the mean over the true dofs, not
    // the integral mean.
    double sums[2] = {values.Sum(), static_cast<double>(values.Size())};
    MPI_Allreduce(MPI_IN_PLACE, sums, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    EXPECT_NEAR(sums[0] / sums[1], 0.0, 1e-8);
    // u = cos(πx)/π² up to a constant and the discretisation error.
    mfem::FunctionCoefficient exact([](mfem::Vector const& p) { return std::cos(M_PI * p(0)) / (M_PI * M_PI); });
    // No constant needs to be fitted, as cos(πx) is odd about x = 0.5 and averages to zero as
    // well. The exact solution has amplitude 1/π², about 0.101, and an L2 norm of about 0.072, so
    // the bound is a little over a quarter of it.
    EXPECT_LT(problem.variable->getGridFunction().ComputeL2Error(exact), 0.02);
}

TEST(SolverAmg, ProjectedSolveGoesThroughTheProjection)
{
    PoissonProblem plain(3);
    PoissonProblem projected(3);
    SolverAmg::Settings settings;
    settings.relativeTolerance = 1e-12;
    SolverAmg::solve(*plain.a, *plain.b, *plain.variable, plain.essentialTrueDofs, settings);

    // Counts the calls of each callback. The lambdas hold these by reference, so they must outlive
    // the solve.
    int reduced = 0, restricted = 0, lifted = 0;
    SystemProjection identity{[&](mfem::HypreParMatrix const& A) {
                                  ++reduced;
                                  // A deep copy: the caller owns the returned matrix, and it must
                                  // not share storage with A.
                                  return std::make_unique<mfem::HypreParMatrix>(A);
                              },
                              [&](mfem::HypreParVector const& in, mfem::HypreParVector& out) {
                                  ++restricted;
                                  out = in;
                              },
                              [&](mfem::Vector&) { ++lifted; },
                              {},
                              {}};
    SolverAmg::solve(*projected.a, *projected.b, *projected.variable, projected.essentialTrueDofs, &identity,
                     settings);
    // One reduction of the matrix, one restriction of the right-hand side and one lift of the
    // solution make three.
    EXPECT_EQ(reduced + restricted + lifted, 3);
    // An identity projection leaves the system as it was, so both solves must agree to well below
    // the error allowed elsewhere.
    mfem::Vector difference = plain.trueSolution();
    difference -= projected.trueSolution();
    EXPECT_LT(difference.Normlinf(), 1e-10);
}

} // namespace
