#pragma once
// The laminated core of the time-harmonic magnetic model: the homogenised tensors of the
// stack, with the first-order in-sheet eddy currents folded into an imaginary reluctivity,
//   nu_eff(omega) = nu + i omega sigma d^2/(12 F) I
// (each sheet carries B/F of the stack's flux density B),
// and the field and the period-averaged loss that this correction implies for the model's
// outputs.
#include "Core/Mesh/Marker.hpp"
#include "Models/Electromagnetics/Common/OhmicHeatingContributionProvider.hpp"
#include "Models/Electromagnetics/Modules/Lamination/LaminationInputs.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/MagneticFieldContributionProvider.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticMaterial.hpp"

#include <memory>
#include <string>

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

class TimeHarmonicMagneticLaminationMaterial
    : public TimeHarmonicMagneticMaterialTrait,
      public MagneticFieldContributionProvider,
      public Common::OhmicHeatingContributionProvider<TimeHarmonicMagneticModel>,
      public SerializableObject,
      public Modules::LaminationMaterialBase
{
  public:
    VORNEL_CLASS_KEY("TimeHarmonicMagneticLaminationMaterial")
    static constexpr auto Admits = Modules::LaminationInputs::Admits;

    TimeHarmonicMagneticLaminationMaterial(std::string const& name, Marker const& marker,
                                           std::shared_ptr<CffScalarVariableInputTrait> sheetPermeability,
                                           std::shared_ptr<CffScalarVariableInputTrait> sheetConductivity,
                                           std::shared_ptr<CffVectorVariableInputTrait> stackingDirection,
                                           std::shared_ptr<CffScalarVariableInputTrait> stackingFactor,
                                           std::shared_ptr<CffScalarVariableInputTrait> laminationThickness,
                                           bool hasEddyCurrents, bool withHomogenizationCorrection);
    explicit TimeHarmonicMagneticLaminationMaterial(Properties const& properties);

    std::string_view getName() const override { return name_; }
    void registerWeakForms(TimeHarmonicMagneticModel const& model, WeakFormManagerComplex& manager,
                           bool skipEddyCurrents) const override;
    std::shared_ptr<mfem::MatrixCoefficient const> getReluctivity() const override { return buildReluctivityReal(); }
    std::shared_ptr<mfem::MatrixCoefficient const> getConductivity() const override;
    bool hasEddyCurrents() const override { return has_eddy_currents_; }
    std::shared_ptr<ComplexVectorCoefficient const>
    getMagneticFieldContribution(TimeHarmonicMagneticModel const& model) const override;
    std::shared_ptr<mfem::Coefficient const>
    getOhmicHeatingContribution(TimeHarmonicMagneticModel const& model) const override;
    mfem::Array<int> const& getAttributes() const override;
    Marker const& getMarker() const override { return marker_; }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    void setEddyCurrents(bool on) { has_eddy_currents_ = on; }

    std::shared_ptr<mfem::MatrixCoefficient const> buildReluctivityReal() const;
    // omega sigma d^2/(12 F) I, isotropic: it does not follow the stacking direction.
    std::shared_ptr<mfem::MatrixCoefficient const> buildReluctivityImagAugmentation(double omega) const;
    // 1e-5 nu: gauges A where nothing else does.
    std::shared_ptr<mfem::MatrixCoefficient const> getRegularization() const;

};

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic
