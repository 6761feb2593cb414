#include "Models/Electromagnetics/Common/ComplexVectorGridFunctionCoefficient.hpp"

#include <mfem.hpp>

namespace mfem {

namespace {

// What a point value of a field of this space holds: a vector element gives one value per
// coordinate of the surrounding space, a scalar one per component.
int vectorDimension(ParFiniteElementSpace const& space)
{
    int const dim = space.GetMesh()->Dimension();
    bool const vectorElements = space.FEColl()->GetRangeType(dim) == FiniteElement::VECTOR;
    return vectorElements ? space.GetMesh()->SpaceDimension() * space.GetVDim() : space.GetVDim();
}

} // namespace

ComplexVectorGridFunctionCoefficient::ComplexVectorGridFunctionCoefficient(ParComplexGridFunction const& field)
    : vornel::ComplexVectorEngine<ComplexVectorGridFunctionCoefficient>(vectorDimension(*field.real().ParFESpace())),
      real_(&field.real()), imag_(&field.imag())
{
}

void ComplexVectorGridFunctionCoefficient::evaluate(vornel::ComplexVector& V, ElementTransformation& T,
                                                    IntegrationPoint const& ip) const
{
    double re[3] = {0.0, 0.0, 0.0};
    double im[3] = {0.0, 0.0, 0.0};
    Vector real(re, 3), imag(im, 3);
    real_.Eval(real, T, ip);
    imag_.Eval(imag, T, ip);
    int const n = GetVDim();
    V.SetSize(n);
    for (int i = 0; i < n; ++i) V(i) = {i < real.Size() ? real(i) : 0.0, i < imag.Size() ? imag(i) : 0.0};
}

} // namespace mfem
