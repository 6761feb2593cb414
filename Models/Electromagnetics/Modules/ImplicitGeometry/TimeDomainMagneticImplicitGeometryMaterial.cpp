/*
 * Adds a permeable body to the vector-potential system by superposing weak forms on one marked
 * region, so the body's surface need not follow the mesh. registerWeakForms lays down the vacuum
 * stiffness everywhere, corrects it where phi is positive, and adds a small mass term. The tensor
 * getters describe plain non-conducting air, so the iron enters through the correction form alone.
 * That form builds its integrator at construction and gives it away in getIntegrator, so its
 * Newton mark has to be set before the hand-over.
 */
#include "Models/Electromagnetics/Modules/ImplicitGeometry/TimeDomainMagneticImplicitGeometryMaterial.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Weakforms/CutSubdomainIntegrators.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Modules/VacuumConstants.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>

namespace vornel::Electromagnetics::Modules::ImplicitGeometry {

namespace {

using Core::WeakForms::CutCurlCurlIntegrator;
using Core::WeakForms::CutVolumeRules;

// In the Newton-residual channel like the other stiffness terms, so that a step from a
// converged state changes nothing.
class MarkedCutCurlCurlIntegrator : public CutCurlCurlIntegrator, public SolutionChannelMarks
{
  public:
    using CutCurlCurlIntegrator::CutCurlCurlIntegrator;
};

// c curl u . curl v over the part of each element where the level set is positive.
class CutCurlCurlForm : public BilinearFormTrait
{
  public:
    CutCurlCurlForm(std::string name, Marker const& marker, double c, std::shared_ptr<CutVolumeRules const> rules)
        : BilinearFormTrait(marker), name_(std::move(name)),
          coefficient_(std::make_shared<CffConstantScalar::CffEngine>(c)),
          integrator_(std::make_unique<MarkedCutCurlCurlIntegrator>(*coefficient_, std::move(rules)))
    {
    }
    std::string_view getName() const override { return name_; }
    void enableNewtonResidualContribution(bool on) override
    {
        // After getIntegrator the pointer is null and the mark can no longer be changed from here;
        // the test keeps such a late call from dereferencing it.
        if (integrator_) integrator_->setNewtonResidualMark(on);
    }
    // Ownership passes to the caller, so a second call returns null.
    mfem::BilinearFormIntegrator* getIntegrator() override { return integrator_.release(); }

  private:
    std::string name_;
    // Declared before integrator_, which is built from a reference to it; swapping the two members
    // would hand the integrator a coefficient that does not exist yet.
    std::shared_ptr<CffConstantScalar::CffEngine> coefficient_;
    std::unique_ptr<MarkedCutCurlCurlIntegrator> integrator_;
};

} // namespace

TimeDomainMagneticImplicitGeometryMaterial::TimeDomainMagneticImplicitGeometryMaterial(
    std::string name, Marker marker, std::shared_ptr<CffScalarVariableTrait> phi, double relative_permeability_iron)
    : name_(std::move(name)), marker_(std::move(marker)), phi_(std::move(phi)),
      relative_permeability_iron_(relative_permeability_iron)
{
    if (!phi_)
        throw std::invalid_argument(std::format(
            "TimeDomainMagneticImplicitGeometryMaterial '{}': the level set \"phi\" is not set.", name_));
}

std::shared_ptr<mfem::MatrixCoefficient const>
TimeDomainMagneticImplicitGeometryMaterial::getReluctivity(TimeDomainMagneticModel const&) const
{
    return std::make_shared<CffConstantMatrix::CffEngine>(FixedMatrix::Isotropic(nu0));
}

std::shared_ptr<mfem::MatrixCoefficient const>
TimeDomainMagneticImplicitGeometryMaterial::getConductivity(TimeDomainMagneticModel const&) const
{
    // Zero conductivity agrees with hasEddyCurrents() being false.
    return std::make_shared<CffConstantMatrix::CffEngine>(FixedMatrix::Isotropic(0.0));
}

std::shared_ptr<mfem::VectorCoefficient const> TimeDomainMagneticImplicitGeometryMaterial::getRemanence() const
{
    return std::make_shared<CffConstantVector::CffEngine>(FixedVector::Null);
}

std::shared_ptr<mfem::Coefficient const>
TimeDomainMagneticImplicitGeometryMaterial::getStoredEnergy(TimeDomainMagneticModel const&) const
{
    return std::make_shared<CffConstantScalar::CffEngine>(0.0);
}

mfem::Array<int> const& TimeDomainMagneticImplicitGeometryMaterial::getAttributes() const
{
    return marker_.getAssociatedAttributes();
}

void TimeDomainMagneticImplicitGeometryMaterial::registerWeakForms(TimeDomainMagneticModel const& model,
                                                                   WeakFormManager& manager, bool) const
{
    using Core::WeakForms::GeneralBilinearForm;
    namespace FA = Core::WeakForms::detail;
    using Flags = WeakFormManager::Flags;
    using ScalarPtr = std::shared_ptr<mfem::Coefficient const>;

    // Tested before the first addForm, so a refused formulation leaves the manager without a
    // partial set of this material's forms.
    if (model.getFormulation() == TimeDomainMagnetic::Formulation::TOmega)
        throw std::runtime_error("TimeDomainMagneticImplicitGeometryMaterial: the Magnetic (T-Ω) formulation is not "
                                 "supported; use Formulation.A.");
    auto const rules = std::make_shared<CutVolumeRules const>(2, phi_->getEngine(), 2);
    auto const formName = [&](std::string_view form) {
        return std::format("TimeDomainMagneticImplicitGeometryMaterial({})::{}", name_, form);
    };
    // Covers the whole marked region, iron included, with nu0; the correction below relies on this
    // term being there.
    manager.addForm<GeneralBilinearForm<FA::CurlCurlIntegratorFA, 2, false>>(
        formName("CurlNuCurl_Background"), marker_, Flags::NewtonResidual, 0,
        ScalarPtr(std::make_shared<CffConstantScalar::CffEngine>(nu0)));
    // The correction is negative for iron: with mu_r = 4 it is 0.25 nu0 - nu0 = -0.75 nu0, and the
    // sum over the iron part is 0.25 nu0 = nu0/mu_r. In an element half filled with iron and with
    // a constant curl, the mean stiffness is nu0 (1 - 0.5 * 0.75) = 0.625 nu0. With mu_r = 1 the
    // difference is exactly zero and no cut form is added.
    double const correction = (1.0 / relative_permeability_iron_) * nu0 - nu0;
    if (correction != 0.0)
        manager.addForm<CutCurlCurlForm>(formName("CurlNuCurl_Correction"), marker_, Flags::NewtonResidual,
                                         correction, rules);
    // The curl-curl terms vanish for gradient fields, which would leave the matrix singular; the
    // mass term gives those fields a small stiffness, about 7.96 against a nu0 of about 7.96e5.
    manager.addForm<GeneralBilinearForm<FA::VectorFEMassIntegratorFA, 0, false>>(
        formName("Regularization"), marker_, Flags::NewtonResidual, 0,
        ScalarPtr(std::make_shared<CffConstantScalar::CffEngine>(regularization)));
}

} // namespace vornel::Electromagnetics::Modules::ImplicitGeometry
