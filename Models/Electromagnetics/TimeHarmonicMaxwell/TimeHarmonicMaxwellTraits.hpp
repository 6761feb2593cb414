#pragma once
// The two interfaces through which the time-harmonic Maxwell model drives what it is made
// of. Materials add the volume terms of curl(nu curl E) - omega^2 eps E + i omega sigma E;
// conditions add boundary terms and sources, and may fix degrees of freedom of the
// increment of each solve.
#include "Core/Models/Constraints.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakForm.hpp"

#include <memory>
#include <optional>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class WeakFormManagerComplex;
}

namespace vornel::Electromagnetics::TimeHarmonicMaxwell {

class TimeHarmonicMaxwellModel;

class TimeHarmonicMaxwellConditionTrait
    : public ConditionTrait,
      public virtual SerializationTrait,
      public RegisterWeakFormTraitBase<WeakFormManagerComplex, TimeHarmonicMaxwellModel>,
      public ConstraintsComplexTrait
{
  public:
    using GfVar = GfVariableComplex;

    // Called on every condition before any form is registered, each time the model
    // registers its forms (so again after a change of frequency): the place to read the
    // model's space, frequency and order.
    virtual void initialize(TimeHarmonicMaxwellModel const&) {}
    // The marker's kind, then that it selects something.
    Validation validate(ValidationContext const& context) const override;
};

class TimeHarmonicMaxwellMaterialTrait
    : public MaterialTrait,
      public RegisterWeakFormTraitBase<WeakFormManagerComplex, TimeHarmonicMaxwellModel>,
      public virtual SerializationTrait
{
  public:
    // Real 3x3 tensors, reentrant engines: nu in m/H, sigma in S/m, eps in F/m.
    virtual std::shared_ptr<mfem::MatrixCoefficient const> getReluctivity() const = 0;
    virtual std::shared_ptr<mfem::MatrixCoefficient const> getConductivity() const = 0;
    virtual std::shared_ptr<mfem::MatrixCoefficient const> getPermittivity() const = 0;
};

} // namespace vornel::Electromagnetics::TimeHarmonicMaxwell
