/*
 * Turns the three property methods of one material into the matrices and loads of the heat
 * equation on the material's marker. The system is set up for a temperature increment: K and M/Δt
 * are the matrices, and the loads −K T, M T_old/Δt and −M T/Δt form the residual at the current
 * iterate. registerWeakForms builds them from small engines that obtain properties and
 * temperatures through the model, and lets the conductivity and heat capacity methods add their
 * own tangent terms. The constructor taking methods, validate and require each check that the
 * methods are present, since the constructor from properties makes no such check itself.
 */
#include "Models/Thermal/materials/SolidTemperatureMaterial.hpp"

#include "Core/Coefficients/ConstantNumbersTrait.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Models/Thermal/ThermalCoefficients.hpp"
#include "Models/Thermal/materials/KappaNewtonIntegrator.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>
#include <string>
#include <utility>

namespace vornel::Models::Thermal {

using Core::WeakForms::GeneralBilinearForm;
using Core::WeakForms::GeneralLinearForm;

// −κ∇T at the current iterate, κ of the element's material.
class CffHeatFlux
{
  public:
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        explicit CffEngine(SolidTemperatureModel const& model) : VectorEngine(3), gradient_(model), kappa_(model) {}
        void evaluate(mfem::Vector& q, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            double const kappa = kappa_.evaluate(T, ip);
            // The gradient is written into q first and then scaled in place: κ = 2 and ∇T = (3, 0,
            // 0) give q = (−6, 0, 0).
            const_cast<CffTemperatureGradient::CffEngine&>(gradient_).Eval(q, T, ip);
            q *= -kappa;
        }

      private:
        CffTemperatureGradient::CffEngine gradient_;
        CffThermalConductivity::CffEngine kappa_;
    };
};

// ρ c_p of the element's material.
class CffVolumetricHeatCapacity
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        // Both engines are built from the model rather than from one material, so the same engine
        // serves whichever element it is evaluated on.
        explicit CffEngine(SolidTemperatureModel const& model) : density_(model), capacity_(model) {}
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            double const rho = density_.evaluate(T, ip);
            return capacity_.evaluate(T, ip) * rho;
        }

      private:
        CffDensity::CffEngine density_;
        CffSpecificHeatCapacity::CffEngine capacity_;
    };
};

namespace {

// ρ c_p / Δt (times `sign`), the properties of the element's material. Δt is the runner's
// step at each evaluation: a step changed mid-run, or the last one cut to end on the total
// time, is integrated with its own length.
class StorageEngine : public ScalarEngine<StorageEngine>
{
  public:
    StorageEngine(SolidTemperatureModel const& model, double sign, std::string owner)
        : capacity_(model), sign_(sign), owner_(std::move(owner))
    {
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // With ρ c_p = 500000, sign −1 and a step of 0.5 this gives −1000000. The step is asked
        // for on each call and must not be cached in the constructor, or a changed step would be
        // integrated with the old length.
        return capacity_.evaluate(T, ip) * sign_ / SolidTemperatureModel::timeStepSize(owner_);
    }

  private:
    CffVolumetricHeatCapacity::CffEngine capacity_;
    double sign_;
    std::string owner_;
};

// ρ c_p · T / Δt with T the given field (the previous step's, or minus the current).
template <typename Field>
class StoredHeatEngine : public ScalarEngine<StoredHeatEngine<Field>>
{
  public:
    // The sign sets the side of the balance: +1 with the old temperature and −1 with the current
    // one add up to −ρ c_p (T − T_old)/Δt, which vanishes once the temperature stops changing.
    StoredHeatEngine(SolidTemperatureModel const& model, double sign, std::string owner)
        : field_(model), storage_(model, sign, std::move(owner))
    {
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // For a storage factor of 10, T_old = 300 and T = 310, the two loads give 3000 and −3100,
        // together −100.
        return storage_.evaluate(T, ip) * const_cast<Field&>(field_).Eval(T, ip);
    }

