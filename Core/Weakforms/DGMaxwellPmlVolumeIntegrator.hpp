#pragma once
// The volume part of one planar stretch direction of a perfectly matched layer in the DG
// E/H system: twelve components per node, E, H and the direction's auxiliary fields psiE,
// psiH. Rows of M d/dt, M the mass matrix:
//
//   E:    (phi, n x psiH)              psiE: (phi, (v.grad) E) - (phi, sigma psiE)
//   H:   -(phi, n x psiE)              psiH: (phi, (v.grad) H) - (phi, sigma psiH)
//
// with n the direction's normal, sigma the decay rate and v the drive velocity. Element
// matrices, or five values per point (v folded into the adjugate) applied by fused kernels
// to the field and auxiliary blocks separately (hexahedra, orders 1 to 5).
#include <fem/bilininteg.hpp>

#include <array>
#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms {

class DGMaxwellPmlVolumeIntegrator : public mfem::BilinearFormIntegrator
{
  public:
    DGMaxwellPmlVolumeIntegrator(std::array<double, 3> n, std::shared_ptr<mfem::Coefficient> decay_rate,
                                 std::shared_ptr<mfem::VectorCoefficient> drive_velocity);
    ~DGMaxwellPmlVolumeIntegrator() override;

    void AssemblePA(mfem::FiniteElementSpace const& fes) override;
    // The point data of the listed elements only, in their order: addMultTwoInput then acts
    // on element-local blocks of those elements alone. AddMultPA needs every element.
    void assemblePA(mfem::FiniteElementSpace const& fes, mfem::Array<int> const& elements);
    void AddMultPA(mfem::Vector const& x, mfem::Vector& y) const override;
    void AddMultTransposePA(mfem::Vector const& x, mfem::Vector& y) const override;
    void AssembleElementMatrix(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                               mfem::DenseMatrix& mat) override;
    using mfem::BilinearFormIntegrator::AssemblePA;

    // Adds the field rate (E, H rows) of the field block x1 and auxiliary block x2 to y1
    // and the auxiliary rate to y2; all four element-local with six components.
    void addMultTwoInput(mfem::Vector const& x1, mfem::Vector const& x2, mfem::Vector& y1, mfem::Vector& y2) const;

    // The rule of both paths when none was set: the order of a convection term.
    static mfem::IntegrationRule const& defaultRule(mfem::FiniteElement const& el, mfem::ElementTransformation& T);

    int paDofs1D() const { return d1d_; }
    int paQuad1D() const { return q1d_; }

  private:
    std::array<double, 3> normal_;
    std::shared_ptr<mfem::Coefficient> decay_rate_;
    std::shared_ptr<mfem::VectorCoefficient> drive_velocity_;
    mfem::Vector shape_;       // element-matrix scratch: basis values at one point
    mfem::DenseMatrix dshape_; // element-matrix scratch: physical gradients at one point
    mfem::DenseMatrix sums_;   // element-matrix scratch: the five sums the blocks share
    mfem::IntegrationRule const* ir_ = nullptr;
    int ne_ = 0;
    int d1d_ = 0;
    int q1d_ = 0;
    mfem::DofToQuad const* maps_ = nullptr; // the element's 1-D tables on ir_
    mfem::Vector pa_data_; // (q, k, e): W, W sigma, W adj(J) v
};

} // namespace vornel::Core::WeakForms
