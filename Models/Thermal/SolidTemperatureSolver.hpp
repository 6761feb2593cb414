#pragma once
// One incremental update of the temperature: constraints, a multigrid-preconditioned
// Krylov solve for the increment on the assembled system, relaxation, and the relative
// size of the increment. The runner's iterations drive the nonlinear convergence.
#include "Core/MFEM/CompactSparseMatrix.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Models/Common/IterationSettings.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class ConstraintProjection;
class WeakFormManager;
} // namespace vornel

namespace vornel::Models::Thermal {

class TemperatureConditionTrait;

class GfTemperature : public GfVariable
{
  public:
    using GfVariable::GfVariable;
};

class GfTemperatureOld : public GfVariable
{
  public:
    using GfVariable::GfVariable;
};

enum class LinearizationType : std::uint8_t
{
    Symmetric = 0,
    Unsymmetric = 1,
};

enum class RelaxationType : std::uint8_t
{
    Constant = 0,
    Aitken = 1,
};

class SolidTemperatureSolver : public SerializableObject, public SerializationTrait
{
  public:
    VORNEL_CLASS_KEY("Structural.SolidCondition.SolidTemperatureSolver")
    static constexpr auto Admits = Models::IterationSettings::Admits;

    SolidTemperatureSolver();
    explicit SolidTemperatureSolver(Properties const& properties);
    ~SolidTemperatureSolver() override;

    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    void setIterationNumber(int iterations) { settings_.setIterationNumber("SolidTemperatureSolver", iterations); }
    void setRelativeTolerance(double tolerance) { settings_.setRelativeTolerance("SolidTemperatureSolver", tolerance); }
    void setAbsoluteTolerance(double tolerance) { settings_.setAbsoluteTolerance("SolidTemperatureSolver", tolerance); }
    void setUnderrelaxationFactor(double factor)
    {
        settings_.setUnderrelaxationFactor("SolidTemperatureSolver", factor);
    }
    void setVerbose(bool verbose) { verbose_ = verbose; }
    void setFrozen(bool frozen) { settings_.frozen = frozen; }
    void setLinearizationType(LinearizationType type) { linearization_type_ = type; }
    void setRelaxationType(RelaxationType type) { relaxation_type_ = type; }

    int getIterationNumber() const { return settings_.iterationNumber; }
    double getRelativeTolerance() const { return settings_.relativeTolerance; }
    double getAbsoluteTolerance() const { return settings_.absoluteTolerance; }
    double getUnderrelaxationFactor() const { return settings_.underrelaxationFactor; }
    bool isVerbose() const { return verbose_; }
    bool isFrozen() const { return settings_.frozen; }
    LinearizationType getLinearizationType() const { return linearization_type_; }
    RelaxationType getRelaxationType() const { return relaxation_type_; }
    // Whether tied dofs were found and their projection is kept.
    bool hasProjection() const { return projection_ != nullptr; }

    // Restarts the Aitken sequence from the under-relaxation factor.
    void resetRelaxation();
    // The tied dofs of the old space are gone: gathered again at the next solve.
    void onMeshChange();
    // The next solve sets its preconditioner up again.
    void forgetKept();
    // Whether the last solve used the preconditioner of the one before.
    bool reusedPreconditioner() const;

    std::optional<double> solve(WeakFormManager const& manager, GfTemperature& temperature,
                                std::vector<std::shared_ptr<TemperatureConditionTrait>> const& conditions);

  private:
    IterationSettings settings_{500, 1e-10, 1e-12};
    bool verbose_ = false;
    LinearizationType linearization_type_ = LinearizationType::Symmetric;
    RelaxationType relaxation_type_ = RelaxationType::Constant;
    System::AitkenRelaxation aitken_{{0.1, 2.0, 1e-30}};
    std::unique_ptr<ConstraintProjection> projection_;
    std::unique_ptr<SolverAmg::Kept> kept_;
};

} // namespace vornel::Models::Thermal
