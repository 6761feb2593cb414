#pragma once
// The field on the boundary of the time-domain magnetic model. In the vector-potential
// formulation the tangential field enters as a natural load and the tangential flux as
// n x A = 0; in the T-Omega formulation both field conditions fix the scalar potential.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Serialization/ClientServerObject.hpp"
#include "Core/Serialization/PropertiesPanel.hpp"
#include "Models/Common/NamedBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticTraits.hpp"

#include <memory>
#include <string>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

// H leaves the boundary normally: Omega is one constant on each connected piece of its faces
// (T-Omega), 0 unless the piece touches faces where a tangential field holds Omega, whose
// value it then takes; nothing in the A formulation, where that is the natural condition.
class NormalMagneticFieldBoundaryCondition : public Models::NamedBoundaryCondition<TimeDomainMagneticConditionTrait>
{
  public:
    VORNEL_CLASS_KEY("electromagnetics.NormalMagneticFieldBoundaryCondition")

    NormalMagneticFieldBoundaryCondition(std::string name, Marker const& marker)
        : NamedBoundaryCondition(std::move(name), marker)
    {
    }
    explicit NormalMagneticFieldBoundaryCondition(Properties const& properties) : NamedBoundaryCondition(properties) {}

    void registerWeakForms(WeakFormManager&, TimeDomainMagneticModel const&) const override {}
    std::optional<mfem::Array<int>> setConstraint(GfVariable& field, TimeDomainMagneticModel const& model) const override;
    // A constraint only.
    std::optional<std::vector<double>> operatorNumbers() const override { return std::vector<double>{}; }
};

// A given tangential field H: the load -(n x H, v) in the A formulation, Omega = -H(x).x
// on the boundary in T-Omega (exact for a uniform H). H is evaluated at every use, so a
// time-dependent H is followed.
class TangentialMagneticFieldBoundaryCondition
    : public Models::NamedBoundaryCondition<TimeDomainMagneticConditionTrait>
{
  public:
    VORNEL_CLASS_KEY("TangentialMagneticFieldBoundaryCondition")
    static constexpr auto Admits = admits(Range::finite("tangential_magnetic_field", "CffVector"));

    TangentialMagneticFieldBoundaryCondition(std::string name, Marker const& marker,
                                             std::shared_ptr<CffVectorVariableInputTrait> tangentialField);
    // A null "CffVector" restores; validation then reports the missing field.
    explicit TangentialMagneticFieldBoundaryCondition(Properties const& properties);
    static std::shared_ptr<TangentialMagneticFieldBoundaryCondition> Constant(std::string name, Marker const& marker,
                                                                              double hx, double hy, double hz);

    Validation validate(ValidationContext const& context) const override;
    void registerWeakForms(WeakFormManager& manager, TimeDomainMagneticModel const& model) const override;
    std::optional<mfem::Array<int>> setConstraint(GfVariable& field, TimeDomainMagneticModel const& model) const override;
    // A load or a constraint only, whatever the field's dependence on time.
    std::optional<std::vector<double>> operatorNumbers() const override { return std::vector<double>{}; }
    void save(Properties& properties) const override;

    std::shared_ptr<CffVectorVariableInputTrait> const& getTangentialField() const { return field_; }
    // Local: false when the field takes two values at the corners and centres of this
    // process's faces of the condition, where the T-Omega potential -H.x would impose a field
    // it does not give. True when the field cannot be evaluated before the run.
    bool isUniformOn(mfem::ParMesh& mesh) const;
    // Throws when no field is set.
    CffEnginePtr<CffEngineValueType::Vector> engine() const;

  private:

    std::shared_ptr<CffVectorVariableInputTrait> field_;
};

// B is tangential to the boundary: n x A = 0 there (A formulation); nothing in T-Omega.
class TangentialMagneticFluxBoundaryCondition
    : public Models::NamedBoundaryCondition<TimeDomainMagneticConditionTrait>
{
  public:
    // The model takes the union of its conditions' held dofs, in the A formulation all held at 0.
    VORNEL_CLASS_KEY("electromagnetics.TangentialMagneticFluxBoundaryCondition")

    TangentialMagneticFluxBoundaryCondition(std::string name, Marker const& marker)
        : NamedBoundaryCondition(std::move(name), marker)
    {
    }
    explicit TangentialMagneticFluxBoundaryCondition(Properties const& properties) : NamedBoundaryCondition(properties)
    {
    }

    void registerWeakForms(WeakFormManager&, TimeDomainMagneticModel const&) const override {}
    std::optional<mfem::Array<int>> setConstraint(GfVariable& field, TimeDomainMagneticModel const& model) const override;
    // A constraint only.
    std::optional<std::vector<double>> operatorNumbers() const override { return std::vector<double>{}; }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;
    bool isPropertiesPanelVisible() const override { return true; }
    PropertiesPanel getPropertiesPanel() const override { return PropertiesPanel(name_); }
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
