#pragma once
// What a material adds to the model's "Magnetic Field" phasor beyond nu B: a field that
// the homogenised tensors leave out (the in-sheet eddy-current correction of a laminated
// core). The model adds a non-null contribution on the material's attributes.
#include "Core/Coefficients/ComplexVectorCoefficient.hpp"

#include <memory>

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

class TimeHarmonicMagneticModel;

class MagneticFieldContributionProvider
{
  public:
    virtual ~MagneticFieldContributionProvider() = default;
    // Null: nothing to add.
    virtual std::shared_ptr<ComplexVectorCoefficient const>
    getMagneticFieldContribution(TimeHarmonicMagneticModel const& model) const = 0;
};

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic
