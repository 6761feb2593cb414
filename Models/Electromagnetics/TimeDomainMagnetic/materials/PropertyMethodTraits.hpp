#pragma once
// The three property methods a time-domain magnetic material is made of: permeability
// (handed out as the reluctivity, with the Newton terms of nonlinear materials),
// electric conductivity and remanent magnetization. Methods never change after
// construction and hand out a new reentrant engine on every query.
#include "Base/Methods/AssemblyMethodTrait.hpp"
#include "Base/Methods/MethodTemplates.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <memory>
#include <optional>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class Marker;
class WeakFormManager;
} // namespace vornel

namespace vornel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

using vornel::Common::ScalarOrTensorEngine;

// This value, not 4*pi*1e-7: saved results and the B-H curve evaluator use it.
inline constexpr double vacuumPermeability = 1.25663706212e-6;      // H/m
inline constexpr double vacuumReluctivity = 1.0 / vacuumPermeability; // A/(T m)

class MagneticPermeabilityMethodTrait : public virtual vornel::Common::AssemblyMethodTrait<TimeDomainMagneticModel>,
                                        public virtual SerializationTrait
{
  public:
    // getMethod(model) is the reluctivity, not the permeability.
    virtual void registerWeakForms(WeakFormManager&, Marker const&) const {}
    virtual int coefficientOrder() const { return 0; }
    // Empty: the method cannot serve the T-Omega formulation.
    virtual std::shared_ptr<mfem::MatrixCoefficient const> getPermeability() const { return {}; }
    // Empty: the method has no Newton term.
    virtual std::shared_ptr<mfem::MatrixCoefficient const> getNewtonLinearization(TimeDomainMagneticModel const&) const
    {
        return {};
    }
    virtual std::optional<double> getConstantReluctivity() const { return std::nullopt; }
    virtual std::shared_ptr<mfem::MatrixCoefficient const> getPermeabilityNewtonTangent() const { return {}; }
    virtual std::shared_ptr<mfem::VectorCoefficient const> getPermeabilityNewtonRhsCorrection() const { return {}; }
    virtual bool isFerromagnetic() const { return false; }
    virtual std::shared_ptr<mfem::Coefficient const> getStoredEnergy(TimeDomainMagneticModel const& model) const = 0;
};

class ElectricConductivityMethodTrait : public virtual vornel::Common::AssemblyMethodTrait<TimeDomainMagneticModel>,
                                        public virtual SerializationTrait
{
  public:
    virtual void registerWeakForms(WeakFormManager&, Marker const&) const {}
    virtual int coefficientOrder() const { return 0; }
    // The conductivity in the Newton Jacobian of the eddy-current term: by default the
    // conductivity itself as a tensor.
    virtual std::shared_ptr<mfem::MatrixCoefficient const> getJacobianMethod(TimeDomainMagneticModel const& model) const
    {
        return vornel::Common::asTensor(getMethod(model));
    }
    virtual std::optional<double> getConstantConductivity() const { return std::nullopt; }
};

class MagnetizationPropertyTrait : public virtual vornel::Common::MethodVectorTrait, public virtual SerializationTrait
{
  public:
    // getMethod() is the remanent flux density in tesla.
    virtual int coefficientOrder() const { return 0; }
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
