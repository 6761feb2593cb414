#include "Models/Electromagnetics/Electrostatics/ElectrostaticMaterial.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Electrostatics/DGDiffusionConductorFaces.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsOutputs.hpp"

#include <mfem.hpp>

#include <cmath>

namespace vornel::Electromagnetics::Electrostatics {

using Core::WeakForms::GeneralBilinearForm;

ElectricPermittivityMethodRelativeConstant::ElectricPermittivityMethodRelativeConstant(double relativePermittivity)
    : MethodScalarConstant(relativePermittivity)
{
}

ElectricPermittivityMethodRelativeConstant::ElectricPermittivityMethodRelativeConstant(Properties const& properties)
    : MethodScalarConstant(properties)
{
}

std::shared_ptr<mfem::Coefficient const> ElectricPermittivityMethodRelativeConstant::getMethod() const
{
    return std::make_shared<CffConstantScalar::CffEngine>(getValue() * vacuumPermittivity);
}

ElectricPermittivityMethodFunction::ElectricPermittivityMethodFunction(std::shared_ptr<CffScalarVariableTrait> function)
    : function_(std::move(function))
{
}

ElectricPermittivityMethodFunction::ElectricPermittivityMethodFunction(Properties const& properties)
    : SerializableObject(properties)
{
    ElectricPermittivityMethodFunction::load(properties);
}

std::shared_ptr<mfem::Coefficient const> ElectricPermittivityMethodFunction::getMethod() const
{
    if (!function_) throw std::runtime_error(std::format("{}: no coefficient function is set.", getClassName()));
    return function_->getEngine();
}

std::shared_ptr<mfem::Coefficient const> ElectricPermittivityMethodFunction::positionalEngine() const
{
    auto const* formula = dynamic_cast<PositionalNumbersTrait const*>(function_.get());
    return formula ? formula->positionalEngine() : nullptr;
}

void ElectricPermittivityMethodFunction::load(Properties const& properties)
{
    std::shared_ptr<CffScalarVariableInputTrait> function;
    Serialization::restore(properties, function, "Cff");
    function_ = function;
}

void ElectricPermittivityMethodFunction::save(Properties& properties) const
{
    saveClassName(properties);
    // "Cff" is the key every function-backed method writes, so one restore reads them all.
    if (!function_)
    {
        properties.save("Cff", nlohmann::json(nullptr));
        return;
    }
    // A function the record cannot hold would come back as no permittivity at all.
    auto const* saveable = dynamic_cast<CffScalarVariableInputTrait const*>(function_.get());
    if (!saveable)
        throw std::runtime_error(std::format("{}: the coefficient function \"{}\" cannot be saved.", getClassName(),
                                             function_->getName()));
    properties.save("Cff", *saveable);
}

ElectrostaticMaterial::ElectrostaticMaterial(std::string const& name, Marker const& marker,
                                             std::shared_ptr<ElectricPermittivityMethodTrait> method)
    : name_(name), marker_(marker), method_(std::move(method))
{
}

ElectrostaticMaterial::ElectrostaticMaterial(Properties const& properties) : SerializableObject(properties)
{
    name_ = loadName(properties);
    properties.load(marker_, "Marker");
    Serialization::restore(properties, method_, "ElectricPermittivityProperty");
}

void ElectrostaticMaterial::load(Properties const&) {}

void ElectrostaticMaterial::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", Name(name_));
    properties.save("Marker", marker_);
    Models::saveChild(properties, "ElectricPermittivityProperty", method_);
}

std::shared_ptr<mfem::Coefficient const> ElectrostaticMaterial::getElectricPermittivity() const
{
    if (!method_)
        throw std::runtime_error(std::format("ElectrostaticMaterial '{}': no permittivity method is set.", name_));
    return method_->getMethod();
}

