#pragma once
// What the solid temperature model knows of its materials and conditions.
#include "Core/Mesh/ConstraintProjection.hpp"
#include "Core/Models/Constraints.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Weakforms/WeakForm.hpp"

#include <memory>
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
};

class TemperatureConditionTrait : public ConditionTrait,
                                  public RegisterWeakFormTraitBase<WeakFormManager, SolidTemperatureModel>,
                                  public ConstraintsTrait
{
  public:
    // Dofs tied to one another on this space (slave = coefficient * master). Collective.
    virtual std::vector<DofPair> dofPairs(mfem::ParFiniteElementSpace const&) const { return {}; }
};

} // namespace vornel::Models::Thermal
