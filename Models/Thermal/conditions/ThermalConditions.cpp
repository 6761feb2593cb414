/*
 * Turns prescribed temperatures, heat fluxes, sources, latent heat and matched interfaces into
 * constraints, dof ties and weak forms for the temperature increment. The common base keeps the
 * input functions in slots found by key: the constructors fill and check them, validate checks
 * them again, and registerWeakForms takes engines from them. Linear forms carry the heat entering
 * the body at the current temperature, and bilinear forms carry minus its derivative, which makes
 * each solve a Newton-like step. The surface fluxes go either to the Ceed assembly or to the
 * general forms, so no contribution is counted twice.
 */
#include "Models/Thermal/conditions/ThermalConditions.hpp"

#include "Base/Coefficients/CompositeOperands.hpp"
#include "Core/Coefficients/ConstantNumbersTrait.hpp"
#include "Core/Mesh/ConstraintProjection.hpp"
#include "Core/Models/Validation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Common/HeldValues.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Models/Thermal/ThermalCoefficients.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <format>
#include <stdexcept>

namespace vornel::Models::Thermal {

using Core::WeakForms::GeneralBilinearForm;
using Core::WeakForms::GeneralLinearForm;
using Core::WeakForms::detail::MassIntegratorFA;
using ScalarPtr = std::shared_ptr<mfem::Coefficient const>;

namespace {

// MFEM declares Eval non-const, while the conditions hold their coefficients as pointers to const.
// The pointer is dereferenced without a check, so callers must pass a set one.
double eval(ScalarPtr const& c, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    return const_cast<mfem::Coefficient&>(*c).Eval(T, ip);
}

// (T − T_conv)·(−h)
struct CffConvectionHeatFlux
{
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        CffEngine(SolidTemperatureModel const& model, ScalarPtr h, ScalarPtr medium)
            : temperature_(model), h_(std::move(h)), medium_(std::move(medium))
        {
        }
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            double const t = const_cast<CffTemperature::CffEngine&>(temperature_).Eval(T, ip);
            double const h = eval(h_, T, ip);
            // Positive values heat the body. A surface at 350 in a medium at 300 with h = 10 gives
            // 50 · (−10) = −500, a loss of heat.
            return (t - eval(medium_, T, ip)) * -h;
        }

      private:
        CffTemperature::CffEngine temperature_;
        ScalarPtr h_, medium_;
    };
};

// What the radiation flux and its linearisation share: the current temperature, read by an
// engine of their own, and the emissivity.
class RadiationTerms
{
  protected:
    // Each engine that inherits these terms gets its own temperature engine, so the flux and its
    // linearisation share no evaluation state, only the emissivity coefficient.
    RadiationTerms(SolidTemperatureModel const& model, ScalarPtr emissivity)
        : temperature_(model), emissivity_(std::move(emissivity))
    {
    }
    double temperature(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        return const_cast<CffTemperature::CffEngine&>(temperature_).Eval(T, ip);
    }
    double emissivity(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        return eval(emissivity_, T, ip);
    }

  private:
    CffTemperature::CffEngine temperature_;
    ScalarPtr emissivity_;
};

struct RadiationHeatFlux
{
    // (T⁴ − T_amb⁴)·(ε·(−σ))
    class CffEngine : public ScalarEngine<CffEngine>, RadiationTerms
    {
      public:
        CffEngine(SolidTemperatureModel const& model, ScalarPtr emissivity, ScalarPtr ambient)
            : RadiationTerms(model, std::move(emissivity)), ambient_(std::move(ambient))
        {
        }
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            double const t = temperature(T, ip);
            double const a = eval(ambient_, T, ip);
            // The fourth powers require absolute temperatures. With T = 400 K, an ambient of 300 K
            // and an emissivity of 0.5, the difference 2.56e10 − 8.1e9 = 1.75e10 gives about −496
            // W/m², heat leaving the body.
            return ((t * t) * (t * t) - (a * a) * (a * a)) * (emissivity(T, ip) * -stefanBoltzmann);
        }

      private:
        ScalarPtr ambient_;
    };
};

