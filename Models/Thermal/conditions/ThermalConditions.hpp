#pragma once
// The conditions of the solid temperature model: insulated and prescribed-temperature
// boundaries, heat sources and boundary fluxes (given, convective, radiative), latent heat
// of a melting range, and matched interfaces between separately meshed bodies. Fluxes
// enter as a boundary load q and a boundary mass −dq/dT; a term without its derivative is
// taken at the current iterate.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Common/OperatorKey.hpp"
#include "Models/Thermal/ThermalTraits.hpp"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornel::Models::Thermal {

inline constexpr double stefanBoltzmann = 5.670374419e-8; // W m^-2 K^-4

using CffScalarInput = std::shared_ptr<CffScalarVariableInputTrait>;

// A name, a marker and the coefficient functions the condition is given. Functions are
// required when the condition is made directly; a record may hold null for them (older
// files do), and such a condition is refused, naming itself and the key, when validated
// or when it is first used.
class ThermalCondition : public TemperatureConditionTrait, public SerializableObject, public OperatorNumbersTrait
{
  public:
    std::string_view getName() const override { return name_; }
    Marker const& getMarker() const override { return marker_; }
    Validation validate(ValidationContext const& context) const override;
    std::optional<mfem::Array<int>> setConstraint(GfVariable&) const override { return std::nullopt; }
    void load(Properties const&) override {}

  protected:
    struct Slot
    {
        std::string_view key;
        CffScalarInput function;
        bool required = true;
    };

    // `ranges`: the class's declared ranges, one row per slot under the slot's key; a constant
    // function is admitted when it enters, any other at validation.
    ThermalCondition(std::string_view className, std::string name, Marker const& marker, std::vector<Slot> slots,
                     Ranges ranges = {});
    ThermalCondition(Properties const& properties, std::vector<std::string_view> const& keys, Ranges ranges = {},
                     std::string_view markerKey = "Marker");

    // The function under `key`, or a failure naming the condition and the key.
    CffScalarVariableInputTrait const& function(std::string_view key) const;
    CffScalarVariableInputTrait const* optionalFunction(std::string_view key) const;
    // The numbers of the functions under `keys` (those given), when each is a constant.
    std::optional<std::vector<double>> constantNumbers(std::initializer_list<std::string_view> keys) const;
    void saveCommon(Properties& properties) const;
    void saveFunctions(Properties& properties) const;

    std::string name_;
    Marker marker_;
    std::vector<Slot> slots_;

  private:
    void admitSlots(std::string_view className, bool record) const;

    Ranges ranges_;
};

class AdiabaticBoundaryCondition : public ThermalCondition
{
  public:
    VORNEL_CLASS_KEY("Thermal.AdiabaticBoundaryCondition")
    AdiabaticBoundaryCondition(std::string name, Marker const& marker);
    explicit AdiabaticBoundaryCondition(Properties const& properties);
    Where supportedEntities() const override { return Where::Boundary; }
    bool actsWhereMarked() const override { return false; }
    void registerWeakForms(WeakFormManager&, SolidTemperatureModel const&) const override {}
    std::optional<std::vector<double>> operatorNumbers() const override { return std::vector<double>{}; }
    void save(Properties& properties) const override;
};

class TemperatureCondition : public ThermalCondition
{
  public:
    VORNEL_CLASS_KEY("Thermal.TemperatureCondition")
    TemperatureCondition(std::string name, Marker const& marker, CffScalarInput temperature);
    explicit TemperatureCondition(Properties const& properties);
    Where supportedEntities() const override;
    bool prescribesValues() const override { return true; }
    void registerWeakForms(WeakFormManager&, SolidTemperatureModel const&) const override {}
    // The values enter as constraints: no bilinear form.
    std::optional<std::vector<double>> operatorNumbers() const override { return std::vector<double>{}; }
    std::optional<mfem::Array<int>> setConstraint(GfVariable& temperature) const override;
    void save(Properties& properties) const override;
};

class VolumetricHeatSourceCondition : public ThermalCondition
{
  public:
    VORNEL_CLASS_KEY("Thermal.VolumetricHeatSourceCondition")
    VolumetricHeatSourceCondition(std::string name, Marker const& marker, CffScalarInput heatPowerDensity);
    explicit VolumetricHeatSourceCondition(Properties const& properties);
    Where supportedEntities() const override { return Where::Volume; }
    void registerWeakForms(WeakFormManager& manager, SolidTemperatureModel const& model) const override;
    // A load only.
    std::optional<std::vector<double>> operatorNumbers() const override { return std::vector<double>{}; }
    void save(Properties& properties) const override;
};

