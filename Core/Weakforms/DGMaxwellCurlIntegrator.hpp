#pragma once
// The volume curl term of the first-order E/H Maxwell system on a six-component L2 space
// (components Ex, Ey, Ez, Hx, Hy, Hz, each a contiguous block of the element's dofs):
//
//   E rows:  (v, curl H)      H rows:  -(w, curl E)
//
// with the derivative on the trial function and no integration by parts; the face terms of
// the discontinuous-Galerkin scheme are separate integrators. Two paths give the same
// operator: element matrices, and partial assembly with nine weighted Jacobian cofactors
// per point applied by fused sum-factorised kernels (hexahedra, orders 1 to 5; `fusedKernelFor`).
#include <fem/bilininteg.hpp>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms {

class DGMaxwellCurlIntegrator : public mfem::BilinearFormIntegrator
{
  public:
    DGMaxwellCurlIntegrator() = default;
    ~DGMaxwellCurlIntegrator() override;

    void AssemblePA(mfem::FiniteElementSpace const& fes) override;
    void AddMultPA(mfem::Vector const& x, mfem::Vector& y) const override;
    void AddMultTransposePA(mfem::Vector const& x, mfem::Vector& y) const override;
    void AssembleElementMatrix(mfem::FiniteElement const& fe, mfem::ElementTransformation& T,
                               mfem::DenseMatrix& elmat) override;

    using mfem::BilinearFormIntegrator::AssemblePA;

    // The rule both paths use when none was set: the order of a convection term.
    static mfem::IntegrationRule const& defaultRule(mfem::FiniteElement const& fe, mfem::ElementTransformation& T);

    // Whether the fused kernels serve the space: hexahedra only, whose 1-D sizes on the
    // default rule have a member. The partial assembly of a space they do not serve stops at
    // its first apply, so a caller that would take that path takes another.
    static bool fusedKernelFor(mfem::FiniteElementSpace const& fes);

    int paDofs1D() const { return d1d_; }
    int paQuad1D() const { return q1d_; }

  private:
    mfem::Vector shape_;   // element-matrix scratch: basis values at one point
    mfem::DenseMatrix dshape_; // element-matrix scratch: physical gradients at one point
    mfem::DenseMatrix products_; // element-matrix scratch: the three sums the blocks share
    mfem::IntegrationRule const* pa_rule_ = nullptr; // rule of the last AssemblePA; the library's
    mfem::GeometricFactors const* geom_ = nullptr;    // the mesh's Jacobians on that rule
    mfem::DofToQuad const* maps_ = nullptr;           // 1-D tables of the element on that rule
    int ne_ = 0;
    int d1d_ = 0;
    int q1d_ = 0;
    mfem::Vector pa_data_; // D_ij = w cof(J)_ij of (q, e), factor i + 3j, groups of elements interleaved
};

namespace detail {

// Whether host applies take the members built for AVX2 and FMA where the processor has them
// (the default); returns the previous setting. For checks of both builds of the members.
bool useWideCurlKernels(bool use);

} // namespace detail

} // namespace vornel::Core::WeakForms
