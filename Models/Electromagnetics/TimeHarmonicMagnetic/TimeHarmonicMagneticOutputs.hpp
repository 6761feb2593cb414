#pragma once
// The published results of the time-harmonic vector-potential formulation, peak phasors
// F(t) = Re(F e^{i omega t}). Each engine reads the model's current solution when it is
// evaluated; the material tables are fixed when it is built.
#include "Base/Methods/CffMaterialEngine.hpp"
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ComplexVectorCoefficient.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Models/Electromagnetics/Common/AttributeScalarEngine.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/MagneticFieldContributionProvider.hpp"

#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

class TimeHarmonicMagneticModel;

// An output of the model: its engine is built from the model, each time one is asked for.
template <typename Derived, typename Trait>
class ModelOutput : public Trait
{
  public:
    explicit ModelOutput(TimeHarmonicMagneticModel const& model) : model_(model) {}
    decltype(std::declval<Trait const&>().getEngine()) getEngine() const override
    {
        return std::make_shared<typename Derived::CffEngine>(model_);
    }

  private:
    TimeHarmonicMagneticModel const& model_;
};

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

// (|V_x|, |V_y|, |V_z|) of the phasor another engine gives.
template <typename Phasor>
class PhasorModulusEngine : public VectorEngine<PhasorModulusEngine<Phasor>>
{
  public:
    explicit PhasorModulusEngine(TimeHarmonicMagneticModel const& model)
        : VectorEngine<PhasorModulusEngine<Phasor>>(3), phasor_(model)
    {
    }
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

  private:
    Phasor phasor_;
};

// |V|/sqrt(2) of the phasor another engine gives: its root mean square over a period.
template <typename Phasor>
class PhasorRmsEngine : public ScalarEngine<PhasorRmsEngine<Phasor>>
{
  public:
    explicit PhasorRmsEngine(TimeHarmonicMagneticModel const& model) : phasor_(model) {}
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

  private:
    Phasor phasor_;
};

class CffMagneticVectorPotential : public ModelOutput<CffMagneticVectorPotential, CffComplexVectorVariableTrait>
{
  public:
    using CffEngine = PotentialPhasorEngine<FastVectorGridFunctionCoefficient>;

    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Magnetic Vector Potential"; }
};

class CffMagneticFluxDensity : public ModelOutput<CffMagneticFluxDensity, CffComplexVectorVariableTrait>
{
  public:
    using CffEngine = PotentialPhasorEngine<FastCurlGridFunctionCoefficient>;

    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Magnetic Flux Density"; }
};

// (|B_x|, |B_y|, |B_z|).
class CffMagneticFluxDensityAbs : public ModelOutput<CffMagneticFluxDensityAbs, CffVectorVariableTrait>
{
  public:
    using CffEngine = PhasorModulusEngine<CffMagneticFluxDensity::CffEngine>;

    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Magnetic Flux Density-Abs"; }
    bool isInternalOnly() const override { return true; }
};

// |B|/sqrt(2).
class CffMagneticFluxDensityRms : public ModelOutput<CffMagneticFluxDensityRms, CffScalarVariableTrait>
{
  public:
    using CffEngine = PhasorRmsEngine<CffMagneticFluxDensity::CffEngine>;

    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Magnetic Flux Density-Rms"; }
    bool isInternalOnly() const override { return true; }
};

// J = -i omega sigma A where eddy currents are computed, 0 where a coil suppresses them,
// NaN where they are not defined; plus the source current densities other models provide.
// The frequency and the sources are those of the moment the engine is built.
class CffElectricCurrentDensity : public ModelOutput<CffElectricCurrentDensity, CffComplexVectorVariableTrait>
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
        // The materials with eddy currents: elsewhere the model solves no eddy channel.
        Marker eddy_;
        Common::VarEddyCurrentSuppression suppression_;
        double omega_;
        std::vector<std::shared_ptr<mfem::VectorCoefficient const>> real_sources_;
        std::vector<std::shared_ptr<mfem::VectorCoefficient const>> imag_sources_;
    };

    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Electric Current Density"; }
    Dimension getDimension() const override { return units::amperePerSquareMetre; }
};

extern template class PhasorModulusEngine<CffMagneticFluxDensity::CffEngine>;
extern template class PhasorRmsEngine<CffMagneticFluxDensity::CffEngine>;
extern template class PhasorModulusEngine<CffElectricCurrentDensity::CffEngine>;
extern template class PhasorRmsEngine<CffElectricCurrentDensity::CffEngine>;

// (|J_x|, |J_y|, |J_z|).
class CffElectricCurrentDensityAbs : public ModelOutput<CffElectricCurrentDensityAbs, CffVectorVariableTrait>
{
  public:
    using CffEngine = PhasorModulusEngine<CffElectricCurrentDensity::CffEngine>;

    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Electric Current Density-Abs"; }
    bool isInternalOnly() const override { return true; }
};

