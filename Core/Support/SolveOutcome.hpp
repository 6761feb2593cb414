#pragma once
// How a model learns that one of the solves inside its step gave up. The solver layer
// notes a failure where it decides it (a Krylov method stopped short of its tolerance, a
// correction discarded because the residual grew); the model manager watches each model's
// solve, so that every model's failed solve ends a run with an error naming the model,
// without each model threading a flag through its own solver.
namespace vornel::SolveOutcome {

// Marks the solve under the innermost live watch of this thread as failed; does nothing
// outside a watch (a report's own solve, a test driving a solver directly).
void noteFailure();

class Watch
{
  public:
    Watch();
    ~Watch();
    Watch(Watch const&) = delete;
    Watch& operator=(Watch const&) = delete;

    bool failed() const { return failed_; }

  private:
    bool failed_ = false;
    Watch* outer_ = nullptr; // the watch this one hides, restored when it ends
};

// Whether a Krylov solve of a correction that stopped short of its tolerance left an
// acceptable iterate. A later iteration of a problem already solved starts at the rounding
// floor, where no relative tolerance can be met although nothing is wrong; so the iterate
// is judged against the largest initial residual the solver has met, the scale of its
// problem, rather than against this solve's own start. Residuals are global norms, so every
// process judges alike.
class CorrectionFloor
{
  public:
    // Every solve's initial residual, converged or not, so that the scale is known.
    void observe(double initialResidual);
    // `keptResidual` is the residual of the iterate that stays: the final one, or the
    // initial one when the correction was discarded. Not a number, or a negative norm
    // (a breakdown), is never acceptable.
    bool accepts(double keptResidual, double relativeTolerance, double absoluteTolerance) const;

  private:
    double scale_ = 0.0; // largest initial residual observed
};

} // namespace vornel::SolveOutcome
