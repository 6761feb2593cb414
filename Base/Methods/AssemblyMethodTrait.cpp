/*
 * Lets callers treat scalar and tensor engines alike, by wrapping a scalar as a matrix
 * coefficient.
 */
#include "Base/Methods/AssemblyMethodTrait.hpp"

#include "Base/Methods/MaterialLaw.hpp"

#include <mfem.hpp>

namespace vornel::Common {

std::shared_ptr<mfem::MatrixCoefficient const> asTensor(ScalarOrTensorEngine const& engine)
{
    if (auto const* tensor = std::get_if<1>(&engine)) return *tensor;
    auto const& scalar = std::get<0>(engine);
    // Checked before wrapping, so a missing scalar is reported here and not at evaluation.
    MFEM_VERIFY(scalar != nullptr, "CffMatrixFromScalar: operand coefficient is null.");
    return std::make_shared<CffMatrixFromScalar::CffEngine>(scalar, false);
}

} // namespace vornel::Common