// |J|/sqrt(2).
class CffElectricCurrentDensityRms : public ModelOutput<CffElectricCurrentDensityRms, CffScalarVariableTrait>
{
  public:
    using CffEngine = PhasorRmsEngine<CffElectricCurrentDensity::CffEngine>;

    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Electric Current Density-Rms"; }
    bool isInternalOnly() const override { return true; }
};

// H = nu B, plus the contributions of the materials that provide one.
class CffMagneticField : public ModelOutput<CffMagneticField, CffComplexVectorVariableTrait>
{
  public:
    class CffEngine : public ComplexVectorEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeHarmonicMagneticModel const& model);
        void evaluate(ComplexVector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CffMagneticFluxDensity::CffEngine flux_;
        MaterialTensorEngine reluctivity_;
        std::unordered_map<int, std::shared_ptr<ComplexVectorCoefficient const>> contributions_;
    };

    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Magnetic Field"; }
    Dimension getDimension() const override { return units::amperePerMetre; }
};

// The time-averaged force density 0.5 Re(J x conj(B)).
class CffLorentzForceDensityComplex : public ModelOutput<CffLorentzForceDensityComplex, CffVectorVariableTrait>
{
  public:
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeHarmonicMagneticModel const& model) : VectorEngine(3), current_(model), flux_(model) {}
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CffElectricCurrentDensity::CffEngine current_;
        CffMagneticFluxDensity::CffEngine flux_;
    };

    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Lorentz Force Density"; }
    bool isInternalOnly() const override { return true; }
};

// The time-averaged energy density 0.25 Re(B . conj(H)).
class CffMagneticEnergyDensityComplex : public ModelOutput<CffMagneticEnergyDensityComplex, CffScalarVariableTrait>
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeHarmonicMagneticModel const& model) : flux_(model), field_(model) {}
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CffMagneticFluxDensity::CffEngine flux_;
        CffMagneticField::CffEngine field_;
    };

    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Magnetic Energy Density"; }
    bool isInternalOnly() const override { return true; }
};

// J* . sigma^-1 . J / 2 over the conducting directions of sigma (those of at least 0.001 S/m);
// plus what materials (on their attributes) and other models (everywhere) add.
class CffOhmicHeatingComplex : public ModelOutput<CffOhmicHeatingComplex, CffScalarVariableTrait>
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
        std::unordered_map<int, std::shared_ptr<mfem::Coefficient const>> by_attribute_;
        std::vector<std::shared_ptr<mfem::Coefficient const>> from_models_;
    };

    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Ohmic Heating"; }
    Dimension getDimension() const override { return units::wattPerCubicMetre; }
};

// J = curl T of the T-Omega formulation plus the source currents, curl T0, of the coils; the
// source currents alone where no material has eddy currents.
class CffElectricCurrentDensityTOmega : public ModelOutput<CffElectricCurrentDensityTOmega, CffComplexVectorVariableTrait>
{
  public:
    class CffEngine : public ComplexVectorEngine<CffEngine>
    {
      public:
        // Fails when the model holds no current vector potential.
        explicit CffEngine(TimeHarmonicMagneticModel const& model);
        void evaluate(ComplexVector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        TimeHarmonicMagneticModel const* model_;
    };

    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Electric Current Density"; }
    Dimension getDimension() const override { return units::amperePerSquareMetre; }
};

// J* . sigma^-1 . J / 2 with J = curl T + curl T0, over the conducting directions of sigma;
// plus what other models (everywhere) add.
class CffOhmicHeatingTOmega : public ModelOutput<CffOhmicHeatingTOmega, CffScalarVariableTrait>
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        // Fails when the model holds no current vector potential.
        explicit CffEngine(TimeHarmonicMagneticModel const& model);
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CffElectricCurrentDensityTOmega::CffEngine current_;
        MaterialTensorEngine conductivity_;
        std::vector<std::shared_ptr<mfem::Coefficient const>> from_models_;
    };

    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Ohmic Heating"; }
    Dimension getDimension() const override { return units::wattPerCubicMetre; }
};

// The regularization coefficient of the element's general material, 0 elsewhere.
class CffRegularizationCoefficient : public ModelOutput<CffRegularizationCoefficient, CffScalarVariableTrait>
{
  public:
    class CffEngine : public Common::AttributeScalarEngine
    {
      public:
        explicit CffEngine(TimeHarmonicMagneticModel const& model);
    };

    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Regularization Coefficient"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return units::siemensPerMetreSecond; }
};

// -r A.
class CffRegularizationElectricCurrentDensity : public ModelOutput<CffRegularizationElectricCurrentDensity, CffComplexVectorVariableTrait>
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

    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Regularization Electric Current Density"; }
    bool isInternalOnly() const override { return true; }
};

// 1/(mean diagonal reluctivity * mu0).
class CffRelativeMagneticPermeabilityComplex : public ModelOutput<CffRelativeMagneticPermeabilityComplex, CffScalarVariableTrait>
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

    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Relative Magnetic Permeability"; }
};

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic
