#pragma once
// The published results of the time-harmonic vector-potential formulation, peak phasors
// F(t) = Re(F e^{i omega t}). Each engine reads the model's current solution when it is
// evaluated; the material tables are fixed when it is built.
#include "Base/Methods/CffMaterialEngine.hpp"
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ComplexVectorCoefficient.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"

#include <memory>
#include <string_view>
#include <unordered_map>

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

class TimeHarmonicMagneticModel;

// The materials' tensors by element attribute.
class MaterialTensorEngine : public CffMaterialEngine<CffEngineValueType::Matrix>
{
  public:
    enum class Which
    {
        Conductivity,
        Reluctivity,
    };
    MaterialTensorEngine(TimeHarmonicMagneticModel const& model, Which which);
};

// The potential's real and imaginary parts as `Part` reads them (the potential itself, or
// its curl), evaluated together as one phasor.
template <typename Part>
class PotentialPhasorEngine : public ComplexVectorEngine<PotentialPhasorEngine<Part>>
{
  public:
    explicit PotentialPhasorEngine(TimeHarmonicMagneticModel const& model);
    void evaluate(ComplexVector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
    mfem::VectorCoefficient const& real() const override { return real_; }
    mfem::VectorCoefficient const& imag() const override { return imag_; }

  private:
    Part real_;
    Part imag_;
};

extern template class PotentialPhasorEngine<FastVectorGridFunctionCoefficient>;
extern template class PotentialPhasorEngine<FastCurlGridFunctionCoefficient>;

class CffMagneticVectorPotential : public CffComplexVectorVariableTrait
{
  public:
    using CffEngine = PotentialPhasorEngine<FastVectorGridFunctionCoefficient>;

    explicit CffMagneticVectorPotential(TimeHarmonicMagneticModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Magnetic Vector Potential"; }
    CffEnginePtr<CffEngineValueType::ComplexVector> getEngine() const override;

  private:
    TimeHarmonicMagneticModel const& model_;
};

class CffMagneticFluxDensity : public CffComplexVectorVariableTrait
{
  public:
    using CffEngine = PotentialPhasorEngine<FastCurlGridFunctionCoefficient>;

    explicit CffMagneticFluxDensity(TimeHarmonicMagneticModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Magnetic Flux Density"; }
    CffEnginePtr<CffEngineValueType::ComplexVector> getEngine() const override;

  private:
    TimeHarmonicMagneticModel const& model_;
};

// (|B_x|, |B_y|, |B_z|).
class CffMagneticFluxDensityAbs : public CffVectorVariableTrait
{
  public:
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeHarmonicMagneticModel const& model) : VectorEngine(3), flux_(model) {}
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CffMagneticFluxDensity::CffEngine flux_;
    };

    explicit CffMagneticFluxDensityAbs(TimeHarmonicMagneticModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Magnetic Flux Density-Abs"; }
    bool isInternalOnly() const override { return true; }
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override;

  private:
    TimeHarmonicMagneticModel const& model_;
};

// |B|/sqrt(2).
class CffMagneticFluxDensityRms : public CffScalarVariableTrait
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeHarmonicMagneticModel const& model) : flux_(model) {}
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CffMagneticFluxDensity::CffEngine flux_;
    };

    explicit CffMagneticFluxDensityRms(TimeHarmonicMagneticModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Magnetic Flux Density-Rms"; }
    bool isInternalOnly() const override { return true; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;

  private:
    TimeHarmonicMagneticModel const& model_;
};

// J = -i omega sigma A where eddy currents are computed, 0 where a coil suppresses them,
// NaN where they are not defined.
class CffElectricCurrentDensity : public CffComplexVectorVariableTrait
{
  public:
    class CffEngine : public ComplexVectorEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeHarmonicMagneticModel const& model);
        void evaluate(ComplexVector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CffMagneticVectorPotential::CffEngine potential_;
        MaterialTensorEngine conductivity_;
        Common::VarEddyCurrentSuppression suppression_;
        double omega_;
    };

    explicit CffElectricCurrentDensity(TimeHarmonicMagneticModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Electric Current Density"; }
    CffEnginePtr<CffEngineValueType::ComplexVector> getEngine() const override;

  private:
    TimeHarmonicMagneticModel const& model_;
};

// (|J_re|^2 + |J_im|^2)/(2 sigma) with sigma the mean diagonal conductivity; none below
// 0.001 S/m.
class CffOhmicHeatingComplex : public CffScalarVariableTrait
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeHarmonicMagneticModel const& model);
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CffElectricCurrentDensity::CffEngine current_;
        MaterialTensorEngine conductivity_;
    };

    explicit CffOhmicHeatingComplex(TimeHarmonicMagneticModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Ohmic Heating"; }
    Dimension getDimension() const override { return {-1, 1, -3, 0, 0, 0}; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;

  private:
    TimeHarmonicMagneticModel const& model_;
};

// The regularization coefficient of the element's general material, 0 elsewhere.
class CffRegularizationCoefficient : public CffScalarVariableTrait
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>, public CoefficientOrderTrait
    {
      public:
        explicit CffEngine(TimeHarmonicMagneticModel const& model);
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
        int coefficientOrder() const override;

      private:
        std::unordered_map<int, std::shared_ptr<mfem::Coefficient const>> byAttribute_;
    };

    explicit CffRegularizationCoefficient(TimeHarmonicMagneticModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Regularization Coefficient"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {-3, -1, 2, 2, 0, 0}; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;

  private:
    TimeHarmonicMagneticModel const& model_;
};

// -r A.
class CffRegularizationElectricCurrentDensity : public CffComplexVectorVariableTrait
{
  public:
    class CffEngine : public ComplexVectorEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeHarmonicMagneticModel const& model) : ComplexVectorEngine(3), potential_(model), r_(model)
        {
        }
        void evaluate(ComplexVector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CffMagneticVectorPotential::CffEngine potential_;
        CffRegularizationCoefficient::CffEngine r_;
    };

    explicit CffRegularizationElectricCurrentDensity(TimeHarmonicMagneticModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Regularization Electric Current Density"; }
    bool isInternalOnly() const override { return true; }
    CffEnginePtr<CffEngineValueType::ComplexVector> getEngine() const override;

  private:
    TimeHarmonicMagneticModel const& model_;
};

// 1/(mean diagonal reluctivity * mu0).
class CffRelativeMagneticPermeabilityComplex : public CffScalarVariableTrait
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeHarmonicMagneticModel const& model);
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        MaterialTensorEngine reluctivity_;
    };

    explicit CffRelativeMagneticPermeabilityComplex(TimeHarmonicMagneticModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Relative Magnetic Permeability"; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;

  private:
    TimeHarmonicMagneticModel const& model_;
};

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic
