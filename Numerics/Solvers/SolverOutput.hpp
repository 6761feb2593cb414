#pragma once
// What an iterative linear solver of the finite-element library writes to the console, so that
// every solver follows the simulation's log level alike.
#include "Core/MFEM/Forward.hpp"

namespace vornel::Numerics {

// Every iteration when the solver's owner asked for it (`verbose`, a model's solver set
// verbose), whatever the log level. Otherwise the log level decides: the summary of each solve
// (iterations and final residual) from INFO down, a solve that stopped short of its tolerance
// from WARNING down, the solver's errors always.
void setSolverOutput(mfem::IterativeSolver& solver, bool verbose);

} // namespace vornel::Numerics
