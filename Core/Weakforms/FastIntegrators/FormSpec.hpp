#pragma once
// The bilinear form description the weak-form layer hands to the fast integrators.
#include <cstdint>
#include <string>

namespace mfem {
class Coefficient;
class VectorCoefficient;
class MatrixCoefficient;
template <class T>
class Array;
} // namespace mfem

namespace vornel::Core::WeakForms {

enum class CeedOperatorKind : std::uint8_t
{
    CurlCurl = 0,
    Mass = 1,
    Diffusion = 2,
    H1Mass = 3,
    DiffusionNewtonTangent = 4,
    DiffusionNewtonTangentSymmetric = 5,
    Elasticity = 6,
};

// The pointers belong to the form that made the record; exactly one coefficient is set.
struct CeedFormSpec
{
    CeedOperatorKind op = CeedOperatorKind::Mass;
    mfem::Coefficient const* scalar = nullptr;
    mfem::VectorCoefficient const* vector = nullptr;
    mfem::MatrixCoefficient const* matrix = nullptr;
    // Polynomial order of the coefficient; 0 means constant on each element.
    std::int32_t order_increment = 1;
    // Subtracted from the default quadrature order for the derivatives in the form.
    std::int32_t derivative_order = 0;
    bool newton_residual = false;
    bool aux_source = false;
    mfem::Array<int> const* marker = nullptr;
    std::string name;
};

} // namespace vornel::Core::WeakForms
