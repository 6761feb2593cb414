/*
 * Declares the constant material laws that a time-harmonic Maxwell problem can be given, and the
 * material that joins three of them. Each method class pairs a property trait, which fixes the
 * quantity it stands for, with a templated base that supplies a full tensor, a scalar or zero.
 * TimeHarmonicMaxwellGeneralMaterial holds one method per quantity together with a name and a
 * marker. Its getters pass the tensors on as matrix coefficients, and registerWeakForms turns the
 * same three quantities into volume terms of the system.
 */
#pragma once
// The material of the time-harmonic Maxwell model and its property methods. A permeability
// method hands out the reluctivity nu (m/H), not the permeability; all values are absolute
// SI quantities.
#include "Base/Methods/MethodTemplates.hpp"
#include "Models/Electromagnetics/Common/ComplexPropertyMethods.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellTraits.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vornel::Electromagnetics::TimeHarmonicMaxwell {

using Common::ComplexElectricConductivityPropertyTrait;
using Common::ComplexElectricPermittivityPropertyTrait;
using Common::ComplexMagneticPermeabilityPropertyTrait;

// The entries are those of nu, so a relative permeability of 4 goes in as 1 / (4 mu0), about
// 198944 m/H on the diagonal. An anisotropic medium goes in as the inverse of its permeability
// tensor.
class ComplexMagneticPermeabilityMethodConstantTensor
    : public ComplexMagneticPermeabilityPropertyTrait,
      public vornel::Common::MethodTensorConstant<ComplexMagneticPermeabilityMethodConstantTensor>
{
  public:
    // A negative reluctivity is a medium of negative permeability, which a resonant one is.
    static constexpr auto Admits = admits(Range::finite("reluctivity", "Value"));
    VORNEL_CLASS_KEY("Electromagnetics.TimeHarmonicMaxwell.ComplexMagneticPermeabilityMethodConstantTensor")
    explicit ComplexMagneticPermeabilityMethodConstantTensor(FixedMatrix const& reluctivity);
    // Explicit like the constructor above, so neither a matrix nor a set of properties turns into
    // a method unasked.
    explicit ComplexMagneticPermeabilityMethodConstantTensor(Properties const& properties);
};

// Entries are in F/m: a relative permittivity of 2.25 goes in as about 1.99e-11. The finite range
// cannot tell the two apart, so a relative value given here by mistake would be accepted.
class ComplexElectricPermittivityMethodConstantTensor
    : public ComplexElectricPermittivityPropertyTrait,
      public vornel::Common::MethodTensorConstant<ComplexElectricPermittivityMethodConstantTensor>
{
  public:
    // Below a plasma frequency a permittivity is negative, and the waves there are evanescent.
    static constexpr auto Admits = admits(Range::finite("permittivity", "Value"));
    VORNEL_CLASS_KEY("Electromagnetics.TimeHarmonicMaxwell.ComplexElectricPermittivityMethodConstantTensor")
    explicit ComplexElectricPermittivityMethodConstantTensor(FixedMatrix const& permittivity);
    explicit ComplexElectricPermittivityMethodConstantTensor(Properties const& properties);
};

// Its mass term carries i omega where the permittivity's carries -omega^2, so sigma acts on the
// system like an added permittivity of sigma / (i omega).
class ComplexElectricConductivityMethodConstantTensor
    : public ComplexElectricConductivityPropertyTrait,
      public vornel::Common::MethodTensorConstant<ComplexElectricConductivityMethodConstantTensor>
{
  public:
    // Only finiteness is asked for, so zero passes, and so does a negative entry, which stands for
    // gain instead of loss.
    static constexpr auto Admits = admits(Range::finite("conductivity", "Value"));
    VORNEL_CLASS_KEY("Electromagnetics.TimeHarmonicMaxwell.ComplexElectricConductivityMethodConstantTensor")
    explicit ComplexElectricConductivityMethodConstantTensor(FixedMatrix const& conductivity);
    explicit ComplexElectricConductivityMethodConstantTensor(Properties const& properties);
};

// The method for a medium without conduction. A material needs this object, not a null pointer, to
// say so: a null method counts as missing and makes getConductivity fail.
class ComplexElectricConductivityMethodInsulating
    : public ComplexElectricConductivityPropertyTrait,
      public vornel::Common::MethodTensorZero<ComplexElectricConductivityMethodInsulating>
{
  public:
    VORNEL_CLASS_KEY("Electromagnetics.TimeHarmonicMaxwell.ComplexElectricConductivityMethodInsulating")
    ComplexElectricConductivityMethodInsulating() = default;
    explicit ComplexElectricConductivityMethodInsulating(Properties const& properties);
};

