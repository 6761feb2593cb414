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

} // namespace vornel::SolveOutcome
