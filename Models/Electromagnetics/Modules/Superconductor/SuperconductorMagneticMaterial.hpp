#pragma once
// A superconductor in the time-domain magnetic model: magnetically vacuum, with the
// field-dependent conductivity of an E-J power law. In a transient run its eddy-current
// term is linearised by Newton's method as a secant mass sigma/dt plus the tangent
// correction (T - sigma)/dt, which add up to the exact tangent T/dt of the law.
#include "Core/Mesh/Marker.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticTraits.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PropertyMethodTraits.hpp"

#include <memory>
#include <string>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

class SuperconductorMagneticMaterial : public TimeDomainMagneticMaterialTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("SuperconductorMagneticMaterial")
    static constexpr auto Admits = admits(Range::finite("Ec"), Range::finite("Jc"), Range::finite("n"));

    // The regularisation mass: 1e-6 nu0.
    static constexpr double regularization = 0.7957747150262763;

    SuperconductorMagneticMaterial(std::string name, Marker const& marker, double Ec, double Jc, double n);
    // A record without a conductivity method is refused: the material cannot work without it.
    explicit SuperconductorMagneticMaterial(Properties const& properties);

    std::string_view getName() const override { return name_; }
    std::shared_ptr<mfem::MatrixCoefficient const> getReluctivity(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<mfem::MatrixCoefficient const> getConductivity(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<mfem::VectorCoefficient const> getRemanence() const override;
    std::shared_ptr<mfem::Coefficient const> getStoredEnergy(TimeDomainMagneticModel const& model) const override;
    bool hasEddyCurrents() const override { return true; }
    bool isNonlinear() const override { return true; }
    using TimeDomainMagneticMaterialTrait::registerWeakForms;
    void registerWeakForms(TimeDomainMagneticModel const& model, WeakFormManager& manager,
                           bool magnetostatic) const override;
    mfem::Array<int> const& getAttributes() const override;
    Marker const& getMarker() const override { return marker_; }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    ElectricConductivityMethodTrait const& getConductivityMethod() const { return *conductivity_; }

  private:
    std::shared_ptr<ElectricConductivityMethodTrait> conductivity_;
    std::string name_;
    Marker marker_;
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
