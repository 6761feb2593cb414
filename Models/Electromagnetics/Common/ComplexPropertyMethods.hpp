#pragma once
// The property methods of the materials of complex (time-harmonic) systems. The tensors
// are real; only the systems they enter are complex. In the magnetic models the
// permeability method hands out the reluctivity in m/H, never the permeability, and the
// conductivity method the conductivity in S/m.
#include "Base/Methods/MethodTemplates.hpp"
#include "Core/Serialization/Serialization.hpp"

namespace vornel::Electromagnetics::Common {

class ComplexMagneticPermeabilityPropertyTrait : public virtual vornel::Common::MethodTensorTrait,
                                                 public virtual SerializationTrait
{
  public:
    ~ComplexMagneticPermeabilityPropertyTrait() override = default;
    // True when the reluctivity follows the solution (a B-H curve); the model then keeps
    // the zero entries of its matrix, since their pattern must not change between solves.
    virtual bool isFieldDependent() const { return false; }
    // For a reluctivity nu(b) of the local flux-density amplitude b = sqrt(|Re B|^2 + |Im B|^2):
    // nu'(b)/b, the factor of the B (x) B terms that complete the tangent of H = nu(b) B. Empty
    // for a reluctivity that does not follow the field.
    virtual std::shared_ptr<mfem::Coefficient const> getNewtonFactor() const { return nullptr; }
};

class ComplexElectricConductivityPropertyTrait : public virtual vornel::Common::MethodTensorTrait,
                                                 public virtual SerializationTrait
{
  public:
    ~ComplexElectricConductivityPropertyTrait() override = default;
};

class ComplexElectricPermittivityPropertyTrait : public virtual vornel::Common::MethodTensorTrait,
                                                public virtual SerializationTrait
{
  public:
    ~ComplexElectricPermittivityPropertyTrait() override = default;
};

} // namespace vornel::Electromagnetics::Common
