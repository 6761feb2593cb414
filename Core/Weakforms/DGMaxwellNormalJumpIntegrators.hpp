#pragma once
// Single-component face terms from which the block path of the DG Maxwell operator builds
// its interior flux, and the absorbing and perfect-conductor conditions their face fluxes.
// With {beta} the two-sided mean of the coefficient, [u] = u1 - u2 and {v} the average:
//
//   zero-normal:  int 1/2 {beta} [u] [v]              (the upwind penalty's diagonal)
//   one-normal:   int {beta} n_d [u] {v}              (the central curl coupling)
//   two-normal:   int 1/2 {beta} n_d0 n_d1 [u] [v]    (the penalty's normal part)
//
// and on a boundary face the side-1 part alone. Face matrices, or one 2x2 side-coupling block
// per face point applied by the face-jump kernels; a coupling override restricts the partial
// assembly to a set of faces with its own side factors (perfect conductors).
#include "Core/Weakforms/DGMaxwellCommon.hpp"

#include <fem/bilininteg.hpp>

#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms::detail {

// What the three integrators share; `normals` is 0, 1 or 2 (the count of normal factors).
class DGMaxwellNormalJumpIntegratorBase : public mfem::BilinearFormIntegrator
{
  public:
    ~DGMaxwellNormalJumpIntegratorBase() override;

    void AddMultPA(mfem::Vector const& x, mfem::Vector& y) const override;
    void AssemblePAInteriorFaces(mfem::FiniteElementSpace const& fes) override;
    void AssemblePABoundaryFaces(mfem::FiniteElementSpace const& fes) override;
    void AddMultTransposePA(mfem::Vector const& x, mfem::Vector& y) const override;
    void AssembleFaceMatrix(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                            mfem::FaceElementTransformations& Trans, mfem::DenseMatrix& elmat) override;
    using mfem::BilinearFormIntegrator::AssembleFaceMatrix;

    void SetupPA(mfem::FiniteElementSpace const& fes, mfem::FaceType type);

    // Four planes per face point: output side i from input side j at plane i + 2j.
    mfem::Vector const& paData() const { return pa_data_; }
    int paFaces() const { return nf_; }
    // The basis at the face points of the partial assembly; null before it.
    mfem::DofToQuad const* paMaps() const { return maps_; }
    // The factors c and d of its point blocks u [[c, d], [d, c]], the second row negated for
    // one normal.
    double paSameSide() const { return override_ ? override_->same_side : 1.0; }
    double paOtherSide() const { return override_ ? override_->other_side : -1.0; }
    bool paNegatesSecondSide() const { return normals_ == 1; }

  protected:
    DGMaxwellNormalJumpIntegratorBase(int normals, mfem::Coefficient* coefficient, int d0, int d1,
                                      std::shared_ptr<dgmaxwell::FaceCouplingOverride const> override);

    int normals_;
    int d0_; // first normal component (one- and two-normal)
    int d1_; // second normal component (two-normal)
    mfem::Coefficient* coefficient_; // beta; owned by the creating form
    std::shared_ptr<dgmaxwell::FaceCouplingOverride const> override_;
    mfem::Vector shape1_;
    mfem::Vector shape2_;
    mfem::Vector pa_data_;
    mfem::DofToQuad const* maps_ = nullptr;
    mfem::FaceGeometricFactors const* geom_ = nullptr;
    int nf_ = 0;
    int dofs1D_ = 0;
    int quad1D_ = 0;

  private:
    // The normal components must name a coordinate; the messages say which one is wrong.
    void checkDirections() const;
};

class DGMaxwellZeroNormalIntegrator : public DGMaxwellNormalJumpIntegratorBase
{
  public:
    explicit DGMaxwellZeroNormalIntegrator(mfem::Coefficient& beta,
                                           std::shared_ptr<dgmaxwell::FaceCouplingOverride const> override = {});
    ~DGMaxwellZeroNormalIntegrator() override;
};

class DGMaxwellOneNormalIntegrator : public DGMaxwellNormalJumpIntegratorBase
{
  public:
    explicit DGMaxwellOneNormalIntegrator(int d);
    DGMaxwellOneNormalIntegrator(mfem::Coefficient& beta, int d,
                                 std::shared_ptr<dgmaxwell::FaceCouplingOverride const> override = {});
    ~DGMaxwellOneNormalIntegrator() override;

  private:
    std::unique_ptr<mfem::ConstantCoefficient> unit_coefficient_; // beta of the direction-only form
};

class DGMaxwellTwoNormalIntegrator : public DGMaxwellNormalJumpIntegratorBase
{
  public:
    DGMaxwellTwoNormalIntegrator(mfem::Coefficient& beta, int d0, int d1,
                                 std::shared_ptr<dgmaxwell::FaceCouplingOverride const> override = {});
    ~DGMaxwellTwoNormalIntegrator() override;
};

} // namespace vornel::Core::WeakForms::detail

// Per-point set-up of the normal-jump blocks: u = beta W 1/2 [n_d [n_d1]] detJ mask at every
// point of every face, and the 2x2 block u [[c, d], [d, c]] ([[c, d], [-d, -c]] for one
// normal) with c, d the same- and other-side factors. beta of size 1 holds for all points.
void PAZeroNormalSetup3D(int Q1D, int NF, mfem::Array<double> const& W, mfem::Vector const& detJ,
                         mfem::Vector const& beta, double same, double other, mfem::Vector const& mask,
                         mfem::Vector& op);
void PAOneNormalSetup3D(int Q1D, int NF, mfem::Array<double> const& W, mfem::Vector const& normal,
                        mfem::Vector const& detJ, mfem::Vector const& beta, int d, double same, double other,
                        mfem::Vector const& mask, mfem::Vector& op);
void PATwoNormalSetup3D(int Q1D, int NF, mfem::Array<double> const& W, mfem::Vector const& normal,
                        mfem::Vector const& detJ, mfem::Vector const& beta, int d0, int d1, double same,
                        double other, mfem::Vector const& mask, mfem::Vector& op);