class HeatFluxBoundaryCondition : public ThermalCondition
{
  public:
    VORNEL_CLASS_KEY("Thermal.HeatFluxBoundaryCondition")
    static constexpr auto Admits =
        admits(Range::finite("normal_heat_flux", "NormalHeatFlux"),
               Range::finite("normal_heat_flux_linearization", "NormalHeatFluxLinearization"));
    // The linearisation dq/dT may be empty: the flux is then taken at the iterate.
    HeatFluxBoundaryCondition(std::string name, Marker const& marker, CffScalarInput normalHeatFlux,
                              CffScalarInput normalHeatFluxLinearization);
    explicit HeatFluxBoundaryCondition(Properties const& properties);
    Where supportedEntities() const override { return Where::Boundary; }
    // A flux given with its dependence on the temperature exchanges heat with a surrounding.
    bool determinesSolution() const override { return optionalFunction("NormalHeatFluxLinearization") != nullptr; }
    void registerWeakForms(WeakFormManager& manager, SolidTemperatureModel const& model) const override;
    std::optional<std::vector<double>> operatorNumbers() const override
    {
        return constantNumbers({"NormalHeatFluxLinearization"});
    }
    void save(Properties& properties) const override;
};

// q = −h (T − T_conv) into the body.
class ConvectionBoundaryCondition : public ThermalCondition
{
  public:
    VORNEL_CLASS_KEY("Thermal.ConvectionBoundaryCondition")
    ConvectionBoundaryCondition(std::string name, Marker const& marker, CffScalarInput convectionEfficiency,
                                CffScalarInput temperatureMedium);
    explicit ConvectionBoundaryCondition(Properties const& properties);
    Where supportedEntities() const override { return Where::Boundary; }
    bool determinesSolution() const override { return true; }
    void registerWeakForms(WeakFormManager& manager, SolidTemperatureModel const& model) const override;
    std::optional<std::vector<double>> operatorNumbers() const override
    {
        return constantNumbers({"ConvectionEfficiency"});
    }
    void save(Properties& properties) const override;
};

// q = −σ ε (T⁴ − T_amb⁴) into the body.
class RadiationBoundaryCondition : public ThermalCondition
{
  public:
    VORNEL_CLASS_KEY("Thermal.RadiationBoundaryCondition")
    RadiationBoundaryCondition(std::string name, Marker const& marker, CffScalarInput emissivity,
                               CffScalarInput ambientTemperature);
    explicit RadiationBoundaryCondition(Properties const& properties);
    Where supportedEntities() const override { return Where::Boundary; }
    bool determinesSolution() const override { return true; }
    bool isNonlinear() const override { return true; }
    void registerWeakForms(WeakFormManager& manager, SolidTemperatureModel const& model) const override;
    void save(Properties& properties) const override;
};

// Latent heat L released or absorbed as the liquid fraction rises linearly from the
// solidus T_s to the liquidus T_l, in transient runs.
class MushyZoneCondition : public ThermalCondition
{
  public:
    VORNEL_CLASS_KEY("Thermal.MushyZoneCondition")
    // The three numbers are saved as they are given, and a saved record holds no infinity or
    // not-a-number (it would be written as null, which no load reads back).
    static constexpr auto Admits = admits(Range::finite("latent_heat", "LatentHeat"),
                                          Range::finite("temperature_solidus", "TSolidus"),
                                          Range::finite("temperature_liquidus", "TLiquidus"));
    MushyZoneCondition(std::string name, Marker const& marker, double latentHeat, double temperatureSolidus,
                       double temperatureLiquidus);
    explicit MushyZoneCondition(Properties const& properties);
    Where supportedEntities() const override { return Where::Volume; }
    bool isNonlinear() const override { return true; }
    void registerWeakForms(WeakFormManager& manager, SolidTemperatureModel const& model) const override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    static double liquidFraction(double t, double solidus, double liquidus);
    // df/dt; zero outside [T_s, T_l] and for a melting range of no width (a step in f).
    static double liquidFractionSlope(double t, double solidus, double liquidus);

  private:
    double latent_heat_ = 0.0;
    double solidus_ = 0.0;
    double liquidus_ = 0.0;
};

// One temperature across two coincident boundaries that carry their own dofs.
class MatchingInterfaceCondition : public ThermalCondition
{
  public:
    VORNEL_CLASS_KEY("Thermal.MatchingInterfaceCondition")
    MatchingInterfaceCondition(std::string name, Marker const& marker0, Marker const& marker1);
    explicit MatchingInterfaceCondition(Properties const& properties);
    Where supportedEntities() const override { return Where::Boundary; }
    bool tiesDofs() const override { return true; }
    Marker const* interfaceSide1() const override { return &marker1_; }
    void registerWeakForms(WeakFormManager&, SolidTemperatureModel const&) const override {}
    std::optional<std::vector<double>> operatorNumbers() const override { return std::vector<double>{}; }
    std::vector<DofPair> dofPairs(mfem::ParFiniteElementSpace const& space) const override;
    void save(Properties& properties) const override;
    void listMarkers(MarkedParts& parts) const override;
    Validation validate(ValidationContext const& context) const override;
    Marker const& getMarker1() const { return marker1_; }

  private:
    Marker marker1_;
};

} // namespace vornel::Models::Thermal
