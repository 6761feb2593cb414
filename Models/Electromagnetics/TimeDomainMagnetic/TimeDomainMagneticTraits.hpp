#pragma once
// What the time-domain magnetic model asks of its materials and conditions, and the
// fields it solves for.
#include "Core/Mesh/ConstraintProjection.hpp"
#include "Core/Models/Constraints.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/ClientServerObject.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakForm.hpp"
#include "Models/Electromagnetics/Common/MagneticFormulation.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class WeakFormManager;
}

namespace vornel::Electromagnetics::TimeDomainMagnetic {

using Common::Formulation;

class TimeDomainMagneticModel;

// The model's unknown: the vector potential A in the A formulation, the scalar potential
// Omega in T-Omega.
class GfMagneticPotential : public GfVariable
{
  public:
    using GfVariable::GfVariable;
};

class GfMagneticVectorPotentialOld : public GfVariable
{
  public:
    using GfVariable::GfVariable;
};

// The Newton correction of A: conditions that see this type prescribe the change of A,
// not A itself.
class GfMagneticVectorPotentialCorrection : public GfVariable
{
  public:
    using GfVariable::GfVariable;
};

// A material that adds its own forms to the model's manager.
class RegisterWeakFormTrait
{
  public:
    virtual ~RegisterWeakFormTrait() = default;
    // `magnetostatic`: the forms of the magnetostatic start, without the eddy-current term.
    virtual void registerWeakForms(TimeDomainMagneticModel const& model, WeakFormManager& manager,
                                   bool magnetostatic) const = 0;
};

class TimeDomainMagneticMaterialTrait : public virtual MaterialTrait,
                                        public virtual RegisterWeakFormTrait,
                                        public virtual SerializationTrait
{
  public:
    virtual std::shared_ptr<mfem::MatrixCoefficient const> getReluctivity(TimeDomainMagneticModel const& model) const = 0;
    virtual std::shared_ptr<mfem::MatrixCoefficient const> getConductivity(TimeDomainMagneticModel const& model) const = 0;
    virtual std::shared_ptr<mfem::VectorCoefficient const> getRemanence() const = 0;
    virtual std::shared_ptr<mfem::MatrixCoefficient const> getPermeability() const { return {}; }
    virtual bool isFerromagnetic() const { return false; }
    virtual bool supportsFastAssembly() const { return true; }
    virtual std::shared_ptr<mfem::MatrixCoefficient const>
    getReluctivityNewtonLinearization(TimeDomainMagneticModel const&) const
    {
        return {};
    }
    virtual std::shared_ptr<mfem::Coefficient const> getStoredEnergy(TimeDomainMagneticModel const& model) const = 0;
    virtual bool hasEddyCurrents() const = 0;
    virtual bool isConductive() const { return hasEddyCurrents(); }
    using RegisterWeakFormTrait::registerWeakForms;
    // The model's own registration: the forms of its current stage.
    void registerWeakForms(WeakFormManager& manager, TimeDomainMagneticModel const& model) const;
    // The numbers the material's bilinear forms depend on, when they depend on nothing else
    // that can change during a run (neither the field nor the time nor a coupled
    // temperature); none otherwise. While every material and condition has such numbers and
    // they, the step size and the fixed dofs stay the same, the model keeps its system.
    virtual std::optional<std::vector<double>> operatorNumbers() const { return std::nullopt; }
};

class TimeDomainMagneticConditionTrait : public ConditionTrait,
                                         public RegisterWeakFormTraitBase<WeakFormManager, TimeDomainMagneticModel>,
                                         public ConstraintsTraitWithModel<TimeDomainMagneticModel>
{
  public:
    // Dofs of `space` tied across a matching interface.
    virtual std::vector<DofPair> dofPairs(mfem::ParFiniteElementSpace const&) const { return {}; }
    virtual bool appliesToFormulation(Formulation) const { return true; }
    Validation validate(ValidationContext const& context) const override
    {
        return Validators::validateMarker(*this, context);
    }
    // As for materials: empty for a condition without bilinear forms; none when its forms
    // may change with the field or the time.
    virtual std::optional<std::vector<double>> operatorNumbers() const { return std::nullopt; }
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
