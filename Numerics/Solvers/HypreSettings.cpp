/*
 * Translates a settings object into HYPRE calls on an existing BoomerAMG preconditioner, and
 * judges after a PCG solve whether it succeeded. makeBoomerAmg sends its own settings through
 * apply, so both routes share one mapping of relaxation codes. An optional left empty makes no
 * call, and the preconditioner keeps the value it had.
 */
#include "Numerics/Solvers/HypreSettings.hpp"

#include "Numerics/Solvers/HypreCodes.hpp"

#include <mfem.hpp>

namespace vornel {

namespace {

constexpr int chebyshevCode = 116;
constexpr int hybridGaussSeidelCode = 20;
// HYPRE's index of the coarsest level in the per-cycle-position relaxation settings.
constexpr int coarsestLevel = 3;

} // namespace

void HypreSettings::apply(mfem::HypreBoomerAMG& amg) const
{
    HYPRE_Solver solver = amg;
    HYPRE_BoomerAMGSetPrintLevel(solver, printLevel);
    if (relaxType == chebyshevCode)
    {
        HYPRE_BoomerAMGSetRelaxType(solver, HypreCodes::amgRelaxChebyshev);
        // Variant 2 with the spectrum bound taken from Gershgorin discs, so setup spends
        // no estimation cycles.
        HYPRE_BoomerAMGSetChebyVariant(solver, 2);
        HYPRE_BoomerAMGSetChebyEigEst(solver, 0);
    }
    else if (relaxType == hybridGaussSeidelCode)
    {
        HYPRE_BoomerAMGSetRelaxType(solver, HypreCodes::amgRelaxL1SymmetricGaussSeidel);
    }
    else
    {
        HYPRE_BoomerAMGSetRelaxType(solver, relaxType);
    }
    if (strongThreshold) HYPRE_BoomerAMGSetStrongThreshold(solver, *strongThreshold);
    if (coarsenType) HYPRE_BoomerAMGSetCoarsenType(solver, *coarsenType);
    if (interpType) HYPRE_BoomerAMGSetInterpType(solver, *interpType);
    // The space takes precedence: when it is set, systemsDimension is not looked at. A dimension
    // of 0 or 1 means a scalar system and adds no options.
    if (elasticitySpace != nullptr)
    {
        amg.SetElasticityOptions(elasticitySpace, true);
        // HYPRE_BoomerAMGSetRelaxType puts Gaussian elimination on the coarsest level, so
        // Chebyshev there needs its own call, made after the general one.
        if (relaxType == chebyshevCode)
            HYPRE_BoomerAMGSetCycleRelaxType(solver, HypreCodes::amgRelaxChebyshev, coarsestLevel);
    }
    else if (systemsDimension > 1)
    {
        amg.SetSystemsOptions(systemsDimension, systemsByNodes);
        if (relaxType == chebyshevCode)
            HYPRE_BoomerAMGSetCycleRelaxType(solver, HypreCodes::amgRelaxChebyshev, coarsestLevel);
    }
    if (rap2)
    {
        HYPRE_BoomerAMGSetRAP2(solver, 1);
        HYPRE_BoomerAMGSetModuleRAP2(solver, 1);
    }
}

std::shared_ptr<mfem::HypreBoomerAMG> makeBoomerAmg(mfem::HypreParMatrix const& A, int printLevel)
{
    auto amg = std::make_shared<mfem::HypreBoomerAMG>(A);
    HypreSettings settings;
    settings.printLevel = printLevel;
    settings.relaxType = hybridGaussSeidelCode;
    settings.apply(*amg);
    return amg;
}

bool hyprePcgConverged(mfem::HyprePCG& pcg)
{
    HYPRE_Int converged = 0;
    HYPRE_PCGGetConverged(static_cast<HYPRE_Solver>(pcg), &converged);
    if (converged != 0) return true;
    // The negative starting values keep an unwritten result from passing the zero tests below.
    int iterations = -1;
    double finalNorm = -1.0;
    pcg.GetNumIterations(iterations);
    pcg.GetFinalResidualNorm(finalNorm);
    // A method allowed no iterations never computes its residual, which then also reads zero:
    // it has not solved anything.
    HYPRE_Int most = 0;
    HYPRE_PCGGetMaxIter(static_cast<HYPRE_Solver>(pcg), &most);
    // With a limit of 200, zero iterations and a zero norm count as converged; with a limit of 0
    // the same readings do not.
    return most > 0 && iterations == 0 && finalNorm == 0.0;
}

} // namespace vornel