// value * identity.
class ComplexMagneticPermeabilityMethodLinearIsotropic
    : public ComplexMagneticPermeabilityPropertyTrait,
      public vornel::Common::MethodScalarConstant<ComplexMagneticPermeabilityMethodLinearIsotropic,
                                                  vornel::Common::EngineType::Tensor>
{
  public:
    // A negative reluctivity is a medium of negative permeability, which a resonant one is.
    static constexpr auto Admits = admits(Range::finite("reluctivity", "Value"));
    VORNEL_CLASS_KEY("Electromagnetics.TimeHarmonicMaxwell.ComplexMagneticPermeabilityMethodLinearIsotropic")
    explicit ComplexMagneticPermeabilityMethodLinearIsotropic(double reluctivity);
    explicit ComplexMagneticPermeabilityMethodLinearIsotropic(Properties const& properties);
};

// One number in F/m for all directions, so 1.99e-11 gives that value three times on the diagonal
// and zeros elsewhere.
class ComplexElectricPermittivityMethodLinearIsotropic
    : public ComplexElectricPermittivityPropertyTrait,
      public vornel::Common::MethodScalarConstant<ComplexElectricPermittivityMethodLinearIsotropic,
                                                  vornel::Common::EngineType::Tensor>
{
  public:
    // Negative below a plasma frequency, as for the tensor.
    static constexpr auto Admits = admits(Range::finite("permittivity", "Value"));
    VORNEL_CLASS_KEY("Electromagnetics.TimeHarmonicMaxwell.ComplexElectricPermittivityMethodLinearIsotropic")
    explicit ComplexElectricPermittivityMethodLinearIsotropic(double permittivity);
    explicit ComplexElectricPermittivityMethodLinearIsotropic(Properties const& properties);
};

// Given as one number but built on the tensor engine type, so a material can hold it through the
// same trait as the full tensor method.
class ComplexElectricConductivityMethodLinearIsotropic
    : public ComplexElectricConductivityPropertyTrait,
      public vornel::Common::MethodScalarConstant<ComplexElectricConductivityMethodLinearIsotropic,
                                                  vornel::Common::EngineType::Tensor>
{
  public:
    // Zero is admitted and describes the same medium as the insulating method.
    static constexpr auto Admits = admits(Range::finite("conductivity", "Value"));
    VORNEL_CLASS_KEY("Electromagnetics.TimeHarmonicMaxwell.ComplexElectricConductivityMethodLinearIsotropic")
    explicit ComplexElectricConductivityMethodLinearIsotropic(double conductivity);
    explicit ComplexElectricConductivityMethodLinearIsotropic(Properties const& properties);
};

// Binds one method per quantity to the elements its marker selects. The methods are held by shared
// pointers, so several materials may use one method object.
class TimeHarmonicMaxwellGeneralMaterial : public TimeHarmonicMaxwellMaterialTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("electromagnetism.TimeHarmonicMaxwell.TimeHarmonicMaxwellGeneralMaterial")
    // What a material of given values (Constant) takes, relative to the vacuum; the property
    // methods, which hold absolute values, admit their own.
    static constexpr auto Admits =
        admits(Range::finite("relative_magnetic_permeability"), Range::finite("relative_electric_permittivity"),
               Range::finite("electric_conductivity"));

    // The argument called permeability is the method behind getReluctivity, so it must deliver nu.
    // The three methods come in the order permeability, permittivity, conductivity.
    TimeHarmonicMaxwellGeneralMaterial(std::string const& name, Marker const& marker,
                                       std::shared_ptr<ComplexMagneticPermeabilityPropertyTrait> permeability,
                                       std::shared_ptr<ComplexElectricPermittivityPropertyTrait> permittivity,
                                       std::shared_ptr<ComplexElectricConductivityPropertyTrait> conductivity);
    explicit TimeHarmonicMaxwellGeneralMaterial(Properties const& properties);

    // A view into name_: it must not outlive the material or a change of its name.
    std::string_view getName() const override { return name_; }
    Marker const& getMarker() const override { return marker_; }
    // Returned by reference, so callers must keep the material alive while they use the array.
    mfem::Array<int> const& getAttributes() const override;

    // Each fails, naming the material, when its method is missing.
    std::shared_ptr<mfem::MatrixCoefficient const> getReluctivity() const override;
    // The pointer is to a const coefficient, so a caller shares the tensor but cannot change it
    // through this pointer.
    std::shared_ptr<mfem::MatrixCoefficient const> getConductivity() const override;
    std::shared_ptr<mfem::MatrixCoefficient const> getPermittivity() const override;

    // nu curl-curl, -omega^2 eps mass, i omega sigma mass over the material's marker.
    void registerWeakForms(WeakFormManagerComplex& manager, TimeHarmonicMaxwellModel const& model) const override;
    // A missing method (a restored null).
    Validation validate(ValidationContext const& context) const override;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    std::string name_;
    Marker marker_;
    // Any of the three can be null after a restore, which is why the getters and validate test for
    // it.
    std::shared_ptr<ComplexMagneticPermeabilityPropertyTrait> permeability_;
    std::shared_ptr<ComplexElectricPermittivityPropertyTrait> permittivity_;
    std::shared_ptr<ComplexElectricConductivityPropertyTrait> conductivity_;
};

} // namespace vornel::Electromagnetics::TimeHarmonicMaxwell