  private:
    Field field_;
    StorageEngine storage_;
};

} // namespace

SolidTemperatureMaterial::SolidTemperatureMaterial(std::string const& name, Marker const& marker,
                                                   std::shared_ptr<ThermalConductivityMethodTrait> thermalConductivity,
                                                   std::shared_ptr<SpecificHeatCapacityMethodTrait> specificHeatCapacity,
                                                   std::shared_ptr<DensityMethodTrait> density)
    : name_(name), marker_(marker), thermal_conductivity_(std::move(thermalConductivity)),
      specific_heat_capacity_(std::move(specificHeatCapacity)), density_(std::move(density))
{
    // The checks use the members, as the parameters have been moved from; name_ is already set and
    // can go into the message.
    auto refuse = [&](bool empty, std::string_view key) {
        if (empty)
            throw std::invalid_argument(std::format("SolidTemperatureMaterial '{}': the \"{}\" is empty.", name_, key));
    };
    refuse(!thermal_conductivity_, "ThermalConductivityMethod");
    refuse(!specific_heat_capacity_, "SpecificHeatCapacityMethod");
    refuse(!density_, "DensityMethod");
    // Ranges come after the presence checks, so an empty method is refused by its key first.
    Admission admission(Admits, std::format("SolidTemperatureMaterial '{}'", name_));
    admitConstant(admission, "thermal_conductivity", thermal_conductivity_);
    admitConstant(admission, "specific_heat_capacity", specific_heat_capacity_);
    admitConstant(admission, "density", density_);
}

// Restores the methods as well as name and marker. An empty method is not refused here: validate
// reports it and require throws on use.
SolidTemperatureMaterial::SolidTemperatureMaterial(Properties const& properties) : SerializableObject(properties)
{
    name_ = loadName(properties);
    properties.load(marker_, "Marker");
    Serialization::restore(properties, thermal_conductivity_, "ThermalConductivityMethod");
    Serialization::restore(properties, specific_heat_capacity_, "SpecificHeatCapacityMethod");
    Serialization::restore(properties, density_, "DensityMethod");
}

// Reads the name and marker only; the three methods keep what they held before.
void SolidTemperatureMaterial::load(Properties const& properties)
{
    name_ = loadName(properties);
    properties.load(marker_, "Marker");
}

void SolidTemperatureMaterial::save(Properties& properties) const
{
    saveClassName(properties);
    // The keys must match those in the constructor from properties, or a saved method would not be
    // found again.
    Models::saveChild(properties, "ThermalConductivityMethod", thermal_conductivity_);
    Models::saveChild(properties, "SpecificHeatCapacityMethod", specific_heat_capacity_);
    Models::saveChild(properties, "DensityMethod", density_);
    properties.save("Name", Name(name_));
    properties.save("Marker", marker_);
}

mfem::Array<int> const& SolidTemperatureMaterial::getAttributes() const
{
    return marker_.getAssociatedAttributes();
}

// The returned reference points into the object held by the shared pointer, so it is valid only
// while that method stays alive. Throws std::runtime_error for an empty method, naming the
// material and the key.
template <typename Method>
Method const& SolidTemperatureMaterial::require(std::shared_ptr<Method> const& method, std::string_view key) const
{
    if (!method)
        throw std::runtime_error(std::format("SolidTemperatureMaterial '{}': no \"{}\" is set.", name_, key));
    return *method;
}

