#pragma once
// Engines of the time-domain magnetic model's fields that its forms need.
#include "Base/Methods/CffMaterialEngine.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"

namespace vornel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

// ν·B_r of the material that owns the element: the source of a permanent magnet in the A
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

// B = curl A of the model's current iterate, in tesla.
class CffMagneticFluxDensity
{
  public:
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        mutable FastCurlGridFunctionCoefficient curl_;
    };
};

// B_old = curl A_old, the flux density of the previous time step.
class CffMagneticFluxDensityOld
{
  public:
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        mutable FastCurlGridFunctionCoefficient curl_;
    };
};

// (A - A_old)/dt, with 1/dt read from the unsteady runner when the engine is built (0
// without one): minus the induced electric field of a backward-Euler step.
class CffMagneticVectorPotentialTimeDerivative
{
  public:
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        mutable FastVectorGridFunctionCoefficient potential_;
        mutable FastVectorGridFunctionCoefficient potential_old_;
        double inverse_time_step_ = 0.0;
    };
};

// The conductivity tensor of the material that owns the element.
class CffElectricConductivity
{
  public:
    class CffEngine : public CffMaterialEngine<CffEngineValueType::Matrix>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
    };
};

// H = nu (B - B_r) with the reluctivity and remanence of the material that owns the element.
class CffMagneticField
{
  public:
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        std::shared_ptr<mfem::VectorCoefficient const> fluxDensity_;
        std::shared_ptr<mfem::MatrixCoefficient const> reluctivity_;
        std::shared_ptr<mfem::VectorCoefficient const> remanence_;
    };
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
