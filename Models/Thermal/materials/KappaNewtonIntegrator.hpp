#pragma once
// The derivative of the conduction term ∫ κ(T) ∇T·∇v with respect to T through κ alone:
// ∫ (b·∇v) u with b = κ'(T) ∇T. The exact tangent is unsymmetric; the symmetric variant
// is its symmetric part, which keeps conjugate gradients usable at the cost of an inexact
// Newton step.
#include "Core/Weakforms/IntegratorsFA.hpp"

#include <fem/bilininteg.hpp>

namespace vornel::Models::Thermal {

template <bool Symmetric>
class KappaNewtonIntegratorT : public mfem::BilinearFormIntegrator
{
  public:
    explicit KappaNewtonIntegratorT(mfem::VectorCoefficient& b) : b_(b) {}

    using mfem::BilinearFormIntegrator::AssembleElementMatrix;
    void AssembleElementMatrix(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                               mfem::DenseMatrix& elmat) override;

  private:
    mfem::VectorCoefficient& b_;
};

extern template class KappaNewtonIntegratorT<true>;
extern template class KappaNewtonIntegratorT<false>;

} // namespace vornel::Models::Thermal

namespace vornel::Core::WeakForms::detail {
template <>
struct CeedKindOf<Models::Thermal::KappaNewtonIntegratorT<true>>
{
    static constexpr std::optional<CeedOperatorKind> value = CeedOperatorKind::DiffusionNewtonTangentSymmetric;
};
template <>
struct CeedKindOf<Models::Thermal::KappaNewtonIntegratorT<false>>
{
    static constexpr std::optional<CeedOperatorKind> value = CeedOperatorKind::DiffusionNewtonTangent;
};
} // namespace vornel::Core::WeakForms::detail
