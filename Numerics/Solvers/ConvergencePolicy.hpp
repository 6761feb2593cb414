#pragma once
// What a solve does when its iterative method stops without reaching the tolerance.
#include <cstdint>
#include <string>

namespace vornel {

enum class SolverNonConvergencePolicy : std::uint8_t
{
    Ignore = 0,
    Print = 1,
    Throw = 2,
};

} // namespace vornel

namespace vornel::Numerics {

// Applies `policy` to a solve named `name`; nothing happens when it converged. Collective
// only in the sense that every process must reach the same decision: `Print` writes on
// the main process, `Throw` raises an ApplicationException on every process.
void handleConvergencePolicy(bool converged, SolverNonConvergencePolicy policy, std::string const& name);

} // namespace vornel::Numerics