struct RadiationHeatFluxLinearization
{
    // T³·(ε·σ·4)
    class CffEngine : public ScalarEngine<CffEngine>, RadiationTerms
    {
      public:
        CffEngine(SolidTemperatureModel const& model, ScalarPtr emissivity)
            : RadiationTerms(model, std::move(emissivity))
        {
        }
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            double const t = temperature(T, ip);
            // Minus the derivative of the flux by T, so it is positive and adds to the diagonal
            // side of the system. The ambient term drops out because it is treated as independent
            // of T. At 400 K and an emissivity of 0.5 this is about 7.26 W/(m²·K).
            return t * (t * t) * (emissivity(T, ip) * stefanBoltzmann * 4.0);
        }
    };
};

// L ρ · part(T)/Δt with the liquid fraction of the zone's melting range, for the field `Field`.
template <typename Field>
class LatentHeatEngine : public ScalarEngine<LatentHeatEngine<Field>>
{
  public:
    // Old and New are the two halves of one source, −L ρ (f_new − f_old)/Δt, split because each
    // reads a different field. With L ρ = 2e8, a step of 0.5 and a fraction rising from 0.25 to
    // 0.75, they give 1e8 and −3e8, together −2e8: melting takes up heat. Jacobian is minus the
    // derivative of New with respect to the temperature.
    enum class Part
    {
        Old,
        New,
        Jacobian
    };
    LatentHeatEngine(SolidTemperatureModel const& model, double latentHeat, double solidus, double liquidus, Part part)
        : density_(model), field_(model), latent_heat_(latentHeat), solidus_(solidus), liquidus_(liquidus), part_(part)
    {
    }
    // Per unit of the runner's step at the moment of evaluation, so that a changed or cut
    // step releases the latent heat of its own length.
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // Fails unless the step is positive, so the divisions below never see a zero step.
        double const dt = SolidTemperatureModel::timeStepSize("MushyZoneCondition");
        double const rho = density_.evaluate(T, ip);
        double const t = const_cast<Field&>(field_).Eval(T, ip);
        switch (part_)
        {
        case Part::Old: return latent_heat_ * rho * MushyZoneCondition::liquidFraction(t, solidus_, liquidus_) / dt;
        case Part::New: return latent_heat_ * rho * -MushyZoneCondition::liquidFraction(t, solidus_, liquidus_) / dt;
        // Leaves the switch for the return below it, so that the function ends in a return
        // whatever the value of part_.
        case Part::Jacobian: break;
        }
        return latent_heat_ * rho * MushyZoneCondition::liquidFractionSlope(t, solidus_, liquidus_) / dt;
    }

  private:
    // Both halves of the source use the same density engine, so equal liquid fractions at the old
    // and the new time cancel and release no heat.
    CffDensity::CffEngine density_;
    Field field_;
    double latent_heat_, solidus_, liquidus_;
    Part part_;
};

} // namespace

// ---- the common part -------------------------------------------------------------------

ThermalCondition::ThermalCondition(std::string_view className, std::string name, Marker const& marker,
                                   std::vector<Slot> slots, Ranges ranges)
    : name_(std::move(name)), marker_(marker), slots_(std::move(slots)), ranges_(ranges)
{
    // Stops at construction with the condition and the key named. The constructor from a record
    // makes no such check; there an empty required slot is left for validate to report.
    for (auto const& slot : slots_)
        if (slot.required && !slot.function)
            throw std::invalid_argument(
                std::format("{} '{}': the \"{}\" function is empty.", className, name_, slot.key));
    admitSlots(shortName(className), false);
}

// Restores the slots in the order of the keys and marks each one required. A subclass with an
// optional function clears that flag afterwards, by index, so its key order matters.
ThermalCondition::ThermalCondition(Properties const& properties, std::vector<std::string_view> const& keys,
                                   Ranges ranges, std::string_view markerKey)
    : SerializableObject(properties), ranges_(ranges)
{
    name_ = loadName(properties);
    properties.load(marker_, markerKey);
    for (auto key : keys)
    {
        Slot slot{key, nullptr, true};
        Serialization::restore(properties, slot.function, key);
        slots_.push_back(std::move(slot));
    }
    std::string className;
    // The derived part of the object does not exist yet, so the name for messages comes from the
    // record. Without that entry the messages go out with an empty class name.
    if (properties.hasKey("ClassName")) properties.load(className, "ClassName");
    admitSlots(shortName(className), true);
}

