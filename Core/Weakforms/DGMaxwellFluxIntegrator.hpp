#pragma once
// The interior-face flux of the first-order E/H Maxwell system on a six-component L2 space.
// On a face with unit normal n out of side 1 and jumps [u] = u1 - u2:
//
//   E test functions:  -1/2 n x [H]  +/-  1/2 w betaE n x (n x [E])
//   H test functions:  +1/2 n x [E]  +/-  1/2 w betaH n x (n x [H])
//
// the central part reaching both sides alike, the penalty (upwind for w = 1) acting on the
// tangential jumps with + on side 1's and - on side 2's test functions; betaE and betaH are
// averaged over the two sides. w = 0 is the central flux. Face matrices, or six values per
// face point applied by fused kernels.
#include <fem/bilininteg.hpp>

#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms {

class DGMaxwellFluxIntegrator : public mfem::BilinearFormIntegrator
{
  public:
    DGMaxwellFluxIntegrator(std::shared_ptr<mfem::Coefficient> betaE, std::shared_ptr<mfem::Coefficient> betaH,
                            double w);
    ~DGMaxwellFluxIntegrator() override;

    void AddMultPA(mfem::Vector const& x, mfem::Vector& y) const override;
    void AssemblePAInteriorFaces(mfem::FiniteElementSpace const& fes) override;
    void AssemblePABoundaryFaces(mfem::FiniteElementSpace const& fes) override;
    void AddMultTransposePA(mfem::Vector const& x, mfem::Vector& y) const override;
    void AssembleFaceMatrix(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                            mfem::FaceElementTransformations& Tr, mfem::DenseMatrix& elmat) override;
    using mfem::BilinearFormIntegrator::AssembleFaceMatrix;

    // Six planes per face point: n (3), betaE, betaH, rule weight times face determinant.
    void SetupPA(mfem::FiniteElementSpace const& fes, mfem::FaceType type);

    mfem::Vector const& paData() const { return pa_data_; }
    int paFaces() const { return nf_; }

  private:
    std::shared_ptr<mfem::Coefficient> betaE_;
    std::shared_ptr<mfem::Coefficient> betaH_;
    double w_;
    mfem::Vector shape1_;
    mfem::Vector shape2_;
    int nf_ = 0;
    int dofs1D_ = 0;
    int quad1D_ = 0;
    mfem::FaceGeometricFactors const* geom_ = nullptr; // the mesh's, on the face rule
    mfem::DofToQuad const* maps_ = nullptr;            // the trace element's, on the face rule
    mfem::Vector pa_data_;
};

namespace detail {

// The fused flux kernels by size: the compiled member for (d1d, q1d), or the run-time member
// when `runtime`, so that the members can be checked against each other. Adds to y.
void dgMaxwellFluxApplyPA(int nf, double w, mfem::Array<double> const& B, mfem::Array<double> const& Bt,
                          mfem::Vector const& op, mfem::Vector const& x, mfem::Vector& y, int d1d, int q1d,
                          bool runtime);

} // namespace detail

} // namespace vornel::Core::WeakForms
