/*
 * Adapts shared constant, zero and temperature laws to the conductivity interface of the
 * time-domain magnetic model. Each class inherits the model's trait and one base template from
 * vornel::Common; the base keeps the data and builds the engine, and the class adds its key and
 * answers the trait's queries. The model-taking getMethod ignores its argument and forwards to the
 * base's version without arguments. The constant and insulating classes report isConstant, while
 * the two temperature laws report a coefficient order of 1 instead.
 */
#pragma once
// The conductivities of time-domain magnetic materials: constant, constant tensor,
// insulating, and two that follow the coupled temperature.
#include "Models/Electromagnetics/Common/MaterialBounds.hpp"
#include "Base/Methods/MaterialLaw.hpp"
#include "Core/Types/FixedMatrix.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PropertyMethodTraits.hpp"

namespace vornel::Electromagnetics::TimeDomainMagnetic {

// One number for all directions, and the only class here that also hands its value out as a plain
// double.
class ElectricConductivityPropertyMethodConstant
    : public ElectricConductivityMethodTrait,
      public vornel::Common::MethodScalarConstant<ElectricConductivityPropertyMethodConstant,
                                                  vornel::Common::EngineType::Scalar>
{
  public:
    // This string, the class name and ClassKey are three different spellings, and changing one
    // does not change the others.
    static constexpr std::string_view ScriptName = "ElectricConductivityMethodLinearIsotropic";
    static constexpr auto Admits = admits(Range::finite("conductivity_value", "Value"));
    static constexpr std::string_view ClassKey =
        "Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityPropertyMethodConstant";

    explicit ElectricConductivityPropertyMethodConstant(double sigma) : MethodScalarConstant(sigma) {}
    explicit ElectricConductivityPropertyMethodConstant(Properties const& properties) : MethodScalarConstant(properties) {}

    using MethodScalarConstant::getMethod;
    // The using-declaration above is needed: this override would otherwise hide the base's
    // getMethod without arguments, and the call in the body would not compile.
    ScalarOrTensorEngine getMethod(TimeDomainMagneticModel const&) const override { return getMethod(); }
    bool isConstant() const override { return true; }
    // Lets a caller read the conductivity as a number without evaluating an engine.
    std::optional<double> getConstantConductivity() const override { return getValue(); }
};

// A constant matrix, for materials that conduct differently by direction.
class ElectricConductivityPropertyMethodConstantTensor
    : public ElectricConductivityMethodTrait,
      public vornel::Common::MethodTensorConstant<ElectricConductivityPropertyMethodConstantTensor>
{
  public:
    static constexpr std::string_view ScriptName = "ElectricConductivityMethodLinearAnisotropic";
    static constexpr auto Admits = admits(Range::finite("conductivity_tensor", "Value"));
    static constexpr std::string_view ClassKey =
        "Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityPropertyMethodConstantTensor";

    explicit ElectricConductivityPropertyMethodConstantTensor(FixedMatrix const& sigma) : MethodTensorConstant(sigma) {}
    explicit ElectricConductivityPropertyMethodConstantTensor(Properties const& properties)
        : MethodTensorConstant(properties)
    {
    }

    using MethodTensorConstant::getMethod;
    ScalarOrTensorEngine getMethod(TimeDomainMagneticModel const&) const override { return getMethod(); }
    // Constant, yet getConstantConductivity is not overridden here, because a matrix has no single
    // value to return. A caller must not take isConstant as a promise that a scalar is available.
    bool isConstant() const override { return true; }
};

// Zero conductivity. It has no parameter, so it is default-constructible and declares no admitted
// range.
class ElectricConductivityPropertyMethodInsulating
    : public ElectricConductivityMethodTrait,
      public vornel::Common::MethodScalarZero<ElectricConductivityPropertyMethodInsulating>
{
  public:
    static constexpr std::string_view ClassKey =
        "Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityPropertyMethodInsulating";

    ElectricConductivityPropertyMethodInsulating() = default;
    explicit ElectricConductivityPropertyMethodInsulating(Properties const& properties) : MethodScalarZero(properties) {}

    using MethodScalarZero::getMethod;
    ScalarOrTensorEngine getMethod(TimeDomainMagneticModel const&) const override { return getMethod(); }
    // Zero does not change during a run, so this counts as constant, although
    // getConstantConductivity is not overridden.
    bool isConstant() const override { return true; }
};

// sigma(T) = reference value + coefficient * (T - reference temperature), absolute (S/m
// per kelvin) and unbounded.
class ElectricConductivityMethodLinearTemperatureCoefficient
    : public ElectricConductivityMethodTrait,
      public vornel::Common::MethodScalarLinearTemperatureCoefficient<
          ElectricConductivityMethodLinearTemperatureCoefficient, vornel::Common::EngineType::Tensor>
{
  public:
    static constexpr std::string_view ClassKey =
        "Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityMethodLinearTemperatureCoefficient";

    // With 5.0e7 S/m at 300 K and a coefficient of -1.0e5 S/m per kelvin, the formula above gives
    // 4.0e7 S/m at 400 K. It reaches zero at 800 K and is negative beyond, so the coefficient must
    // suit the temperatures of the run.
    explicit ElectricConductivityMethodLinearTemperatureCoefficient(vornel::Common::LinearTemperatureCoefficient const& law)
        : MethodScalarLinearTemperatureCoefficient(law)
    {
    }
    explicit ElectricConductivityMethodLinearTemperatureCoefficient(Properties const& properties)
        : MethodScalarLinearTemperatureCoefficient(properties)
    {
    }

    using MethodScalarLinearTemperatureCoefficient::getMethod;
    // The law is scalar, but the base is instantiated with the tensor engine type, unlike the
    // isotropic constant, which uses the scalar one.
    ScalarOrTensorEngine getMethod(TimeDomainMagneticModel const&) const override { return getMethod(); }
    int coefficientOrder() const override { return 1; }
};

// Piecewise linear in the table, held at the end values outside it.
class ElectricConductivityMethodTemperatureTable
    : public ElectricConductivityMethodTrait,
      public vornel::Common::MethodScalarTemperatureTable<ElectricConductivityMethodTemperatureTable,
                                                          vornel::Common::EngineType::Tensor>
{
  public:
    static constexpr auto Admits = admits(Range::finite("temperature_table"));
    static constexpr std::string_view ClassKey =
        "Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityMethodTemperatureTable";

    // With entries of 6.0e7 S/m at 300 K and 4.0e7 S/m at 400 K, 350 K gives 5.0e7 S/m and 500 K
    // stays at 4.0e7 S/m.
    explicit ElectricConductivityMethodTemperatureTable(vornel::Common::TemperatureTable const& table)
        : MethodScalarTemperatureTable(table)
    {
    }
    explicit ElectricConductivityMethodTemperatureTable(Properties const& properties)
        : MethodScalarTemperatureTable(properties)
    {
    }

    using MethodScalarTemperatureTable::getMethod;
    ScalarOrTensorEngine getMethod(TimeDomainMagneticModel const&) const override { return getMethod(); }
    // Same order as the linear law: the value follows the temperature, so isConstant is not
    // overridden either.
    int coefficientOrder() const override { return 1; }
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
