/*
 * Turns the diffusivity of one material into the diffusion terms of the passive-scalar model. The
 * value comes from the material's method through getDiffusivity and is negated on its way into the
 * volume form, while the face form looks it up across all materials through CffDiffusivity.
 * Implicit unsteady runs also get a unit mass. A material can exist without a method; validate
 * reports that as an error, and registering forms with it throws.
 */
#include "Models/PassiveScalar/PassiveScalarMaterial.hpp"

#include "Core/Serialization/Name.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/PassiveScalar/PassiveScalarModel.hpp"

#include <mfem.hpp>

#include <format>
#include <type_traits>
#include <stdexcept>

namespace vornel::Models::PassiveScalar {

using Core::WeakForms::GeneralBilinearForm;

namespace {

// −D, for the right-hand side convention M dc/dt = K c + b.
class NegatedEngine : public ScalarEngine<NegatedEngine>, public CoefficientOrderTrait
{
  public:
    // The inner coefficient must not be null, as the body dereferences it at once; sharing it
    // keeps it alive as long as this engine.
    explicit NegatedEngine(std::shared_ptr<mfem::Coefficient const> inner) : inner_(std::move(inner))
    {
        require_reentrant(*inner_, "PassiveScalarMaterial");
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // MFEM declares Eval non-const, hence the cast. A diffusivity of 0.5 comes out as -0.5.
        return -const_cast<mfem::Coefficient&>(*inner_).Eval(T, ip);
    }
    // A change of sign leaves the polynomial order as it is, so the inner coefficient's order is
    // passed on.
    int coefficientOrder() const override { return coefficientOrderOf(*inner_); }

  private:
    std::shared_ptr<mfem::Coefficient const> inner_;
};

// The face terms of the explicit type: the library's integrator on its own points at every
// assembly level. Its partial assembly accepts no other points, and on the affine
// hexahedra the explicit step accepts, both of its rules integrate the terms exactly, so
// the partially assembled and the assembled operator agree.
class LibraryRuleFaceDiffusionForm : public BilinearFormTrait
{
  public:
    // The integrator keeps a pointer to the coefficient behind q_. Members are initialised in the
    // order of their declaration, so q_ has to stay declared before integrator_, which also makes
    // it outlast the integrator on destruction.
    LibraryRuleFaceDiffusionForm(std::string name, Marker const& marker, std::shared_ptr<mfem::Coefficient const> q,
                                 double sigma, double kappa)
        : BilinearFormTrait(marker, true), name_(std::move(name)), q_(std::move(q)),
          integrator_(std::make_unique<mfem::DGDiffusionIntegrator>(const_cast<mfem::Coefficient&>(*q_), sigma, kappa))
    {
    }
    std::string_view getName() const override { return name_; }
    void enableNewtonResidualContribution(bool on) override
    {
        if (on) throw std::runtime_error(std::format("{}: no Newton-residual contribution.", name_));
    }
    // Ownership passes to the caller, so a second call returns null. The integrator still points
    // at the coefficient that q_ holds, so something must keep that alive while the integrator is
    // in use.
    mfem::BilinearFormIntegrator* getIntegrator() override { return integrator_.release(); }

  private:
    std::string name_;
    std::shared_ptr<mfem::Coefficient const> q_;
    std::unique_ptr<mfem::DGDiffusionIntegrator> integrator_;
};

} // namespace

// The coefficient is used with the sign it arrives with: a caller that follows the right-hand side
// convention passes -D, as registerWeakForms does. Both branches take the same sigma and kappa.
void addFaceDiffusionForm(WeakFormManager& manager, PassiveScalarModel const& model, std::string name,
                          Marker const& marker, std::shared_ptr<mfem::Coefficient const> q)
{
    if (model.getTimeIntegrationType() == TimeIntegrationType::Explicit)
        manager.addForm<LibraryRuleFaceDiffusionForm>(std::move(name), marker, WeakFormManager::Flags{},
                                                      std::move(q), model.sigma, model.kappa());
    else
        manager.addForm<GeneralBilinearForm<mfem::DGDiffusionIntegrator, 0, true>>(
            std::move(name), marker, WeakFormManager::Flags{}, std::move(q), model.sigma, model.kappa());
}

PassiveScalarMaterial::PassiveScalarMaterial(std::string const& name, Marker const& marker,
                                             std::shared_ptr<DiffusivityPropertyMethodTrait> diffusivity)
    : name_(name), marker_(marker), method_(std::move(diffusivity))
{
    Admission admission(Admits, std::format("PassiveScalarMaterial '{}'", name_));
    admitConstant(admission, "diffusivity", method_);
}

PassiveScalarMaterial::PassiveScalarMaterial(Properties const& properties) : SerializableObject(properties)
{
    PassiveScalarMaterial::load(properties);
}

PassiveScalarMaterial PassiveScalarMaterial::Constant(std::string const& name, Marker const& marker,
                                                      double diffusivity)
{
    // Tested before the constant method is built, so that a refused number is reported under this
    // material's name.
    admitted(Admits, std::format("PassiveScalarMaterial '{}'", name), "diffusivity", diffusivity);
    return PassiveScalarMaterial(name, marker, std::make_shared<DiffusivityPropertyMethodConstant>(diffusivity));
}

void PassiveScalarMaterial::load(Properties const& properties)
{
    name_ = loadName(properties);
    properties.load(marker_, "Marker");
    Serialization::restore(properties, method_, "DiffusivityPropertyMethod");
}

// The diffusivity key is written in either case: a missing method and one that cannot be
// serialized both become a JSON null, because a dynamic_cast of a null pointer yields null.
void PassiveScalarMaterial::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", Name(name_));
    properties.save("Marker", marker_);
    // "...PropertyMethod", unlike the "...Property" keys of other materials: saved files carry this key.
    if (auto const* saveable = dynamic_cast<SerializationTrait const*>(method_.get()))
        properties.save("DiffusivityPropertyMethod", *saveable);
    else
        properties.save("DiffusivityPropertyMethod", nlohmann::json(nullptr));
}

