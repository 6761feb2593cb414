#include "Numerics/Solvers/BestIterate.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace vornel;

namespace {

// Unpreconditioned conjugate gradients on widely spread eigenvalues: the residual rises and
// falls from one iteration to the next, as on the near-null space of a regularised operator.
struct SpreadSystem
{
    mfem::SparseMatrix A{40};
    mfem::Vector b{40};

    SpreadSystem()
    {
        for (int i = 0; i < 40; ++i)
        {
            A.Add(i, i, std::pow(10.0, -6.0 + 8.0 * i / 39.0));
            b(i) = 1.0 + 0.1 * i;
        }
        A.Finalize();
    }

    double residual(mfem::Vector const& x) const
    {
        mfem::Vector r(b);
        A.AddMult(x, r, -1.0);
        return r.Norml2();
    }
};

struct History : mfem::IterativeSolverMonitor
{
    std::vector<double> squared;
    void MonitorResidual(int, double norm, mfem::Vector const&, bool final) override
    {
        if (!final) squared.push_back(norm);
    }
};

struct Outcome
{
    mfem::Vector x;
    std::vector<double> squared;
    double finalNorm;
    bool converged;
};

Outcome solve(SpreadSystem const& system, int iterations, double tolerance, BestIterateKeeper* keeper)
{
    mfem::CGSolver cg;
    cg.SetOperator(system.A);
    cg.SetRelTol(tolerance);
    cg.SetAbsTol(0.0);
    cg.SetMaxIter(iterations);
    cg.SetPrintLevel(-1);
    History history;
    // One monitor per solver: the keeper's run reads its history from a run without it.
    cg.SetMonitor(keeper ? static_cast<mfem::IterativeSolverMonitor&>(*keeper) : history);
    mfem::Vector x(system.b.Size());
    x = 0.0;
    cg.Mult(system.b, x);
    return {x, history.squared, cg.GetFinalNorm(), cg.GetConverged()};
}

} // namespace

TEST(BestIterate, ASolveStoppedShortAboveAnEarlierIterateEndsOnTheBestOne)
{
    SpreadSystem const system;
    int found = 0;
    for (int cap = 2; cap <= 40; ++cap)
    {
        Outcome const plain = solve(system, cap, 1e-14, nullptr);
        ASSERT_FALSE(plain.converged);
        double const best = *std::ranges::min_element(plain.squared);
        BestIterateKeeper keeper;
        Outcome const kept = solve(system, cap, 1e-14, &keeper);
        if (plain.squared.back() > best)
        {
            ++found;
            EXPECT_TRUE(keeper.restored()) << cap;
            EXPECT_NEAR(keeper.keptNorm(), std::sqrt(best), 1e-12 * std::sqrt(best)) << cap;
            // The iterate left is the one of smallest residual, not the last.
            EXPECT_LT(system.residual(kept.x), system.residual(plain.x)) << cap;
        }
        else
        {
            EXPECT_FALSE(keeper.restored()) << cap;
            EXPECT_EQ(kept.x.DistanceTo(plain.x), 0.0) << cap;
            EXPECT_DOUBLE_EQ(keeper.keptNorm(), plain.finalNorm) << cap;
        }
    }
    // Without such stops the case shows nothing.
    EXPECT_GT(found, 3);
}

TEST(BestIterate, AConvergedSolveKeepsItsOwnLastIterate)
{
    SpreadSystem const system;
    Outcome const plain = solve(system, 2000, 1e-10, nullptr);
    ASSERT_TRUE(plain.converged);
    BestIterateKeeper keeper;
    Outcome const kept = solve(system, 2000, 1e-10, &keeper);
    EXPECT_FALSE(keeper.restored());
    EXPECT_EQ(kept.x.DistanceTo(plain.x), 0.0);
    // A keeper reused for a second solve starts afresh.
    Outcome const again = solve(system, 3, 1e-14, &keeper);
    EXPECT_FALSE(again.converged);
    EXPECT_GT(keeper.keptNorm(), plain.finalNorm);
}