// Pairs slots and ranges by key. A slot without a range is accepted as it is, and a range whose
// key matches no slot has no effect. The flag tells the admission whether the values came from a
// record or from a caller.
void ThermalCondition::admitSlots(std::string_view className, bool record) const
{
    Admission admission(ranges_, std::format("{} '{}'", className, name_));
    admission.fromRecord(record);
    for (auto const& slot : slots_)
        for (auto const& range : ranges_)
            if (range.key == slot.key) admitConstant(admission, range.argument, slot.function);
}

// Null stands both for an unknown key and for a slot left empty. The pointer is borrowed: the slot
// keeps ownership, so it must not be used after the slot's function is replaced.
CffScalarVariableInputTrait const* ThermalCondition::optionalFunction(std::string_view key) const
{
    for (auto const& slot : slots_)
        if (slot.key == key) return slot.function.get();
    return nullptr;
}

// Returns the numbers behind the given functions in the order of the keys, or nothing as soon as
// one of them is not constant. An efficiency of 10 and a medium at 300 give {10, 300}; a medium
// that varies gives nullopt. Empty slots are skipped, so an absent optional function does not make
// the result nullopt.
std::optional<std::vector<double>> ThermalCondition::constantNumbers(std::initializer_list<std::string_view> keys) const
{
    std::vector<double> numbers;
    for (auto key : keys)
    {
        auto const* given = optionalFunction(key);
        if (given == nullptr) continue;
        auto const* constant = dynamic_cast<ConstantNumbersTrait const*>(given);
        if (constant == nullptr) return std::nullopt;
        auto const held = constant->heldNumbers();
        numbers.insert(numbers.end(), held.begin(), held.end());
    }
    return numbers;
}

// The strict form of optionalFunction: registration and constraints use the result without a null
// check, because a missing function ends in an exception naming the condition and the key.
CffScalarVariableInputTrait const& ThermalCondition::function(std::string_view key) const
{
    auto const* found = optionalFunction(key);
    if (!found)
        throw std::runtime_error(std::format("{} '{}': no \"{}\" function is set.", getClassName(), name_, key));
    return *found;
}

// Collects problems instead of throwing, so one pass reports every empty required slot together
// with the values outside their ranges.
Validation ThermalCondition::validate(ValidationContext const&) const
{
    Validation result;
    for (auto const& slot : slots_)
        if (slot.required && !slot.function)
            result.addError(std::format("Condition '{}' has no \"{}\" function.", name_, slot.key));
    // Again here: a constant changed after it was given (CffConstantScalar.set_value) is seen
    // here only.
    auto const owner = std::format("Condition '{}'", name_);
    for (auto const& slot : slots_)
        for (auto const& range : ranges_)
            if (range.key == slot.key)
            {
                std::string quantity(range.argument);
                // The argument name is made readable for the message: "heat_flux" becomes "heat
                // flux".
                std::ranges::replace(quantity, '_', ' ');
                Validators::checkInput(result, owner, quantity, slot.function, range);
            }
    return result;
}

// Writes the marker under "Marker", the key the other side has to read. A condition with a
// different marker key or order of entries writes these itself.
void ThermalCondition::saveCommon(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", Name(name_));
    properties.save("Marker", marker_);
}

void ThermalCondition::saveFunctions(Properties& properties) const
{
    // Uses the slots' own keys, which are the keys the record constructors pass to the base.
    // Changing one without the other would lose the function on reading back.
    for (auto const& slot : slots_) Models::saveChild(properties, slot.key, slot.function);
}

// ---- adiabatic and prescribed temperature ----------------------------------------------

