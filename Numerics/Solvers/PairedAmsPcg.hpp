#pragma once
// Two conjugate-gradient solves with one matrix and one auxiliary-space preconditioner, run
// side by side. The two field blocks of a complex system precondition with the same short
// inner solve; at these sizes every pass over the Nedelec matrix is bound by memory, so one
// pass that serves both right-hand sides costs little more than a pass for one.
//
// The arithmetic is that of HYPRE's conjugate gradients (residual measured in the
// preconditioner's norm) around one cycle of HYPRE's AMS with the corrections side by side:
// hybrid symmetric Gauss-Seidel with the AMS's l1 norms, the gradient and interpolation
// corrections from one residual through the AMS's own multigrids, and the smoothing again.
// The one difference is that the preconditioned right-hand side, which HYPRE computes twice
// when it starts from zero, is computed once.
#include <linalg/hypre.hpp>

#include <array>
#include <vector>

namespace vornel {

class PairedAmsPcg
{
  public:
    // Whether `ams` (a HYPRE AMS object) has the form this class reproduces: the side-by-side
    // cycle, one hybrid Gauss-Seidel sweep of weight one, and a multigrid for the gradient and
    // for the whole-vector interpolation. Alike settings give alike answers on every process.
    static bool supports(HYPRE_Solver ams);

    // `ams` must be set up on `A` and supported; both must outlive this object.
    PairedAmsPcg(mfem::HypreParMatrix const& A, HYPRE_Solver ams);
    ~PairedAmsPcg();
    PairedAmsPcg(PairedAmsPcg const&) = delete;
    PairedAmsPcg& operator=(PairedAmsPcg const&) = delete;

    // Solves A x_k = b_k (k = 0, 1) from zero until <C r, r> < tol^2 <C b, b> or `maxIter`
    // iterations; returns the iterations each took. Collective.
    std::array<int, 2> solve(double tol, int maxIter, mfem::Vector const& b0, mfem::Vector const& b1,
                             mfem::Vector& x0, mfem::Vector& x1);

    // One preconditioner cycle from zero for both right-hand sides. Collective.
    void applyCycle(mfem::Vector const& b0, mfem::Vector const& b1, mfem::Vector& x0, mfem::Vector& x1);

  private:
    // Pairs are stored interleaved: entry 2 i + k is row i of vector k.
    void exchange(double const* u);
    void splitLower();
    void sweep(double const* f, double* u, bool forward, double* change) const;
    void forwardFromZero(double const* f, double* u) const;
    void residualAfterPresmoothing(double const* f, double const* u, double const* change, double* r);
    void multiply(double const* u, double* y);
    void cycle(double const* f, double* u);
    void correct(double const* r, double* u);
    std::array<double, 2> dot(double const* a, double const* b) const;

    hypre_ParCSRMatrix* A_;
    void* ams_;
    int rows_ = 0;
    bool parallel_ = false;
    double const* l1_ = nullptr;
    std::array<bool, 2> active_{true, true}; // the solves still iterating
    std::vector<double> external_; // interleaved off-process values of the last exchange
    std::vector<double> send_[2], receive_[2];
    // Work of the auxiliary corrections, one vector at a time.
    hypre_ParVector* fine_ = nullptr;
    hypre_ParVector* fineCorrection_ = nullptr;
    hypre_ParVector* gradientResidual_ = nullptr;
    hypre_ParVector* gradientCorrection_ = nullptr;
    hypre_ParVector* vectorResidual_ = nullptr;
    hypre_ParVector* vectorCorrection_ = nullptr;
    // The part of this process's block below the diagonal, in the rows' order, and the
    // diagonal; rows whose l1 norm is zero, which the sweeps leave alone.
    std::vector<int> lowerStart_, lowerColumn_;
    std::vector<double> lowerValue_, diagonal_;
    std::vector<int> unscaledRows_;
    std::vector<double> f_, x_, r_, p_, s_, z_, w_, change_;
};

} // namespace vornel
