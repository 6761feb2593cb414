#pragma once
// The materials of the time-harmonic magnetic model: on a volume region, the reluctivity
// and conductivity tensors and the region's share of the complex vector-potential system
//   curl(nu curl A) + r A + i omega sigma A = J.
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicPropertyMethods.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class WeakFormManagerComplex;
}

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

class TimeHarmonicMagneticModel;

class TimeHarmonicMagneticMaterialTrait : public MaterialTrait, public virtual SerializationTrait
{
  public:
    // `skipEddyCurrents` leaves the i omega sigma term out whatever the material says.
    virtual void registerWeakForms(TimeHarmonicMagneticModel const& model, WeakFormManagerComplex& manager,
                                   bool skipEddyCurrents) const = 0;
    // nu, 3x3, in m/H.
    virtual std::shared_ptr<mfem::MatrixCoefficient const> getReluctivity() const = 0;
    // sigma, 3x3, in S/m.
    virtual std::shared_ptr<mfem::MatrixCoefficient const> getConductivity() const = 0;
    virtual bool hasEddyCurrents() const = 0;
    virtual bool hasFieldDependentReluctivity() const { return false; }
    // nu'(b)/b of a reluctivity that follows the flux-density amplitude b, for the tangent of
    // the model's Newton steps; empty otherwise.
    virtual std::shared_ptr<mfem::Coefficient const> getReluctivityNewtonFactor() const { return nullptr; }
    bool isNonlinear() const override { return hasFieldDependentReluctivity(); }
};

class TimeHarmonicMagneticGeneralMaterial : public TimeHarmonicMagneticMaterialTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("TimeHarmonicMagneticGeneralMaterial")
    // The arguments a script gives as numbers, under which the constant methods made of them
    // name a refusal: a number the saved record would write as null.
    static constexpr auto Admits =
        admits(Range::finite("magnetic_permeability"), Range::finite("electric_conductivity"));

    // The share of the mean diagonal reluctivity that the regularization mass carries, in
    // 1/m^2.
    static constexpr double regularizationFactor = 1e-6;
    // The least weight of the regularization mass against the curl-curl term of a cell of
    // size h, (r h^2): below round-off the gradients of a non-conducting region are singular
    // for the solver, whose preconditioner then breaks down on fine or high-order cells.
    static constexpr double regularizationFloor = 1e-10;

    TimeHarmonicMagneticGeneralMaterial(std::string const& name, Marker const& marker,
                                        std::shared_ptr<ComplexMagneticPermeabilityPropertyTrait> permeability,
                                        std::shared_ptr<ComplexElectricConductivityPropertyTrait> conductivity,
                                        bool hasEddyCurrents);
    explicit TimeHarmonicMagneticGeneralMaterial(Properties const& properties);

    std::string_view getName() const override { return name_; }
    Marker const& getMarker() const override { return marker_; }
    mfem::Array<int> const& getAttributes() const override;

    void registerWeakForms(TimeHarmonicMagneticModel const& model, WeakFormManagerComplex& manager,
                           bool skipEddyCurrents) const override;
    std::shared_ptr<mfem::MatrixCoefficient const> getReluctivity() const override;
    std::shared_ptr<mfem::MatrixCoefficient const> getConductivity() const override;
    bool hasEddyCurrents() const override { return has_eddy_currents_; }
    void setEddyCurrents(bool hasEddyCurrents) { has_eddy_currents_ = hasEddyCurrents; }
    bool hasFieldDependentReluctivity() const override;
    std::shared_ptr<mfem::Coefficient const> getReluctivityNewtonFactor() const override;
    // 1e-6 times the mean of the diagonal of nu, a new engine per call.
    std::shared_ptr<mfem::Coefficient const> getRegularization() const;

    // A missing method (a restored null), a constant relative permeability that is not
    // positive and a constant conductivity below zero.
    Validation validate(ValidationContext const& context) const override;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    std::shared_ptr<ComplexMagneticPermeabilityPropertyTrait> const& getPermeabilityMethod() const
    {
        return permeability_;
    }
    std::shared_ptr<ComplexElectricConductivityPropertyTrait> const& getConductivityMethod() const
    {
        return conductivity_;
    }

  private:
    std::string name_;
    Marker marker_;
    std::shared_ptr<ComplexMagneticPermeabilityPropertyTrait> permeability_;
    std::shared_ptr<ComplexElectricConductivityPropertyTrait> conductivity_;
    bool has_eddy_currents_ = true;
};

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic
