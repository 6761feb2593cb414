#pragma once
// The real fields of the T-Omega formulations: the reduced magnetic scalar potential Omega
// everywhere and the current vector potential T in the conductors. They belong to the
// transient model's names and serve the time-harmonic model's real and imaginary parts too.
#include "Core/Weakforms/GfVariable.hpp"

namespace vornel::Electromagnetics::TimeDomainMagnetic {

class GfMagneticScalarPotential : public GfVariable
{
  public:
    using GfVariable::GfVariable;
};

class GfCurrentVectorPotential : public GfVariable
{
  public:
    using GfVariable::GfVariable;
};

// T of the previous time step.
class GfCurrentVectorPotentialOld : public GfVariable
{
  public:
    using GfVariable::GfVariable;
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