Validation SolidTemperatureMaterial::validate(ValidationContext const&) const
{
    Validation result;
    // Collects the errors instead of throwing, so one pass reports all the methods that are
    // missing.
    auto missing = [&](bool empty, std::string_view key) {
        if (empty)
            result.addError(
                std::format("Material '{}' of the solid temperature model has no \"{}\".", name_, key));
    };
    missing(!thermal_conductivity_, "ThermalConductivityMethod");
    missing(!specific_heat_capacity_, "SpecificHeatCapacityMethod");
    missing(!density_, "DensityMethod");
    auto const owner = std::format("Material '{}' of the solid temperature model", name_);
    // Again here: a constant changed after it was given (CffConstantScalar.set_value) is seen here only.
    Validators::checkInput(result, owner, "thermal conductivity", thermal_conductivity_,
                           rangeOf(Admits, "thermal_conductivity"));
    Validators::checkInput(result, owner, "specific heat capacity", specific_heat_capacity_,
                           rangeOf(Admits, "specific_heat_capacity"));
    Validators::checkInput(result, owner, "density", density_, rangeOf(Admits, "density"));
    return result;
}

std::shared_ptr<mfem::Coefficient const> SolidTemperatureMaterial::getThermalConductivity() const
{
    return require(thermal_conductivity_, "ThermalConductivityMethod").getMethod();
}

std::shared_ptr<mfem::Coefficient const> SolidTemperatureMaterial::getHeatCapacity() const
{
    return require(specific_heat_capacity_, "SpecificHeatCapacityMethod").getMethod();
}

std::shared_ptr<mfem::Coefficient const> SolidTemperatureMaterial::getDensity() const
{
    return require(density_, "DensityMethod").getMethod();
}

// Returns the numbers that fix this material's matrices, or nothing if one of the methods is
// missing or does not offer constant numbers. The order is conductivity, heat capacity, density:
// if each holds one number, κ = 2, c_p = 500 and ρ = 1000 give {2, 500, 1000}.
std::optional<std::vector<double>> SolidTemperatureMaterial::operatorNumbers() const
{
    std::vector<double> numbers;
    for (void const* method : {static_cast<void const*>(thermal_conductivity_.get()),
                               static_cast<void const*>(specific_heat_capacity_.get()),
                               static_cast<void const*>(density_.get())})
        if (method == nullptr) return std::nullopt;
    for (auto const* constant : {dynamic_cast<ConstantNumbersTrait const*>(thermal_conductivity_.get()),
                                 dynamic_cast<ConstantNumbersTrait const*>(specific_heat_capacity_.get()),
                                 dynamic_cast<ConstantNumbersTrait const*>(density_.get())})
    {
        // A method that is not a ConstantNumbersTrait ends the search; a partial list is never
        // returned.
        if (constant == nullptr) return std::nullopt;
        auto const held = constant->heldNumbers();
        numbers.insert(numbers.end(), held.begin(), held.end());
    }
    return numbers;
}

