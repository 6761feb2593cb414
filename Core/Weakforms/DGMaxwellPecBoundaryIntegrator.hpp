#pragma once
// Perfectly conducting walls on the outer boundary of the DG E/H system: on each selected
// boundary face, with n out of the domain and c the penalty coefficient (the admittance),
//
//   E rows:  -c E_t        H rows:  n x E
//
// which drives the tangential electric field weakly to zero; H enters nowhere. Face
// matrices, or five values per face point applied with run-time sizes.
#include <fem/bilininteg.hpp>

#include <memory>
#include <unordered_set>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms {

class DGMaxwellPecBoundaryIntegrator : public mfem::BilinearFormIntegrator
{
  public:
    // `faces`: the mesh face numbers of the walls; null selects every boundary face.
    DGMaxwellPecBoundaryIntegrator(std::shared_ptr<mfem::Coefficient> coef,
                                   std::shared_ptr<std::unordered_set<int> const> faces);
    ~DGMaxwellPecBoundaryIntegrator() override;

    void AddMultPA(mfem::Vector const& x, mfem::Vector& y) const override;
    void AssemblePAInteriorFaces(mfem::FiniteElementSpace const& fes) override;
    void AssemblePABoundaryFaces(mfem::FiniteElementSpace const& fes) override;
    void AddMultTransposePA(mfem::Vector const& x, mfem::Vector& y) const override;
    void AssembleFaceMatrix(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                            mfem::FaceElementTransformations& Tr, mfem::DenseMatrix& elmat) override;
    using mfem::BilinearFormIntegrator::AssembleFaceMatrix;

    mfem::Vector const& paData() const { return pa_data_; }
    mfem::Array<int> const& activeFaces() const { return active_faces_; }

  private:
    std::shared_ptr<mfem::Coefficient> coef_;
    std::shared_ptr<std::unordered_set<int> const> faces_;
    int nf_ = 0;
    int d1d_ = 0;
    int q1d_ = 0;
    mfem::DofToQuad const* maps_ = nullptr;
    mfem::Vector pa_data_;          // (q1d, q1d, 5, nf_): n, c, weight x selection
    mfem::Array<int> active_faces_; // boundary-face ordinals of the selected faces
};

} // namespace vornel::Core::WeakForms
