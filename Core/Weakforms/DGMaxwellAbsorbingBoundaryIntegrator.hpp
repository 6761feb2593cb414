#pragma once
// The first-order absorbing boundary of the DG E/H system: on the boundary faces of its
// regions, the flux of a zero exterior field,
//
//   E rows:  1/2 (-n x H - s Y E_t)        H rows:  1/2 (n x E - s Z H_t)
//
// with n out of the domain, Y and Z the region's admittance and impedance and s the penalty
// scale (s = 1 and Y = 1/Z of the medium: the upwind absorbing condition). Face matrices, or
// six values per face point applied with run-time sizes.
#include <fem/bilininteg.hpp>

#include <memory>
#include <unordered_set>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms {

class DGMaxwellAbsorbingBoundaryIntegrator : public mfem::BilinearFormIntegrator
{
  public:
    struct Region
    {
        std::shared_ptr<mfem::Coefficient> admittance; // Y, weight of the tangential E penalty
        std::shared_ptr<mfem::Coefficient> impedance;  // Z, weight of the tangential H penalty
        std::shared_ptr<std::unordered_set<int> const> faces; // mesh face numbers; null: every boundary face
    };

    DGMaxwellAbsorbingBoundaryIntegrator(std::vector<Region> regions, double scale);
    ~DGMaxwellAbsorbingBoundaryIntegrator() override;

    void AddMultPA(mfem::Vector const& x, mfem::Vector& y) const override;
    void AssemblePAInteriorFaces(mfem::FiniteElementSpace const& fes) override;
    void AssemblePABoundaryFaces(mfem::FiniteElementSpace const& fes) override;
    void AddMultTransposePA(mfem::Vector const& x, mfem::Vector& y) const override;
    void AssembleFaceMatrix(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                            mfem::FaceElementTransformations& Tr, mfem::DenseMatrix& elmat) override;
    using mfem::BilinearFormIntegrator::AssembleFaceMatrix;

    // The first region whose face set holds the mesh face (or has no set); null when none.
    Region const* findRegion(int face) const;

    mfem::Vector const& paData() const { return pa_data_; }
    mfem::Array<int> const& activeFaces() const { return active_faces_; }

  private:
    std::vector<Region> regions_;
    double scale_;
    int nf_ = 0;
    int d1d_ = 0;
    int q1d_ = 0;
    mfem::DofToQuad const* maps_ = nullptr;
    mfem::Vector pa_data_;          // (q1d, q1d, 6, nf_): n, s Y, s Z, weight / 2
    mfem::Array<int> active_faces_; // boundary-face ordinals that have a region
};

} // namespace vornel::Core::WeakForms
