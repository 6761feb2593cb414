#pragma once
// Stranded windings are homogenised bundles: the magnetic models see the raw conductor
// conductivity and the bundle current density, while the conductor fills only the fraction
// f of the bundle. The true Joule density there is the model's own density divided by f;
// the engines here give the fill ratio and the missing (1/f - 1) part that the models'
// "Ohmic Heating" adds.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilOutputs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticOutputs.hpp"

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::ExcitationCoil {

class ExcitationCoilModel;

class CffStrandedCoilFillRatio : public CoilFunction<CffScalarVariableTrait>
{
  public:
    // The fill ratio of the stranded coil that owns the cell (the later coil where two share
    // an attribute), clamped to [1e-14, 1]; 1 outside stranded coils. NaN passes through.
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        explicit CffEngine(ExcitationCoilModel const& model);
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        std::unordered_map<int, std::shared_ptr<mfem::Coefficient const>> fill_ratio_;
    };
    using CoilFunction::CoilFunction;
    std::string_view getName() const override { return "StrandedCoilFillRatio"; }
    bool isInternalOnly() const override { return true; }
    FieldSupport getFieldSupport() const override { return FieldSupport::Continuous; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;
};

class CffCoilOhmicHeatingContribution
{
  public:
    // (1/f - 1) J . (sigma + 0.001 I)^-1 J in stranded cells, as the time-domain model's own
    // density is formed; 0 elsewhere.
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        CffEngine(ExcitationCoilModel const& coils, TimeDomainMagnetic::TimeDomainMagneticModel const& model);
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        TimeDomainMagnetic::CffElectricCurrentDensity::CffEngine current_;
        TimeDomainMagnetic::CffElectricConductivity::CffEngine conductivity_;
        CffStrandedCoilFillRatio::CffEngine fill_ratio_;
        std::unordered_set<int> stranded_;
    };
};

class CffCoilOhmicHeatingContributionComplex
{
  public:
    // (1/f - 1) 0.5 |J|^2 / m of the phasor, m the mean diagonal of sigma, in stranded cells;
    // J is the current density of the model's formulation.
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        CffEngine(ExcitationCoilModel const& coils, TimeHarmonicMagnetic::TimeHarmonicMagneticModel const& model);
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        std::shared_ptr<ComplexVectorCoefficient> current_;
        TimeHarmonicMagnetic::MaterialTensorEngine conductivity_;
        CffStrandedCoilFillRatio::CffEngine fill_ratio_;
        std::unordered_set<int> stranded_;
    };
};

} // namespace vornel::Electromagnetics::ExcitationCoil
