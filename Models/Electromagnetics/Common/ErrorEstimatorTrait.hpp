#pragma once
// What the magnetic models' a-posteriori error estimators answer: a global relative
// estimate, a global relative residual indicator and the squared indicator of every
// local element (the marking of adaptive refinement). Collective.
#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::Common {

class ErrorEstimatorTrait
{
  public:
    virtual ~ErrorEstimatorTrait() = default;
    virtual double computeErrorEstimate() const = 0;
    virtual double computeResidualErrorIndicator() const = 0;
    // Fills one squared indicator per local element; returns this process's share of the
    // energy norm squared.
    virtual double computeElementErrorsSquared(mfem::Vector& errors) const = 0;
};

} // namespace vornel::Electromagnetics::Common