AdiabaticBoundaryCondition::AdiabaticBoundaryCondition(std::string name, Marker const& marker)
    : ThermalCondition(ClassKey, std::move(name), marker, {})
{
}
// A zero normal flux is the natural boundary condition of the weak form, so there is no function
// to restore.
AdiabaticBoundaryCondition::AdiabaticBoundaryCondition(Properties const& properties)
    : ThermalCondition(properties, {})
{
}
void AdiabaticBoundaryCondition::save(Properties& properties) const
{
    saveCommon(properties);
}

TemperatureCondition::TemperatureCondition(std::string name, Marker const& marker, CffScalarInput temperature)
    : ThermalCondition(ClassKey, std::move(name), marker, {{"CffScalar", std::move(temperature)}})
{
}
TemperatureCondition::TemperatureCondition(Properties const& properties)
    : ThermalCondition(properties, {"CffScalar"})
{
}

// A temperature can be held on a surface or throughout a region, so both bits are set; the casts
// are there to combine the enum values as integers.
Where TemperatureCondition::supportedEntities() const
{
    return static_cast<Where>(static_cast<unsigned>(Where::Volume) | static_cast<unsigned>(Where::Boundary));
}

std::optional<mfem::Array<int>> TemperatureCondition::setConstraint(GfVariable& temperature) const
{
    // This condition acts by holding values in the temperature rather than through a form. The
    // engine is built for this call alone and so comes from the function the slot holds now. The
    // message is written for a process whose own evaluation went well while another's did not.
    auto engine = function("CffScalar").getEngine();
    return Models::holdValues(temperature, marker_, *engine,
                              std::format("TemperatureCondition '{}': the temperature could not be evaluated on "
                                          "another process.",
                                          name_));
}

void TemperatureCondition::save(Properties& properties) const
{
    saveCommon(properties);
    saveFunctions(properties);
}

// ---- sources and fluxes ----------------------------------------------------------------

VolumetricHeatSourceCondition::VolumetricHeatSourceCondition(std::string name, Marker const& marker,
                                                             CffScalarInput heatPowerDensity)
    : ThermalCondition(ClassKey, std::move(name), marker, {{"VolumetricHeatSource", std::move(heatPowerDensity)}})
{
}
VolumetricHeatSourceCondition::VolumetricHeatSourceCondition(Properties const& properties)
    : ThermalCondition(properties, {"VolumetricHeatSource"})
{
}
void VolumetricHeatSourceCondition::registerWeakForms(WeakFormManager& manager, SolidTemperatureModel const&) const
{
    // Only the right-hand side is touched. A source that depends on the temperature is taken at
    // the current iterate without a derivative, and its nonlinearity is left to the repeated
    // solves.
    manager.addForm<GeneralLinearForm<mfem::DomainLFIntegrator>>(
        "VolumetricHeatSourceCondition::HeatSource", marker_, function("VolumetricHeatSource").getEngine());
}
void VolumetricHeatSourceCondition::save(Properties& properties) const
{
    saveCommon(properties);
    saveFunctions(properties);
}

