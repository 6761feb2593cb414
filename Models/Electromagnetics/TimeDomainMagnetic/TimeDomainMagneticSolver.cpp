/*
 * Takes one linear step of a nonlinear or time-stepping iteration. Both solve overloads assemble
 * the manager's first field and pass on to the block solve, which gathers the blocks of the active
 * contributions into one system, runs preconditioned conjugate gradients on its Schur complement
 * and hands each contribution its part of the result. The contributions return squared norms, from
 * which the relative change is formed. The field must be assembled before the blocks are set, and
 * the blocks set before the recovery.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Numerics/Solvers/BestIterate.hpp"
#include "Numerics/Solvers/InPlaceSchurComplementOperator.hpp"
#include "Numerics/Solvers/SolverOutput.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

TimeDomainMagneticSolver::TimeDomainMagneticSolver(Properties const& properties) : SerializableObject(properties)
{
    settings_.load(properties);
    // The header's load() is empty, so stored values enter here alone; the keys must match those
    // written by save().
    properties.load(caching_, "PreconditionerCaching");
    properties.load(use_high_order_acceleration_, "UseHighOrderAcceleration");
}

void TimeDomainMagneticSolver::save(Properties& properties) const
{
    saveClassName(properties);
    settings_.save(properties);
    properties.save("PreconditionerCaching", caching_);
    properties.save("UseHighOrderAcceleration", use_high_order_acceleration_);
}

namespace {

// Turns an empty manager into a clear exception before any assembly starts.
WeakFormField& firstField(WeakFormManager& manager)
{
    if (manager.numberOfFields() == 0)
        throw std::out_of_range("TimeDomainMagneticSolver: the weak-form manager has no field to assemble.");
    return manager.field(0);
}

} // namespace

std::optional<double> TimeDomainMagneticSolver::solve(WeakFormManager& manager, mfem::ParFiniteElementSpace&,
                                                      GfVariable& A, mfem::GridFunction& auxiliary,
                                                      Conditions const&, Contributions const& contributions) const
{
    // Leaves before assembly, so a frozen solver changes nothing, and the empty result stays
    // distinct from a relative change of 0.
    if (settings_.frozen) return std::nullopt;
    {
        PerformanceTracker timer("TimeDomainMagneticModel::assemble");
        firstField(manager).assembleAndFinalize(A.getGridFunction(), auxiliary);
    }
    return solveBlockSystem(manager, contributions);
}

// Differs from the other overload only in the assembly, which gets no solution or auxiliary field.
std::optional<double> TimeDomainMagneticSolver::solve(WeakFormManager& manager, Conditions const&,
                                                      Contributions const& contributions) const
{
    if (settings_.frozen) return std::nullopt;
    {
        PerformanceTracker timer("TimeDomainMagneticModel::assemble");
        firstField(manager).assembleAndFinalize();
    }
    return solveBlockSystem(manager, contributions);
}

std::optional<double> TimeDomainMagneticSolver::solveBlockSystem(WeakFormManager& manager,
                                                                 Contributions const& contributions) const
{
    // These three outlive the scope below. The block system and the sub-matrices it refers to are
    // released at its end, before the field is updated.
    double numerator = 0.0;
    double denominator = 0.0;
    bool discarded = false;
    {
        PerformanceTracker timer("TimeDomainMagneticModel::solve");
        mfem::Array<int> offsets;
        // Offsets start as sizes behind a leading 0 and become block starts by the partial sum:
        // sizes 1000, 1 and 2 give 0, 1000, 1001, 1003.
        offsets.Append(0);
        std::vector<BlockInfo> infos;
        std::vector<LinearSystemContributionTrait const*> active;
        std::vector<std::vector<int>> blocks;
        for (auto const* contribution : contributions)
        {
            // An inactive contribution gets no entry in active or blocks, so the index c below
            // counts active contributions, not positions in the input.
            if (!contribution->isActive()) continue;
            active.push_back(contribution);
            blocks.emplace_back();
            for (auto const& info : contribution->getBlockInfos())
            {
                offsets.Append(info.size);
                // Global block numbers per contribution: one with a single block followed by one
                // with two gives {0} and {1, 2}.
                blocks.back().push_back(static_cast<int>(infos.size()));
                infos.push_back(info);
            }
        }
        offsets.PartialSum();
        BlockSystem system(offsets, infos);
        BlockSystemView view{*system.op, *system.rhs, *system.solution};

        // Shares ownership of the sub-matrices until the recovery is done, since a contribution
        // may put only a raw matrix pointer into the block operator.
        std::vector<std::shared_ptr<BlockSubMatrix>> kept;
        std::shared_ptr<mfem::Solver> preconditioner;
        {
            PerformanceTracker build("TimeDomainMagneticModel::solve::build");
            for (std::size_t c = 0; c < active.size(); ++c)
            {
                auto subs = active[c]->setSubMatrices(view, blocks[c]);
                // Only the first active contribution supplies the preconditioner, so the field
                // must come before the circuits in the list.
                if (c == 0 && !subs.empty()) preconditioner = subs.front()->preconditioner;
                kept.insert(kept.end(), subs.begin(), subs.end());
            }
        }
        if (!preconditioner)
            throw std::runtime_error("TimeDomainMagneticSolver: the field block was set without a preconditioner.");
        // The contributions wrote through the block views; the whole vectors must see that data
        // before the solver reads them.
        system.rhs->SyncFromBlocks();
        system.solution->SyncFromBlocks();
        InPlaceSchurComplementOperator schur(system);

        mfem::CGSolver cg(MPI_COMM_WORLD);
        cg.SetOperator(schur);
        cg.SetPreconditioner(*preconditioner);
        cg.SetMaxIter(settings_.iterationNumber);
        cg.SetRelTol(settings_.relativeTolerance);
        cg.SetAbsTol(settings_.absoluteTolerance);
        // Starts from the solution values the contributions set instead of from zero.
        cg.iterative_mode = true;
        Numerics::setSolverOutput(cg, verbose_);
        BestIterateKeeper keeper;
        cg.SetMonitor(keeper);
        {
            PerformanceTracker iterate("TimeDomainMagneticModel::solve::iterate");
            schur.solve(cg, *system.solution, *system.rhs);
        }
        cg_iteration_counts_.push_back(cg.GetNumIterations());
        correction_floor_.observe(cg.GetInitialNorm());
        if (!cg.GetConverged())
        {
            double const r0 = cg.GetInitialNorm();
            double const r = cg.GetFinalNorm();
            // Example: a residual going from 1e-3 to 8e-4 gives 0.8 and is discarded; 4e-4 gives
            // 0.4 and is kept with a warning. If both are zero the quotient is NaN, the test fails
            // and the correction is kept.
            if (r >= 0.0 && r0 >= 0.0 && r / r0 > 0.5)
            {
                Logger::log(Verbosity::WARNING,
                            "TimeDomainMagneticModel: Iterative solver made no progress (relative residual {:.2e}); "
                            "discarding the correction — the iterate is already at the residual floor.",
                            r / r0);
                *system.solution = 0.0;
                discarded = true;
            }
            else
            {
                Logger::log(Verbosity::WARNING,
                            "TimeDomainMagneticModel: Iterative solver failed to converge. Results might be inaccurate.");
            }
            // Far above the floor the step has not reached its answer, whichever way it ended.
            // A kept correction is the solve's best iterate, which the keeper put in place.
            double const keptResidual = discarded ? r0 : keeper.restored() ? keeper.keptNorm() : r;
            // Judges the residual of what is kept: the initial one after a discard, otherwise the
            // restored best or the final one. A failure is only noted; the recovery still runs.
            if (!correction_floor_.accepts(keptResidual, settings_.relativeTolerance,
                                           settings_.absoluteTolerance))
                SolveOutcome::noteFailure();
        }
        // The reverse of the earlier sync: the solver wrote the whole vector, and the
        // contributions read single blocks.
        system.solution->SyncToBlocks();
        {
            PerformanceTracker recover("TimeDomainMagneticModel::recover");
            for (std::size_t c = 0; c < active.size(); ++c)
            {
                // Underrelaxation is left to each contribution. Sums are taken before the root:
                // (4, 100) and (0, 0) give sqrt(4/100) = 0.2.
                auto [n, d] = active[c]->recover(*system.solution, blocks[c], settings_.underrelaxationFactor);
                numerator += n;
                denominator += d;
            }
        }
    }
    // A kept system is what the next step starts from; its next assembly starts afresh
    // wherever it cannot be kept.
    if (!firstField(manager).hasKeepKey())
    {
        PerformanceTracker clean("TimeDomainMagneticModel::clean");
        firstField(manager).update();
    }
    // A discarded correction is not a converged step: the zero update would otherwise
    // report a relative change of 0.
    if (discarded) return discardedCorrection;
    // The lower bound avoids dividing by zero: a zero change of a zero solution gives 0, not NaN.
    return std::sqrt(numerator / std::max(denominator, std::numeric_limits<double>::min()));
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticSolver)
