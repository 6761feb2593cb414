/*
 * Gives a material one trait per property, so that different laws for a property can stand behind
 * a shared pointer to its trait. Each concrete class joins its trait to a common template
 * parameterized with the class itself, and adds its class key and, where it has one, its admitted
 * range. The heat capacity and conductivity traits also carry a registerWeakForms hook, which the
 * material calls without asking which law it holds. Laws that vary with temperature override it to
 * add their Newton derivative; the constants inherit an empty body.
 */
#pragma once
// The density, specific heat capacity and thermal conductivity of a solid temperature
// material: constants, laws linear in temperature and temperature tables. The temperature
// of the laws and tables comes from the coupling, asked for when an engine is built.
#include "Base/Methods/MaterialLaw.hpp"
#include "Base/Methods/MethodTemplates.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <memory>

namespace vornel {
// Forward declarations are enough, because this header names these classes by reference only; the
// source that calls into them includes their definitions.
class Marker;
class WeakFormManager;
} // namespace vornel

namespace vornel::Models::Thermal {

// Also used by reference only, in the registerWeakForms signatures.
class SolidTemperatureModel;

using vornel::Common::EngineType;
using vornel::Common::LinearTemperatureCoefficient;
using vornel::Common::TemperatureTable;

// The bases are virtual so that a concrete class reaching one of them again through another
// virtual path holds a single copy of it. The trait has no registerWeakForms hook: no density law
// here depends on temperature.
class DensityMethodTrait : public virtual SerializationTrait, public virtual vornel::Common::MethodScalarTrait
{
};

class DensityMethodConstant
    : public DensityMethodTrait,
      public vornel::Common::MethodScalarConstant<DensityMethodConstant, EngineType::Scalar>
{
  public:
    // Saved as given: a record holds no infinity or not-a-number (it would be written as null).
    static constexpr auto Admits = admits(Range::finite("density", "Value"));
    // This key lacks the "Models.Thermal." prefix that the other classes here carry, so it cannot
    // be derived from the namespace.
    static constexpr std::string_view ClassKey = "DensityMethodConstant";
    explicit DensityMethodConstant(double value);
    // The Properties constructors take a saved record, the others a value, law or table given
    // directly.
    explicit DensityMethodConstant(Properties const& properties);
};

// A property whose temperature dependence enters the Newton update adds the derivative
// term itself, on the material's marker.
class SpecificHeatCapacityMethodTrait : public virtual SerializationTrait,
                                        public virtual vornel::Common::MethodScalarTrait
{
  public:
    // Empty rather than pure, so a constant law needs no override. The material reaches this hook
    // only in an unsteady model, after its own storage form and loads are registered.
    virtual void registerWeakForms(WeakFormManager&, Marker const&, SolidTemperatureModel const&) const {}
};

class SpecificHeatCapacityPropertyMethodConstant
    : public SpecificHeatCapacityMethodTrait,
      public vornel::Common::MethodScalarConstant<SpecificHeatCapacityPropertyMethodConstant, EngineType::Scalar>
{
  public:
    // Finiteness is the condition declared for heat capacity, while the conductivity classes below
    // ask for a positive value.
    static constexpr auto Admits = admits(Range::finite("heat_capacity", "Value"));
    static constexpr std::string_view ClassKey = "Models.Thermal.SpecificHeatCapacityPropertyMethodConstant";
    explicit SpecificHeatCapacityPropertyMethodConstant(double value);
    explicit SpecificHeatCapacityPropertyMethodConstant(Properties const& properties);
};

class SpecificHeatCapacityMethodLinearTemperatureCoefficient
    : public SpecificHeatCapacityMethodTrait,
      public vornel::Common::MethodScalarLinearTemperatureCoefficient<
          SpecificHeatCapacityMethodLinearTemperatureCoefficient, EngineType::Scalar>
{
  public:
    static constexpr std::string_view ClassKey =
        "Models.Thermal.SpecificHeatCapacityMethodLinearTemperatureCoefficient";
    explicit SpecificHeatCapacityMethodLinearTemperatureCoefficient(LinearTemperatureCoefficient const& law);
    explicit SpecificHeatCapacityMethodLinearTemperatureCoefficient(Properties const& properties);
    // Adds the ρ c_p'(T) ∂T/∂t mass term to the matrix, with the slope from getLinearization.
    void registerWeakForms(WeakFormManager& manager, Marker const& marker, SolidTemperatureModel const& model) const override;
    // dc_p/dT, the law's coefficient.
    std::shared_ptr<mfem::Coefficient const> getLinearization() const;
};

class SpecificHeatCapacityPropertyMethodTemperatureTable
    : public SpecificHeatCapacityMethodTrait,
      public vornel::Common::MethodScalarTemperatureTable<SpecificHeatCapacityPropertyMethodTemperatureTable,
                                                          EngineType::Scalar>
{
  public:
    static constexpr auto Admits = admits(Range::finite("temperature_table"));
    static constexpr std::string_view ClassKey = "Models.Thermal.SpecificHeatCapacityPropertyMethodTemperatureTable";
    explicit SpecificHeatCapacityPropertyMethodTemperatureTable(TemperatureTable const& table);
    explicit SpecificHeatCapacityPropertyMethodTemperatureTable(Properties const& properties);
    void registerWeakForms(WeakFormManager& manager, Marker const& marker, SolidTemperatureModel const& model) const override;
};

class ThermalConductivityMethodTrait : public virtual SerializationTrait,
                                       public virtual vornel::Common::MethodScalarTrait
{
  public:
    // The material calls this in steady and unsteady models, before it adds its own conduction
    // form.
    virtual void registerWeakForms(WeakFormManager&, Marker const&, SolidTemperatureModel const&) const {}
};

class ThermalConductivityMethodConstant
    : public ThermalConductivityMethodTrait,
      public vornel::Common::MethodScalarConstant<ThermalConductivityMethodConstant, EngineType::Scalar>
{
  public:
    // A negative κ would turn the conduction matrix negative, while conjugate gradients need a
    // positive definite one; a zero κ would remove conduction altogether.
    static constexpr auto Admits = admits(Range::positive("conductivity_value", "Value"));
    static constexpr std::string_view ClassKey = "Models.Thermal.ThermalConductivityMethodConstant";
    explicit ThermalConductivityMethodConstant(double value);
    explicit ThermalConductivityMethodConstant(Properties const& properties);
};

class ThermalConductivityMethodLinearTemperatureCoefficient
    : public ThermalConductivityMethodTrait,
      public vornel::Common::MethodScalarLinearTemperatureCoefficient<
          ThermalConductivityMethodLinearTemperatureCoefficient, EngineType::Scalar>
{
  public:
    // The range names the reference value, not the temperature coefficient: κ may fall as well as
    // rise with temperature.
    static constexpr auto Admits = admits(Range::positive("linear_temperature_coefficient", "ReferenceValue"));
    static constexpr std::string_view ClassKey = "Models.Thermal.ThermalConductivityMethodLinearTemperatureCoefficient";
    explicit ThermalConductivityMethodLinearTemperatureCoefficient(LinearTemperatureCoefficient const& law);
    explicit ThermalConductivityMethodLinearTemperatureCoefficient(Properties const& properties);
    // Adds the κ'(T) ∇T tangent, in the symmetric or the exact variant according to the model's
    // solver.
    void registerWeakForms(WeakFormManager& manager, Marker const& marker, SolidTemperatureModel const& model) const override;
    // dκ/dT, the law's coefficient.
    std::shared_ptr<mfem::Coefficient const> getLinearization() const;
};

class ThermalConductivityMethodTemperatureTable
    : public ThermalConductivityMethodTrait,
      public vornel::Common::MethodScalarTemperatureTable<ThermalConductivityMethodTemperatureTable,
                                                          EngineType::Scalar>
{
  public:
    // Positive for the same reason as the constant conductivity, here applied to the table.
    static constexpr auto Admits = admits(Range::positive("temperature_table"));
    static constexpr std::string_view ClassKey = "Models.Thermal.ThermalConductivityMethodTemperatureTable";
    explicit ThermalConductivityMethodTemperatureTable(TemperatureTable const& table);
    explicit ThermalConductivityMethodTemperatureTable(Properties const& properties);
    void registerWeakForms(WeakFormManager& manager, Marker const& marker, SolidTemperatureModel const& model) const override;
};

} // namespace vornel::Models::Thermal
