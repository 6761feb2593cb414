#pragma once
// The settings and the linear solve of the time-harmonic vector-potential formulation: one
// real block system from all contributions (the model's two field blocks first, then
// circuit blocks), the circuit unknowns eliminated in place, flexible GMRES preconditioned
// block-diagonally by one auxiliary-space preconditioner that the model keeps across
// solves. The result is a correction, applied with a constant or an Aitken factor.
#include "Core/MFEM/CompactSparseMatrix.hpp"
#include "Core/Models/ImplicitSolverTrait.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Support/SolveOutcome.hpp"
#include "Models/Common/IterationSettings.hpp"
#include "Numerics/Solvers/IterativeResidualMonitor.hpp"

#include <linalg/operator.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class HypreAmsWithAuxiliary;
class LinearSystemContributionTrait;
class PairedAmsPcg;
class WeakFormManagerComplex;
} // namespace vornel

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

class TimeHarmonicMagneticConditionTrait;

enum class RelaxationType : std::uint8_t
{
    Constant = 0,
    Aitken = 1,
};

// One AMS cycle inside a short conjugate-gradient solve on P = A_re + A_im. The AMS object
// is built once, from the space (the gradient of its order, the interpolation from the
// first-order vector H1 space); a new matrix only makes it set up again.
class AmsPcgPreconditioner : public mfem::Solver
{
  public:
    AmsPcgPreconditioner(mfem::ParFiniteElementSpace* space, std::unique_ptr<mfem::HypreParMatrix> matrix);
    ~AmsPcgPreconditioner() override;

    void buildInnerSolvers();
    void updateOperator(std::unique_ptr<mfem::HypreParMatrix> matrix);
    void Mult(mfem::Vector const& x, mfem::Vector& y) const override;
    // The same inner solve for two right-hand sides (the two field blocks), side by side
    // where the auxiliary-space solver allows it, so that each pass over P serves both.
    void multPair(mfem::Vector const& x0, mfem::Vector& y0, mfem::Vector const& x1, mfem::Vector& y1) const;
    // Refused: the matrix must come through updateOperator, which keeps the AMS object.
    void SetOperator(mfem::Operator const& op) override;

    // How many times the auxiliary-space solver was built.
    int getAmsBuildCount() const { return ams_builds_; }
    // The inner conjugate-gradient iterations of every application since the operator was
    // last set (one solve), in order.
    std::vector<int> const& getInnerIterations() const { return inner_iterations_; }
    HypreAmsWithAuxiliary const* getAms() const { return ams_.get(); }

  private:
    void setUpOnce(mfem::Vector const& x, mfem::Vector& y) const;
    void applyOne(mfem::Vector const& x, mfem::Vector& y) const;

    mfem::ParFiniteElementSpace* space_;
    std::unique_ptr<mfem::HypreParMatrix> matrix_;
    std::shared_ptr<HypreAmsWithAuxiliary> ams_;
    std::shared_ptr<mfem::HyprePCG> pcg_;
    mutable std::unique_ptr<PairedAmsPcg> pair_; // rebuilt with every set-up; null where not supported
    int ams_builds_ = 0;
    mutable std::vector<int> inner_iterations_;
    mutable bool set_up_ = false; // the inner solvers were set up on the present matrix
};

class TimeHarmonicMagneticSolver : public SerializableObject,
                                   public SerializationTrait,
                                   public vornel::ImplicitSolverTrait
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.TimeHarmonicMagneticSolver")
    static constexpr auto Admits = Models::IterationSettings::Admits;

    TimeHarmonicMagneticSolver();
    explicit TimeHarmonicMagneticSolver(Properties const& properties);
    ~TimeHarmonicMagneticSolver() override;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    void setIterationNumber(int n) override { settings_.setIterationNumber("TimeHarmonicMagneticSolver", n); }
    void setRelativeTolerance(double tolerance) override
    {
        settings_.setRelativeTolerance("TimeHarmonicMagneticSolver", tolerance);
    }
    void setAbsoluteTolerance(double tolerance) override
    {
        settings_.setAbsoluteTolerance("TimeHarmonicMagneticSolver", tolerance);
    }
    void setUnderrelaxationFactor(double factor) override
    {
        settings_.setUnderrelaxationFactor("TimeHarmonicMagneticSolver", factor);
    }
    void setVerbose(bool verbose) override { verbose_ = verbose; }
    void setFrozen(bool frozen) override { settings_.frozen = frozen; }
    void setDirectSolver(bool direct) { direct_solver_ = direct; }
    void setRelaxationType(RelaxationType type) { relaxation_type_ = type; }

    int getIterationNumber() const { return settings_.iterationNumber; }
    double getRelativeTolerance() const { return settings_.relativeTolerance; }
    double getAbsoluteTolerance() const { return settings_.absoluteTolerance; }
    double getUnderrelaxationFactor() const { return settings_.underrelaxationFactor; }
    bool isVerbose() const { return verbose_; }
    bool isFrozen() const { return settings_.frozen; }
    bool isDirectSolver() const { return direct_solver_; }
    RelaxationType getRelaxationType() const { return relaxation_type_; }

    // The next Aitken step starts again from the underrelaxation factor.
    void resetRelaxation();
    std::vector<double> const& getResidualHistory() const { return monitor_.getResidualHistory(); }
    // Outer iterations of the last solve.
    int getLastIterations() const { return last_iterations_; }

    // Empty when frozen (nothing solved); otherwise the relative correction, or, when the
    // Krylov solver made no progress and the correction was discarded, its relative
    // residual, so that a stalled solve never reads as converged. Collective.
    std::optional<double> solve(WeakFormManagerComplex& forms, mfem::ParComplexGridFunction& field,
                                std::vector<std::shared_ptr<TimeHarmonicMagneticConditionTrait>> const& conditions,
                                std::vector<LinearSystemContributionTrait const*> const& contributions) const;

  private:
    Models::IterationSettings settings_{250, 1e-6, 0.0};
    bool verbose_ = false;
    bool direct_solver_ = false;
    RelaxationType relaxation_type_ = RelaxationType::Constant;
    mutable IterativeResidualMonitor monitor_;
    mutable System::AitkenRelaxation aitken_{System::AitkenRelaxation::Bounds{0.1, 2.0, 1e-30}};
    mutable int last_iterations_ = 0;
    mutable SolveOutcome::CorrectionFloor correction_floor_; // tells a stalled solve at the floor from a failed one
};

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic
