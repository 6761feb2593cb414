#pragma once
// The diffusivity of a set of volume attributes, the diffusion forms of their elements and,
// under implicit unsteady runs, their unit mass.
#include "Base/Methods/CffMaterialEngine.hpp"
#include "Base/Methods/MethodTemplates.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/WeakForm.hpp"
#include "Models/Common/OperatorKey.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornel {
class WeakFormManager;
}

namespace vornel::Models::PassiveScalar {

class PassiveScalarModel;

class PassiveScalarMaterialTrait : public virtual MaterialTrait,
                                   public RegisterWeakFormTraitBase<WeakFormManager, PassiveScalarModel>
{
  public:
    virtual std::shared_ptr<mfem::Coefficient const> getDiffusivity() const = 0;
};

class DiffusivityPropertyMethodTrait : public virtual vornel::Common::MethodScalarTrait
{
};

class DiffusivityPropertyMethodConstant
    : public DiffusivityPropertyMethodTrait,
      public vornel::Common::MethodScalarConstant<DiffusivityPropertyMethodConstant, vornel::Common::EngineType::Scalar>
{
  public:
    static constexpr auto Admits = admits(Range::finite("diffusivity", "Value"));
    VORNEL_CLASS_KEY("PassiveScalar.DiffusivityPropertyMethodConstant")

    explicit DiffusivityPropertyMethodConstant(double diffusivity) : MethodScalarConstant(diffusivity) {}
    explicit DiffusivityPropertyMethodConstant(Properties const& properties) : MethodScalarConstant(properties) {}
};

class PassiveScalarMaterial : public PassiveScalarMaterialTrait,
                              public SerializableObject,
                              public virtual SerializationTrait,
                              public OperatorNumbersTrait
{
  public:
    VORNEL_CLASS_KEY("model.passive_scalar.PassiveScalarMaterial")
    // The argument under which the constant method made of a script's number names a refusal.
    static constexpr auto Admits = admits(Range::finite("diffusivity"));

    PassiveScalarMaterial(std::string const& name, Marker const& marker,
                          std::shared_ptr<DiffusivityPropertyMethodTrait> diffusivity);
    explicit PassiveScalarMaterial(Properties const& properties);
    static PassiveScalarMaterial Constant(std::string const& name, Marker const& marker, double diffusivity);

    std::string_view getName() const override { return name_; }
    Marker const& getMarker() const override { return marker_; }
    mfem::Array<int> const& getAttributes() const override;
    // A material without a method (restored from a record without one) is reported.
    Validation validate(ValidationContext const& context) const override;
    std::shared_ptr<mfem::Coefficient const> getDiffusivity() const override;
    // The diffusivity, when it is a constant.
    std::optional<std::vector<double>> operatorNumbers() const override;
    void registerWeakForms(WeakFormManager& manager, PassiveScalarModel const& model) const override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    std::shared_ptr<DiffusivityPropertyMethodTrait> const& getMethod() const { return method_; }

  private:
    std::string name_;
    Marker marker_;
    std::shared_ptr<DiffusivityPropertyMethodTrait> method_;
};

// Adds the interior-penalty face terms of −∇·(Q ∇c) with the model's σ and κ: on every
// interior face for a volume marker, on the marked boundary faces for a boundary marker.
void addFaceDiffusionForm(WeakFormManager& manager, PassiveScalarModel const& model, std::string name,
                          Marker const& marker, std::shared_ptr<mfem::Coefficient const> q);

// D of the element's material; attributes no material covers take the first material's.
class CffDiffusivity
{
  public:
    class CffEngine : public CffMaterialEngine<CffEngineValueType::Scalar>
    {
      public:
        explicit CffEngine(PassiveScalarModel const& model);
    };
};

} // namespace vornel::Models::PassiveScalar
