#include "Numerics/Solvers/SolverOutput.hpp"

#include "Core/Machine/Logger.hpp"

#include <mfem.hpp>

namespace vornel::Numerics {

void setSolverOutput(mfem::IterativeSolver& solver, bool verbose)
{
    using Level = mfem::IterativeSolver::PrintLevel;
    auto const shown = [](Verbosity level) { return level >= Logger::getLogLevel(); };
    if (verbose)
    {
        solver.SetPrintLevel(Level().All());
        return;
    }
    Level level = Level().Errors();
    if (shown(Verbosity::WARNING)) level.Warnings();
    if (shown(Verbosity::INFO)) level.Summary();
    solver.SetPrintLevel(level);
}

} // namespace vornel::Numerics
