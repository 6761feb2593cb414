#pragma once
// The published results of the time-domain magnetic model. Every output is bound to one
// model and hands out a new engine per request; an engine reads the model's solution
// fields when it is evaluated, and keeps what it looked up when it was built: material
// tables, providers and attribute maps. The time step is read when evaluated.
#include "Base/Methods/CffMaterialEngine.hpp"
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Models/Electromagnetics/Common/AttributeScalarEngine.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/MagneticFieldContributionProvider.hpp"

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

template <typename Derived, typename Trait>
class TimeDomainOutput : public Trait
{
  public:
    explicit TimeDomainOutput(TimeDomainMagneticModel const& model) : model_(model) {}
    decltype(std::declval<Trait const&>().getEngine()) getEngine() const override
    {
        return std::make_shared<typename Derived::CffEngine>(model_);
    }

  private:
    TimeDomainMagneticModel const& model_;
};

// --- Material properties, by the element's attribute -------------------------------------

class CffElectricConductivity : public TimeDomainOutput<CffElectricConductivity, CffMatrixVariableTrait>
{
  public:
    class CffEngine : public CffMaterialEngine<CffEngineValueType::Matrix>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        // The first time-domain magnetic model of the simulation.
        CffEngine();
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Electric Conductivity"; }
    Dimension getDimension() const override { return {-3, -1, 3, 2, 0, 0}; }
};

// NaN in parts of the model that no material covers.
class CffMagneticPermeability
{
  public:
    class CffEngine : public CffMaterialEngine<CffEngineValueType::Matrix>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
    };
};

class CffMagneticReluctivity
{
  public:
    class CffEngine : public CffMaterialEngine<CffEngineValueType::Matrix>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
    };
};

class CffRemanenceFluxDensity : public TimeDomainOutput<CffRemanenceFluxDensity, CffVectorVariableTrait>
{
  public:
    class CffEngine : public CffMaterialEngine<CffEngineValueType::Vector>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Remanence Flux Density"; }
    Dimension getDimension() const override { return {0, 1, -2, -1, 0, 0}; }
};

class CffMagneticEnergyDensity : public TimeDomainOutput<CffMagneticEnergyDensity, CffScalarVariableTrait>
{
  public:
    class CffEngine : public CffMaterialEngine<CffEngineValueType::Scalar>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Magnetic Energy Density"; }
    Dimension getDimension() const override { return {-1, 1, -2, 0, 0, 0}; }
};

// 1 / (mu0 trace(nu) / 3).
class CffRelativeMagneticPermeability
    : public TimeDomainOutput<CffRelativeMagneticPermeability, CffScalarVariableTrait>
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model) : reluctivity_(model) {}
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CffMagneticReluctivity::CffEngine reluctivity_;
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Relative Magnetic Permeability"; }
};

// nu B_r of the material that owns the element: the source of a permanent magnet in the A
// formulation.
class CffRemanentMagnetization
{
  public:
    class CffEngine : public CffMaterialEngine<CffEngineValueType::Vector>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
    };
};

// --- Potentials and their time derivative ------------------------------------------------

class CffMagneticVectorPotential : public TimeDomainOutput<CffMagneticVectorPotential, CffVectorVariableTrait>
{
  public:
    class CffEngine : public FastVectorGridFunctionCoefficient, public CoefficientOrderTrait
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        int coefficientOrder() const override;
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Magnetic Vector Potential"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {1, 1, -2, -1, 0, 0}; }
};

class CffMagneticVectorPotentialOld
{
  public:
    class CffEngine : public FastVectorGridFunctionCoefficient
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
    };
};

// (A - A_old)/dt with the runner's step at the moment of evaluation, so that an engine
// held across a change of the step (a coupled heat source) stays right; 0 outside
// unsteady runs.
class CffMagneticVectorPotentialTimeDerivative
{
  public:
    class CffEngine : public VectorEngine<CffEngine>, public CoefficientOrderTrait
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
        int coefficientOrder() const override;

      private:
        CffMagneticVectorPotential::CffEngine potential_;
        CffMagneticVectorPotentialOld::CffEngine old_;
    };
};

class CffMagneticScalarPotential : public TimeDomainOutput<CffMagneticScalarPotential, CffScalarVariableTrait>
{
  public:
    class CffEngine : public FastGridFunctionCoefficient
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Magnetic Scalar Potential"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {0, 0, 0, 1, 0, 0}; }
};

// A field of the T-Omega eddy-current solve, or 0 where the model has none; stated in the
// order of the field's space, or `absentOrder` without one.
class TOmegaVectorEngine : public VectorEngine<TOmegaVectorEngine>, public CoefficientOrderTrait
{
  public:
    TOmegaVectorEngine(std::unique_ptr<mfem::VectorCoefficient> inner, int order);
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
    int coefficientOrder() const override { return order_; }

