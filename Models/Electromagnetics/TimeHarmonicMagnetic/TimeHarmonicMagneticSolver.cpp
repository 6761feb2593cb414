/*
 * Solves the linear system of one time-harmonic magnetic step and applies the result as a
 * correction. The solver gathers the blocks of its active contributions into one system, lets a
 * Schur complement operator take the unknowns beyond the two field blocks out of the iteration,
 * runs flexible GMRES, then hands the scaled correction back to each contribution. Its
 * preconditioner may be the AMS-PCG one defined here, which must have its inner solvers built
 * before the first application, sets itself up lazily on that application and keeps its AMS object
 * when the matrix changes. When both field blocks share that object, they are solved as a pair.
 */
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Numerics/Solvers/BlockSystem.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Solvers/InPlaceSchurComplementOperator.hpp"
#include "Numerics/Solvers/LinearSystemContribution.hpp"
#include "Numerics/Solvers/PairedAmsPcg.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

// Takes ownership of the matrix and keeps a plain pointer to the space, which must outlive this
// object. The base class is initialised first, so the sizes are read before the matrix is moved
// away. Nothing is built yet: an application before buildInnerSolvers throws.
AmsPcgPreconditioner::AmsPcgPreconditioner(mfem::ParFiniteElementSpace* space,
                                           std::unique_ptr<mfem::HypreParMatrix> matrix)
    : mfem::Solver(matrix->Height(), matrix->Width()), space_(space), matrix_(std::move(matrix))
{
}

AmsPcgPreconditioner::~AmsPcgPreconditioner()
{
    // Users go before what they use: the pair was given the AMS handle and the matrix, the
    // conjugate-gradient solver refers to both, and the AMS works on the matrix.
    pair_.reset();
    pcg_.reset();
    ams_.reset();
    matrix_.reset();
}

namespace {

// The short inner solve of every application: it ends at its tolerance. Where the eddy
// term sigma omega is small beside the curl-curl of a conductor's cells (a low frequency,
// long cells), one auxiliary-space cycle reduces the residual little, and reaching 0.01
// takes some 100 steps; an inner solve cut off at 20 left a preconditioner too rough for the
// flexible GMRES to get past its plateau. Where 20 steps suffice nothing changes.
constexpr double innerTolerance = 0.01;
constexpr int innerIterations = 200;

// The block-diagonal preconditioner whose two field blocks, when one AMS-PCG preconditioner
// serves both, are solved together.
class FieldBlockPreconditioner : public mfem::BlockDiagonalPreconditioner
{
  public:
    using mfem::BlockDiagonalPreconditioner::BlockDiagonalPreconditioner;

    // Null keeps the ordinary block-by-block application, so the result of a failed cast may be
    // passed directly.
    void pairFieldBlocks(AmsPcgPreconditioner const* shared) { shared_ = shared; }

    void Mult(mfem::Vector const& x, mfem::Vector& y) const override
    {
        if (shared_ == nullptr)
        {
            // The base class applies each diagonal block on its own and copies the input through
            // where no block was set.
            mfem::BlockDiagonalPreconditioner::Mult(x, y);
            return;
        }
        mfem::Array<int> const& offsets = Offsets();
        int const size = offsets[1] - offsets[0];
        mfem::Vector x0, x1, y0, y1;
        // These are views into x and y, not copies. With offsets 0, 500, 1000, x0 covers entries 0
        // to 499 and x1 entries 500 to 999. MakeRef wants a non-const vector, hence the cast;
        // multPair takes both inputs as const.
        x0.MakeRef(const_cast<mfem::Vector&>(x), offsets[0], size);
        x1.MakeRef(const_cast<mfem::Vector&>(x), offsets[1], offsets[2] - offsets[1]);
        y0.MakeRef(y, offsets[0], size);
        y1.MakeRef(y, offsets[1], offsets[2] - offsets[1]);
        shared_->multPair(x0, y0, x1, y1);
    }

  private:
    AmsPcgPreconditioner const* shared_ = nullptr;
};

} // namespace

