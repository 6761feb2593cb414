#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Solvers/NedelecFixture.hpp"
#include "Numerics/Solvers/PairedAmsPcg.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

using namespace vornel;
using vornel::test::NedelecProblem;

namespace {

double relativeDifference(mfem::Vector const& a, mfem::Vector const& b, MPI_Comm comm)
{
    mfem::Vector d(a);
    d -= b;
    double const num = mfem::InnerProduct(comm, d, d);
    double const den = mfem::InnerProduct(comm, b, b);
    return std::sqrt(num / std::max(den, 1e-300));
}

// The eddy-current system's auxiliary-space solver inside HYPRE's conjugate gradients, set up
// as the time-harmonic solver sets it up.
struct InnerSolve
{
    InnerSolve(NedelecProblem& problem, mfem::HypreParMatrix& A, mfem::Vector& B) : pcg(A)
    {
        ams = makeFirstOrderInterpolationAms(*problem.space, A);
        pcg.SetTol(0.01);
        pcg.SetMaxIter(20);
        pcg.SetPrintLevel(0);
        pcg.SetPreconditioner(*ams);
        pcg.SetErrorMode(mfem::HypreSolver::IGNORE_HYPRE_ERRORS);
        HYPRE_AMSSetTol(*ams, 0.1);
        HYPRE_AMSSetMaxIter(*ams, 1);
        mfem::Vector y(B.Size());
        y = 0.0;
        pcg.Setup(B, y);
    }

    std::shared_ptr<HypreAmsWithAuxiliary> ams;
    mfem::HyprePCG pcg;
};

} // namespace

// Solving two right-hand sides side by side must give what HYPRE gives for each alone: the
// same cycle, the same iterations and the same answers to round-off, with a unit mass and
// with the tiny one of a non-conducting region, to convergence and at an iteration limit.
// The tiny mass leaves a nearly singular gradient problem that magnifies round-off some
// thousand times.
TEST(PairedAmsPcg, SolvesEachRightHandSideAsHypreDoesAlone)
{
    struct Case
    {
        double mass, cycleTolerance, solveTolerance;
    };
    for (Case const c : {Case{1.0, 1e-11, 1e-9}, Case{1e-6, 1e-7, 1e-6}})
    {
        double const mass = c.mass;
        NedelecProblem problem(4, 2, mass);
        mfem::HypreParMatrix A;
        mfem::Vector X, B;
        problem.form(A, X, B);
        InnerSolve inner(problem, A, B);
        ASSERT_TRUE(PairedAmsPcg::supports(*inner.ams));
        PairedAmsPcg pair(A, *inner.ams);

        mfem::Vector b1(B.Size());
        // Rough and confined to a few rows, unlike the smooth load, so that the two solves
        // may take different numbers of iterations.
        b1.Randomize(17 + vornel::test::worldRank());
        for (int i = b1.Size() / 8; i < b1.Size(); ++i) b1(i) = 0.0;
        mfem::Vector const* rhs[2] = {&B, &b1};

        mfem::Vector c0(B.Size()), c1(B.Size());
        pair.applyCycle(B, b1, c0, c1);
        mfem::Vector const* cycles[2] = {&c0, &c1};
        for (int k = 0; k < 2; ++k)
        {
            mfem::HypreParVector b(A), x(A);
            static_cast<mfem::Vector&>(b) = *rhs[k];
            x = 0.0;
            HYPRE_AMSSolve(*inner.ams, A, b, x);
            EXPECT_LT(relativeDifference(*cycles[k], x, A.GetComm()), c.cycleTolerance)
                << "cycle " << k << ", mass " << mass;
        }

        // The tight tolerance gives longer solves, which on some partitions end apart.
        for (auto const& [tolerance, limit] : {std::pair{0.01, 20}, std::pair{1e-11, 20}, std::pair{1e-11, 3}})
        {
            inner.pcg.SetTol(tolerance);
            inner.pcg.SetMaxIter(limit);
            mfem::Vector y0(B.Size()), y1(B.Size());
            auto const iterations = pair.solve(tolerance, limit, B, b1, y0, y1);
            mfem::Vector const* answers[2] = {&y0, &y1};
            for (int k = 0; k < 2; ++k)
            {
                mfem::Vector y(B.Size());
                y = 0.0;
                inner.pcg.Mult(*rhs[k], y);
                int expected = 0;
                inner.pcg.GetNumIterations(expected);
                EXPECT_EQ(iterations[k], expected) << "solve " << k << ", mass " << mass << ", limit " << limit;
                EXPECT_LT(relativeDifference(*answers[k], y, A.GetComm()), c.solveTolerance)
                    << "solve " << k << ", mass " << mass << ", limit " << limit;
            }
            HYPRE_ClearAllErrors();
        }
        inner.pcg.SetTol(0.01);
        inner.pcg.SetMaxIter(20);

        // A zero right-hand side is its own answer and takes no iteration; the other solve goes
        // on alone as it would beside it.
        mfem::Vector zero(B.Size()), y0(B.Size()), y1(B.Size()), y(B.Size());
        zero = 0.0;
        y1 = 1.0;
        auto const iterations = pair.solve(0.01, 20, B, zero, y0, y1);
        EXPECT_EQ(iterations[1], 0);
        EXPECT_EQ(y1.Normlinf(), 0.0);
        y = 0.0;
        inner.pcg.Mult(B, y);
        int expected = 0;
        inner.pcg.GetNumIterations(expected);
        EXPECT_EQ(iterations[0], expected);
        EXPECT_LT(relativeDifference(y0, y, A.GetComm()), c.solveTolerance);
    }
}

// The sweeps and products read a symmetric matrix through its lower part; a matrix whose
// entries above the diagonal are not the mirror of those below must still be applied whole.
TEST(PairedAmsPcg, AppliesAMatrixThatIsNotSymmetricWhole)
{
    NedelecProblem problem(4, 2, 1.0);
    mfem::HypreParMatrix A;
    mfem::Vector X, B;
    problem.form(A, X, B);
    // The entries below the diagonal of every process's block grow by a tenth, their
    // mirrors stay.
    hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(static_cast<hypre_ParCSRMatrix*>(A));
    HYPRE_Int const* I = hypre_CSRMatrixI(diag);
    HYPRE_Int const* J = hypre_CSRMatrixJ(diag);
    double* D = hypre_CSRMatrixData(diag);
    for (int i = 0; i < A.Height(); ++i)
        for (HYPRE_Int jj = I[i]; jj < I[i + 1]; ++jj)
            if (J[jj] < i) D[jj] *= 1.1;
    InnerSolve inner(problem, A, B);
    ASSERT_TRUE(PairedAmsPcg::supports(*inner.ams));
    PairedAmsPcg pair(A, *inner.ams);
    mfem::Vector c0(B.Size()), c1(B.Size());
    pair.applyCycle(B, B, c0, c1);
    mfem::HypreParVector b(A), x(A);
    static_cast<mfem::Vector&>(b) = B;
    x = 0.0;
    HYPRE_AMSSolve(*inner.ams, A, b, x);
    EXPECT_LT(relativeDifference(c0, x, A.GetComm()), 1e-11);
    HYPRE_ClearAllErrors();
}
