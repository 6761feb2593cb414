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
// computes twice when it starts from zero, is computed once; and a symmetric matrix is read
// through the part below its diagonal wherever a sweep or a product allows (the backward
// sweeps gather the sum above the diagonal from the rows swept before, the products mirror
// each entry), which reads some 30 % less of it per cycle and adds the same terms in
// another order; the backward sweep of the first smoothing reads the part above instead and
// hands each row's change on to the residuals of the rows below it, one pass for the sweep and
// the residual.
#include <linalg/hypre.hpp>

#include <array>
#include <memory>
#include <vector>

namespace vornel {

class PairedMatrix;
class PairedMultigrid;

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
    void splitLower();
    void forwardFromZero(double const* f, double* u);
    bool probeSymmetry();
    void symmetricMultiply(double const* p, double* y);
    void backwardAfterForward(double const* f, double* u, bool external);
    void symmetricRelax(double const* f, double* u);
    void backwardWithResidual(double const* f, double* u, double* r);
    void residualAfterPresmoothing(double const* f, double const* u, double const* change, double* r);
    void residualOutside(double const* f, double const* u, double* r);
    void cycle(double const* f, double* u);
    void correct(double const* r, double* u);
    void interleave(mfem::Vector const& v0, mfem::Vector const& v1, std::vector<double>& pair) const;
    void split(std::vector<double> const& pair, mfem::Vector& v0, mfem::Vector& v1) const;
    std::array<double, 2> dot(double const* a, double const* b) const;

    MPI_Comm comm_ = MPI_COMM_NULL;
    int rows_ = 0;
    double const* l1_ = nullptr;
    std::unique_ptr<PairedMatrix> A_, G_, Pi_;
    std::unique_ptr<PairedMultigrid> gradient_, vector_;
    // The parts of this process's block below and above the diagonal, in the rows' order,
    // and the diagonal; rows whose l1 norm is zero, which the sweeps leave alone.
    std::vector<int> lowerStart_, lowerColumn_, upperStart_, upperColumn_;
    std::vector<double> lowerValue_, upperValue_, diagonal_;
    // A symmetric block (an eddy-current system's is) is read through its lower part where a
    // sweep or a product allows: the backward sweeps and the products read half the matrix.
    bool symmetric_ = false;
    // Per row, interleaved: the forward sweep's sum over the columns below the diagonal and
    // over the off-process ones, and the backward sweep's gathered sum over those above.
    std::vector<double> below_, outside_, above_;
    std::vector<int> unscaledRows_;
    std::vector<double> f_, x_, r_, p_, s_, z_, w_, change_;
    std::vector<double> gradientResidual_, gradientCorrection_, vectorResidual_, vectorCorrection_;
};

} // namespace vornel