mfem::Array<int> const& PassiveScalarMaterial::getAttributes() const
{
    return marker_.getAssociatedAttributes();
}

Validation PassiveScalarMaterial::validate(ValidationContext const&) const
{
    Validation result;
    if (!method_) result.addError(std::format("Material '{}' of the passive-scalar model has no diffusivity.", name_));
    return result;
}

std::shared_ptr<mfem::Coefficient const> PassiveScalarMaterial::getDiffusivity() const
{
    // The constructors do not insist on a method, so the pointer is tested here before use.
    if (!method_)
        throw std::runtime_error(std::format("PassiveScalarMaterial '{}': no diffusivity method is set.", name_));
    return method_->getMethod();
}

std::optional<std::vector<double>> PassiveScalarMaterial::operatorNumbers() const
{
    // A missing method and one that is not constant both fail this cast and give nullopt, which
    // says that no fixed numbers describe the diffusivity.
    auto const* constant = dynamic_cast<ConstantNumbersTrait const*>(method_.get());
    if (constant == nullptr) return std::nullopt;
    return constant->heldNumbers();
}

void PassiveScalarMaterial::registerWeakForms(WeakFormManager& manager, PassiveScalarModel const& model) const
{
    using Flags = WeakFormManager::Flags;
    // One volume form per material, limited to its own marker, so each element gets the
    // diffusivity of the material that covers it.
    manager.addForm<GeneralBilinearForm<Core::WeakForms::detail::DiffusionIntegratorFA, 2, false>>(
        "PassiveScalarMaterial::GradDiffusivityGrad", marker_, Flags{},
        std::shared_ptr<mfem::Coefficient const>(std::make_shared<NegatedEngine>(getDiffusivity())));
    // The interior-face terms are one form for the whole model, with the diffusivity of the
    // element on each side: a form per material would add every material's terms on every
    // interior face. The first material registers it.
    auto const& materials = model.getMaterials();
    // The comparison is by address, so exactly one object in the list matches if none is listed
    // twice: three materials give three volume forms but one face form. That form takes the
    // model's marker, not this material's, to reach the faces of all of them.
    if (!materials.empty() && materials.front().get() == this)
        addFaceDiffusionForm(manager, model, "PassiveScalarMaterial::DGDiffusion", model.getMarker(),
                             std::make_shared<NegatedEngine>(std::make_shared<CffDiffusivity::CffEngine>(model)));
    // A steady run solves K c + b = 0 and has no mass term; the explicit type gets none from here.
    if (model.isUnsteady() && model.getTimeIntegrationType() == TimeIntegrationType::Implicit)
    {
        // The reference has to be stripped from the deduced type, since a reference type has no
        // nested FormType to name. The Mass tag below tells this form from the diffusion forms,
        // which make up K.
        auto& field = manager.field(0);
        using Field = std::remove_reference_t<decltype(field)>;
        field.addBilinearForm(marker_,
                              std::make_shared<GeneralBilinearForm<Core::WeakForms::detail::MassIntegratorFA, 0, false>>(
                                  marker_, std::shared_ptr<mfem::Coefficient const>(
                                               std::make_shared<CffConstantScalar::CffEngine>(1.0))),
                              Field::FormType::Mass);
    }
}

CffDiffusivity::CffEngine::CffEngine(PassiveScalarModel const& model)
{
    // The pointer names the trait's virtual method, so the call reaches each material's own
    // override. The value is still +D here; registerWeakForms wraps the engine to negate it.
    initialize(model, &PassiveScalarMaterialTrait::getDiffusivity, false);
}

} // namespace vornel::Models::PassiveScalar

VORNEL_REGISTER_CLASS(vornel::Models::PassiveScalar::PassiveScalarMaterial)
VORNEL_REGISTER_CLASS(vornel::Models::PassiveScalar::DiffusivityPropertyMethodConstant)
