/*
 * Performs one linearised update of the temperature: the conditions' constraints are applied to
 * the field, the assembled system is solved for an increment that starts from zero, and a relaxed
 * share of that increment is added. Two things outlive a single solve: the projection of tied
 * dofs, kept until onMeshChange, and the preconditioner, kept only while the manager's system
 * carries a keep key. The returned number measures the increment against the temperature, so that
 * the caller can judge convergence over its iterations.
 */
#include "Models/Thermal/SolidTemperatureSolver.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/ConstraintProjection.hpp"
#include "Core/Models/Constraints.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Thermal/ThermalTraits.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vornel::Models::Thermal {

namespace {

// Works on true dofs, each owned by exactly one process, so that summing the local results over
// all processes counts a shared dof once.
double localSumSq(GfVariable const& field)
{
    mfem::Vector trueDofs;
    field.getGridFunction().GetTrueDofs(trueDofs);
    return trueDofs * trueDofs;
}

} // namespace

SolidTemperatureSolver::SolidTemperatureSolver() : kept_(std::make_unique<SolverAmg::Kept>()) {}

SolidTemperatureSolver::SolidTemperatureSolver(Properties const& properties)
    : SerializableObject(properties), kept_(std::make_unique<SolverAmg::Kept>())
{
    settings_.load(properties);
}

SolidTemperatureSolver::~SolidTemperatureSolver() = default;

void SolidTemperatureSolver::save(Properties& properties) const
{
    saveClassName(properties);
    settings_.save(properties);
}

void SolidTemperatureSolver::resetRelaxation()
{
    aitken_.reset(settings_.underrelaxationFactor);
}

void SolidTemperatureSolver::onMeshChange()
{
    projection_.reset();
    kept_->forget();
}

void SolidTemperatureSolver::forgetKept()
{
    kept_->forget();
}

bool SolidTemperatureSolver::reusedPreconditioner() const
{
    return kept_->reused();
}

std::optional<double> SolidTemperatureSolver::solve(
    WeakFormManager const& manager, GfTemperature& temperature,
    std::vector<std::shared_ptr<TemperatureConditionTrait>> const& conditions)
{
    // An empty result means that nothing was solved; the return comes before the constraints, so a
    // frozen temperature keeps even its held dofs unchanged.
    if (settings_.frozen) return std::nullopt;
    PerformanceTracker timer("SolidTemperatureModel::solve");
    auto& space = temperature.getSpace();
    GfVariable increment(space);
    increment.getGridFunction() = 0.0;
    auto const essential = handle_constraints(conditions, temperature);

    SolverAmg::Settings settings;
    settings.name = "SolidTemperatureSolver";
    settings.relativeTolerance = settings_.relativeTolerance;
    settings.absoluteTolerance = settings_.absoluteTolerance;
    settings.maxIterations = settings_.iterationNumber;
    settings.nonConvergencePolicy = SolverNonConvergencePolicy::Print;
    settings.verbose = verbose_;
    auto const& machine = Simulation::hasInstance() ? Simulation::getInstance().getMachine() : nullptr;
    settings.gpu = machine && machine->useGPU();
    // Conjugate gradients need a symmetric operator; GMRES does not.
    settings.krylov = linearization_type_ == LinearizationType::Symmetric ? KrylovMethod::PCG : KrylovMethod::GMRES;

    if (!projection_)
    {
        std::vector<DofPair> pairs;
        for (auto const& condition : conditions)
        {
            auto own = condition->dofPairs(space);
            pairs.insert(pairs.end(), own.begin(), own.end());
        }
        // Decided on the sum over processes, so that all of them take the same branch: one without
        // pairs of its own must still build the projection if another has some.
        if (Parallel::GetSum(static_cast<int>(pairs.size())) > 0)
            projection_ = std::make_unique<ConstraintProjection>(std::move(pairs), space);
    }
    // The preconditioner is kept for a system the manager keeps.
    if (manager.field(0).hasKeepKey())
    {
        SolverAmg::solve(manager, increment, essential, projection_.get(), settings, *kept_);
    }
    else
    {
        // Forgotten here so that a later keyed system cannot pick up a preconditioner from before
        // this solve.
        kept_->forget();
        SolverAmg::solve(manager, increment, essential, projection_.get(), settings);
    }

    double w = settings_.underrelaxationFactor;
    if (relaxation_type_ == RelaxationType::Aitken)
    {
        mfem::Vector r;
        increment.getGridFunction().GetTrueDofs(r);
        w = aitken_.factor(space, r);
    }
    temperature.getGridFunction().Add(w, increment.getGridFunction());

    // Taken after the update, with the increment unrelaxed. Norms of 3 and 300 give sqrt(9 /
    // 90000) = 0.01; the smallest positive double keeps an all-zero temperature from dividing by
    // zero.
    double sums[2] = {localSumSq(increment), localSumSq(temperature)};
    Parallel::AllReduce(sums, 2);
    return std::sqrt(sums[0] / std::max(sums[1], std::numeric_limits<double>::min()));
}

} // namespace vornel::Models::Thermal

VORNEL_REGISTER_CLASS(vornel::Models::Thermal::SolidTemperatureSolver)