void AmsPcgPreconditioner::buildInnerSolvers()
{
    // Both objects depend on the AMS object replaced below, so they are dropped before it.
    pair_.reset();
    pcg_.reset();
    inner_iterations_.clear();
    ams_ = makeFirstOrderInterpolationAms(*space_, *matrix_);
    ++ams_builds_;
    pcg_ = std::make_shared<mfem::HyprePCG>(*matrix_);
    pcg_->SetTol(innerTolerance);
    pcg_->SetMaxIter(innerIterations);
    pcg_->SetPrintLevel(0);
    pcg_->SetPreconditioner(*ams_);
    // The set-up of the auxiliary multigrids on a nearly singular part reports a generic
    // error that the solve handles, as the auxiliary-space solver itself is told: left to
    // abort, it ends a run whose preconditioned solve converges.
    pcg_->SetErrorMode(mfem::HypreSolver::IGNORE_HYPRE_ERRORS);
    // One cycle per call: the AMS acts as a preconditioner only, and the conjugate-gradient solver
    // around it does the iterating.
    HYPRE_AMSSetTol(static_cast<HYPRE_Solver>(*ams_), 0.1);
    HYPRE_AMSSetMaxIter(static_cast<HYPRE_Solver>(*ams_), 1);
    set_up_ = false;
}

// Swaps the matrix while keeping the AMS and conjugate-gradient objects, so getAmsBuildCount does
// not rise. It may also come before buildInnerSolvers, which then builds on the new matrix.
void AmsPcgPreconditioner::updateOperator(std::unique_ptr<mfem::HypreParMatrix> matrix)
{
    pair_.reset();
    // The solver is pointed at the new matrix while the old one is still alive; the move on the
    // next line frees the old one.
    if (pcg_) pcg_->SetOperator(*matrix);
    matrix_ = std::move(matrix);
    inner_iterations_.clear();
    // The old set-up belongs to the old matrix, so the next application must repeat it.
    set_up_ = false;
    height = matrix_->Height();
    width = matrix_->Width();
}

// Runs the expensive set-up at most once per matrix. It is const because the preconditioner is
// applied through const methods, which is why the flag, the pair and the iteration counts are
// mutable.
void AmsPcgPreconditioner::setUpOnce(mfem::Vector const& x, mfem::Vector& y) const
{
    if (!pcg_) throw std::runtime_error("AmsPcgPreconditioner: the inner solvers are not built.");
    if (set_up_) return;
    // The first application after a new matrix sets up the auxiliary-space solver.
    PerformanceTracker setup("AmsPcgPreconditioner::setup");
    pcg_->Setup(x, y);
    set_up_ = true;
    auto const handle = static_cast<HYPRE_Solver>(*ams_);
    // Built only after Setup, since the paired solver takes over a handle that has been set up.
    // Where the handle is not supported, pair_ stays null and multPair falls back to two single
    // solves.
    if (PairedAmsPcg::supports(handle)) pair_ = std::make_unique<PairedAmsPcg>(*matrix_, handle);
}

void AmsPcgPreconditioner::applyOne(mfem::Vector const& x, mfem::Vector& y) const
{
    // The inner solver takes y as its starting guess, so leftovers in y would make the result
    // depend on more than x.
    y = 0.0;
    setUpOnce(x, y);
    pcg_->Mult(x, y);
    int iterations = 0;
    pcg_->GetNumIterations(iterations);
    inner_iterations_.push_back(iterations);
}

void AmsPcgPreconditioner::Mult(mfem::Vector const& x, mfem::Vector& y) const
{
    PerformanceTracker timer("AmsPcgPreconditioner::Mult");
    applyOne(x, y);
}

// Solves for both field blocks and records two iteration counts, the one for x0 first, whichever
// branch runs: 12 and 15 steps append 12, then 15. It is timed under the same label as Mult, so
// both kinds of application add up in one entry.
void AmsPcgPreconditioner::multPair(mfem::Vector const& x0, mfem::Vector& y0, mfem::Vector const& x1,
                                    mfem::Vector& y1) const
{
    PerformanceTracker timer("AmsPcgPreconditioner::Mult");
    y0 = 0.0;
    y1 = 0.0;
    setUpOnce(x0, y0);
    if (pair_)
    {
        auto const iterations = pair_->solve(innerTolerance, innerIterations, x0, x1, y0, y1);
        inner_iterations_.push_back(iterations[0]);
        inner_iterations_.push_back(iterations[1]);
    }
    else
    {
        // The set-up is already done here, so the check inside applyOne returns at once.
        applyOne(x0, y0);
        applyOne(x1, y1);
    }
}

