#pragma once
// The isotropic linear elastic solid of the structural model: Young's modulus E and
// Poisson's ratio ν on a volume, the stiffness of its elements and its Cauchy stress.
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Admitted.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Types/FixedMatrix.hpp"
#include "Core/Weakforms/WeakForm.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class WeakFormManager;
}

// a·m + b·tr(m)·I.
vornel::FixedMatrix add_trace_identity_scaled(vornel::FixedMatrix const& m, double a, double b);

namespace vornel::Models::Structural {

class StructuralModel;

class StructuralMaterialTrait : public virtual MaterialTrait,
                                public RegisterWeakFormTraitBase<WeakFormManager, StructuralModel>
{
  public:
    virtual std::shared_ptr<mfem::Coefficient const> getYoungsModulus() const = 0;
    virtual std::shared_ptr<mfem::Coefficient const> getPoissonsRatio() const = 0;
    // σ of the model's current displacement.
    virtual std::shared_ptr<mfem::MatrixCoefficient const> getCauchyStressTensor(StructuralModel const& model) const = 0;
};

class LinearElasticMaterial : public StructuralMaterialTrait, public SerializableObject, public virtual SerializationTrait
{
  public:
    VORNEL_CLASS_KEY("structural.LinearElasticMaterial")

    // Any finite E and ν are stored as given: a stiffness they leave singular (ν = 0.5, ν = −1,
    // E = 0) is not refused here; its solve does not converge and the run ends with that error.
    // A number that is not finite is refused, as the record could not hold it.
    static constexpr auto Admits =
        admits(Range::finite("youngs_modulus", "YoungsModulus"), Range::finite("poissons_ratio", "PoissonsRatio"));

    LinearElasticMaterial(std::string const& name, Marker const& marker, double youngsModulus, double poissonsRatio);
    explicit LinearElasticMaterial(Properties const& properties);

    std::string_view getName() const override { return name_; }
    Marker const& getMarker() const override { return marker_; }
    mfem::Array<int> const& getAttributes() const override;
    Validation validate(ValidationContext const& context) const override;
    std::shared_ptr<mfem::Coefficient const> getYoungsModulus() const override;
    std::shared_ptr<mfem::Coefficient const> getPoissonsRatio() const override;
    std::shared_ptr<mfem::MatrixCoefficient const> getCauchyStressTensor(StructuralModel const& model) const override;
    void registerWeakForms(WeakFormManager& manager, StructuralModel const& model) const override;
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    double youngsModulus() const { return youngs_modulus_; }
    double poissonsRatio() const { return poissons_ratio_; }

  private:
    std::string name_;
    Marker marker_;
    double youngs_modulus_ = 0.0;
    double poissons_ratio_ = 0.0;
};

} // namespace vornel::Models::Structural
