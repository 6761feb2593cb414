/*
 * Declares one material that serves the model in several roles: it supplies tensors and weak forms
 * to the solve, and optional field and loss terms to the outputs. The shared base holds the name,
 * region, switches and inputs, while the getters here turn them into coefficients on request.
 * Nothing built is kept as a member.
 */
#pragma once
// The laminated core of the time-domain magnetic model: the homogenised tensors of the
// stack, its in-plane eddy currents, and optionally the first-order correction for the
// eddy currents inside each sheet, with the field and the loss that this correction adds
// to the model's outputs.
#include "Core/Mesh/Marker.hpp"
#include "Models/Electromagnetics/Common/OhmicHeatingContributionProvider.hpp"
#include "Models/Electromagnetics/Modules/Lamination/LaminationInputs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/MagneticFieldContributionProvider.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticTraits.hpp"

#include <memory>
#include <string>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticLaminationMaterial : public TimeDomainMagneticMaterialTrait,
                                             public MagneticFieldContributionProvider,
                                             public Common::OhmicHeatingContributionProvider<TimeDomainMagneticModel>,
                                             public SerializableObject,
      public Modules::LaminationMaterialBase
{
  public:
    // kOwner in the source file repeats this text for the messages, so a rename has to touch both.
    VORNEL_CLASS_KEY("TimeDomainMagneticLaminationMaterial")
    static constexpr auto Admits = Modules::LaminationInputs::Admits;

    TimeDomainMagneticLaminationMaterial(std::string const& name, Marker const& marker,
                                         std::shared_ptr<CffScalarVariableInputTrait> sheetPermeability,
                                         std::shared_ptr<CffScalarVariableInputTrait> sheetConductivity,
                                         std::shared_ptr<CffVectorVariableInputTrait> stackingDirection,
                                         std::shared_ptr<CffScalarVariableInputTrait> stackingFactor,
                                         std::shared_ptr<CffScalarVariableInputTrait> laminationThickness,
                                         bool hasEddyCurrents, bool withHomogenizationCorrection);
    // Rebuilds the material completely from a record; no further call is needed.
    explicit TimeDomainMagneticLaminationMaterial(Properties const& properties);

    // A view into name_, valid only as long as the material lives.
    std::string_view getName() const override { return name_; }
    std::shared_ptr<mfem::MatrixCoefficient const> getReluctivity(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<mfem::MatrixCoefficient const> getConductivity(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<mfem::VectorCoefficient const> getRemanence() const override;
    std::shared_ptr<mfem::Coefficient const> getStoredEnergy(TimeDomainMagneticModel const& model) const override;
    // Reports the first switch alone. The in-sheet correction needs this one and
    // with_homogenization_correction_ together.
    bool hasEddyCurrents() const override { return has_eddy_currents_; }
    using TimeDomainMagneticMaterialTrait::registerWeakForms;
    // Without the using declaration above, this override would hide the trait's other overloads of
    // the same name.
    void registerWeakForms(TimeDomainMagneticModel const& model, WeakFormManager& manager,
                           bool magnetostatic) const override;
    // Null when the correction is inactive. Otherwise the coefficient evaluates to zero while
    // there is no time step.
    std::shared_ptr<mfem::VectorCoefficient const>
    getMagneticFieldContribution(TimeDomainMagneticModel const& model) const override;
    // Null under the same condition as the field contribution.
    std::shared_ptr<mfem::Coefficient const>
    getOhmicHeatingContribution(TimeDomainMagneticModel const& model) const override;
    mfem::Array<int> const& getAttributes() const override;
    Marker const& getMarker() const override { return marker_; }
    // Empty because the constructor taking Properties has already restored the state.
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    // 1e-5 times the mean diagonal reluctivity.
    std::shared_ptr<mfem::Coefficient const> getRegularization(TimeDomainMagneticModel const& model) const;

};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
