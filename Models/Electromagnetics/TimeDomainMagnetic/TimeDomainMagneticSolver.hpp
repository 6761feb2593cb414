#pragma once
// The linear-solver settings of the time-domain magnetic model, and one Newton step of its
// block system in the A formulation: assemble at the current iterate, solve the block
// system by conjugate gradients on the Schur complement of the circuit blocks, and let
// every contribution take its part of the correction back.
#include "Core/Models/ImplicitSolverTrait.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Support/SolveOutcome.hpp"
#include "Models/Common/IterationSettings.hpp"
#include "Numerics/Nonlinear/LineSearch.hpp"
#include "Numerics/Solvers/LinearSystemContribution.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class WeakFormManager;
class GfVariable;
} // namespace vornel

namespace vornel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticConditionTrait;

enum class PreconditionerCaching : std::uint8_t
{
    // A new auxiliary-space preconditioner at every solve.
    Off = 0,
    // One preconditioner kept between solves, given each new matrix; its discrete gradient
    // and interpolation are built once per mesh.
    Geometry = 1,
};

class TimeDomainMagneticSolver : public SerializableObject, public SerializationTrait, public ImplicitSolverTrait
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.TimeDomainMagneticSolver")
    static constexpr auto Admits = Models::IterationSettings::Admits;

    using Conditions = std::vector<std::shared_ptr<TimeDomainMagneticConditionTrait>>;
    using Contributions = std::vector<LinearSystemContributionTrait const*>;

    TimeDomainMagneticSolver() = default;
    explicit TimeDomainMagneticSolver(Properties const& properties);

    void setIterationNumber(int iterations) override { settings_.setIterationNumber("TimeDomainMagneticSolver", iterations); }
    void setRelativeTolerance(double tolerance) override { settings_.setRelativeTolerance("TimeDomainMagneticSolver", tolerance); }
    void setAbsoluteTolerance(double tolerance) override { settings_.setAbsoluteTolerance("TimeDomainMagneticSolver", tolerance); }
    void setUnderrelaxationFactor(double factor) override
    {
        settings_.setUnderrelaxationFactor("TimeDomainMagneticSolver", factor);
    }
    void setVerbose(bool verbose) override { verbose_ = verbose; }
    void setFrozen(bool frozen) override { settings_.frozen = frozen; }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    void setPreconditionerCaching(PreconditionerCaching caching) { caching_ = caching; }
    void setUseHighOrderAcceleration(bool on) { use_high_order_acceleration_ = on; }
    PreconditionerCaching getPreconditionerCaching() const { return caching_; }
    bool useHighOrderAcceleration() const { return use_high_order_acceleration_; }
    int getIterationNumber() const { return settings_.iterationNumber; }
    double getRelativeTolerance() const { return settings_.relativeTolerance; }
    double getAbsoluteTolerance() const { return settings_.absoluteTolerance; }
    double getUnderrelaxationFactor() const { return settings_.underrelaxationFactor; }
    bool isFrozen() const { return settings_.frozen; }
    bool isVerbose() const { return verbose_; }
    std::span<int const> getCgIterationCounts() const { return cg_iteration_counts_; }
    void clearCgIterationCounts() { cg_iteration_counts_.clear(); }
    Nonlinear::LineSearch& getLineSearch() { return line_search_; }
    Nonlinear::LineSearch const& getLineSearch() const { return line_search_; }

    // Nothing when frozen; otherwise the relative size of the correction.
    std::optional<double> solve(WeakFormManager& manager, mfem::ParFiniteElementSpace& space, GfVariable& A,
                                mfem::GridFunction& auxiliary, Conditions const& conditions,
                                Contributions const& contributions) const;
    std::optional<double> solve(WeakFormManager& manager, Conditions const& conditions,
                                Contributions const& contributions) const;
    std::optional<double> solveBlockSystem(WeakFormManager& manager, Contributions const& contributions) const;

    // The value a solve reports when its correction was discarded: it fails every
    // convergence test, so a stalled Krylov solve never reads as a converged step.
    static constexpr double discardedCorrection = 1.0;

  private:
    Models::IterationSettings settings_{250, 1e-6, 0.0};
    bool verbose_ = false;
    bool use_high_order_acceleration_ = false;
    mutable std::vector<int> cg_iteration_counts_;
    mutable SolveOutcome::CorrectionFloor correction_floor_; // tells a stalled solve at the floor from a failed one
    PreconditionerCaching caching_ = PreconditionerCaching::Geometry;
    mutable Nonlinear::LineSearch line_search_;
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
