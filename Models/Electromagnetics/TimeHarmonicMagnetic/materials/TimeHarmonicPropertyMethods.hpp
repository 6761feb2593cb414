/*
 * Declares the laws from which a time-harmonic magnetic material takes its reluctivity and its
 * conductivity: a constant scalar, a constant tensor, zero, or a function of temperature. Each
 * class joins a property trait, which says which of the two quantities it serves as, to a method
 * template, which holds the data and builds the coefficient. A class passes itself to its
 * template, so that the template can reach its static members without a virtual call. The scalar
 * permeability replaces the template's coefficient, because it stores a different quantity from
 * the one it hands out.
 */
#pragma once
// The linear permeability methods and the conductivity methods of time-harmonic magnetics.
// Each is a thin instance of a method template; the tensor engine kind hands a scalar out
// as value * identity.
#include "Models/Electromagnetics/Common/MaterialBounds.hpp"
#include "Base/Methods/MaterialLaw.hpp"
#include "Base/Methods/MethodTemplates.hpp"
#include "Models/Electromagnetics/Common/ComplexPropertyMethods.hpp"

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

using Common::ComplexElectricConductivityPropertyTrait;
using Common::ComplexMagneticPermeabilityPropertyTrait;

// The vacuum permeability of the magnetic property methods, in H/m.
inline constexpr double methodVacuumPermeability = 1.25663706212e-6;

// Stores the relative permeability and hands out the reluctivity 1/(mu_r mu0).
class MagneticPermeabilityPropertyMethodConstant
    : public ComplexMagneticPermeabilityPropertyTrait,
      public vornel::Common::MethodScalarConstant<MagneticPermeabilityPropertyMethodConstant,
                                                  vornel::Common::EngineType::Tensor>
{
  public:
    // The check applies to the stored relative number, before the conversion to reluctivity, and
    // asks for a finite value.
    static constexpr auto Admits = admits(Range::finite("relative_permeability_value", "Value"));
    VORNEL_CLASS_KEY("Models.Electromagnetics.TimeHarmonicMagnetic.MagneticPermeabilityPropertyMethodConstant")

    explicit MagneticPermeabilityPropertyMethodConstant(double relativePermeability);
    // Restores the relative permeability, not the reluctivity, so a record must hold the value
    // before conversion.
    explicit MagneticPermeabilityPropertyMethodConstant(Properties const& properties);

    // Replaces the template's version, which would hand out the relative permeability itself as
    // value times identity.
    std::shared_ptr<mfem::MatrixCoefficient const> getMethod() const override;
};

// The stored tensor is the reluctivity itself, in m/H: neither inverted nor scaled.
class MagneticPermeabilityPropertyMethodConstantTensor
    : public ComplexMagneticPermeabilityPropertyTrait,
      public vornel::Common::MethodTensorConstant<MagneticPermeabilityPropertyMethodConstantTensor>
{
  public:
    // Names the reluctivity, since the entries are used as given; for vacuum the diagonal is about
    // 795775.
    static constexpr auto Admits = admits(Range::finite("reluctivity", "Value"));
    VORNEL_CLASS_KEY("Models.Electromagnetics.TimeHarmonicMagnetic.MagneticPermeabilityPropertyMethodConstantTensor")

    explicit MagneticPermeabilityPropertyMethodConstantTensor(FixedMatrix const& reluctivity);
    explicit MagneticPermeabilityPropertyMethodConstantTensor(Properties const& properties);
};

// One number for all directions, with no conversion on the way out: a conductivity of 5 becomes
// the tensor with 5 on the diagonal and 0 elsewhere.
class ElectricConductivityPropertyMethodConstant
    : public ComplexElectricConductivityPropertyTrait,
      public vornel::Common::MethodScalarConstant<ElectricConductivityPropertyMethodConstant,
                                                  vornel::Common::EngineType::Tensor>
{
  public:
    static constexpr auto Admits = admits(Range::finite("conductivity", "Value"));
    VORNEL_CLASS_KEY("Models.Electromagnetics.TimeHarmonicMagnetic.ElectricConductivityPropertyMethodConstant")

    explicit ElectricConductivityPropertyMethodConstant(double conductivity);
    explicit ElectricConductivityPropertyMethodConstant(Properties const& properties);
};

// Directional conductivity, given as a whole matrix. The entries are conductivities, so a material
// known by its resistivity tensor has to be inverted by the caller.
class ElectricConductivityPropertyMethodConstantTensor
    : public ComplexElectricConductivityPropertyTrait,
      public vornel::Common::MethodTensorConstant<ElectricConductivityPropertyMethodConstantTensor>
{
  public:
    static constexpr auto Admits = admits(Range::finite("conductivity_tensor", "Value"));
    VORNEL_CLASS_KEY("Models.Electromagnetics.TimeHarmonicMagnetic.ElectricConductivityPropertyMethodConstantTensor")

    explicit ElectricConductivityPropertyMethodConstantTensor(FixedMatrix const& conductivity);
    explicit ElectricConductivityPropertyMethodConstantTensor(Properties const& properties);
};

// Zero conductivity as a type of its own, so an insulator needs no value and no range to check,
// hence no Admits here.
class ElectricConductivityPropertyMethodInsulating
    : public ComplexElectricConductivityPropertyTrait,
      public vornel::Common::MethodTensorZero<ElectricConductivityPropertyMethodInsulating>
{
  public:
    VORNEL_CLASS_KEY("Models.Electromagnetics.TimeHarmonicMagnetic.ElectricConductivityPropertyMethodInsulating")

    ElectricConductivityPropertyMethodInsulating() = default;
    explicit ElectricConductivityPropertyMethodInsulating(Properties const& properties);
};

// sigma(T) interpolated in a table over the coupled temperature.
class ElectricConductivityMethodTemperatureTable
    : public ComplexElectricConductivityPropertyTrait,
      public vornel::Common::MethodScalarTemperatureTable<ElectricConductivityMethodTemperatureTable,
                                                          vornel::Common::EngineType::Tensor>
{
  public:
    static constexpr auto Admits = admits(Range::finite("temperature_table"));
    VORNEL_CLASS_KEY("Models.Electromagnetics.TimeHarmonicMagnetic.ElectricConductivityMethodTemperatureTable")

    explicit ElectricConductivityMethodTemperatureTable(vornel::Common::TemperatureTable const& table);
    explicit ElectricConductivityMethodTemperatureTable(Properties const& properties);
};

// sigma_ref + alpha (T - T_ref) over the coupled temperature, unbounded.
class ElectricConductivityMethodLinearTemperatureCoefficient
    : public ComplexElectricConductivityPropertyTrait,
      public vornel::Common::MethodScalarLinearTemperatureCoefficient<
          ElectricConductivityMethodLinearTemperatureCoefficient, vornel::Common::EngineType::Tensor>
{
  public:
    // With a reference conductivity of 100, an alpha of -0.5 and a temperature 20 above the
    // reference, the law gives 90. Alpha is thus a slope in conductivity per degree; a relative
    // coefficient has to be multiplied by the reference conductivity first.
    VORNEL_CLASS_KEY(
        "Models.Electromagnetics.TimeHarmonicMagnetic.ElectricConductivityMethodLinearTemperatureCoefficient")

    explicit ElectricConductivityMethodLinearTemperatureCoefficient(
        vornel::Common::LinearTemperatureCoefficient const& law);
    explicit ElectricConductivityMethodLinearTemperatureCoefficient(Properties const& properties);
};

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic
