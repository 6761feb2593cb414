#pragma once
// A complex field read at points: the real part plus i times the imaginary part of a
// complex grid function's vector value. It keeps no scratch between evaluations, so
// threaded assembly and integrals may share one instance; the grid function must outlive
// it, and its current values are read at every evaluation.
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"

#include "Core/MFEM/Forward.hpp"

namespace mfem {

class ComplexVectorGridFunctionCoefficient
    : public vornel::ComplexVectorEngine<ComplexVectorGridFunctionCoefficient>
{
  public:
    explicit ComplexVectorGridFunctionCoefficient(ParComplexGridFunction const& field);

    void evaluate(vornel::ComplexVector& V, ElementTransformation& T, IntegrationPoint const& ip) const;

    VectorCoefficient const& real() const override { return real_; }
    VectorCoefficient const& imag() const override { return imag_; }

  private:
    mutable vornel::FastVectorGridFunctionCoefficient real_;
    mutable vornel::FastVectorGridFunctionCoefficient imag_;
};

} // namespace mfem