void AmsPcgPreconditioner::SetOperator(mfem::Operator const&)
{
    throw std::runtime_error("AmsPcgPreconditioner: use updateOperator(unique_ptr) to reuse the cached AMS auxiliary");
}

namespace {

// The Krylov method's convergence test compares its residual against NaN, which never
// passes: it would take every iteration it is allowed, each of them collective and each
// with its preconditioner's own iterations, before the non-finite residual could be seen.
// The residual norm is a global reduction, alike on every process, so all stop together.
struct NonFiniteResidual
{
    double norm;
};

class StopAtNonFiniteResidual : public mfem::IterativeSolverMonitor
{
  public:
    explicit StopAtNonFiniteResidual(mfem::IterativeSolverMonitor* forward) : forward_(forward) {}

    void MonitorResidual(int iteration, double norm, mfem::Vector const& residual, bool final) override
    {
        // Forwarded before the throw, so that the recorded history also shows the non-finite norm
        // that ended the solve.
        if (forward_) forward_->MonitorResidual(iteration, norm, residual, final);
        if (!std::isfinite(norm)) throw NonFiniteResidual{norm};
    }

    void MonitorSolution(int iteration, double norm, mfem::Vector const& solution, bool final) override
    {
        if (forward_) forward_->MonitorSolution(iteration, norm, solution, final);
    }

  private:
    // Not owned; null when nobody listens.
    mfem::IterativeSolverMonitor* forward_;
};

} // namespace

TimeHarmonicMagneticSolver::TimeHarmonicMagneticSolver() = default;

TimeHarmonicMagneticSolver::TimeHarmonicMagneticSolver(Properties const& properties) : SerializableObject(properties)
{
    // Only the iteration settings are read here; verbosity, relaxation type and the direct flag
    // start from their defaults and change through their setters.
    settings_.load(properties);
}

TimeHarmonicMagneticSolver::~TimeHarmonicMagneticSolver() = default;

void TimeHarmonicMagneticSolver::load(Properties const&) {}

void TimeHarmonicMagneticSolver::save(Properties& properties) const
{
    saveClassName(properties);
    settings_.save(properties);
}

void TimeHarmonicMagneticSolver::resetRelaxation()
{
    aitken_.reset(settings_.underrelaxationFactor);
}

