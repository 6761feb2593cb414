/*
 * Solves or preconditions by V-cycles over the levels of a polynomial-order hierarchy.
 * setHierarchy takes ownership of a build, and finalizeSetup derives the smoothers, the coarse
 * solver and the work vectors from it. Mult then repeats vCycle from the finest level, which
 * recurses down to the assembled matrix of level 0. The work vectors are mutable members
 * overwritten by each cycle, so two Mult calls on one solver must not overlap.
 */
#include "Numerics/Multigrid/PMultigridSolver.hpp"

#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Support/Assert.hpp"
#include "Numerics/Multigrid/Smoothers.hpp"

#include <mfem.hpp>

namespace vornel::Multigrid {

namespace {

// Compares exactly, with no tolerance; an empty vector counts as zero and a NaN entry as nonzero.
bool isZero(mfem::Vector const& x)
{
    double const* v = x.HostRead();
    for (int i = 0; i < x.Size(); ++i)
        if (v[i] != 0.0) return false;
    return true;
}

// The branches below run different sequences of communicating products, so every
// process must take the same one: a process whose part of x is zero (or empty) follows
// the others unless x is zero everywhere.
bool isZeroEverywhere(mfem::Vector const& x, MPI_Comm comm)
{
    int nonzero = isZero(x) ? 0 : 1;
    // With local flags 0, 1, 0 on three processes the maximum is 1 on each of them, so all three
    // return false.
    MPI_Allreduce(MPI_IN_PLACE, &nonzero, 1, MPI_INT, MPI_MAX, comm);
    return nonzero == 0;
}

void zeroAt(mfem::Vector& v, mfem::Array<int> const& dofs)
{
    if (dofs.Size() > 0) v.SetSubVector(dofs, 0.0);
}

} // namespace

PMultigridSolver::PMultigridSolver(FeSpaceHCurlHierarchy const& hierarchy, CoarseFactory coarse_factory,
                                   int cheby_order, int cycle_iter)
    : mfem::Solver(0), hierarchy_(hierarchy), coarse_factory_(std::move(coarse_factory)), cheby_order_(cheby_order),
      cycle_iter_(cycle_iter)
{
    assert_with_message(hierarchy.p_max() >= 1, "PMultigrid: hierarchy must have at least 1 level");
    assert_with_message(cheby_order >= 1, "PMultigrid: cheby_order must be >= 1");
    assert_with_message(cycle_iter >= 1, "PMultigrid: cycle_iter must be >= 1");
}

PMultigridSolver::~PMultigridSolver() = default;

void PMultigridSolver::setHierarchy(Hierarchy hierarchy)
{
    // Smoothers of a previous build still refer to the operators replaced here; finalizeSetup
    // clears them before anything applies them.
    installed_ = std::move(hierarchy);
    assert_with_message(installed_.coarseMatrix != nullptr, "PMultigridSolver::setHierarchy: null coarse matrix");
    assert_with_message(static_cast<int>(installed_.levelOperators.size()) == hierarchy_.p_max(),
                        "PMultigridSolver::setHierarchy: expected finestLevel()+1 level operators");
    finalizeSetup(*installed_.coarseMatrix);
}

void PMultigridSolver::releaseHierarchy()
{
    // The smoothers refer to operators owned by installed_, so they go first. The reset of
    // coarse_solver_ is what makes Mult refuse to run.
    smoothers_.clear();
    coarse_solver_.reset();
    installed_ = Hierarchy();
    residuals_.clear();
    corrections_.clear();
    coarse_rhs_.clear();
    coarse_solutions_.clear();
}

void PMultigridSolver::finalizeSetup(mfem::HypreParMatrix& coarse)
{
    int const p_max = hierarchy_.p_max();
    smoothers_.clear();
    // Slot 0 stays null, as level 0 is handled by coarse_solver_.
    smoothers_.resize(p_max);
    for (int l = 1; l < p_max; ++l)
    {
        // Without auxiliary operators the smoother gets nullptr and forms G^T A G itself. The
        // nodal essential lists are read in both cases, so they need an entry for each level >= 1.
        mfem::Operator const* aux =
            installed_.auxiliaryOperators.empty() ? nullptr : installed_.auxiliaryOperators[l].get();
        smoothers_[l] = std::make_unique<HiptmairSmoother>(*installed_.levelOperators[l], hierarchy_.gradient(l),
                                                           installed_.auxiliaryEssentialTdofs[l], cheby_order_, 20,
                                                           1.1, aux);
    }
    {
        PerformanceTracker tracker("PMultigrid::setup::coarse");
        coarse_solver_ = coarse_factory_(coarse);
    }
    assert_with_message(coarse_solver_ != nullptr, "PMultigrid::finalizeSetup: coarse_factory returned nullptr");
    residuals_.assign(p_max, mfem::Vector());
    corrections_.assign(p_max, mfem::Vector());
    coarse_rhs_.assign(p_max, mfem::Vector());
    coarse_solutions_.assign(p_max, mfem::Vector());
    coarse_rhs_[0].SetSize(coarse.Height());
    coarse_solutions_[0].SetSize(coarse.Height());
    // A level's coarse right-hand side and solution serve the level above it, so the finest
    // level has none.
    for (int l = 1; l < p_max; ++l)
    {
        int const n = installed_.levelOperators[l]->Height();
        residuals_[l].SetSize(n);
        corrections_[l].SetSize(n);
        // With p_max = 3, entries 0 and 1 are sized and entry 2 stays empty.
        if (l + 1 < p_max)
        {
            coarse_rhs_[l].SetSize(n);
            coarse_solutions_[l].SetSize(n);
        }
    }
    int const finest = p_max == 1 ? coarse.Height() : installed_.levelOperators.back()->Height();
    height = width = finest;
}

void PMultigridSolver::SetOperator(mfem::Operator const&)
{
    assert_with_message(false, "PMultigridSolver: install the hierarchy via setHierarchy(), not SetOperator()");
}

mfem::Operator const* PMultigridSolver::auxiliaryOperator(int level) const
{
    // An empty list means that the smoothers use their own nodal operators; otherwise a level out
    // of range throws.
    if (installed_.auxiliaryOperators.empty()) return nullptr;
    return installed_.auxiliaryOperators.at(level).get();
}

void PMultigridSolver::Mult(mfem::Vector const& b, mfem::Vector& x) const
{
    assert_with_message(coarse_solver_ != nullptr, "PMultigrid::Mult called before setHierarchy");
    x.SetSize(height);
    // In iterative mode the caller's x is the initial guess of the first cycle; each later cycle
    // starts from the result of the one before.
    if (!iterative_mode) x = 0.0;
    for (int cycle = 0; cycle < cycle_iter_; ++cycle) vCycle(hierarchy_.p_max() - 1, b, x);
}

void PMultigridSolver::vCycle(int level, mfem::Vector const& b, mfem::Vector& x) const
{
    if (level == 0)
    {
        PerformanceTracker tracker("PMultigrid::coarse_solve");
        // With one level, a repeated cycle must solve for the remaining residual and add the
        // correction. With more levels, the caller passes a zeroed x, and b and x are themselves
        // coarse_rhs_[0] and coarse_solutions_[0], so these are free as scratch in the one-level
        // case only.
        if (hierarchy_.p_max() == 1 && !isZeroEverywhere(x, hierarchy_.space(0).GetComm()))
        {
            mfem::Vector& r = coarse_rhs_[0];
            mfem::Vector& e = coarse_solutions_[0];
            installed_.coarseMatrix->Mult(x, r);
            subtract(b, r, r);
            coarse_solver_->Mult(r, e);
            x += e;
        }
        else
        {
            x = 0.0;
            coarse_solver_->Mult(b, x);
        }
        return;
    }
    mfem::Operator const& A = *installed_.levelOperators[level];
    HiptmairSmoother const& S = *smoothers_[level];
    mfem::HypreParMatrix const& P = hierarchy_.prolongation(level - 1);
    mfem::Vector& r = residuals_[level];
    mfem::Vector& z = corrections_[level];
    mfem::Vector& c = coarse_rhs_[level - 1];
    mfem::Vector& e = coarse_solutions_[level - 1];

    // For a zero guess the residual is b itself, so smoothing b directly saves one operator
    // application.
    if (isZeroEverywhere(x, hierarchy_.space(level).GetComm()))
    {
        S.Mult(b, x);
    }
    else
    {
        A.Mult(x, r);
        subtract(b, r, r);
        S.Mult(r, z);
        x += z;
    }
    A.Mult(x, r);
    subtract(b, r, r);
    P.MultTranspose(r, c);
    // Fixed dofs take no correction: their rows are the identity, so a nonzero entry here would
    // come back as a change of a fixed value.
    zeroAt(c, installed_.levelEssentialTdofs[level - 1]);
    // The recursion reads e as its initial guess, and e still holds the correction of an earlier
    // cycle.
    e = 0.0;
    vCycle(level - 1, c, e);
    P.AddMult(e, x, 1.0);
    // This clears x itself at the essential dofs, not just the prolonged part; with identity rows
    // there, the next residual equals b at those dofs.
    zeroAt(x, installed_.levelEssentialTdofs[level]);
    A.Mult(x, r);
    subtract(b, r, r);
    S.MultTranspose(r, z);
    x += z;
}

} // namespace vornel::Multigrid
