/*
 * Turns one flag into an MFEM print level, with all output categories on or none.
 */
#include "Numerics/Solvers/SolverOutput.hpp"

#include <mfem.hpp>

namespace vornel::Numerics {

void setSolverOutput(mfem::IterativeSolver& solver, bool verbose)
{
    using Level = mfem::IterativeSolver::PrintLevel;
    solver.SetPrintLevel(verbose ? Level().All() : Level());
}

} // namespace vornel::Numerics
