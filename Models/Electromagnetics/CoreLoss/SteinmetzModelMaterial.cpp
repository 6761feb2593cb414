/*
 * Computes a core loss density from the magnitude of the time-harmonic flux density by a power law
 * in frequency and field. The material holds only its name, marker and four coefficients; the flux
 * and frequency come from the magnetic model, which is looked up when a loss function is
 * requested. That model must therefore exist by then, though not when the material is built or
 * loaded.
 */
#include "Models/Electromagnetics/CoreLoss/SteinmetzModelMaterial.hpp"

#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticOutputs.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>

namespace vornel::Electromagnetics::CoreLoss {

SteinmetzModelMaterial::SteinmetzModelMaterial(std::string const& name, Marker const& marker, double K, double Alpha,
                                               double Beta, double Rho)
    : name_(name), marker_(marker), K_(K), alpha_(Alpha), beta_(Beta), rho_(Rho)
{
    // The check runs after the members are set, and its label carries the material's name so that
    // a rejected number can be traced to its material.
    Admission(Admits, std::format("SteinmetzModelMaterial '{}'", name_))
        .number("k", K)
        .number("alpha", Alpha)
        .number("beta", Beta)
        .number("rho", Rho);
}

SteinmetzModelMaterial::SteinmetzModelMaterial(Properties const& properties) : SerializableObject(properties)
{
    load(properties);
}

void SteinmetzModelMaterial::load(Properties const& properties)
{
    Name name;
    properties.load(name, "Name");
    name_ = name.getName();
    properties.load(marker_, "Marker");
    properties.load(K_, "K");
    properties.load(alpha_, "Alpha");
    properties.load(beta_, "Beta");
    properties.load(rho_, "Rho");
}

// The keys must stay the same as those read in load, or a saved material cannot be restored.
void SteinmetzModelMaterial::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", Name(name_));
    properties.save("Marker", marker_);
    properties.save("K", K_);
    properties.save("Alpha", alpha_);
    properties.save("Beta", beta_);
    properties.save("Rho", rho_);
}

mfem::Array<int> const& SteinmetzModelMaterial::getAttributes() const
{
    return marker_.getAssociatedAttributes();
}

std::shared_ptr<mfem::Coefficient const> SteinmetzModelMaterial::getCoreLossFunction() const
{
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        // The frequency is copied here, so an engine keeps the value the model had when the engine
        // was created.
        CffEngine(TimeHarmonicMagnetic::TimeHarmonicMagneticModel const& model, double K, double alpha, double beta,
                  double rho)
            : flux_(model), frequency_(model.getFrequency()), K_(K), alpha_(alpha), beta_(beta), rho_(rho)
        {
        }
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            ComplexVector B;
            // The cast is needed because this method is const while evaluating the flux engine is
            // not.
            const_cast<TimeHarmonicMagnetic::CffMagneticFluxDensity::CffEngine&>(flux_).Eval(B, T, ip);
            double squared = 0.0;
            // Sums the squared real and imaginary parts of every component, so the phases do not
            // matter: B = (3+4i, 0, 0) gives 25, a magnitude of 5.
            for (int k = 0; k < B.Size(); ++k) squared += B(k).real() * B(k).real() + B(k).imag() * B(k).imag();
            // With that magnitude of 5, frequency 50, K 2, alpha 1, beta 2 and rho 10, the result
            // is 50 * 2 * 25 * 10 = 25000.
            return ((std::pow(frequency_, alpha_) * K_) * std::pow(std::sqrt(squared), beta_)) * rho_;
        }

      private:
        TimeHarmonicMagnetic::CffMagneticFluxDensity::CffEngine flux_;
        double frequency_;
        double K_;
        double alpha_;
        double beta_;
        double rho_;
    };
    auto model =
        Simulation::getInstance().getModelManager()->has<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(true);
    return std::make_shared<CffEngine>(*model, K_, alpha_, beta_, rho_);
}

} // namespace vornel::Electromagnetics::CoreLoss

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::CoreLoss::SteinmetzModelMaterial)