Validation ElectrostaticMaterial::validate(ValidationContext const& context) const
{
    Validation result;
    if (!method_)
    {
        result.addError(std::format("Material '{}' of the electrostatics model has no permittivity method.", name_));
        return result;
    }
    // A permittivity of zero or below makes the stiffness matrix singular or indefinite: the
    // conjugate gradients then stop on a potential that is no solution and report success.
    auto const* constant = dynamic_cast<ElectricPermittivityMethodRelativeConstant const*>(method_.get());
    if (constant && !std::isfinite(constant->getValue()))
        result.addError(std::format("Material '{}' of the electrostatics model has the relative permittivity {}: "
                                    "it must be a finite number.",
                                    name_, constant->getValue()));
    else if (constant && !(constant->getValue() > 0.0))
        result.addError(std::format("Material '{}' of the electrostatics model has the relative permittivity {}: "
                                    "it must be positive.",
                                    name_, constant->getValue()));
    // A function that is a constant can be judged before the run as well.
    auto const* function = dynamic_cast<ElectricPermittivityMethodFunction const*>(method_.get());
    auto const* value = function ? dynamic_cast<CffConstantScalar const*>(function->getFunction().get()) : nullptr;
    if (value && !(std::isfinite(value->getValue()) && value->getValue() > 0.0))
        result.addError(std::format("Material '{}' of the electrostatics model has the permittivity {} F/m: it must "
                                    "be a positive finite number.",
                                    name_, value->getValue()));
    // A formula of the position may turn zero or negative inside the material.
    else if (function && !value)
        Validators::checkInput(result, std::format("Material '{}' of the electrostatics model", name_),
                               "permittivity", function, Admitted::Positive, context, marker_);
    return result;
}

mfem::Array<int> const& ElectrostaticMaterial::getAttributes() const
{
    return marker_.getAssociatedAttributes();
}

void ElectrostaticMaterial::registerWeakForms(WeakFormManager& manager, ElectrostaticsModel const& model) const
{
    using Flags = WeakFormManager::Flags;
    manager.addForm<GeneralBilinearForm<Core::WeakForms::detail::DiffusionIntegratorFA, 2, false>>(
        "HOneRegionGrad (γ∇ψ,∇𝐮)", marker_, Flags::NewtonResidual, getElectricPermittivity());
    if (model.getFormulation() == Formulation::Continuous) return;
    // The interior-face terms are one form for the whole model, with the permittivity of
    // the element on each side: a form per material would add the terms once per material
    // on every interior face. The first material registers it.
    auto const& materials = model.getMaterials();
    if (materials.empty() || materials.front().get() != this) return;
    auto permittivity = std::make_shared<CffElectricPermittivity::CffEngine>(model);
    // The fast face kernels know only the averaged flux on every interior face: floating
    // conductors, whose faces can be one-sided, and a model that ends inside the mesh keep
    // the library's path.
    auto const conductors = model.floatingConductorAttributes();
    if (manager.getCeedAssembly() && conductors.empty() && model.getMarker().coversFullMesh())
    {
        manager.addCeedDGDiffusion(std::shared_ptr<mfem::Coefficient const>(std::move(permittivity)), model.sigma,
                                   model.getPenalty(), true, mfem::Array<int>());
        return;
    }
    if (!conductors.empty())
    {
        manager.addForm<GeneralBilinearForm<DGDiffusionConductorFaces, 0, true>>(
            "DGDiffusion (iface)", model.getMarker(), Flags::NewtonResidual,
            std::shared_ptr<mfem::Coefficient const>(std::move(permittivity)), model.sigma, model.getPenalty(),
            conductors);
        return;
    }
    manager.addForm<GeneralBilinearForm<mfem::DGDiffusionIntegrator, 0, true>>(
        "DGDiffusion (iface)", model.getMarker(), Flags::NewtonResidual,
        std::shared_ptr<mfem::Coefficient const>(std::move(permittivity)), model.sigma, model.getPenalty());
}

} // namespace vornel::Electromagnetics::Electrostatics

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::Electrostatics::ElectrostaticMaterial)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::Electrostatics::ElectricPermittivityMethodRelativeConstant)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::Electrostatics::ElectricPermittivityMethodFunction)
