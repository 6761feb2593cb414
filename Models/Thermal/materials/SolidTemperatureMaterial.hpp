#pragma once
// A solid region with its conductivity, heat capacity and density, and the conduction
// and (in transient runs) backward-Euler storage forms of the temperature increment:
//   (K + M/Δt) δT = −K·T − M·(T − T_old)/Δt
// with K and M evaluated at the current iterate.
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Common/OperatorKey.hpp"
#include "Models/Thermal/ThermalTraits.hpp"
#include "Models/Thermal/materials/PropertyMethods.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vornel::Models::Thermal {

class SolidTemperatureMaterial : public TemperatureMaterialTrait,
                                 public SerializableObject,
                                 public virtual SerializationTrait,
                                 public OperatorNumbersTrait
{
  public:
    VORNEL_CLASS_KEY("thermal.SolidTemperatureMaterial")
    // A conductivity of zero or below leaves the conduction system singular or indefinite, which
    // the conjugate-gradient solve cannot take; the storage terms take any finite density and
    // heat capacity.
    static constexpr auto Admits =
        admits(Range::positive("thermal_conductivity"), Range::finite("specific_heat_capacity"),
               Range::finite("density"));

    // Every method is required.
    SolidTemperatureMaterial(std::string const& name, Marker const& marker,
                             std::shared_ptr<ThermalConductivityMethodTrait> thermalConductivity,
                             std::shared_ptr<SpecificHeatCapacityMethodTrait> specificHeatCapacity,
                             std::shared_ptr<DensityMethodTrait> density);
    // A record may hold null methods (older files do): such a material is reported when it is
    // validated and refused, naming the missing key, when the property is asked for.
    explicit SolidTemperatureMaterial(Properties const& properties);

    std::string_view getName() const override { return name_; }
    Marker const& getMarker() const override { return marker_; }
    mfem::Array<int> const& getAttributes() const override;
    Validation validate(ValidationContext const& context) const override;

    std::shared_ptr<mfem::Coefficient const> getThermalConductivity() const override;
    std::shared_ptr<mfem::Coefficient const> getHeatCapacity() const override;
    std::shared_ptr<mfem::Coefficient const> getDensity() const override;
    void registerWeakForms(WeakFormManager& manager, SolidTemperatureModel const& model) const override;
    // A law or a table in temperature; only constants leave the model linear.
    bool isNonlinear() const override;
    // The three constants, when every property is one.
    std::optional<std::vector<double>> operatorNumbers() const override;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    std::shared_ptr<ThermalConductivityMethodTrait> const& getThermalConductivityMethod() const
    {
        return thermal_conductivity_;
    }
    std::shared_ptr<SpecificHeatCapacityMethodTrait> const& getSpecificHeatCapacityMethod() const
    {
        return specific_heat_capacity_;
    }
    std::shared_ptr<DensityMethodTrait> const& getDensityMethod() const { return density_; }

  private:
    template <typename Method>
    Method const& require(std::shared_ptr<Method> const& method, std::string_view key) const;

    std::string name_;
    Marker marker_;
    std::shared_ptr<ThermalConductivityMethodTrait> thermal_conductivity_;
    std::shared_ptr<SpecificHeatCapacityMethodTrait> specific_heat_capacity_;
    std::shared_ptr<DensityMethodTrait> density_;
};

} // namespace vornel::Models::Thermal
