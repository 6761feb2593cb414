/*
 * Checks two multigrid smoothers against properties that can be worked out by hand.
 * Chebyshev4thKindSmoother runs on small distributed tridiagonal matrices, where a sweep is
 * compared with a closed formula, with a second set of weights, or with the error it has to
 * reduce. HiptmairSmoother runs on level 1 of an H(curl) hierarchy, where Mult and MultTranspose
 * must agree through inner products. Vectors have the local row count, so inner products and norms
 * of distributed vectors go through globalDot.
 */
#include "Numerics/Multigrid/Smoothers.hpp"
#include "Numerics/Math/DistributedTridiagonal.hpp"
#include "Numerics/Multigrid/HCurlFixture.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <vector>

using namespace vornel;
using vornel::Multigrid::Chebyshev4thKindSmoother;
using vornel::Multigrid::HiptmairSmoother;
using vornel::test::globalDot;

namespace {

TEST(Chebyshev4thKindSmoother, OrderOneIsScaledJacobiWhateverTheIncomingX)
{
    // With diagonal 3 and lambda 2.5 the expected value 1.5 / 2.5 * b / 3 is 0.2 b in every row.
    // The off-diagonal -1 must not show up in it.
    auto A = test::distributedTridiagonal(40, -1.0, 3.0, -1.0);
    mfem::Vector diag(A->Height());
    A->AssembleDiagonal(diag);
    double const lambda = 2.5;
    Chebyshev4thKindSmoother smoother(*A, diag, 1, lambda, Chebyshev4thKindSmoother::optimalBetas(1));
    mfem::Vector b(A->Height());
    b.Randomize(3);
    mfem::Vector x(A->Height());
    // If Mult took x as a starting guess, the 7 would leak into the result.
    x = 7.0;
    smoother.Mult(b, x);
    for (int i = 0; i < b.Size(); ++i) EXPECT_NEAR(x(i), 1.5 / lambda * b(i) / 3.0, 1e-15);
}

TEST(Chebyshev4thKindSmoother, UnitWeightsAndSmoothingOfTheUpperSpectrum)
{
    auto A = test::distributedTridiagonal(60, -1.0, 2.0, -1.0);
    mfem::Vector diag(A->Height());
    A->AssembleDiagonal(diag);
    std::vector<double> const ones(4, 1.0);
    Chebyshev4thKindSmoother unweighted(*A, diag, 4, 2.0, {});
    Chebyshev4thKindSmoother explicitOnes(*A, diag, 4, 2.0, ones);
    mfem::Vector b(A->Height());
    b.Randomize(5);
    mfem::Vector x1(b.Size());
    mfem::Vector x2(b.Size());
    unweighted.Mult(b, x1);
    // One comparison covers two rules: an empty weight list acts as all ones, and the transpose
    // equals the forward sweep bit for bit.
    explicitOnes.MultTranspose(b, x2);
    x1 -= x2;
    EXPECT_EQ(x1.Normlinf(), 0.0);

    // The error of the most oscillatory mode shrinks strongly under one sweep: e <- (I - S A) e.
    Chebyshev4thKindSmoother smoother(*A, diag, 4, 2.0, Chebyshev4thKindSmoother::optimalBetas(4));
    mfem::Vector e(b.Size());
    // The sign follows the global row number. Counting from 0 on each rank would break the
    // alternation wherever the preceding ranks hold an odd number of rows.
    int const first = A->GetRowStarts()[0];
    for (int i = 0; i < e.Size(); ++i) e(i) = ((first + i) % 2 == 0) ? 1.0 : -1.0;
    mfem::Vector Ae(e.Size());
    mfem::Vector correction(e.Size());
    // An interior row gives 2 + 1 + 1 = 4 times e, and dividing by the diagonal 2 leaves 2, the
    // lambda given to the smoother. The mode therefore sits at the top of the range to be damped.
    A->Mult(e, Ae);
    smoother.Mult(Ae, correction);
    mfem::Vector after(e);
    after -= correction;
    EXPECT_LT(std::sqrt(globalDot(after, after)), 0.2 * std::sqrt(globalDot(e, e)));
}

TEST(Chebyshev4thKindSmoother, ContractFailures)
{
    auto A = test::distributedTridiagonal(4, 0.0, 1.0, 0.0);
    mfem::Vector diag(A->Height());
    diag = 1.0;
    std::vector<double> const two(2, 1.0);
    EXPECT_THROW_MSG(Chebyshev4thKindSmoother::optimalBetas(0), std::logic_error,
                     "Chebyshev4thKindSmoother::optimalBetas: order must be in [1, 16]");
    EXPECT_THROW_MSG(Chebyshev4thKindSmoother::optimalBetas(17), std::logic_error,
                     "Chebyshev4thKindSmoother::optimalBetas: order must be in [1, 16]");
    EXPECT_THROW_MSG(Chebyshev4thKindSmoother(*A, diag, 3, 1.0, two), std::logic_error,
                     "Chebyshev4thKindSmoother: betas must have one weight per polynomial degree");
    // Order 16 is the largest accepted, so this also checks the upper limit from the inside.
    EXPECT_DOUBLE_EQ(Chebyshev4thKindSmoother::optimalBetas(16).back(), 1.51427891730346);
    EXPECT_DOUBLE_EQ(Chebyshev4thKindSmoother::optimalBetas(3).front(), 1.00842544782028);
}

// u.S v = v.S^T u for the symmetric level operator, with G^T A G formed by the smoother
// and with the auxiliary nodal operator of the build.
TEST(HiptmairSmoother, TransposeIsTheAdjoint)
{
    test::HCurlProblem problem(2, 2);
    auto record = problem.build();
    mfem::Operator const& A = *record.levelOperators[1];
    auto const& G = problem.hierarchy->gradient(1);
    for (bool withAux : {false, true})
    {
        SCOPED_TRACE(withAux ? "auxiliary operator" : "own nodal operator");
        HiptmairSmoother S(A, G, record.auxiliaryEssentialTdofs[1], 3, 20, 1.1,
                           withAux ? record.auxiliaryOperators[1].get() : nullptr);
        mfem::Vector u(A.Height());
        mfem::Vector v(A.Height());
        // The rank shifts the seed so that ranks do not all draw the same numbers.
        u.Randomize(11 + test::worldRank());
        v.Randomize(23 + test::worldRank());
        mfem::Vector Sv(A.Height());
        mfem::Vector Stu(A.Height());
        Sv = 1e3; // never read
        S.Mult(v, Sv);
        S.MultTranspose(u, Stu);
        double const left = globalDot(u, Sv);
        double const right = globalDot(v, Stu);
        EXPECT_NEAR(left, right, 1e-12 * std::abs(left));
    }
    // G has one row per H(curl) unknown, so its height is not the nodal count an auxiliary
    // operator needs.
    EXPECT_THROW_MSG(HiptmairSmoother(A, G, {}, 2, 5, 1.1, &G), std::logic_error,
                     "HiptmairSmoother: aux_operator must be nodal sized");
    // The level 0 gradient has the coarse row count, which does not match the level 1 matrix.
    auto const& coarseG = problem.hierarchy->gradient(0);
    EXPECT_THROW_MSG(HiptmairSmoother(A, coarseG, {}, 2, 5, 1.1, nullptr), std::logic_error,
                     "HiptmairSmoother: A rows must match discrete-gradient rows (both the H(curl) true-DOF count)");
}

} // namespace
