#pragma once
// Conjugate gradients on a nearly singular system (a curl-curl operator whose null space only
// a small regularisation lifts) reach a floor set by rounding in that near-null space and then
// drift above it. A solve that starts close to its answer, from a field carried over a
// refinement, asks for a residual below that floor, spends its iterations there and would end
// on an iterate worse than one it had passed. The keeper remembers the iterate of smallest
// residual and, when the solve stops short of its tolerance above it, leaves that one as the
// answer. A converged solve keeps its own last iterate.
#include <linalg/solvers.hpp>

namespace vornel {

class BestIterateKeeper : public mfem::IterativeSolverMonitor
{
  public:
    void MonitorSolution(int iteration, double norm, mfem::Vector const& x, bool final) override;

    // The residual of the iterate left as the answer, in the solver's final-norm units; negative
    // until a solve has ended under this keeper.
    double keptNorm() const { return kept_norm_; }
    // Whether the last solve ended on a remembered iterate rather than its own last one.
    bool restored() const { return restored_; }

  private:
    mfem::Vector best_;
    double best_squared_ = -1.0; // (B r, r) of the remembered iterate
    double kept_norm_ = -1.0;
    bool restored_ = false;
};

} // namespace vornel
