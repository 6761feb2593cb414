#pragma once
// A model that may couple circuit equations into a magnetic model's block system: the magnetic
// model asks it before it chooses how to condense its own field.
namespace vornel::Electromagnetics::Common {

class CircuitCouplingProvider
{
  public:
    virtual ~CircuitCouplingProvider() = default;
    virtual bool providesCircuitCoupling() const = 0;
};

} // namespace vornel::Electromagnetics::Common
