#pragma once
// The E-J power law of a superconductor, E = Ec (|J|/Jc)^n, as the field-dependent
// conductivity sigma(E) = 1/rho(E), rho(E) = (Ec/Jc)(|E|/Ec)^((n-1)/n), with E the time
// derivative of the model's vector potential. |E| is smoothed to s = sqrt(|E|^2 + eps^2),
// eps = 1e-3 Ec, which bounds the Newton tangent as |E| -> 0 and leaves the transition near
// |E| = Ec as it is.
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PropertyMethodTraits.hpp"

namespace vornel::Electromagnetics::TimeDomainMagnetic {

class ElectricConductivityMethodSuperConductorPowerLaw : public ElectricConductivityMethodTrait,
                                                         public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("ElectricConductivityMethodSuperConductorPowerLaw")
    // E = Ec (J / Jc)^n, its parameters taken as given; one that is not a number could not be saved.
    static constexpr auto Admits = admits(Range::finite("Ec", "Ec"), Range::finite("Jc", "Jc"), Range::finite("n", "n"));

    ElectricConductivityMethodSuperConductorPowerLaw(double Ec, double Jc, double n);
    explicit ElectricConductivityMethodSuperConductorPowerLaw(Properties const& properties);

    // sigma(s) I, a new engine per call.
    ScalarOrTensorEngine getMethod(TimeDomainMagneticModel const& model) const override;
    int coefficientOrder() const override { return 1; }
    // d(sigma(E) E)/dE = sigma I + c E E^T, c = dsigma/ds / s <= 0 for n >= 1.
    std::shared_ptr<mfem::MatrixCoefficient const> getJacobianMethod(TimeDomainMagneticModel const& model) const override;
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    double getEc() const { return Ec_; }
    double getJc() const { return Jc_; }
    double getN() const { return n_; }

  private:
    double Ec_ = 0.0;
    double Jc_ = 0.0;
    double n_ = 0.0;
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
