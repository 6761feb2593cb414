#include "Numerics/Solvers/ConvergencePolicy.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Support/ApplicationException.hpp"

#include <iostream>

namespace vornel::Numerics {

void handleConvergencePolicy(bool converged, SolverNonConvergencePolicy policy, std::string const& name)
{
    if (converged) return;
    std::string const message = "'" + name + "' solver failed to converge.";
    switch (policy)
    {
    case SolverNonConvergencePolicy::Print:
        if (Parallel::isMain()) std::cout << message << '\n' << std::flush;
        break;
    case SolverNonConvergencePolicy::Throw:
        throw ApplicationException(message);
    default:
        break;
    }
}

} // namespace vornel::Numerics
