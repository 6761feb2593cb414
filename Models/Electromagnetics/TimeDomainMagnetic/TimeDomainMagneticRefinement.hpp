#pragma once
// The error estimator of the time-domain magnetic model in the vector-potential
// formulation: the error of B_h = curl A_h in the energy norm of the reluctivity. A flux
// recovery per material region gives the global estimate; the jumps of the tangential
// field and of the normal flux across faces give the element indicators that drive the
// refinement. Every compute operation is collective.
#include "Core/Mesh/MeshField.hpp"
#include "Core/Serialization/Admitted.hpp"
#include "Models/Electromagnetics/Common/ErrorEstimatorTrait.hpp"

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class Mesh;
}

namespace vornel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

class TimeDomainMagneticRefinement : public Common::ErrorEstimatorTrait
{
  public:
    explicit TimeDomainMagneticRefinement(TimeDomainMagneticModel const& model) : model_(model) {}

    // |B* - B_h| / |B_h| in the energy norm, B* the flux averaged per material region.
    double computeErrorEstimate() const override;
    double computeResidualErrorIndicator() const override;
    // Adds the interior residual of the source currents at order 1 (reported only).
    double computeCompleteResidualErrorIndicator() const;
    double computeElementErrorsSquared(mfem::Vector& errors) const override;
    double computeElementResidualErrorsSquared(mfem::Vector& errors, bool withSourceResidual) const;

    // In (0, 1]: an element is refined when its indicator exceeds this fraction of the largest.
    void setMarkingFraction(double fraction);
    double getMarkingFraction() const { return marking_fraction_; }

  private:
    TimeDomainMagneticModel const& model_;
    double marking_fraction_ = 0.3;
};

// A per-element error indicator from the tangential jump of a vector coefficient across
// the interior faces of this process, stored in the mesh field "VarErrorEstimator"; the
// field must have been created through the mesh-field manager.
class VarErrorEstimator : public MeshField
{
  public:
    std::string_view getName() const override { return "VarErrorEstimator"; }
};

void ComputeErrorEstimator(Mesh const& mesh, mfem::VectorCoefficient& c);

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
