/*
 * Drives the direct solvers at three levels: SolverMumps on assembled forms and block systems,
 * DirectSolver on a formed matrix, and MumpsSolver beneath with its failure handling. Results are
 * judged against a known solution, an iterative solve or the residual. Some tests provoke a
 * failure and then solve with the same object, which works only if the failure left no process out
 * of step. Errors are reduced over all processes before they are compared, so every process has to
 * reach those checks.
 */
#include "Numerics/Solvers/BlockSystem.hpp"
#include "Numerics/Solvers/DirectSolver.hpp"
#include "Numerics/Solvers/PoissonFixture.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"
#include "Numerics/Solvers/SolverMumps.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <format>
#include <string>

using namespace vornel;
using vornel::Numerics::DirectMatrixType;
using vornel::test::PoissonProblem;

namespace {

// A collective call: a process that skips it leaves the others waiting. The argument is a copy, so
// it can serve as both send and receive buffer without touching the caller's value.
double globalMax(double value)
{
    MPI_Allreduce(MPI_IN_PLACE, &value, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return value;
}

// max |A x - b| over all processes.
double residualMax(mfem::Operator const& A, mfem::Vector const& x, mfem::Vector const& b)
{
    // Mult overwrites the vector, so it needs no starting value. Normlinf sees only this process's
    // entries, hence the reduction at the end.
    mfem::Vector residual(b.Size());
    A.Mult(x, residual);
    residual -= b;
    return globalMax(residual.Normlinf());
}

TEST(SolverMumps, RealSolveMatchesTheIterativeSolveForEveryFactorisation)
{
    PoissonProblem iterative(4);
    SolverAmg::Settings settings;
    // Tighter than the 1e-8 allowed between the two solutions below, so the error of the iterative
    // reference does not decide the comparison.
    settings.relativeTolerance = 1e-12;
    SolverAmg::solve(*iterative.a, *iterative.b, *iterative.variable, iterative.essentialTrueDofs, settings);

    // The Poisson matrix is symmetric positive definite, so the two more general factorisations
    // must solve it as well. A fresh problem for each type keeps one pass from starting at the
    // solution of another.
    for (int fieldType : {1, 2, 3})
    {
        PoissonProblem direct(4);
        SolverMumps::solve(*direct.a, *direct.b, *direct.variable, direct.essentialTrueDofs,
                           SolverMumps::matrixTypeFor(fieldType));
        EXPECT_LT(direct.maxError(), 1e-10) << fieldType;
        mfem::Vector difference = direct.trueSolution();
        difference -= iterative.trueSolution();
        EXPECT_LT(globalMax(difference.Normlinf()), 1e-8) << fieldType;
    }
}

TEST(SolverMumps, FieldMatrixTypesMapToFactorisations)
{
    EXPECT_EQ(SolverMumps::matrixTypeFor(1), DirectMatrixType::SymmetricPositiveDefinite);
    EXPECT_EQ(SolverMumps::matrixTypeFor(2), DirectMatrixType::SymmetricIndefinite);
    EXPECT_EQ(SolverMumps::matrixTypeFor(3), DirectMatrixType::Unsymmetric);
    ::testing::internal::CaptureStderr();
    // The error is reported twice, as the exception and as a line on standard error, and both are
    // checked.
    EXPECT_THROW_MSG(SolverMumps::matrixTypeFor(0), std::runtime_error, "Unknown matrix type");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unknown matrix type\n");
}

// (1 + 2i)(1 + x + 2y + 3z) solves -Δu + iu = (-2 + i)(1 + x + 2y + 3z) with its own
// boundary values, and lies in the order-1 space.
class ComplexDirectSolve : public ::testing::TestWithParam<mfem::ComplexOperator::Convention>
{
};

TEST_P(ComplexDirectSolve, ReproducesTheExactComplexSolution)
{
    PoissonProblem problem(4);
    mfem::ParFiniteElementSpace& space = *problem.space;
    // The convention decides the sign of the imaginary equations in the real block form. The form
    // and the right-hand side must be given the same one, or the two sides of those equations
    // would disagree.
    auto const convention = GetParam();
    mfem::ConstantCoefficient one(1.0);
    mfem::ParSesquilinearForm a(&space, convention);
    // The first argument adds to the real part and the second to the imaginary part; a null
    // pointer adds nothing. Together the two calls build diffusion plus i times mass.
    a.AddDomainIntegrator(new mfem::DiffusionIntegrator(one), nullptr);
    a.AddDomainIntegrator(nullptr, new mfem::MassIntegrator(one));
    a.Assemble();
    a.Finalize();

    mfem::FunctionCoefficient exact(test::exactPotential);
    // With e the real exact function, the source is (-2 + i)e: -2e goes into the real part and e
    // itself into the imaginary part.
    mfem::ProductCoefficient realSource(-2.0, exact);
    mfem::ParComplexLinearForm b(&space, convention);
    b.AddDomainIntegrator(new mfem::DomainLFIntegrator(realSource), new mfem::DomainLFIntegrator(exact));
    b.Assemble();

    GfVariableComplex variable(space);
    mfem::ProductCoefficient imagExact(2.0, exact);
    mfem::Array<int> boundary(problem.mesh->bdr_attributes.Max());
    boundary = 1;
    // The boundary values have to be in the variable before the solve, which is given only the
    // list of constrained dofs and no values for them. The marker array of ones selects every
    // boundary attribute.
    variable.getGridFunction().ProjectBdrCoefficient(exact, imagExact, boundary);

    SolverMumps::solve(a, b, variable, problem.essentialTrueDofs);
    mfem::ParGridFunction realExact(&space), imagExactValues(&space);
    realExact.ProjectCoefficient(exact);
    imagExactValues.ProjectCoefficient(imagExact);
    realExact -= variable.getGridFunction().real();
    imagExactValues -= variable.getGridFunction().imag();
    EXPECT_LT(globalMax(realExact.Normlinf()), 1e-9);
    EXPECT_LT(globalMax(imagExactValues.Normlinf()), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(BothConventions, ComplexDirectSolve,
                         ::testing::Values(mfem::ComplexOperator::HERMITIAN,
                                           mfem::ComplexOperator::BLOCK_SYMMETRIC));

// The formed Poisson system of a small mesh, to feed the solvers directly.
struct FormedSystem
{
    // The matrix, the start vector and the right-hand side come out with the essential dofs
    // already eliminated, ready for a solver that knows nothing of boundary conditions.
    explicit FormedSystem(int elementsPerSide) : problem(elementsPerSide)
    {
        problem.a->FormLinearSystem(problem.essentialTrueDofs, problem.variable->getGridFunction(), *problem.b, A,
                                    X, B);
    }
    // Declared before A so that it is destroyed after it: A refers to the matrix held by the form
    // inside the problem.
    PoissonProblem problem;
    mfem::HypreParMatrix A;
    mfem::Vector X, B;
};

TEST(DirectSolver, MultBeforeSetOperatorFails)
{
    Numerics::DirectSolver solver(DirectMatrixType::Unsymmetric);
    mfem::Vector b(3), x(3);
    b = 1.0;
    // A marker value: the refused call must leave the output vector as it was.
    x = 5.0;
    EXPECT_THROW_MSG(solver.mult(b, x), std::runtime_error, "DirectSolver::mult called before setOperator.");
    EXPECT_EQ(x(0), 5.0);
}

TEST(DirectSolver, ASecondOperatorReplacesTheFirstFactorisation)
{
    FormedSystem system(3);
    // Any type outside the enumeration factorises as unsymmetric.
    Numerics::DirectSolver solver(static_cast<DirectMatrixType>(7));
    solver.setOperator(system.A);
    mfem::Vector x1(system.B.Size());
    solver.mult(system.B, x1);

    // A deep copy, so the scaling does not reach system.A, which the residual check below still
    // needs.
    mfem::HypreParMatrix doubled(system.A);
    doubled *= 2.0;
    solver.setOperator(doubled);
    mfem::Vector x2(system.B.Size());
    solver.mult(system.B, x2);

    EXPECT_LT(residualMax(system.A, x1, system.B), 1e-10);
    // The second solve was with 2A, so x2 should be half of x1 and doubling it should give x1
    // back. Had the first factorisation been kept, x2 would equal x1 and the difference would be
    // x1 itself.
    x2 *= 2.0;
    x2 -= x1;
    EXPECT_LT(globalMax(x2.Normlinf()), 1e-10);
}

TEST(MumpsSolver, AFailureReachesEveryProcessWithMumpsCodeAndLeavesNothingBehind)
{
    // A matrix that is zero on every process's rows is singular on all of them.
    mfem::SparseMatrix local(3, 3);
    for (int i = 0; i < 3; ++i) local.Add(i, i, 0.0);
    local.Finalize();
    auto singular = test::blockDiagonal(local);
    Numerics::MumpsSolver solver(MPI_COMM_WORLD, DirectMatrixType::Unsymmetric);
    try
    {
        solver.SetOperator(*singular);
        ADD_FAILURE() << "a singular matrix was factorised";
    }
    catch (std::runtime_error const& e)
    {
        std::string const message = e.what();
        // A match at position 0 means the message starts with this text. The text stops after the
        // minus sign because MUMPS reports errors as negative codes, and the test leaves the
        // number open.
        EXPECT_EQ(message.rfind("MUMPS failed in analysis and factorisation with INFOG(1) = -", 0), 0u) << message;
    }
    // After the failure the solver must count as empty, not as holding a half-made factorisation.
    EXPECT_FALSE(solver.hasOperator());

    // The same object factorises a regular matrix afterwards.
    FormedSystem system(2);
    solver.SetOperator(system.A);
    mfem::Vector x(system.B.Size());
    solver.Mult(system.B, x);
    EXPECT_LT(residualMax(system.A, x, system.B), 1e-10);
}

TEST(MumpsSolver, AWrongVectorSizeOnOneProcessStopsEveryProcessBeforeTheGather)
{
    FormedSystem system(2);
    Numerics::MumpsSolver solver(MPI_COMM_WORLD, DirectMatrixType::Unsymmetric);
    solver.SetOperator(system.A);
    // Exactly one process is at fault, the last one. In a run with a single process that is the
    // only one, and the other branch below is not taken.
    bool const failingHere = test::worldRank() == test::worldSize() - 1;
    mfem::Vector b(system.B.Size() + (failingHere ? 1 : 0)), x(system.B.Size());
    b = 1.0;
    if (failingHere)
    {
        // x has the right length here, so its size also stands for the expected local size in the
        // message.
        EXPECT_THROW_MSG(solver.Mult(b, x), std::invalid_argument,
                         std::format("MumpsSolver::Mult: vectors of sizes {} and {} given for an operator of local size {}.",
                                     b.Size(), x.Size(), x.Size()));
    }
    else
    {
        // These processes passed correct vectors and still have to throw, since the faulty one
        // will not join the gather. The exception type tells the two sides apart.
        EXPECT_THROW_MSG(solver.Mult(b, x), std::runtime_error,
                         "MumpsSolver::Mult: vectors of the wrong size were given on another process.");
    }
    // Every process is still in step: the next solve works.
    solver.Mult(system.B, x);
    EXPECT_LT(residualMax(system.A, x, system.B), 1e-10);
}

TEST(SolverMumps, BlockSystemSolvesTheCoupledSystemWithItsBlockCoefficients)
{
    FormedSystem system(3);
    int const n = system.A.Height();
    mfem::SparseMatrix localIdentity(n, n);
    for (int i = 0; i < n; ++i) localIdentity.Add(i, i, 1.0);
    localIdentity.Finalize();
    auto identity = test::blockDiagonal(localIdentity);

    mfem::Array<int> offsets({0, n, 2 * n});
    BlockSystem blocks(offsets, {BlockInfo{"Field A", n, BlockInfo::Field}, BlockInfo{"Field B", n, BlockInfo::Field}});
    // The system is [A, 0.5 I; -0.5 I, 2A]. The off-diagonal blocks cancel in its symmetric part,
    // which leaves A and 2A, both positive definite, so the system is regular. Three of the four
    // blocks have a factor other than 1, so a dropped factor shows in the residual.
    blocks.op->SetBlock(0, 0, &system.A);
    blocks.op->SetBlock(0, 1, identity.get(), 0.5);
    blocks.op->SetBlock(1, 0, identity.get(), -0.5);
    blocks.op->SetBlock(1, 1, &system.A, 2.0);
    blocks.rhs->GetBlock(0) = system.B;
    blocks.rhs->GetBlock(1).Randomize(3);

    SolverMumps::solve(blocks);
    EXPECT_LT(residualMax(*blocks.op, *blocks.solution, *blocks.rhs), 1e-9);
}

TEST(SolverMumps, BlockSystemRefusesABlockWithoutEntries)
{
    FormedSystem system(2);
    int const n = system.A.Height();
    // This operator can be applied but stores no matrix entries, which is what the factorisation
    // needs.
    mfem::IdentityOperator identity(n);
    mfem::Array<int> offsets({0, n, 2 * n});
    BlockSystem blocks(offsets, {BlockInfo{"Field", n, BlockInfo::Field}, BlockInfo{"Coil", n, BlockInfo::Circuit}});
    blocks.op->SetBlock(0, 0, &system.A);
    blocks.op->SetBlock(1, 1, &identity);
    EXPECT_THROW_MSG(SolverMumps::solve(blocks), std::invalid_argument,
                     "SolverMumps::solve: block ('Coil', 'Coil') of the block system is not an mfem::HypreParMatrix; "
                     "a direct solve needs its assembled entries.");
}

TEST(BlockSystem, OffsetsMustMatchTheBlockList)
{
    // Offsets are running bounds, one more than there are blocks: 0, 2, 5 describes blocks of
    // sizes 2 and 5 - 2 = 3. With a single block in the list, two offsets would be expected.
    mfem::Array<int> offsets({0, 2, 5});
    BlockSystem system(offsets, {BlockInfo{"a", 2, BlockInfo::Field}, BlockInfo{"b", 3, BlockInfo::Circuit}});
    EXPECT_EQ(system.numBlocks(), 2);
    EXPECT_EQ(system.rhs->Size(), 5);
    EXPECT_EQ(system.solution->Normlinf(), 0.0);
    EXPECT_THROW_MSG(BlockSystem(offsets, {BlockInfo{"a", 2, BlockInfo::Field}}), std::invalid_argument,
                     "BlockSystem: 3 block offsets given for 1 blocks; expected 2.");
}

} // namespace
