#pragma once
// The settings every implicit model solver takes, so that a script or a server request can
// set them without knowing which model's solver it holds.

namespace vornel {

class ImplicitSolverTrait
{
  public:
    virtual ~ImplicitSolverTrait() = default;
    virtual void setIterationNumber(int iterations) = 0;
    virtual void setRelativeTolerance(double tolerance) = 0;
    virtual void setAbsoluteTolerance(double tolerance) = 0;
    virtual void setUnderrelaxationFactor(double factor) = 0;
    virtual void setVerbose(bool verbose) = 0;
    virtual void setFrozen(bool frozen) = 0;
};

} // namespace vornel