HeatFluxBoundaryCondition::HeatFluxBoundaryCondition(std::string name, Marker const& marker,
                                                     CffScalarInput normalHeatFlux,
                                                     CffScalarInput normalHeatFluxLinearization)
    : ThermalCondition(ClassKey, std::move(name), marker,
                       {{"NormalHeatFlux", std::move(normalHeatFlux), false},
                        {"NormalHeatFluxLinearization", std::move(normalHeatFluxLinearization), false}},
                       Admits)
{
    // Taken absent as a record's null is; the validation before a run asks for it.
    slots_[0].required = true;
}
HeatFluxBoundaryCondition::HeatFluxBoundaryCondition(Properties const& properties)
    : ThermalCondition(properties, {"NormalHeatFlux", "NormalHeatFluxLinearization"}, Admits)
{
    // The base marked both slots required; index 1 is the linearisation, following the key order
    // above.
    slots_[1].required = false;
}
void HeatFluxBoundaryCondition::registerWeakForms(WeakFormManager& manager, SolidTemperatureModel const&) const
{
    auto flux = function("NormalHeatFlux").getEngine();
    auto const* linearization = optionalFunction("NormalHeatFluxLinearization");
    ScalarPtr jacobian;
    // The input is the derivative of the inward flux, and the system needs minus that. For a flux
    // of 10 · (300 − T) the linearisation is −10, and the mass term receives +10. Without a
    // linearisation the flux still enters the right-hand side, but the matrix does not know how it
    // responds to T.
    if (linearization)
        jacobian = std::make_shared<CffCompositeScalar::CffEngine<vornel::Common::Functors::Negate, ScalarPtr>>(
            vornel::Common::Functors::Negate{}, linearization->getEngine());
    if (manager.field(0).getCeedAssembly())
    {
        manager.addCeedBoundaryLoad(flux, nullptr, marker_.getMarker());
        if (jacobian) manager.addCeedBoundaryMass(jacobian, marker_.getMarker());
        // Ends here so that the general forms below do not add the same flux a second time.
        return;
    }
    manager.addForm<GeneralLinearForm<mfem::BoundaryLFIntegrator>>("HeatFluxBoundaryCondition::NormalHeatFlux",
                                                                    marker_, flux);
    if (jacobian)
        manager.addForm<GeneralBilinearForm<mfem::BoundaryMassIntegrator>>(
            "HeatFluxBoundaryCondition::NormalHeatFluxJacobian", marker_, jacobian);
}
void HeatFluxBoundaryCondition::save(Properties& properties) const
{
    saveCommon(properties);
    saveFunctions(properties);
}

ConvectionBoundaryCondition::ConvectionBoundaryCondition(std::string name, Marker const& marker,
                                                         CffScalarInput convectionEfficiency,
                                                         CffScalarInput temperatureMedium)
    : ThermalCondition(ClassKey, std::move(name), marker,
                       {{"ConvectionEfficiency", std::move(convectionEfficiency)},
                        {"ConvectionTemperature", std::move(temperatureMedium)}})
{
}
ConvectionBoundaryCondition::ConvectionBoundaryCondition(Properties const& properties)
    : ThermalCondition(properties, {"ConvectionEfficiency", "ConvectionTemperature"})
{
}
void ConvectionBoundaryCondition::registerWeakForms(WeakFormManager& manager, SolidTemperatureModel const& model) const
{
    auto h = function("ConvectionEfficiency").getEngine();
    auto medium = function("ConvectionTemperature").getEngine();
    // The flux shares the efficiency engine with the matrix term below, so both sides of the
    // system see the same h.
    ScalarPtr flux = std::make_shared<CffConvectionHeatFlux::CffEngine>(model, h, medium);
    if (manager.field(0).getCeedAssembly())
    {
        manager.addCeedBoundaryLoad(flux, nullptr, marker_.getMarker());
        // Minus the derivative of (T − T_medium) · (−h) is h itself, so the efficiency serves as
        // the mass coefficient with no change of sign. A dependence of h or of the medium on T
        // adds no further term.
        manager.addCeedBoundaryMass(h, marker_.getMarker());
        return;
    }
    manager.addForm<GeneralLinearForm<mfem::BoundaryLFIntegrator>>("ConvectionBoundaryCondition::ConvectiveFlux",
                                                                    marker_, flux);
    // The same pairing as in the Ceed branch: the flux on the right-hand side and h in the matrix.
    manager.addForm<GeneralBilinearForm<mfem::BoundaryMassIntegrator>>(
        "ConvectionBoundaryCondition::ConvectiveFluxJacobian", marker_, h);
}
void ConvectionBoundaryCondition::save(Properties& properties) const
{
    saveCommon(properties);
    saveFunctions(properties);
}

