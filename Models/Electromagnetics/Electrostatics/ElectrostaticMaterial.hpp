#pragma once
// The permittivity of a set of volume attributes and the stiffness forms of their elements.
#include "Base/Methods/MethodTemplates.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/WeakForm.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vornel {
class WeakFormManager;
}

namespace vornel::Electromagnetics::Electrostatics {

class ElectrostaticsModel;

inline constexpr double vacuumPermittivity = 8.8541878128e-12; // F/m

class ElectrostaticMaterialTrait : public virtual MaterialTrait,
                                   public RegisterWeakFormTraitBase<WeakFormManager, ElectrostaticsModel>
{
  public:
    // ε in F/m.
    virtual std::shared_ptr<mfem::Coefficient const> getElectricPermittivity() const = 0;
};

class ElectricPermittivityMethodTrait : public virtual vornel::Common::MethodScalarTrait
{
};

// εr times the vacuum permittivity.
class ElectricPermittivityMethodRelativeConstant
    : public ElectricPermittivityMethodTrait,
      public vornel::Common::MethodScalarConstant<ElectricPermittivityMethodRelativeConstant, vornel::Common::EngineType::Scalar>
{
  public:
    // A value that is not finite would be saved as null, and the saved run could not be loaded.
    static constexpr auto Admits = admits(Range::finite("relative_electric_permittivity", "Value"));
    VORNEL_CLASS_KEY("Electromagnetics.Electrostatics.ElectricPermittivityMethodRelativeConstant")

    explicit ElectricPermittivityMethodRelativeConstant(double relativePermittivity);
    explicit ElectricPermittivityMethodRelativeConstant(Properties const& properties);

    std::shared_ptr<mfem::Coefficient const> getMethod() const override;
};

// The function's value is ε itself, in F/m. A saveable function is written with the
// method so that a restored material keeps its permittivity; any other function is not,
// and the restored method has none until the model's validation reports it.
class ElectricPermittivityMethodFunction : public ElectricPermittivityMethodTrait,
                                           public SerializableObject,
                                           public SerializationTrait,
                                           public PositionalNumbersTrait
{
  public:
    // A key of its own: "MethodScalarFunction" already restores the generic function method,
    // which no material accepts, and saved simulations carry this key.
    VORNEL_CLASS_KEY("Electromagnetics.Electrostatics.ElectricPermittivityMethodFunction")

    explicit ElectricPermittivityMethodFunction(std::shared_ptr<CffScalarVariableTrait> function);
    explicit ElectricPermittivityMethodFunction(Properties const& properties);

    std::shared_ptr<mfem::Coefficient const> getMethod() const override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    std::shared_ptr<CffScalarVariableTrait> const& getFunction() const { return function_; }
    // The function's, when it is a formula of the position.
    std::shared_ptr<mfem::Coefficient const> positionalEngine() const override;

  private:
    std::shared_ptr<CffScalarVariableTrait> function_;
};

class ElectrostaticMaterial : public ElectrostaticMaterialTrait, public SerializableObject, public virtual SerializationTrait
{
  public:
    VORNEL_CLASS_KEY("thermal.ElectrostaticMaterial")

    ElectrostaticMaterial(std::string const& name, Marker const& marker,
                          std::shared_ptr<ElectricPermittivityMethodTrait> method);
    explicit ElectrostaticMaterial(Properties const& properties);

    void registerWeakForms(WeakFormManager& manager, ElectrostaticsModel const& model) const override;
    // A missing method (a restored record without one) and a permittivity of zero or below.
    Validation validate(ValidationContext const& context) const override;
    std::shared_ptr<mfem::Coefficient const> getElectricPermittivity() const override;
    mfem::Array<int> const& getAttributes() const override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    std::string_view getName() const override { return name_; }
    Marker const& getMarker() const override { return marker_; }

    std::shared_ptr<ElectricPermittivityMethodTrait> const& getMethod() const { return method_; }

  private:
    std::string name_;
    Marker marker_;
    std::shared_ptr<ElectricPermittivityMethodTrait> method_;
};

} // namespace vornel::Electromagnetics::Electrostatics
