#pragma once
// What an iterative linear solver of the finite-element library writes to the console.
#include "Core/MFEM/Forward.hpp"

namespace vornel::Numerics {

// Everything (errors, warnings, every iteration, the summary) when the solver's owner asked
// for it (`verbose`, a model's solver set verbose); nothing otherwise, whatever the log level.
void setSolverOutput(mfem::IterativeSolver& solver, bool verbose);

} // namespace vornel::Numerics