RadiationBoundaryCondition::RadiationBoundaryCondition(std::string name, Marker const& marker,
                                                       CffScalarInput emissivity, CffScalarInput ambientTemperature)
    : ThermalCondition(ClassKey, std::move(name), marker,
                       {{"Emissivity", std::move(emissivity)}, {"AmbientTemperature", std::move(ambientTemperature)}})
{
}
RadiationBoundaryCondition::RadiationBoundaryCondition(Properties const& properties)
    : ThermalCondition(properties, {"Emissivity", "AmbientTemperature"})
{
}
void RadiationBoundaryCondition::registerWeakForms(WeakFormManager& manager, SolidTemperatureModel const& model) const
{
    auto emissivity = function("Emissivity").getEngine();
    auto ambient = function("AmbientTemperature").getEngine();
    ScalarPtr flux = std::make_shared<RadiationHeatFlux::CffEngine>(model, emissivity, ambient);
    // Built from the same emissivity engine as the flux, so the two stay consistent. This
    // coefficient grows with T³ and thus changes with the iterate even when the emissivity is
    // constant.
    ScalarPtr jacobian = std::make_shared<RadiationHeatFluxLinearization::CffEngine>(model, emissivity);
    if (manager.field(0).getCeedAssembly())
    {
        manager.addCeedBoundaryLoad(flux, nullptr, marker_.getMarker());
        manager.addCeedBoundaryMass(jacobian, marker_.getMarker());
        return;
    }
    manager.addForm<GeneralLinearForm<mfem::BoundaryLFIntegrator>>("RadiationBoundaryCondition::RadiationFlux",
                                                                    marker_, flux);
    manager.addForm<GeneralBilinearForm<mfem::BoundaryMassIntegrator>>(
        "RadiationBoundaryCondition::RadiationFluxJacobian", marker_, jacobian);
}
void RadiationBoundaryCondition::save(Properties& properties) const
{
    // Here the functions come before the name and the marker, an order that saveCommon cannot
    // produce because it writes those entries together with the class name.
    saveClassName(properties);
    saveFunctions(properties);
    properties.save("Name", Name(name_));
    properties.save("Marker", marker_);
}

// ---- mushy zone ------------------------------------------------------------------------

MushyZoneCondition::MushyZoneCondition(std::string name, Marker const& marker, double latentHeat,
                                       double temperatureSolidus, double temperatureLiquidus)
    : ThermalCondition(ClassKey, std::move(name), marker, {}), latent_heat_(latentHeat), solidus_(temperatureSolidus),
      liquidus_(temperatureLiquidus)
{
    Admission(Admits, std::format("MushyZoneCondition '{}'", name_))
        .number("latent_heat", latent_heat_)
        .number("temperature_solidus", solidus_)
        .number("temperature_liquidus", liquidus_);
}
MushyZoneCondition::MushyZoneCondition(Properties const& properties) : ThermalCondition(properties, {})
{
    // Virtual dispatch inside a constructor stops at the class being built; the qualified call
    // makes it plain that this very load runs.
    MushyZoneCondition::load(properties);
}

void MushyZoneCondition::load(Properties const& properties)
{
    // The base constructor has read the name and the marker already. They are read here too, so
    // that load restores the whole condition when it is called by itself.
    name_ = loadName(properties);
    properties.load(marker_, "Marker");
    properties.load(latent_heat_, "LatentHeat");
    properties.load(solidus_, "TSolidus");
    properties.load(liquidus_, "TLiquidus");
}

void MushyZoneCondition::save(Properties& properties) const
{
    saveCommon(properties);
    properties.save("LatentHeat", latent_heat_);
    properties.save("TSolidus", solidus_);
    properties.save("TLiquidus", liquidus_);
}

// Rises linearly from 0 at the solidus to 1 at the liquidus: between 800 and 900, a temperature of
// 825 gives 0.25. With equal limits the open interval is empty, so the division is not reached and
// the fraction jumps from 0 to 1 at that temperature.
double MushyZoneCondition::liquidFraction(double t, double solidus, double liquidus)
{
    if (solidus < t && t < liquidus) return (t - solidus) / (liquidus - solidus);
    if (t >= liquidus) return 1.0;
    return 0.0;
}

double MushyZoneCondition::liquidFractionSlope(double t, double solidus, double liquidus)
{
    // Equal solidus and liquidus make f a step: its slope would be 1/0 at that temperature.
    if (!(liquidus > solidus)) return 0.0;
    // Both ends count as part of the melting range, so the slope there is that of the ramp. For
    // 800 and 900 it is 0.01 per kelvin from end to end.
    if (t < solidus || t > liquidus) return 0.0;
    return 1.0 / (liquidus - solidus);
}