  private:
    std::unique_ptr<mfem::VectorCoefficient> inner_;
    int order_;
};

// T, which lives only in the conductors of a transient eddy-current run; 0 otherwise.
class CffCurrentVectorPotential : public TimeDomainOutput<CffCurrentVectorPotential, CffVectorVariableTrait>
{
  public:
    class CffEngine : public TOmegaVectorEngine
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Current Vector Potential"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {-1, 0, 0, 1, 0, 0}; }
};

// curl T, the eddy current density of the T-Omega formulation; 0 without T. The model
// does not register it: "Eddy Electric Current Density" publishes the same.
class CffCurlCurrentVectorPotential
    : public TimeDomainOutput<CffCurlCurrentVectorPotential, CffVectorVariableTrait>
{
  public:
    // Looks T up at each evaluation.
    class CffEngine : public VectorEngine<CffEngine>, public CoefficientOrderTrait
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
        int coefficientOrder() const override { return 0; }

      private:
        TimeDomainMagneticModel const* model_;
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Curl Current Vector Potential"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {-2, 0, 0, 1, 0, 0}; }
};

// The shape field of the first conductor loop; without loops 0.
class CffLoopCochain : public TimeDomainOutput<CffLoopCochain, CffVectorVariableTrait>
{
  public:
    // Looks the loops up at each evaluation.
    class CffEngine : public VectorEngine<CffEngine>, public CoefficientOrderTrait
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
        int coefficientOrder() const override { return 1; }

      private:
        TimeDomainMagneticModel const* model_;
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Loop Cochain"; }
    bool isInternalOnly() const override { return true; }
};

// --- Flux density and field strength -----------------------------------------------------

// A: curl A. T-Omega: mu H + B_r.
class CffMagneticFluxDensity : public TimeDomainOutput<CffMagneticFluxDensity, CffVectorVariableTrait>
{
  public:
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        std::unique_ptr<mfem::VectorCoefficient> primary_;
        std::unique_ptr<CffRemanenceFluxDensity::CffEngine> remanence_;
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Magnetic Flux Density"; }
    Dimension getDimension() const override { return {0, 1, -2, -1, 0, 0}; }
};

// curl A_old, the previous step's flux density of the A formulation. Not registered.
class CffMagneticFluxDensityOld : public TimeDomainOutput<CffMagneticFluxDensityOld, CffVectorVariableTrait>
{
  public:
    class CffEngine : public FastCurlGridFunctionCoefficient
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Magnetic Flux Density-Old"; }
};

// A: nu (B - B_r) plus the material's own contribution. T-Omega: sum T0 + T - grad Omega.
class CffMagneticField : public TimeDomainOutput<CffMagneticField, CffVectorVariableTrait>
{
  public:
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        // A formulation.
        std::unique_ptr<CffMagneticFluxDensity::CffEngine> flux_;
        std::unique_ptr<CffMagneticReluctivity::CffEngine> reluctivity_;
        std::unique_ptr<CffRemanenceFluxDensity::CffEngine> remanence_;
        std::unordered_map<int, std::shared_ptr<mfem::VectorCoefficient const>> contributions_;
        // T-Omega: H = sum T0 + T - grad Omega.
        std::unique_ptr<mfem::VectorCoefficient> from_omega_;
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Magnetic Field"; }
    Dimension getDimension() const override { return {-1, 0, 0, 1, 0, 0}; }
};

// T-Omega with eddy currents: T_old - grad Omega_old + sum (T0_old - T0), the previous
// step's field less the present impressed source fields: those are known in the step's
// equation for T, and go to its right-hand side with the old field. Not registered.
class CffMagneticFieldOld : public TimeDomainOutput<CffMagneticFieldOld, CffVectorVariableTrait>
{
  public:
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        std::unique_ptr<FastGradientGridFunctionCoefficient> grad_omega_;
        std::unique_ptr<FastVectorGridFunctionCoefficient> t_;
        TimeDomainMagneticModel const* model_;
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Magnetic Field-Old"; }
};

// --- Currents, losses and forces ---------------------------------------------------------

// A: -sigma dA/dt inside the materials with eddy currents, 0 elsewhere. T-Omega: curl T.
class CffEddyElectricCurrentDensity
    : public TimeDomainOutput<CffEddyElectricCurrentDensity, CffVectorVariableTrait>
{
  public:
    class CffEngine : public VectorEngine<CffEngine>, public CoefficientOrderTrait
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
        int coefficientOrder() const override { return order_; }

      private:
        std::unique_ptr<mfem::VectorCoefficient> inner_;
        int order_ = -1;
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Eddy Electric Current Density"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {-2, 0, 0, 1, 0, 0}; }
};

