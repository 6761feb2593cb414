#pragma once
// Engines of the time-domain magnetic model's fields that its forms need.
#include "Base/Methods/CffMaterialEngine.hpp"

namespace vornel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

// ν·B_r of the material that owns the element: the source of a permanent magnet in the A
// formulation.
class CffRemanentMagnetization
{
  public:
    class CffEngine : public CffMaterialEngine<CffEngineValueType::Vector>
    {
      public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
    };
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