void MushyZoneCondition::registerWeakForms(WeakFormManager& manager, SolidTemperatureModel const& model) const
{
    // The forms describe heat released over a time step, so a steady run registers none of them.
    if (!SolidTemperatureModel::isUnsteady()) return;
    // Refused now rather than at the first assembly.
    SolidTemperatureModel::timeStepSize("MushyZoneCondition");
    manager.field(0);
    using OldEngine = LatentHeatEngine<CffTemperatureOld::CffEngine>;
    using NewEngine = LatentHeatEngine<CffTemperature::CffEngine>;
    // The engines copy the latent heat and the melting range when they are made. A later change of
    // these numbers reaches the system only once the forms are registered again.
    manager.addForm<GeneralLinearForm<mfem::DomainLFIntegrator>>(
        "MushyZoneCondition::LatentHeatOld", marker_,
        ScalarPtr(std::make_shared<OldEngine>(model, latent_heat_, solidus_, liquidus_, OldEngine::Part::Old)));
    manager.addForm<GeneralLinearForm<mfem::DomainLFIntegrator>>(
        "MushyZoneCondition::LatentHeatNew", marker_,
        ScalarPtr(std::make_shared<NewEngine>(model, latent_heat_, solidus_, liquidus_, NewEngine::Part::New)));
    // Adds to the matrix only where the current temperature lies in the melting range. With equal
    // solidus and liquidus it is zero everywhere, and the latent heat then acts through the two
    // linear forms alone.
    manager.addForm<GeneralBilinearForm<MassIntegratorFA, 0>>(
        "MushyZoneCondition::LatentHeatJacobian", marker_,
        ScalarPtr(std::make_shared<NewEngine>(model, latent_heat_, solidus_, liquidus_, NewEngine::Part::Jacobian)));
}

// ---- matching interface ----------------------------------------------------------------

MatchingInterfaceCondition::MatchingInterfaceCondition(std::string name, Marker const& marker0, Marker const& marker1)
    : ThermalCondition(ClassKey, std::move(name), marker0, {}), marker1_(marker1)
{
}
// The first side is read by the base under "Marker0" in place of the usual key; only the second
// side is left to read here.
MatchingInterfaceCondition::MatchingInterfaceCondition(Properties const& properties)
    : ThermalCondition(properties, {}, {}, "Marker0")
{
    properties.load(marker1_, "Marker1");
}

// The two sides are joined by tying their dofs, not by a form. The solver collects these pairs
// when it has no projection and keeps the resulting one until the mesh changes. The call is
// collective, so processes without a part of the interface have to make it too.
std::vector<DofPair> MatchingInterfaceCondition::dofPairs(mfem::ParFiniteElementSpace const& space) const
{
    return make_dof_pairs(space, marker_, marker1_, Types::RigidTransform());
}

void MatchingInterfaceCondition::listMarkers(MarkedParts& parts) const
{
    ThermalCondition::listMarkers(parts);
    // The base holds only the first marker, so the second side has to be listed here to be known.
    Validators::listSecondSide(parts, *this, marker1_);
}

Validation MatchingInterfaceCondition::validate(ValidationContext const& context) const
{
    Validation result = ThermalCondition::validate(context);
    // Adds to the base's findings the case where both markers name the same side, which would tie
    // dofs to themselves.
    Validators::refuseSelfMatch(result, std::format("Condition '{}'", getName()), getMarker(), marker1_);
    return result;
}

// Writes the sides as "Marker0" and "Marker1", the keys the record constructor reads. saveCommon
// would store the first one under "Marker", where that constructor does not look.
void MatchingInterfaceCondition::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", Name(name_));
    properties.save("Marker0", marker_);
    properties.save("Marker1", marker1_);
}

} // namespace vornel::Models::Thermal

// Stands outside the namespace and uses qualified names. A condition class added above needs its
// own line here.
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::AdiabaticBoundaryCondition)
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::TemperatureCondition)
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::VolumetricHeatSourceCondition)
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::HeatFluxBoundaryCondition)
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::ConvectionBoundaryCondition)
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::RadiationBoundaryCondition)
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::MushyZoneCondition)
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::MatchingInterfaceCondition)