std::optional<double> TimeHarmonicMagneticSolver::solve(
    WeakFormManagerComplex& forms, mfem::ParComplexGridFunction& field,
    std::vector<std::shared_ptr<TimeHarmonicMagneticConditionTrait>> const&,
    std::vector<LinearSystemContributionTrait const*> const& contributions) const
{
    monitor_.clear();
    // Leaves before anything is assembled. The residual history is already cleared, while the last
    // iteration count keeps its earlier value.
    if (settings_.frozen) return std::nullopt;
    {
        PerformanceTracker timer("TimeHarmonicMagneticSolver::assemble");
        forms.assembleAndFinalize(field);
    }
    double relative = 0.0;
    {
        PerformanceTracker timer("TimeHarmonicMagneticSolver::solve");
        std::vector<LinearSystemContributionTrait const*> active;
        for (auto const* contribution : contributions)
            if (contribution->isActive()) active.push_back(contribution);

        // Running offsets of all blocks and of the first two. For a model with two blocks of 500
        // and a circuit block of 3, all becomes 0, 500, 1000, 1003 and firstTwo 0, 500, 1000;
        // indices holds 0 and 1 for the model and 2 for the circuit.
        std::vector<int> all{0};
        std::vector<int> firstTwo{0};
        std::vector<BlockInfo> infos;
        std::vector<std::vector<int>> indices(active.size());
        int n = 0;
        for (std::size_t k = 0; k < active.size(); ++k)
        {
            for (auto const& info : active[k]->getBlockInfos())
            {
                Logger::log(Verbosity::DEBUG, "TimeHarmonicMagneticModel: Add LinearSystem {} ({})", info.size,
                            info.name);
                if (n < 2) firstTwo.push_back(firstTwo.back() + info.size);
                all.push_back(all.back() + info.size);
                indices[k].push_back(n);
                infos.push_back(info);
                ++n;
            }
        }
        auto toArray = [](std::vector<int> const& values) {
            mfem::Array<int> result(static_cast<int>(values.size()));
            for (int i = 0; i < result.Size(); ++i) result[i] = values[i];
            return result;
        };
        mfem::Array<int> const offsets = toArray(all);
        mfem::Array<int> const preconditionerOffsets = toArray(firstTwo);
        BlockSystem system(offsets, infos);

        // Keeps the blocks' preconditioners alive: the block preconditioner below receives raw
        // pointers, so this list must outlive the solve.
        std::vector<std::shared_ptr<BlockSubMatrix>> subMatrices;
        {
            PerformanceTracker build("TimeHarmonicMagneticSolver::solve::build");
            BlockSystemView view{*system.op, *system.rhs, *system.solution};
            for (std::size_t k = 0; k < active.size(); ++k)
                for (auto& sub : active[k]->setSubMatrices(view, indices[k])) subMatrices.push_back(std::move(sub));
        }
        // The contributions wrote through the individual blocks; this makes the whole vectors see
        // those values before they are used as one.
        system.rhs->SyncFromBlocks();
        system.solution->SyncFromBlocks();
        InPlaceSchurComplementOperator schur(system);

        // The flexible variant is needed because each preconditioner application is itself an
        // iterative solve, so it is not the same linear operator at every step.
        mfem::FGMRESSolver gmres(field.ParFESpace()->GetComm());
        gmres.SetOperator(schur);
        gmres.SetRelTol(settings_.relativeTolerance);
        gmres.SetAbsTol(settings_.absoluteTolerance);
        gmres.SetMaxIter(settings_.iterationNumber);
        // The Krylov space is as large as the iteration limit, so the method never restarts;
        // memory grows with that limit.
        gmres.SetKDim(settings_.iterationNumber);
        gmres.SetPrintLevel(0);
        // Residuals reach the history only in verbose runs, but the non-finite check is active in
        // every run.
        StopAtNonFiniteResidual stopAtNonFinite(verbose_ ? &monitor_ : nullptr);
        gmres.SetMonitor(stopAtNonFinite);
        if (verbose_)
        {
            if (Parallel::isMain())
            {
                monitor_.setMainProcess(true);
                std::cout << std::format("Time-Harmonic Magnetic Iterative Solver: Max Iterations {} and Tolerance {}",
                                         settings_.iterationNumber, settings_.relativeTolerance)
                          << std::endl;
            }
        }

        FieldBlockPreconditioner preconditioner(preconditionerOffsets);
        for (std::size_t i = 0; i < subMatrices.size(); ++i)
        {
            bool const has = subMatrices[i]->preconditioner != nullptr;
            Logger::log(Verbosity::DEBUG, "TimeHarmonicMagneticModel: System[{}] - Preconditioner: {}", i,
                        has ? "Yes" : "No");
            // The position in the list serves as the block number, so the contributions must
            // deliver the two field blocks first and in block order.
            if (has && i < 2) preconditioner.SetDiagonalBlock(static_cast<int>(i), subMatrices[i]->preconditioner.get());
        }
        // Pairing needs exactly two preconditioned blocks sharing one object. If both pointers are
        // null or the object is of another type, the cast gives null and the blocks are applied
        // separately.
        if (subMatrices.size() >= 2 && preconditionerOffsets.Size() == 3 &&
            subMatrices[0]->preconditioner == subMatrices[1]->preconditioner)
            preconditioner.pairFieldBlocks(
                dynamic_cast<AmsPcgPreconditioner const*>(subMatrices[0]->preconditioner.get()));
        gmres.SetPreconditioner(preconditioner);

        std::optional<double> nonFinite;
        {
            PerformanceTracker iterate("TimeHarmonicMagneticSolver::solve::iterate");
            try
            {
                schur.solve(gmres, *system.solution, *system.rhs);
            }
            catch (NonFiniteResidual const& stopped)
            {
                nonFinite = stopped.norm;
            }
        }
        // After the exception GMRES has not recorded a count of its own, so the limit is reported
        // instead.
        last_iterations_ = nonFinite ? settings_.iterationNumber : gmres.GetNumIterations();

        // A residual or a correction that is not a number must not reach the fields, whether
        // or not the Krylov solver calls itself converged (its convergence test compares
        // against NaN). Every process decides alike.
        double const r0 = gmres.GetInitialNorm();
        double const r = nonFinite ? *nonFinite : gmres.GetFinalNorm();
        int finite = !nonFinite && std::isfinite(r) && std::isfinite(r0) ? 1 : 0;
        for (int i = 0; finite && i < system.solution->Size(); ++i)
            if (!std::isfinite((*system.solution)(i))) finite = 0;
        // Solution entries are local, so one process may find a bad value that the others do not
        // see. The minimum of 1, 0, 1 is 0, and all of them throw together instead of some waiting
        // in a later collective call.
        Parallel::AllReduce(&finite, 1, Parallel::Reduction::Min);
        if (!finite)
            throw std::runtime_error(std::format(
                "TimeHarmonicMagneticModel: the iterative solver ended with a non-finite residual or correction "
                "(residual {} of initial {}); the correction was discarded.",
                r, r0));

        // Recorded for each finite solve, converged or not, and before accepts is asked below.
        correction_floor_.observe(r0);
        double stalled = 0.0;
        if (!gmres.GetConverged())
        {
            // With r0 = 1e-4, a final 4e-5 gives 0.4: the correction is kept with a warning. A
            // final 8e-5 gives 0.8: the correction is discarded. A negative norm allows no such
            // judgement, so the correction is kept.
            double const ratio = r / r0;
            if (r < 0.0 || r0 < 0.0 || ratio <= 0.5)
            {
                Logger::log(Verbosity::WARNING,
                            "TimeHarmonicMagneticModel: Iterative solver failed to converge. Results might be "
                            "inaccurate.");
            }
            else
            {
                Logger::log(Verbosity::WARNING,
                            "TimeHarmonicMagneticModel: Iterative solver made no progress (relative residual {:.2e}); "
                            "discarding the correction — the iterate is already at the residual floor.",
                            ratio);
                *system.solution = 0.0;
                // A positive value marks the discarded correction. The fields then stay as they
                // were, so the floor test below judges the initial residual rather than the final
                // one.
                stalled = ratio;
            }
            // Far above the floor the iteration has not reached its answer, whichever way it ended.
            if (!correction_floor_.accepts(stalled > 0.0 ? r0 : r, settings_.relativeTolerance,
                                           settings_.absoluteTolerance))
                SolveOutcome::noteFailure();
        }

        double factor = settings_.underrelaxationFactor;
        if (relaxation_type_ == RelaxationType::Aitken) factor = aitken_.factor(*field.ParFESpace(), *system.solution);
        // The whole vector may have been zeroed above, so the blocks are brought up to date before
        // the contributions read them.
        system.solution->SyncToBlocks();

        {
            PerformanceTracker recoverTimer("TimeHarmonicMagneticSolver::recover");
            double corrections = 0.0;
            double values = 0.0;
            for (std::size_t k = 0; k < active.size(); ++k)
            {
                // Each contribution applies its share, scaled by factor, and returns a correction
                // term and a value term. These are summed before the root is taken: (1e-8, 1) and
                // (3e-8, 3) give sqrt(4e-8 / 4) = 1e-4.
                auto [a, b] = active[k]->recover(*system.solution, indices[k], factor);
                corrections += a;
                values += b;
            }
            // The smallest positive double stands in for a zero sum, so an all-zero field with no
            // correction gives 0 rather than NaN.
            relative = std::sqrt(corrections / std::max(std::numeric_limits<double>::min(), values));
        }
        // The zeroed correction alone would give a small value and read as convergence.
        if (stalled > 0.0) relative = stalled;
    }
    {
        PerformanceTracker timer("TimeHarmonicMagneticSolver::clean");
        // The block system, its submatrices and the Krylov solver have gone out of scope by now,
        // so the forms are updated after their last use here.
        forms.update();
    }
    return relative;
}

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMagnetic::TimeHarmonicMagneticSolver)
