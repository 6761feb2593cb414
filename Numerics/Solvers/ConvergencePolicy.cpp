#include "Numerics/Solvers/ConvergencePolicy.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Support/SolveOutcome.hpp"

#include <iostream>

namespace vornel::Numerics {

void handleConvergencePolicy(bool converged, SolverNonConvergencePolicy policy, std::string const& name)
{
    if (converged) return;
    // Whatever the policy says of the message, the model's step did not reach its answer.
    SolveOutcome::noteFailure();
    std::string const message = "'" + name + "' solver failed to converge.";
    switch (policy)
    {
    case SolverNonConvergencePolicy::Print:
        // The caller asked for this line by its policy, so no log level silences it.
        if (Parallel::isMain()) std::cout << message << '\n' << std::flush;
        break;
    case SolverNonConvergencePolicy::Throw:
        throw ApplicationException(message);
    default:
        break;
    }
}

} // namespace vornel::Numerics
