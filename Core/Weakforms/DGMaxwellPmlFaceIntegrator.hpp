#pragma once
// The interior-face term of one planar PML stretch direction: each field component's jump
// across a face drives the same component of the direction's auxiliary rate, upwind along
// the drive velocity V. With n out of the first element, a = V.n and u1 - u2 the jump,
//
//   first element's rows:  -max(a, 0) (u1 - u2)      second element's:  -min(a, 0) (u1 - u2)
//
// Face matrices, or four side-coupling weights per face point applied by fused kernels.
#include <fem/bilininteg.hpp>

#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms {

class DGMaxwellPmlFaceIntegrator : public mfem::BilinearFormIntegrator
{
  public:
    explicit DGMaxwellPmlFaceIntegrator(std::shared_ptr<mfem::VectorCoefficient> drive);
    ~DGMaxwellPmlFaceIntegrator() override;

    void AddMultPA(mfem::Vector const& x, mfem::Vector& y) const override;
    void AssemblePAInteriorFaces(mfem::FiniteElementSpace const& fes) override;
    void AddMultTransposePA(mfem::Vector const& x, mfem::Vector& y) const override;
    void AssembleFaceMatrix(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                            mfem::FaceElementTransformations& T, mfem::DenseMatrix& M) override;
    using mfem::BilinearFormIntegrator::AssembleFaceMatrix;

    // Four weights per face point: test side s from trial side t at slot s + 2t.
    void SetupPA(mfem::FiniteElementSpace const& fes, mfem::FaceType type);

    mfem::Vector const& paData() const { return coefficients_; }
    int paFaces() const { return nf_; }
    // The faces (in the face layout's order) with a weight that is not zero: the apply
    // visits only these.
    mfem::Array<int> const& activeFaces() const { return active_; }
    // Passes by the faces where the drive's normal part stays at or below `threshold` at
    // every point: the caller judges what is a rounding error of a zero drive.
    void ignoreDriveBelow(double threshold);

  private:
    std::shared_ptr<mfem::VectorCoefficient> drive_;
    mfem::Vector shape1_;
    mfem::Vector shape2_;
    int nf_ = 0;
    int d1d_ = 0;
    int q1d_ = 0;
    mfem::FaceGeometricFactors const* geom_ = nullptr;
    mfem::DofToQuad const* maps_ = nullptr;
    mfem::Vector coefficients_;
    mfem::Array<int> active_;
    mfem::Vector drive_normal_; // per face, the largest |V.n| at its points
};

} // namespace vornel::Core::WeakForms
