/*
 * Declares a material that holds a name, a marker and two shared method objects, and the
 * interfaces and constant-valued versions of those methods. The material talks to its methods only
 * through the two trait classes, so another kind of permittivity or conductivity can be added by
 * deriving from them. Each concrete method keeps one number; permittivity is rescaled when its
 * coefficient is requested, conductivity is used as stored.
 */
#pragma once
// The ordinary material of the time-domain Maxwell model: a permittivity and a conductivity
// on a set of volumes, non-magnetic (μ0), no forms of its own.
#include "Base/Methods/MethodTemplates.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellTraits.hpp"

#include <memory>
#include <string>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

// Adds no members, but gives permittivity a type of its own, so a conductivity method cannot be
// passed in its place. The bases are virtual so that a concrete class reaching the same virtual
// base along a second path holds a single copy.
class ElectricPermittivityMethodTrait : public virtual vornel::Common::MethodScalarTrait,
                                        public virtual SerializationTrait
{
};

class ElectricConductivityMethodTrait : public virtual vornel::Common::MethodScalarTrait,
                                        public virtual SerializationTrait
{
  public:
    // Lets a caller learn whether there is conduction without evaluating a coefficient in space.
    virtual bool isConductive() const = 0;
};

// The relative permittivity; the engine gives εr ε0 in F/m.
class ElectricPermittivityMethodLinearIsotropic
    : public ElectricPermittivityMethodTrait,
      public vornel::Common::MethodScalarConstant<ElectricPermittivityMethodLinearIsotropic,
                                                  vornel::Common::EngineType::Scalar>
{
  public:
    // Any permittivity the saved record can hold.
    static constexpr auto Admits = admits(Range::finite("electric_permittivity_value", "Value"));
    VORNEL_CLASS_KEY("Electromagnetics.TimeDomainMaxwell.ElectricPermittivityMethodLinearIsotropic")

    explicit ElectricPermittivityMethodLinearIsotropic(double relative) : MethodScalarConstant(relative) {}
    explicit ElectricPermittivityMethodLinearIsotropic(Properties const& properties) : MethodScalarConstant(properties)
    {
    }
    // Overridden because the stored value is relative; the conductivity class below needs no such
    // override, since its value is already in S/m.
    std::shared_ptr<mfem::Coefficient const> getMethod() const override;
};

// σ in S/m.
class ElectricConductivityMethodLinearIsotropic
    : public ElectricConductivityMethodTrait,
      public vornel::Common::MethodScalarConstant<ElectricConductivityMethodLinearIsotropic,
                                                  vornel::Common::EngineType::Scalar>
{
  public:
    // Any conductivity the saved record can hold: a negative one is a gain medium.
    static constexpr auto Admits = admits(Range::finite("electric_conductivity_value", "Value"));
    VORNEL_CLASS_KEY("Electromagnetics.TimeDomainMaxwell.ElectricConductivityMethodLinearIsotropic")

    explicit ElectricConductivityMethodLinearIsotropic(double value) : MethodScalarConstant(value) {}
    explicit ElectricConductivityMethodLinearIsotropic(Properties const& properties)
        : MethodScalarConstant(properties)
    {
    }
    // An exact comparison with no tolerance: 1e-30 and negative values count as conductive, while
    // 0.0 and -0.0 do not.
    bool isConductive() const override { return getValue() != 0.0; }
};

// Both methods are held by shared pointer and either may be null, which the getters handle
// differently: permittivity throws, conductivity falls back to zero.
class TimeDomainMaxwellGeneralMaterial : public TimeDomainMaxwellMaterialTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("TimeDomainMaxwellGeneralMaterial")
    static constexpr auto Admits =
        admits(Range::finite("electric_permittivity"), Range::finite("electric_conductivity"));

    // The method objects are shared with the caller, not cloned, so a later change to one through
    // another pointer also reaches this material.
    TimeDomainMaxwellGeneralMaterial(std::string const& name, Marker const& marker,
                                     std::shared_ptr<ElectricPermittivityMethodTrait> permittivity,
                                     std::shared_ptr<ElectricConductivityMethodTrait> conductivity);
    explicit TimeDomainMaxwellGeneralMaterial(Properties const& properties);

    // The view points into name_, so it must not outlive the material.
    std::string_view getName() const override { return name_; }
    // Refused naming the material when it has no permittivity method.
    std::shared_ptr<mfem::Coefficient const> getElectricPermittivity() const override;
    std::shared_ptr<mfem::Coefficient const> getMagneticPermeability() const override;
    // Zero without a conductivity method.
    std::shared_ptr<mfem::Coefficient const> getElectricConductivity() const override;
    bool isConductive() const override;
    Marker const& getMarker() const override { return marker_; }
    mfem::Array<int> const& getAttributes() const override { return marker_.getAssociatedAttributes(); }
    Validation validate(ValidationContext const& context) const override;
    // Does nothing: state is restored by the constructor from Properties, and calling this on an
    // existing material leaves it unchanged.
    void load(Properties const&) override {}
    void save(Properties& properties) const override;
    void registerWeakForms(WeakFormManager&, TimeDomainMaxwellModel const&) const override {}

    // May return a null pointer, unlike getElectricPermittivity, which throws in that case; test
    // it before use.
    std::shared_ptr<ElectricPermittivityMethodTrait> const& getPermittivityMethod() const { return permittivity_; }
    std::shared_ptr<ElectricConductivityMethodTrait> const& getConductivityMethod() const { return conductivity_; }

  private:
    std::string name_;
    Marker marker_;
    std::shared_ptr<ElectricPermittivityMethodTrait> permittivity_;
    // Null means no conduction, the same result as a method whose value is 0.
    std::shared_ptr<ElectricConductivityMethodTrait> conductivity_;
};

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
