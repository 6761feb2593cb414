/*
 * Declares the permeability methods with a field-independent law. Each reports itself as constant,
 * which lets the general material describe its operator by plain numbers. The isotropic ones also
 * offer a permeability tensor and a single constant reluctivity, while the tensor method keeps the
 * base's empty answers for both.
 */
#pragma once
// The linear permeability methods: a relative permeability, vacuum, and a constant
// reluctivity tensor. None has a Newton term.
#include "Models/Electromagnetics/Common/MaterialBounds.hpp"
#include "Core/Types/FixedMatrix.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PropertyMethodTraits.hpp"


namespace vornel::Electromagnetics::TimeDomainMagnetic {

class MagneticPermeabilityMethodLinearIsotropic : public MagneticPermeabilityMethodTrait, public SerializableObject
{
  public:
    // Range for the value constructor, which runs its argument through it; the second name is the
    // key the value is saved under.
    static constexpr auto Admits =
        admits(Range::positive("relative_permeability_value", "MagneticPermeability"));
    VORNEL_CLASS_KEY("MagneticPermeabilityMethodLinearIsotropic")

    explicit MagneticPermeabilityMethodLinearIsotropic(double relativePermeability);
    explicit MagneticPermeabilityMethodLinearIsotropic(Properties const& properties);

    ScalarOrTensorEngine getMethod(TimeDomainMagneticModel const& model) const override;
    // Tells the material that the reluctivity may be summed up by getConstantReluctivity(), so the
    // two overrides belong together.
    bool isConstant() const override { return true; }
    std::shared_ptr<mfem::MatrixCoefficient const> getPermeability() const override;
    std::optional<double> getConstantReluctivity() const override;
    // Strictly above 2: a relative permeability of 2 is not ferromagnetic.
    bool isFerromagnetic() const override { return relative_permeability_ > 2.0; }
    std::shared_ptr<mfem::Coefficient const> getStoredEnergy(TimeDomainMagneticModel const& model) const override;
    // Does nothing because the state is read in the Properties constructor; calling it on a living
    // object leaves the permeability as it was.
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    double getRelativePermeability() const { return relative_permeability_; }

  private:
    // The initial value is not a usable permeability, as its reluctivity would be a division by
    // zero; both constructors are there to replace it.
    double relative_permeability_ = 0.0;
};

// Holds no state: all answers come from the vacuum constants. The material also falls back on this
// method when it is given no permeability.
class MagneticPermeabilityMethodNonMagnetic : public MagneticPermeabilityMethodTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("MagneticPermeabilityMethodNonMagnetic")

    MagneticPermeabilityMethodNonMagnetic() = default;
    explicit MagneticPermeabilityMethodNonMagnetic(Properties const& properties);

    ScalarOrTensorEngine getMethod(TimeDomainMagneticModel const& model) const override;
    bool isConstant() const override { return true; }
    std::shared_ptr<mfem::MatrixCoefficient const> getPermeability() const override;
    // Uses the shared constant instead of inverting vacuumPermeability again, so it matches
    // getMethod() bit for bit.
    std::optional<double> getConstantReluctivity() const override { return vacuumReluctivity; }
    std::shared_ptr<mfem::Coefficient const> getStoredEnergy(TimeDomainMagneticModel const& model) const override;
    void load(Properties const&) override {}
    void save(Properties& properties) const override;
};

// "Value" is the reluctivity tensor itself, in A/(T m); it is not inverted. Without a
// permeability the method cannot serve the T-Omega formulation.
class MagneticPermeabilityPropertyMethodConstantTensor
    : public MagneticPermeabilityMethodTrait,
      public vornel::Common::MethodTensorConstant<MagneticPermeabilityPropertyMethodConstantTensor>
{
  public:
    static constexpr std::string_view ScriptName = "MagneticPermeabilityMethodLinearAnisotropic";
    static constexpr auto Admits = admits(Range::positive("permeability_tensor", "Value"));
    static constexpr std::string_view ClassKey =
        "Model.Electromagnetism.TimeDomainMagnetic.MagneticPermeabilityPropertyMethodConstantTensor";

    // Takes the reluctivity directly, so a caller holding a permeability tensor has to invert it
    // first.
    explicit MagneticPermeabilityPropertyMethodConstantTensor(FixedMatrix const& reluctivity);
    explicit MagneticPermeabilityPropertyMethodConstantTensor(Properties const& properties);

    using MethodTensorConstant::getMethod;
    // Declaring this overload would hide the base's getMethod() without arguments, which the
    // using-declaration above keeps visible.
    ScalarOrTensorEngine getMethod(TimeDomainMagneticModel const& model) const override;
    // Constant although getConstantReluctivity() stays empty: a tensor does not fit into that one
    // number.
    bool isConstant() const override { return true; }
    // Zero, with a warning on every call: the energy of an anisotropic law is not provided.
    std::shared_ptr<mfem::Coefficient const> getStoredEnergy(TimeDomainMagneticModel const& model) const override;
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
