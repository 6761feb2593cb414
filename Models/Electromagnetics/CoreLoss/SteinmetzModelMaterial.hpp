#pragma once
// The classical Steinmetz law on a marked volume, p = K f^Alpha |B|^Beta Rho, with f the
// time-harmonic model's frequency and |B| the amplitude of its flux-density phasor. Rho
// turns the loss per mass of the first three factors into a loss per volume.
#include "Core/Mesh/Marker.hpp"
#include "Models/Electromagnetics/CoreLoss/CoreLossModel.hpp"

#include <string>

namespace vornel::Electromagnetics::CoreLoss {

class SteinmetzModelMaterial : public CoreLossMaterialTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("SteinmetzModelMaterial")
    // Any real number is taken; one that is not a number could not be saved.
    static constexpr auto Admits = admits(Range::finite("k", "K"), Range::finite("alpha", "Alpha"),
                                          Range::finite("beta", "Beta"), Range::finite("rho", "Rho"));

    SteinmetzModelMaterial(std::string const& name, Marker const& marker, double K, double Alpha, double Beta,
                           double Rho);
    explicit SteinmetzModelMaterial(Properties const& properties);

    std::string_view getName() const override { return name_; }
    // Reads the frequency now: a later change reaches the next engine.
    std::shared_ptr<mfem::Coefficient const> getCoreLossFunction() const override;
    Marker const& getMarker() const override { return marker_; }
    mfem::Array<int> const& getAttributes() const override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    double getK() const { return K_; }
    double getAlpha() const { return alpha_; }
    double getBeta() const { return beta_; }
    double getRho() const { return rho_; }

  private:
    std::string name_;
    Marker marker_;
    double K_ = 0.0;
    double alpha_ = 0.0;
    double beta_ = 0.0;
    double rho_ = 0.0;
};

} // namespace vornel::Electromagnetics::CoreLoss
