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

namespace {

class SteinmetzEngine : public ScalarEngine<SteinmetzEngine>
{
  public:
    SteinmetzEngine(TimeHarmonicMagnetic::TimeHarmonicMagneticModel const& model, double K, double alpha, double beta,
                    double rho)
        : flux_(model), frequency_(model.getFrequency()), K_(K), alpha_(alpha), beta_(beta), rho_(rho)
    {
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        ComplexVector B;
        const_cast<TimeHarmonicMagnetic::CffMagneticFluxDensity::CffEngine&>(flux_).Eval(B, T, ip);
        double squared = 0.0;
        for (int k = 0; k < B.Size(); ++k) squared += B(k).real() * B(k).real() + B(k).imag() * B(k).imag();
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

} // namespace

SteinmetzModelMaterial::SteinmetzModelMaterial(std::string const& name, Marker const& marker, double K, double Alpha,
                                               double Beta, double Rho)
    : name_(name), marker_(marker), K_(K), alpha_(Alpha), beta_(Beta), rho_(Rho)
{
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

Validation SteinmetzModelMaterial::validate(ValidationContext const&) const
{
    // A negative coefficient or density would report a loss that feeds energy in.
    Validation result;
    auto const owner = std::format("Material '{}' of the core-loss model", name_);
    Validators::checkNumber(result, owner, "Steinmetz coefficient K", K_, rangeOf(Admits, "k"));
    Validators::checkNumber(result, owner, "frequency exponent Alpha", alpha_, rangeOf(Admits, "alpha"));
    Validators::checkNumber(result, owner, "flux-density exponent Beta", beta_, rangeOf(Admits, "beta"));
    Validators::checkNumber(result, owner, "density Rho", rho_, rangeOf(Admits, "rho"));
    return result;
}

mfem::Array<int> SteinmetzModelMaterial::getAttributes() const
{
    return marker_.getAssociatedAttributes();
}

std::shared_ptr<mfem::Coefficient const> SteinmetzModelMaterial::getCoreLossFunction() const
{
    auto model =
        Simulation::getInstance().getModelManager()->has<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(true);
    return std::make_shared<SteinmetzEngine>(*model, K_, alpha_, beta_, rho_);
}

} // namespace vornel::Electromagnetics::CoreLoss

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::CoreLoss::SteinmetzModelMaterial)
