#pragma once
// The linkage of one coil's unit current density with a real vector potential, the
// integrand of the flux-linkage, inductance and back-EMF reports.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilOutputs.hpp"

namespace vornel::Electromagnetics::ExcitationCoil {

// factor x A . Ju of one real grid function A.
class CffUnitCurrentLinkage : public ScalarEngine<CffUnitCurrentLinkage>, public CoefficientOrderTrait
{
  public:
    CffUnitCurrentLinkage(mfem::ParGridFunction const& A, ExcitationCoilModel const& model, double factor)
        : potential_(&A), order_(A.ParFESpace()->GetMaxElementOrder()), unit_(model), factor_(factor)
    {
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        FixedVector A, J;
        potential_.Eval(A, T, ip);
        unit_.evaluate(J, T, ip);
        return factor_ * (A * J);
    }
    int coefficientOrder() const override
    {
        int const unit = unit_.coefficientOrder();
        return order_ < 0 || unit < 0 ? -1 : order_ + unit;
    }

  private:
    mutable FastVectorGridFunctionCoefficient potential_;
    int order_;
    CffCoilUnitCurrentDensity::CffEngine unit_;
    double factor_;
};

} // namespace vornel::Electromagnetics::ExcitationCoil
