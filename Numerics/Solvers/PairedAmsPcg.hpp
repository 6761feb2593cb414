#pragma once
// Two conjugate-gradient solves with one matrix and one auxiliary-space preconditioner, run
// side by side. The two field blocks of a complex system precondition with the same short
// inner solve; at these sizes every pass over a matrix is bound by memory, so one pass that
// serves both right-hand sides costs little more than a pass for one.
//
// The arithmetic is that of HYPRE's conjugate gradients (residual measured in the
// preconditioner's norm) around one cycle of HYPRE's AMS with the corrections side by side:
// hybrid symmetric Gauss-Seidel with the AMS's l1 norms, the gradient and interpolation
// corrections from one residual, each one V-cycle of the AMS's own multigrid hierarchy, and
// the smoothing again. The differences: the preconditioned right-hand side, which HYPRE
// computes twice when it starts from zero, is computed once; and on every symmetric matrix it
// sweeps (the system's and every level of both multigrids) the sweeps and products read what
// they must of it and no more: the part below the diagonal wherever a sweep or a product
// allows (the backward sweeps gather the sum above the diagonal from the rows swept before,
// the products mirror each entry), and a smoothing from zero, the first of a cycle and of every
// level on the way down, leaves its residual in the pass of its backward sweep, which hands
// each row's change on to the residuals of the rows below it. The same terms are added in
// another order, and each row's correction is scaled by the reciprocal of its l1 norm rather
// than divided by it; the answers move by round-off.
#include <linalg/hypre.hpp>

#include <array>
#include <memory>
#include <vector>

namespace vornel {

class PairedMatrix;
class PairedMultigrid;
class PairedSmoother;

class PairedAmsPcg
{
  public:
    // Whether `ams` (a HYPRE AMS object, set up) has the form this class reproduces: the
    // side-by-side cycle, one hybrid Gauss-Seidel sweep of weight one, and V-cycle multigrids
    // with the same smoothing for the gradient and the whole-vector interpolation. Collective:
    // every process gets the same answer.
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
    static bool supportedHere(hypre_AMSData const* d);
    // Pairs are stored interleaved: entry 2 i + k is row i of vector k.
    void cycle(double const* f, double* u);
    void correct(double const* r, double* u);
    void interleave(mfem::Vector const& v0, mfem::Vector const& v1, std::vector<double>& pair) const;
    void split(std::vector<double> const& pair, mfem::Vector& v0, mfem::Vector& v1) const;
    std::array<double, 2> dot(double const* a, double const* b) const;

    MPI_Comm comm_ = MPI_COMM_NULL;
    int rows_ = 0;
    std::unique_ptr<PairedMatrix> A_, G_, Pi_;
    std::unique_ptr<PairedSmoother> smoother_;
    std::unique_ptr<PairedMultigrid> gradient_, vector_;
    std::vector<double> f_, x_, r_, p_, s_, z_, w_;
    std::vector<double> gradientResidual_, gradientCorrection_, vectorResidual_, vectorCorrection_;
};

} // namespace vornel
