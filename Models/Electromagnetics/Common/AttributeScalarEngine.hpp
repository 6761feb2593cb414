#pragma once
// A scalar each element attribute takes from a coefficient of its own, 0 on the attributes
// without one: the form of the magnetic models' regularisation coefficients, which their
// materials provide each for its own attributes.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"

#include <memory>
#include <unordered_map>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::Common {

class AttributeScalarEngine : public ScalarEngine<AttributeScalarEngine>, public CoefficientOrderTrait
{
  public:
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
    // The largest order of the attributes' coefficients; -1 if any has none.
    int coefficientOrder() const override;

  protected:
    std::unordered_map<int, std::shared_ptr<mfem::Coefficient const>> by_attribute_;
};

} // namespace vornel::Electromagnetics::Common