void SolidTemperatureMaterial::registerWeakForms(WeakFormManager& manager, SolidTemperatureModel const& model) const
{
    using Core::WeakForms::detail::DiffusionIntegratorFA;
    using Core::WeakForms::detail::MassIntegratorFA;
    using Solution = OperatorProductLinearForm::Solution;
    // All three are required before anything is registered, so a missing method throws without
    // leaving half of the forms in the manager. This holds for steady models too, although they
    // use neither density nor heat capacity below.
    auto const& conductivity = require(thermal_conductivity_, "ThermalConductivityMethod");
    auto const& capacity = require(specific_heat_capacity_, "SpecificHeatCapacityMethod");
    require(density_, "DensityMethod");
    auto& field = manager.field(0);
    // Puts the marker in front of each form name, which keeps the same form on different markers
    // apart.
    auto named = [&](std::string_view form) { return std::format("{}::{}", to_string(marker_), form); };
    // With constant properties each load below is its matrix applied to a temperature,
    // −K T, M T_old/Δt and −M T/Δt: the manager takes it from the matrices it assembles
    // anyway (and keeps from step to step while nothing changes) instead of integrating it.
    bool const products = operatorNumbers() && !field.getCeedAssembly();
    auto addLoad = [&](std::shared_ptr<LinearFormTrait> load, std::shared_ptr<BilinearFormTrait> const& op,
                       Solution solution) {
        // The integrated load is kept inside the product, together with the matrix form and the
        // temperature it is applied to. That form has to be the one registered on the same marker,
        // or load and matrix would no longer belong together.
        if (products) load = std::make_shared<OperatorProductLinearForm>(std::move(load), op, solution);
        field.addLinearForm(marker_, load);
    };

    // The method adds its κ'(T) term here if it has one; for a constant conductivity the call does
    // nothing.
    conductivity.registerWeakForms(manager, marker_, model);
    // κ is passed as the method's own coefficient, while the heat flux load below reads it through
    // the model.
    auto conduction = std::make_shared<GeneralBilinearForm<DiffusionIntegratorFA, 2>>(
        named("SolidTemperatureMaterial::GradKappaGrad"), marker_, getThermalConductivity());
    field.addBilinearForm(marker_, conduction, WeakFormField::FormType::Bilinear);
    addLoad(std::make_shared<GeneralLinearForm<mfem::DomainLFGradIntegrator, 1>>(
                named("SolidTemperatureMaterial::HeatFluxDelta"), marker_,
                std::shared_ptr<mfem::VectorCoefficient const>(std::make_shared<CffHeatFlux::CffEngine>(model))),
            conduction, Solution::Current);
    // A steady model ends here: without ∂T/∂t there is no storage matrix, no stored heat load and
    // no c_p tangent.
    if (!SolidTemperatureModel::isUnsteady()) return;

    // Refused now rather than at the first assembly.
    auto const owner = std::format("SolidTemperatureMaterial '{}'", name_);
    SolidTemperatureModel::timeStepSize(owner);
    // The matrix takes sign +1. It also serves as the operator of both stored heat loads, whose
    // own signs differ.
    auto storage = std::make_shared<GeneralBilinearForm<MassIntegratorFA, 0>>(
        named("SolidTemperatureMaterial::RhoCpDt"), marker_,
        std::shared_ptr<mfem::Coefficient const>(std::make_shared<StorageEngine>(model, 1.0, owner)));
    field.addBilinearForm(marker_, storage, WeakFormField::FormType::Bilinear);
    addLoad(std::make_shared<GeneralLinearForm<mfem::DomainLFIntegrator, 0>>(
                named("SolidTemperatureMaterial::CpTOld"), marker_,
                std::shared_ptr<mfem::Coefficient const>(
                    std::make_shared<StoredHeatEngine<CffTemperatureOld::CffEngine>>(model, 1.0, owner))),
            storage, Solution::Old);
    // The minus sign is in the integrand, and Solution::Current marks the load as a product with
    // the current temperature, as for the heat flux above.
    addLoad(std::make_shared<GeneralLinearForm<mfem::DomainLFIntegrator, 0>>(
                named("SolidTemperatureMaterial::CpTNew"), marker_,
                std::shared_ptr<mfem::Coefficient const>(
                    std::make_shared<StoredHeatEngine<CffTemperature::CffEngine>>(model, -1.0, owner))),
            storage, Solution::Current);
    // Comes after the steady return because the term multiplies the temperature rate.
    capacity.registerWeakForms(manager, marker_, model);
}

// Decides by class, not by value: a table with equal entries still counts as nonlinear, and so
// does a material with an empty method, because the cast of a null pointer gives null. Another
// class with constant numbers could satisfy operatorNumbers and still count as nonlinear here.
bool SolidTemperatureMaterial::isNonlinear() const
{
    return !(dynamic_cast<ThermalConductivityMethodConstant const*>(thermal_conductivity_.get()) &&
             dynamic_cast<SpecificHeatCapacityPropertyMethodConstant const*>(specific_heat_capacity_.get()) &&
             dynamic_cast<DensityMethodConstant const*>(density_.get()));
}

} // namespace vornel::Models::Thermal

// Registered at global scope under the qualified name, as for the property methods.
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::SolidTemperatureMaterial)
