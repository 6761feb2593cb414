/*
 * Applies one preconditioner to two right-hand sides, first singly with Mult and then in one
 * multPair call, and compares answers and inner iteration counts. The loop does so for the matrix
 * and then for its double, handed over through updateOperator, so the second round meets a
 * preconditioner already used in the first.
 */
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Numerics/Solvers/NedelecFixture.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <memory>

using namespace vornel;
using vornel::Electromagnetics::TimeHarmonicMagnetic::AmsPcgPreconditioner;
using vornel::test::NedelecProblem;

// The two field blocks preconditioned together must get what each gets alone, also after a
// new matrix has made the auxiliary-space solver set up again (the scaled matrix halves the
// answers).
TEST(AmsPcgPreconditioner, BothFieldBlocksTogetherGetWhatEachGetsAlone)
{
    NedelecProblem problem(4, 2);
    mfem::HypreParMatrix A;
    mfem::Vector X, B;
    problem.form(A, X, B);
    AmsPcgPreconditioner preconditioner(problem.space.get(), std::make_unique<mfem::HypreParMatrix>(A));
    preconditioner.buildInnerSolvers();

    mfem::Vector b1(B.Size());
    // The seed differs by rank, so the processes do not all fill their parts with the same
    // numbers.
    b1.Randomize(5 + vornel::test::worldRank());
    MPI_Comm const comm = A.GetComm();
    for (double const scale : {1.0, 2.0})
    {
        if (scale != 1.0)
        {
            auto scaled = std::make_unique<mfem::HypreParMatrix>(A);
            *scaled *= scale;
            preconditioner.updateOperator(std::move(scaled));
        }
        mfem::Vector alone0(B.Size()), alone1(B.Size()), together0(B.Size()), together1(B.Size());
        preconditioner.Mult(B, alone0);
        preconditioner.Mult(b1, alone1);
        preconditioner.multPair(B, together0, b1, together1);
        auto const& iterations = preconditioner.getInnerIterations();
        // Entries 0 and 1 come from the two Mult calls, 2 and 3 from multPair in the same order.
        // Four in both rounds means that the list must not carry over the first round's entries.
        ASSERT_EQ(iterations.size(), 4u) << "scale " << scale;
        EXPECT_EQ(iterations[2], iterations[0]) << "scale " << scale;
        EXPECT_EQ(iterations[3], iterations[1]) << "scale " << scale;
        for (auto const& [together, alone] : {std::pair{&together0, &alone0}, std::pair{&together1, &alone1}})
        {
            mfem::Vector difference(*together);
            difference -= *alone;
            EXPECT_LT(std::sqrt(mfem::InnerProduct(comm, difference, difference) /
                                mfem::InnerProduct(comm, *alone, *alone)),
                      1e-9)
                << "scale " << scale;
        }
    }
    // Still 1 after two matrices: updateOperator must not add to this count.
    EXPECT_EQ(preconditioner.getAmsBuildCount(), 1);
}
