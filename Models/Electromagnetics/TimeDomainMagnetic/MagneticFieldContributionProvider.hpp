#pragma once
// What a material adds to the model's "Magnetic Field" output beyond nu (B - B_r): a field
// that the homogenised tensors leave out (the in-sheet eddy-current correction of a
// laminated core). The model adds a non-null contribution on the material's attributes.
#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

class MagneticFieldContributionProvider
{
  public:
    virtual ~MagneticFieldContributionProvider() = default;
    // Null: nothing to add.
    virtual std::shared_ptr<mfem::VectorCoefficient const>
    getMagneticFieldContribution(TimeDomainMagneticModel const& model) const = 0;
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