// The eddy current density plus every source current density that a model provides.
class CffElectricCurrentDensity : public TimeDomainOutput<CffElectricCurrentDensity, CffVectorVariableTrait>
{
  public:
    class CffEngine : public VectorEngine<CffEngine>, public CoefficientOrderTrait
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
        int coefficientOrder() const override;

      private:
        CffEddyElectricCurrentDensity::CffEngine eddy_;
        std::vector<std::shared_ptr<mfem::VectorCoefficient const>> sources_;
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Electric Current Density"; }
    Dimension getDimension() const override { return {-2, 0, 0, 1, 0, 0}; }
};

// n . J on boundary elements, J taken in the adjacent volume element.
class CffElectricCurrentDensityNormal
    : public TimeDomainOutput<CffElectricCurrentDensityNormal, CffScalarVariableTrait>
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model) : current_(model) {}
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CffElectricCurrentDensity::CffEngine current_;
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Electric Current Density Normal"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {-2, 0, 0, 1, 0, 0}; }
};

// J (sigma + 0.001 I)^-1 J where the mean diagonal conductivity is at least 0.001 S/m,
// plus the heating that materials and models add of their own.
class CffOhmicHeating : public TimeDomainOutput<CffOhmicHeating, CffScalarVariableTrait>
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>, public CoefficientOrderTrait
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
        int coefficientOrder() const override;

      private:
        CffElectricCurrentDensity::CffEngine current_;
        CffElectricConductivity::CffEngine conductivity_;
        std::unordered_map<int, std::shared_ptr<mfem::Coefficient const>> material_heating_;
        std::vector<std::shared_ptr<mfem::Coefficient const>> model_heating_;
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Ohmic Heating"; }
    Dimension getDimension() const override { return {-1, 1, -3, 0, 0, 0}; }
};

// J . dA/dt.
class CffFieldPower : public TimeDomainOutput<CffFieldPower, CffScalarVariableTrait>
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model) : current_(model), rate_(model) {}
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CffElectricCurrentDensity::CffEngine current_;
        CffMagneticVectorPotentialTimeDerivative::CffEngine rate_;
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Field Power"; }
    bool isInternalOnly() const override { return true; }
};

// J x B.
class CffLorentzForceDensity : public TimeDomainOutput<CffLorentzForceDensity, CffVectorVariableTrait>
{
  public:
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model) : VectorEngine(3), current_(model), flux_(model) {}
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CffElectricCurrentDensity::CffEngine current_;
        CffMagneticFluxDensity::CffEngine flux_;
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Lorentz Force Density"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {-2, 1, -2, 0, 0, 0}; }
};

// B_i H_j - (B . H) delta_ij / 2: the Maxwell stress that the force and torque reports
// integrate.
class CffElectromechanicalStressTensor
    : public TimeDomainOutput<CffElectromechanicalStressTensor, CffMatrixVariableTrait>
{
  public:
    class CffEngine : public MatrixEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        std::shared_ptr<CffMagneticFluxDensity::CffEngine> flux_;
        std::shared_ptr<CffMagneticField::CffEngine> field_;
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Electromechanical Stress"; }
};

// The general material's regularization coefficient; 0 elsewhere and without
// regularization.
class CffRegularizationCoefficient : public TimeDomainOutput<CffRegularizationCoefficient, CffScalarVariableTrait>
{
  public:
    class CffEngine : public Common::AttributeScalarEngine
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Regularization Coefficient"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {-3, -1, 2, 2, 0, 0}; }
};

// -epsilon A.
class CffRegularizationElectricCurrentDensity
    : public TimeDomainOutput<CffRegularizationElectricCurrentDensity, CffVectorVariableTrait>
{
  public:
    class CffEngine : public VectorEngine<CffEngine>, public CoefficientOrderTrait
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
        int coefficientOrder() const override { return order_; }

      private:
        CffMagneticVectorPotential::CffEngine potential_;
        CffRegularizationCoefficient::CffEngine coefficient_;
        int order_ = 0;
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Regularization Electric Current Density"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {-2, 0, 0, 1, 0, 0}; }
};

// The element's value of the eddy-current suppression mesh field, read live.
class CffEddyCurrentSuppressionFlag
    : public TimeDomainOutput<CffEddyCurrentSuppressionFlag, CffScalarVariableTrait>
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        Common::VarEddyCurrentSuppression flag_;
    };

    using TimeDomainOutput::TimeDomainOutput;
    std::string_view getName() const override { return "Eddy Current Suppression Flag"; }
    bool isInternalOnly() const override { return true; }
    FieldSupport getFieldSupport() const override { return FieldSupport::PerCell; }
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
