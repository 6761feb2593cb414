#pragma once
// Perfectly conducting sheets on interior faces of the DG E/H system. With the interior
// upwind flux of the same operator, each side of a sheet face becomes a conducting wall of
// its own. On a face, with n out of the first element, sums and differences of the sides,
//
//   E rows (both sides):   1/2 (-Y (E1 + E2)_t + n x (H1 - H2))
//   H rows (side 1, -side 2): 1/2 (n x (E1 + E2) + Z (H1 - H2)_t)
//
// Face matrices, or six values per face point applied by fused kernels on the faces of the
// sheet only.
#include <fem/bilininteg.hpp>

#include <memory>
#include <unordered_set>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms {

class DGMaxwellPecInteriorIntegrator : public mfem::BilinearFormIntegrator
{
  public:
    // `faces`: mesh face numbers of the sheets; null selects every interior face.
    DGMaxwellPecInteriorIntegrator(std::shared_ptr<mfem::Coefficient> coef_e, std::shared_ptr<mfem::Coefficient> coef_h,
                                   std::shared_ptr<std::unordered_set<int> const> faces);
    ~DGMaxwellPecInteriorIntegrator() override;

    void AddMultPA(mfem::Vector const& x, mfem::Vector& y) const override;
    // AddMultPA through the run-time member whatever the sizes, so that the compiled members
    // can be measured against it on the same data.
    void addMultPARuntime(mfem::Vector const& x, mfem::Vector& y) const;
    void AssemblePAInteriorFaces(mfem::FiniteElementSpace const& fes) override;
    void AssemblePABoundaryFaces(mfem::FiniteElementSpace const& fes) override;
    void AddMultTransposePA(mfem::Vector const& x, mfem::Vector& y) const override;
    void AssembleFaceMatrix(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                            mfem::FaceElementTransformations& Tr, mfem::DenseMatrix& elmat) override;
    using mfem::BilinearFormIntegrator::AssembleFaceMatrix;

    mfem::Vector const& paData() const { return pa_data_; }
    mfem::Array<int> const& activeFaces() const { return active_faces_; }

  private:
    std::shared_ptr<mfem::Coefficient> coef_e_; // Y, tangential electric penalty
    std::shared_ptr<mfem::Coefficient> coef_h_; // Z, tangential magnetic penalty
    std::shared_ptr<std::unordered_set<int> const> faces_;
    int nf_ = 0;
    int d1d_ = 0;
    int q1d_ = 0;
    mfem::FaceGeometricFactors const* geom_ = nullptr;
    mfem::DofToQuad const* maps_ = nullptr;
    mfem::Vector pa_data_;          // (q1d, q1d, 6, nf_): n, Y, Z, weight x mask
    mfem::Array<int> active_faces_; // interior-face ordinals of the sheet faces
};

} // namespace vornel::Core::WeakForms
