#pragma once
// A posteriori error estimates of a magnetic model's solution, for reports and for marking
// elements to refine. Every computation is collective.
#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::Common {

class ErrorEstimatorTrait
{
  public:
    virtual ~ErrorEstimatorTrait() = default;
    // The global relative error of the recovered flux.
    virtual double computeErrorEstimate() const = 0;
    // The global relative residual indicator.
    virtual double computeResidualErrorIndicator() const = 0;
    // One squared local error per local element into `errors`; returns the local energy.
    virtual double computeElementErrorsSquared(mfem::Vector& errors) const = 0;
};

} // namespace vornel::Electromagnetics::Common
