#pragma once
// What the solid temperature model knows of its materials and conditions.
#include "Core/Mesh/ConstraintProjection.hpp"
#include "Core/Models/Constraints.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Weakforms/WeakForm.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class WeakFormManager;
}

namespace vornel::Models::Thermal {

class SolidTemperatureModel;

// The forms of a material are those of the temperature increment: linear forms carry
// minus the residual at the current temperature, bilinear forms its derivative.
class TemperatureMaterialTrait : public virtual MaterialTrait,
                                 public RegisterWeakFormTraitBase<WeakFormManager, SolidTemperatureModel>
{
  public:
    virtual std::shared_ptr<mfem::Coefficient const> getThermalConductivity() const = 0;
    virtual std::shared_ptr<mfem::Coefficient const> getHeatCapacity() const = 0;
    virtual std::shared_ptr<mfem::Coefficient const> getDensity() const = 0;
    // The numbers the material's bilinear forms depend on, when they depend on nothing
    // else that can change during a run (neither the temperature nor the time); none
    // otherwise. While every material and condition has such numbers and they, the step
    // size and the essential dofs stay the same, the model keeps its assembled system.
    virtual std::optional<std::vector<double>> operatorNumbers() const { return std::nullopt; }
};

class TemperatureConditionTrait : public ConditionTrait,
                                  public RegisterWeakFormTraitBase<WeakFormManager, SolidTemperatureModel>,
                                  public ConstraintsTrait
{
  public:
    // Dofs tied to one another on this space (slave = coefficient * master). Collective.
    virtual std::vector<DofPair> dofPairs(mfem::ParFiniteElementSpace const&) const { return {}; }
    // As for materials: the numbers the condition's bilinear forms depend on, empty for a
    // condition without bilinear forms; none when they may change with the temperature or
    // the time.
    virtual std::optional<std::vector<double>> operatorNumbers() const { return std::nullopt; }
};

} // namespace vornel::Models::Thermal
