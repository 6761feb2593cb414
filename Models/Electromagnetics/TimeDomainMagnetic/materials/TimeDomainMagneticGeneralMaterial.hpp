#pragma once
// The ordinary material of the time-domain magnetic model: a permeability, a conductivity
// and a magnetization method over a volume marker, and whether eddy currents flow in it.
#include "Core/Mesh/Marker.hpp"
#include "Models/Electromagnetics/Common/MaterialBounds.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticTraits.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PropertyMethodTraits.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

// dt / sigma_11, the resistive weight of the T-Omega eddy-current step, with dt read from
// the runner at every evaluation (0 without an unsteady runner). A conductivity that is one
// number must be positive; a varying one that reaches zero or below somewhere gives 0
// there, with one warning, rather than an infinite or negative resistivity.
class EddyCurlCoefficient : public ScalarEngine<EddyCurlCoefficient>
{
  public:
    // `constant`: sigma_11 when the conductivity is one number; `owner` names the material.
    EddyCurlCoefficient(std::shared_ptr<mfem::MatrixCoefficient const> sigma, std::optional<double> constant,
                        std::string_view owner);
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

  private:
    std::shared_ptr<mfem::MatrixCoefficient const> sigma_;
    std::string owner_;
    mutable std::atomic<bool> warned_{false};
};

// sigma/dt of the backward-Euler eddy-current term of a tensor conductivity, 0 where the
// model suppresses eddy currents (a stranded winding); the step is read at every evaluation.
// Needs an unsteady runner.
std::shared_ptr<mfem::MatrixCoefficient const>
makeEddyCurrentCoefficient(std::shared_ptr<mfem::MatrixCoefficient const> sigma, TimeDomainMagneticModel const& model);

class TimeDomainMagneticGeneralMaterial : public TimeDomainMagneticMaterialTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("TimeDomainMagneticGeneralMaterial")
    // A relative permeability of zero or below makes the reluctivity infinite or negative,
    // and a negative conductivity turns the eddy-current term into a source of energy.
    static constexpr auto Admits =
        admits(Range::positive("magnetic_permeability"),
               Range::nonNegative("electric_conductivity"),
               Range::finite("remanent_flux_density"));

    TimeDomainMagneticGeneralMaterial(std::string name, Marker const& marker,
                                      std::shared_ptr<MagneticPermeabilityMethodTrait> permeability,
                                      std::shared_ptr<ElectricConductivityMethodTrait> conductivity,
                                      std::shared_ptr<MagnetizationPropertyTrait> magnetization, bool hasEddyCurrents);
    // A null method entry restores as the non-magnetic, insulating or zero method, so that a
    // restored material answers every query the model puts to it.
    explicit TimeDomainMagneticGeneralMaterial(Properties const& properties);

    std::string_view getName() const override { return name_; }
    std::shared_ptr<mfem::MatrixCoefficient const> getReluctivity(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<mfem::MatrixCoefficient const> getConductivity(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<mfem::VectorCoefficient const> getRemanence() const override;
    std::shared_ptr<mfem::MatrixCoefficient const> getPermeability() const override;
    bool isFerromagnetic() const override;
    std::shared_ptr<mfem::MatrixCoefficient const>
    getReluctivityNewtonLinearization(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<mfem::Coefficient const> getStoredEnergy(TimeDomainMagneticModel const& model) const override;
    bool hasEddyCurrents() const override { return has_eddy_currents_; }
    bool isConductive() const override;
    Marker const& getMarker() const override { return marker_; }
    using TimeDomainMagneticMaterialTrait::registerWeakForms;
    void registerWeakForms(TimeDomainMagneticModel const& model, WeakFormManager& manager,
                           bool magnetostatic) const override;
    // The constant permeability and conductivity, when both are constants.
    std::optional<std::vector<double>> operatorNumbers() const override;
    mfem::Array<int> const& getAttributes() const override;
    Validation validate(ValidationContext const& context) const override;
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    std::optional<double> getConstantConductivity() const;
    std::optional<double> getConstantReluctivity() const;
    void setEddyCurrents(bool on) { has_eddy_currents_ = on; }
    // 1e-5 times the mean diagonal reluctivity: a small mass term that fixes the gauge of A
    // where nothing else does.
    std::shared_ptr<mfem::Coefficient const> getRegularization(TimeDomainMagneticModel const& model) const;

    MagneticPermeabilityMethodTrait const& getPermeabilityMethod() const { return *permeability_; }
    ElectricConductivityMethodTrait const& getConductivityMethod() const { return *conductivity_; }
    MagnetizationPropertyTrait const& getMagnetizationMethod() const { return *magnetization_; }

  private:
    std::string name_;
    Marker marker_;
    std::shared_ptr<MagneticPermeabilityMethodTrait> permeability_;
    std::shared_ptr<ElectricConductivityMethodTrait> conductivity_;
    std::shared_ptr<MagnetizationPropertyTrait> magnetization_;
    bool has_eddy_currents_ = false;
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
