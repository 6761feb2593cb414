/*
 * Adds linear relations between chosen unknowns to a Poisson problem and checks that SolverAmg and
 * SolverMumps both honour them and reach the same answer. Helpers pick unprescribed true dofs on
 * each process and turn them into constraint records, which have no rows where a process has too
 * few dofs. Every process still calls each solve, with or without rows of its own. The remaining
 * tests pin the exact errors for malformed records and for a statically condensed form.
 */
#include "Numerics/Solvers/MultiPointConstraints.hpp"
#include "Numerics/Solvers/PoissonFixture.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"
#include "Numerics/Solvers/SolverMumps.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <exception>
#include <functional>
#include <string>
#include <vector>

using namespace vornel;
using vornel::test::PoissonProblem;

namespace {

// The first `count` local true dofs that are not prescribed, or none when this process
// has fewer.
std::vector<int> freeDofs(PoissonProblem const& problem, int count)
{
    std::vector<char> essential(problem.space->GetTrueVSize(), 0);
    for (int d : problem.essentialTrueDofs) essential[d] = 1;
    std::vector<int> dofs;
    for (int d = 0; d < static_cast<int>(essential.size()) && static_cast<int>(dofs.size()) < count; ++d)
    {
        if (!essential[d]) dofs.push_back(d);
    }
    // All or nothing, because callers test only empty() before indexing up to d[count - 1]. With
    // count 3 and two free dofs the result is empty, not a list of two.
    if (static_cast<int>(dofs.size()) < count) dofs.clear();
    return dofs;
}

// d0 and d1 follow d2: a floating conductor of three degrees of freedom.
MultiPointConstraints floatingConductor(std::vector<int> const& d, int columns)
{
    MultiPointConstraints c(d.empty() ? 0 : 2, columns);
    if (d.empty())
    {
        c.constraintMatrix.Finalize();
        return c;
    }
    // Row 0 reads x(d0) - x(d2) and row 1 x(d1) - x(d2). The right-hand side stays as constructed;
    // the test expects both differences to be zero.
    c.constraintMatrix.Add(0, d[0], 1.0);
    c.constraintMatrix.Add(0, d[2], -1.0);
    c.constraintMatrix.Add(1, d[1], 1.0);
    c.constraintMatrix.Add(1, d[2], -1.0);
    c.constraintMatrix.Finalize();
    // Both rows share one primary dof, so it is listed once, while the secondary dofs follow row
    // order.
    c.primaryDofs.Append(d[2]);
    c.secondaryDofs.Append(d[0]);
    c.secondaryDofs.Append(d[1]);
    return c;
}

// x(p) - x(s) = jump.
MultiPointConstraints potentialJump(std::vector<int> const& d, int columns, double jump)
{
    MultiPointConstraints c(d.empty() ? 0 : 1, columns);
    if (!d.empty())
    {
        // The primary dof carries the +1 here, opposite to floatingConductor, so a jump of 0.75
        // puts x(d[0]) above x(d[1]); swapping the signs would flip it.
        c.constraintMatrix.Add(0, d[0], 1.0);
        c.constraintMatrix.Add(0, d[1], -1.0);
        c.primaryDofs.Append(d[0]);
        c.secondaryDofs.Append(d[1]);
        c.rhs(0) = jump;
    }
    c.constraintMatrix.Finalize();
    return c;
}

using ConstrainedSolve = std::function<void(PoissonProblem&, MultiPointConstraints const&)>;

void solveByElimination(PoissonProblem& p, MultiPointConstraints const& c)
{
    SolverAmg::Settings settings;
    // Tight enough that the iterative answer can be held to 1e-8 against the direct one.
    settings.relativeTolerance = 1e-12;
    EXPECT_TRUE(SolverAmg::solve(*p.a, *p.b, *p.variable, p.essentialTrueDofs, c, settings));
}

void solveSaddlePoint(PoissonProblem& p, MultiPointConstraints const& c)
{
    SolverMumps::solve(*p.a, *p.b, *p.variable, p.essentialTrueDofs, c);
}

TEST(MultiPointConstraints, TiesAndJumpsHoldAfterBothSolvesAndTheSolvesAgree)
{
    // On a conforming mesh and on one with hanging nodes, where the systems are formed by
    // their own triple product.
    for (bool hanging : {false, true})
    {
        SCOPED_TRACE(hanging ? "hanging nodes" : "conforming");
        std::vector<mfem::Vector> floating, jumped;
        for (ConstrainedSolve const& solve : {ConstrainedSolve(solveByElimination), ConstrainedSolve(solveSaddlePoint)})
        {
            {
                // Each solve gets a fresh problem, since the solution is written into the
                // problem's variable and would otherwise carry over into the next solve.
                PoissonProblem problem(6, 1, false, hanging);
                std::vector<int> const d = freeDofs(problem, 3);
                solve(problem, floatingConductor(d, problem.space->GetTrueVSize()));
                mfem::Vector x = problem.trueSolution();
                if (!d.empty())
                {
                    EXPECT_NEAR(x(d[0]), x(d[2]), 1e-12);
                    EXPECT_NEAR(x(d[1]), x(d[2]), 1e-12);
                }
                // Stored even where d is empty: the comparison below indexes both entries on every
                // process and then enters a collective call.
                floating.push_back(x);
            }
            {
                PoissonProblem problem(6, 1, false, hanging);
                std::vector<int> const d = freeDofs(problem, 2);
                solve(problem, potentialJump(d, problem.space->GetTrueVSize(), 0.75));
                mfem::Vector x = problem.trueSolution();
                if (!d.empty())
                {
                    EXPECT_NEAR(x(d[0]) - x(d[1]), 0.75, 1e-12);
                }
                jumped.push_back(x);
            }
        }
        for (auto* pair : {&floating, &jumped})
        {
            // Entry 0 comes from elimination and entry 1 from the saddle point, following the
            // solver list; identically built problems make the entries comparable one by one.
            mfem::Vector difference((*pair)[0]);
            difference -= (*pair)[1];
            double d = difference.Normlinf();
            MPI_Allreduce(MPI_IN_PLACE, &d, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
            EXPECT_LT(d, 1e-8);
        }
    }
}

// The unusable record sits on the last process only: that process names its fault, the
// others learn that one of them failed, and no process is left waiting inside the solve.
TEST(MultiPointConstraints, SaddlePointSolveRejectsUnusableRecords)
{
    PoissonProblem problem(3);
    int const size = problem.space->GetTrueVSize();
    int rank = 0, ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    bool const last = rank == ranks - 1;

    MultiPointConstraints usable(0, size);
    usable.constraintMatrix.Finalize();
    MultiPointConstraints wrongWidth = potentialJump({0, 1}, size + 1, 1.0);
    // Finalize is left out on purpose: the open matrix is the fault this case presents.
    MultiPointConstraints open(1, size);
    open.constraintMatrix.Add(0, 0, 1.0);
    MultiPointConstraints moreValues = potentialJump({0, 1}, size, 1.0);
    moreValues.rhs.SetSize(3);
    // SetSize may leave new entries undefined, so all three are assigned.
    moreValues.rhs = 1.0;
    MultiPointConstraints fewerValues = potentialJump({0, 1}, size, 1.0);
    fewerValues.rhs.SetSize(0);
    struct Case
    {
        // Held by reference, so the records must outlive the loop.
        MultiPointConstraints const& record;
        std::string message;
        bool assertion; // also written to standard error
    };
    std::string const counts = "SolverMumps::solve: the multipoint constraints have 1 rows but ";
    for (auto const& c : {Case{wrongWidth, "Incompatible dimensions", true},
                          Case{open, "Matrix C is not finalized", true},
                          Case{moreValues, counts + "3 right-hand side values.", false},
                          Case{fewerValues, counts + "0 right-hand side values.", false}})
    {
        SCOPED_TRACE(c.message);
        // Stays empty when nothing is thrown, so a solve that accepts a bad record fails the
        // comparison below.
        std::string thrown;
        ::testing::internal::CaptureStderr();
        try
        {
            solveSaddlePoint(problem, last ? c.record : usable);
        }
        catch (std::exception const& e)
        {
            thrown = e.what();
        }
        // Placed after the try block so that the capture ends whether or not the solve throws.
        std::string const written = ::testing::internal::GetCapturedStderr();
        if (last)
        {
            EXPECT_EQ(thrown, c.message);
            EXPECT_EQ(written, c.assertion ? "Assertion failed: " + c.message + "\n" : std::string());
        }
        else
        {
            EXPECT_EQ(thrown, "SolverMumps::solve: the multipoint constraints of another process are invalid.");
            EXPECT_EQ(written, "");
        }
    }
}

TEST(MultiPointConstraints, ConstraintsRefuseACondensedForm)
{
    // Order 2 gives each hexahedron an interior dof to condense; order 1 has none.
    PoissonProblem problem(2, 2, true);
    // Even a record without rows is refused.
    MultiPointConstraints none(0, problem.space->GetTrueVSize());
    none.constraintMatrix.Finalize();
    SolverAmg::Settings settings;
    std::string const refusal = ": multipoint constraints cannot be combined with static condensation; "
                                "assemble the field without condensation when it has constraints.";
    EXPECT_THROW_MSG(
        SolverAmg::solve(*problem.a, *problem.b, *problem.variable, problem.essentialTrueDofs, none, settings),
        std::invalid_argument, "SolverAmg::solve" + refusal);
    EXPECT_THROW_MSG(solveSaddlePoint(problem, none), std::invalid_argument, "SolverMumps::solve" + refusal);
}

} // namespace
