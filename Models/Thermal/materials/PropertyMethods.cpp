/*
 * Supplies the Newton tangent terms that a temperature-dependent heat capacity or conductivity
 * adds to the solid temperature equation, next to the thin constructors of the property methods. A
 * method's registerWeakForms takes the slope from getLinearization and hands it to one of two
 * helpers. The helper wraps the slope in an engine that multiplies it by the temperature rate or
 * gradient, and adds a bilinear form built on that engine to field 0 of the manager. The constant
 * heat capacity and conductivity methods register nothing and keep the empty default of their
 * trait.
 */
#include "Models/Thermal/materials/PropertyMethods.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Models/Thermal/ThermalCoefficients.hpp"
#include "Models/Thermal/materials/KappaNewtonIntegrator.hpp"

#include <mfem.hpp>

#include <format>

namespace vornel::Models::Thermal {

namespace {

using Core::WeakForms::GeneralBilinearForm;

// ρ (dc_p/dT) ∂T/∂t: the derivative of the storage term through c_p(T).
class HeatCapacityTangentEngine : public ScalarEngine<HeatCapacityTangentEngine>
{
  public:
    HeatCapacityTangentEngine(std::shared_ptr<mfem::Coefficient const> slope, SolidTemperatureModel const& model)
        : slope_(std::move(slope)), density_(model), rate_(model)
    {
        // The check goes through slope_, since the parameter was moved from in the initializer
        // list and is null by now. The slope must not be null: it is dereferenced here.
        require_reentrant(*slope_, "CffComposite");
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // Eval is not const in MFEM while evaluate is, hence the cast.
        double const slope = const_cast<mfem::Coefficient&>(*slope_).Eval(T, ip);
        // With ρ = 1000, a slope of 0.5 and a rate of 2 the coefficient is 1000 · 0.5 · 2 = 1000;
        // at a zero rate the term vanishes.
        return density_.evaluate(T, ip) * slope * rate_.evaluate(T, ip);
    }

  private:
    std::shared_ptr<mfem::Coefficient const> slope_;
    CffDensity::CffEngine density_;
    CffTemperatureTimeDerivative::CffEngine rate_;
};

// κ'(T) ∇T, the vector of the conduction tangent.
class ConductivityTangentEngine : public VectorEngine<ConductivityTangentEngine>
{
  public:
    // Three components whatever the mesh dimension; KappaNewtonIntegratorT sizes its buffer for
    // that and uses the leading ones.
    ConductivityTangentEngine(std::shared_ptr<mfem::Coefficient const> slope, SolidTemperatureModel const& model)
        : VectorEngine(3), slope_(std::move(slope)), gradient_(model)
    {
        require_reentrant(*slope_, "CffGenericComposite");
    }
    void evaluate(mfem::Vector& b, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        double const slope = const_cast<mfem::Coefficient&>(*slope_).Eval(T, ip);
        // The gradient has to be in b before the scaling: a slope of 0.1 and a gradient of (20, 0,
        // 0) give b = (2, 0, 0).
        const_cast<CffTemperatureGradient::CffEngine&>(gradient_).Eval(b, T, ip);
        b *= slope;
    }

