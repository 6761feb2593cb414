#pragma once
// Polynomial smoothers of the p-multigrid for high-order H(curl) operators.
#include <linalg/operator.hpp>
#include <linalg/vector.hpp>

#include <memory>
#include <span>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Multigrid {

// Fourth-kind Chebyshev smoothing of a symmetric positive A with Jacobi scaling: a
// polynomial in D^-1 A built from an upper bound lambdaMax of its spectrum. Unlike the
// first-kind polynomial it needs no lower bound, and with the optimised weights per degree
// its error reduction on the upper part of the spectrum is near optimal.
// Mult overwrites x without reading it.
class Chebyshev4thKindSmoother : public mfem::Solver
{
  public:
    // An empty `betas` means every weight is 1; otherwise one weight per degree.
    Chebyshev4thKindSmoother(mfem::Operator const& A, mfem::Vector const& diag, int order, double lambdaMax,
                             std::span<double const> betas);
    ~Chebyshev4thKindSmoother() override;

    // The optimised weights of degree `order` in 1 .. 16.
    static std::span<double const> optimalBetas(int order);

    void Mult(mfem::Vector const& b, mfem::Vector& x) const override;
    // The polynomial in D^-1 A is self-adjoint in the D inner product, so its transpose is itself.
    void MultTranspose(mfem::Vector const& b, mfem::Vector& x) const override;
    void SetOperator(mfem::Operator const&) override {}

    double lambdaMax() const { return lambda_max_; }

  private:
    mfem::Operator const& A_;
    mfem::Vector inverse_diagonal_;
    int order_;
    double lambda_max_;
    std::span<double const> betas_;
    mutable mfem::Vector residual_;
    mutable mfem::Vector direction_;
    mutable mfem::Vector product_;
};

// Hiptmair's smoother for an H(curl) operator A with discrete gradient G: Chebyshev on the
// edge space, then Chebyshev on the nodal operator G^T A G, whose correction returns
// through G. The gradients are the near-kernel of the curl-curl term that edge smoothing
// cannot reach. MultTranspose runs the two parts in the opposite order, so a V-cycle with
// this smoother before and its transpose after the coarse correction is symmetric.
class HiptmairSmoother : public mfem::Solver
{
  public:
    // `aux_operator`, when given, replaces G^T A G (a matrix-free nodal operator with an
    // exact diagonal); it is not owned and must outlive the smoother.
    HiptmairSmoother(mfem::Operator const& A, mfem::Operator const& G, mfem::Array<int> essentialTdofs, int order,
                     int powerIterations, double safety, mfem::Operator const* aux_operator);
    ~HiptmairSmoother() override;

    // A Chebyshev smoother of A whose spectrum bound is a power-method estimate of the
    // largest eigenvalue of D^-1 A enlarged by `safety`.
    static std::unique_ptr<Chebyshev4thKindSmoother> makeChebyshev(mfem::Operator const& A, mfem::Vector const& diag,
                                                                   int order, int powerIterations, double safety);

    void Mult(mfem::Vector const& b, mfem::Vector& x) const override;
    void MultTranspose(mfem::Vector const& b, mfem::Vector& x) const override;
    void SetOperator(mfem::Operator const&) override {}

  private:
    void zeroNodalEssential(mfem::Vector& v) const;
    void nodalCorrection(mfem::Vector const& edgeResidual) const;

    mfem::Operator const& A_;
    mfem::Operator const& G_;
    mfem::Array<int> nodal_essential_tdofs_;
    std::unique_ptr<mfem::RAPOperator> own_nodal_operator_;
    std::unique_ptr<mfem::ConstrainedOperator> constrained_nodal_operator_;
    std::unique_ptr<Chebyshev4thKindSmoother> edge_smoother_;
    std::unique_ptr<Chebyshev4thKindSmoother> nodal_smoother_;
    mutable mfem::Vector edge_residual_;
    mutable mfem::Vector edge_correction_;
    mutable mfem::Vector nodal_residual_;
    mutable mfem::Vector nodal_correction_;
};

} // namespace vornel::Multigrid
