#pragma once
// H(curl) curl-curl, mass and load integrators that build their element matrices and
// vectors from the element's cached reference shape tables with all scratch on the
// caller's stack, so that several threads may assemble at once (each with its own
// integrator and transformation). Outside their fast-path conditions they hand the call
// to the library's integrator. The diffusion and mass variants add nothing: their type
// tells the generic forms which fast-backend operator describes them.
#include "Core/Weakforms/WeakForm.hpp"

#include <fem/bilininteg.hpp>
#include <fem/lininteg.hpp>

#include <mutex>
#include <optional>

namespace vornel::Core::WeakForms::detail {

// Guards the reference shape tables of the fast integrators and the element scratch
// their evaluation uses.
std::mutex& shapeTableMutex();

// T.Weight() at T's point. The fast integrators take an affine cell's map once; a coefficient
// they evaluate at every point of that cell reads its weight from there, the library's at any
// point of an affine cell to the bit, instead of evaluating the map again.
double cellWeight(mfem::ElementTransformation& T);

// C += A B^T for A and B of three columns, each entry of C taking its three products in the
// columns' order, as the library's product adds them column by column: the same sums to the
// bit in one pass over C instead of three. Other shapes go to the library's product.
void addMultABtThreeColumns(mfem::DenseMatrix const& A, mfem::DenseMatrix const& B, mfem::DenseMatrix& C);

class CurlCurlIntegratorFA : public mfem::CurlCurlIntegrator
{
  public:
    using mfem::CurlCurlIntegrator::CurlCurlIntegrator;
    ~CurlCurlIntegratorFA() override;

    void AssembleEA(mfem::FiniteElementSpace const& fes, mfem::Vector& emat, bool const add) override;
    void AssembleElementMatrix(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                               mfem::DenseMatrix& elmat) override;
};

class VectorFEMassIntegratorFA : public mfem::VectorFEMassIntegrator
{
  public:
    using mfem::VectorFEMassIntegrator::VectorFEMassIntegrator;
    ~VectorFEMassIntegratorFA() override;

    void AssembleEA(mfem::FiniteElementSpace const& fes, mfem::Vector& emat, bool const add) override;
    void AssembleElementMatrix(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                               mfem::DenseMatrix& elmat) override;
};

class VectorFEDomainLFIntegratorFA : public mfem::VectorFEDomainLFIntegrator
{
  public:
    explicit VectorFEDomainLFIntegratorFA(mfem::VectorCoefficient& F) : mfem::VectorFEDomainLFIntegrator(F), F_(F) {}
    ~VectorFEDomainLFIntegratorFA() override;

    void AssembleRHSElementVect(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                                mfem::Vector& elvect) override;
    using mfem::VectorFEDomainLFIntegrator::AssembleRHSElementVect;

  private:
    // The base keeps its coefficient private.
    mfem::VectorCoefficient& F_;
};

class VectorFEDomainLFCurlIntegratorFA : public mfem::VectorFEDomainLFCurlIntegrator
{
  public:
    explicit VectorFEDomainLFCurlIntegratorFA(mfem::VectorCoefficient& F)
        : mfem::VectorFEDomainLFCurlIntegrator(F), F_(F)
    {
    }
    ~VectorFEDomainLFCurlIntegratorFA() override;

    void AssembleRHSElementVect(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                                mfem::Vector& elvect) override;
    using mfem::VectorFEDomainLFCurlIntegrator::AssembleRHSElementVect;

  private:
    mfem::VectorCoefficient& F_;
};

// On affine cells of nodal elements with a scalar coefficient (or none), the library's sums
// with the basis gradients read from cached reference tables and the map taken once per cell
// instead of at every point: the same element matrix to the bit.
class DiffusionIntegratorFA : public mfem::DiffusionIntegrator
{
  public:
    using mfem::DiffusionIntegrator::DiffusionIntegrator;
    ~DiffusionIntegratorFA() override;

    void AssembleElementMatrix(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                               mfem::DenseMatrix& elmat) override;
};

// The load (Q, grad v), as DiffusionIntegratorFA: the library's sums to the bit.
class DomainLFGradIntegratorFA : public mfem::DomainLFGradIntegrator
{
  public:
    explicit DomainLFGradIntegratorFA(mfem::VectorCoefficient& Q) : mfem::DomainLFGradIntegrator(Q), Q_(Q) {}
    ~DomainLFGradIntegratorFA() override;

    void AssembleRHSElementVect(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                                mfem::Vector& elvect) override;
    using mfem::DomainLFGradIntegrator::AssembleRHSElementVect;

  private:
    // The base keeps its coefficient private.
    mfem::VectorCoefficient& Q_;
};

class MassIntegratorFA : public mfem::MassIntegrator
{
  public:
    using mfem::MassIntegrator::MassIntegrator;
};

// The fast-backend operator that describes a bilinear integrator, if any.
template <typename Integrator>
struct CeedKindOf
{
    static constexpr std::optional<CeedOperatorKind> value = std::nullopt;
};
template <>
struct CeedKindOf<CurlCurlIntegratorFA>
{
    static constexpr std::optional<CeedOperatorKind> value = CeedOperatorKind::CurlCurl;
};
template <>
struct CeedKindOf<VectorFEMassIntegratorFA>
{
    static constexpr std::optional<CeedOperatorKind> value = CeedOperatorKind::Mass;
};
template <>
struct CeedKindOf<DiffusionIntegratorFA>
{
    static constexpr std::optional<CeedOperatorKind> value = CeedOperatorKind::Diffusion;
};
template <>
struct CeedKindOf<MassIntegratorFA>
{
    static constexpr std::optional<CeedOperatorKind> value = CeedOperatorKind::H1Mass;
};

} // namespace vornel::Core::WeakForms::detail