  private:
    std::shared_ptr<mfem::Coefficient const> slope_;
    CffTemperatureGradient::CffEngine gradient_;
};

// The storage term ρ c_p(T) (T − T_old)/Δt has two derivatives in T: ρ c_p/Δt, which the material
// registers as its own mass form, and the one through c_p, which is added here. It changes the
// matrix only, so the residual that decides the converged temperature stays the same.
void add_heat_capacity_linearization(WeakFormManager& manager, Marker const& marker, SolidTemperatureModel const& model,
                                     std::string_view name, std::shared_ptr<mfem::Coefficient const> slope)
{
    auto& field = manager.field(0);
    auto form = std::make_shared<GeneralBilinearForm<Core::WeakForms::detail::MassIntegratorFA, 0>>(
        std::format("{}::{}", to_string(marker), name), marker,
        std::shared_ptr<mfem::Coefficient const>(std::make_shared<HeatCapacityTangentEngine>(std::move(slope), model)));
    field.addBilinearForm(marker, form, WeakFormField::FormType::Bilinear);
}

// Completes the material's own κ stiffness form, which treats κ as frozen, with the part of the
// derivative that comes from κ(T). No load is added here: the material registers the heat flux
// itself.
void add_thermal_conductivity_linearization(WeakFormManager& manager, Marker const& marker,
                                            SolidTemperatureModel const& model,
                                            std::shared_ptr<mfem::Coefficient const> slope)
{
    std::shared_ptr<mfem::VectorCoefficient const> b =
        std::make_shared<ConductivityTangentEngine>(std::move(slope), model);
    auto& field = manager.field(0);
    std::shared_ptr<BilinearFormTrait> form;
    // The variant is fixed at registration: a later change of the solver's linearization type
    // leaves this form as it is. The model must have its solver by now, as it is dereferenced
    // here.
    if (model.getSolver()->getLinearizationType() == LinearizationType::Symmetric)
        form = std::make_shared<GeneralBilinearForm<KappaNewtonIntegratorT<true>, 1>>(
            std::format("{}::ThermalConductivity::KappaNewtonSymmetric", to_string(marker)), marker, 1, b);
    else
        form = std::make_shared<GeneralBilinearForm<KappaNewtonIntegratorT<false>, 1>>(
            std::format("{}::ThermalConductivity::KappaNewton", to_string(marker)), marker, 1, b);
    field.addBilinearForm(marker, form, WeakFormField::FormType::Bilinear);
}

} // namespace

DensityMethodConstant::DensityMethodConstant(double value) : MethodScalarConstant(value) {}
DensityMethodConstant::DensityMethodConstant(Properties const& properties) : MethodScalarConstant(properties) {}

SpecificHeatCapacityPropertyMethodConstant::SpecificHeatCapacityPropertyMethodConstant(double value)
    : MethodScalarConstant(value)
{
}
SpecificHeatCapacityPropertyMethodConstant::SpecificHeatCapacityPropertyMethodConstant(Properties const& properties)
    : MethodScalarConstant(properties)
{
}

SpecificHeatCapacityMethodLinearTemperatureCoefficient::SpecificHeatCapacityMethodLinearTemperatureCoefficient(
    LinearTemperatureCoefficient const& law)
    : MethodScalarLinearTemperatureCoefficient(law)
{
}
SpecificHeatCapacityMethodLinearTemperatureCoefficient::SpecificHeatCapacityMethodLinearTemperatureCoefficient(
    Properties const& properties)
    : MethodScalarLinearTemperatureCoefficient(properties)
{
}
std::shared_ptr<mfem::Coefficient const> SpecificHeatCapacityMethodLinearTemperatureCoefficient::getLinearization() const
{
    // A linear law has the same slope at all temperatures, so a constant engine is enough.
    return std::make_shared<CffConstantScalar::CffEngine>(getLaw().temperature_coefficient);
}

SpecificHeatCapacityPropertyMethodTemperatureTable::SpecificHeatCapacityPropertyMethodTemperatureTable(
    TemperatureTable const& table)
    : MethodScalarTemperatureTable(table)
{
}
SpecificHeatCapacityPropertyMethodTemperatureTable::SpecificHeatCapacityPropertyMethodTemperatureTable(
    Properties const& properties)
    : MethodScalarTemperatureTable(properties)
{
}

ThermalConductivityMethodConstant::ThermalConductivityMethodConstant(double value) : MethodScalarConstant(value) {}
ThermalConductivityMethodConstant::ThermalConductivityMethodConstant(Properties const& properties)
    : MethodScalarConstant(properties)
{
}

ThermalConductivityMethodLinearTemperatureCoefficient::ThermalConductivityMethodLinearTemperatureCoefficient(
    LinearTemperatureCoefficient const& law)
    : MethodScalarLinearTemperatureCoefficient(law)
{
}
ThermalConductivityMethodLinearTemperatureCoefficient::ThermalConductivityMethodLinearTemperatureCoefficient(
    Properties const& properties)
    : MethodScalarLinearTemperatureCoefficient(properties)
{
}
std::shared_ptr<mfem::Coefficient const> ThermalConductivityMethodLinearTemperatureCoefficient::getLinearization() const
{
    // dκ/dT does not depend on T for this law; the temperature enters the tangent through the
    // gradient in ConductivityTangentEngine.
    return std::make_shared<CffConstantScalar::CffEngine>(getLaw().temperature_coefficient);
}

ThermalConductivityMethodTemperatureTable::ThermalConductivityMethodTemperatureTable(TemperatureTable const& table)
    : MethodScalarTemperatureTable(table)
{
}
ThermalConductivityMethodTemperatureTable::ThermalConductivityMethodTemperatureTable(Properties const& properties)
    : MethodScalarTemperatureTable(properties)
{
}

// The material calls this for an unsteady model only, as the rate ∂T/∂t in the term belongs to the
// storage term.
void SpecificHeatCapacityMethodLinearTemperatureCoefficient::registerWeakForms(WeakFormManager& manager,
                                                                               Marker const& marker,
                                                                               SolidTemperatureModel const& model) const
{
    add_heat_capacity_linearization(manager, marker, model,
                                    "SpecificHeatCapacityMethodLinearTemperatureCoefficient::Linearization",
                                    getLinearization());
}

void SpecificHeatCapacityPropertyMethodTemperatureTable::registerWeakForms(WeakFormManager& manager,
                                                                           Marker const& marker,
                                                                           SolidTemperatureModel const& model) const
{
    // Unlike the linear law, this class declares no getLinearization of its own and uses the
    // inherited one.
    add_heat_capacity_linearization(manager, marker, model,
                                    "SpecificHeatCapacityPropertyMethodTemperatureTable::Linearization",
                                    getLinearization());
}

// The material calls this in steady and unsteady models alike, since conduction is present in
// both.
void ThermalConductivityMethodLinearTemperatureCoefficient::registerWeakForms(WeakFormManager& manager,
                                                                              Marker const& marker,
                                                                              SolidTemperatureModel const& model) const
{
    add_thermal_conductivity_linearization(manager, marker, model, getLinearization());
}

void ThermalConductivityMethodTemperatureTable::registerWeakForms(WeakFormManager& manager, Marker const& marker,
                                                                  SolidTemperatureModel const& model) const
{
    add_thermal_conductivity_linearization(manager, marker, model, getLinearization());
}

} // namespace vornel::Models::Thermal

// Stands at global scope with fully qualified names. The concrete classes of the header are
// listed, the traits are not.
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::DensityMethodConstant)
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::SpecificHeatCapacityPropertyMethodConstant)
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::SpecificHeatCapacityMethodLinearTemperatureCoefficient)
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::SpecificHeatCapacityPropertyMethodTemperatureTable)
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::ThermalConductivityMethodConstant)
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::ThermalConductivityMethodLinearTemperatureCoefficient)
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::ThermalConductivityMethodTemperatureTable)
