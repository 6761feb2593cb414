#pragma once
// Solve entry points for the systems of Nedelec (H(curl)) fields: a real system with
// AMS-preconditioned conjugate gradients, and a complex system written as a real
// two-by-two block system. Both write the solution into the variable whatever the
// outcome and only report convergence; the callers decide what a failure means.
#include "Core/MFEM/Forward.hpp"

namespace vornel {

class GfVariable;
class GfVariableComplex;
class WeakFormManager;
class WeakFormManagerComplex;

class SolverAms
{
  public:
    SolverAms() = delete;

    struct Settings
    {
        double relativeTolerance;
        int maxIterations;
        // The problem has no mass term in part of the domain.
        bool zeroBetaPoisson;
        // Receives the number of conjugate-gradient iterations taken, when given.
        int* iterations = nullptr;
        // The auxiliary multigrids coarsen without the library's aggressive first level. Their
        // set-up costs more, but with the aggressive level their convergence factor, and so
        // the iteration count of a tight tolerance, grows as the mesh is refined; without it
        // the count levels off after the first refinements.
        bool fullCoarsening = false;
    };

    // Works on the manager's first field.
    static bool solve(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& essentialTrueDofs,
                      Settings settings);
    static bool solve(mfem::ParBilinearForm& a, mfem::ParLinearForm& b, GfVariable& variable,
                      mfem::Array<int> const& essentialTrueDofs, Settings settings);
};

class SolverAmgGMRES
{
  public:
    SolverAmgGMRES() = delete;

    struct Settings
    {
        double relativeTolerance;
        int maxIterations;
        // MUMPS on the assembled real-equivalent matrix instead of flexible GMRES.
        bool useDirectSolver;
        // Each diagonal block of the preconditioner is a short inner AMS-PCG solve rather
        // than one AMS cycle.
        bool useInnerPcg;
        bool verbose;
    };

    // The complex system a x = b as [[Ar, -Ai], [-Ai, -Ar]] (xr, xi) = (br, -bi).
    static bool solve(mfem::ParSesquilinearForm& a, mfem::ParComplexLinearForm& b, GfVariableComplex& variable,
                      mfem::Array<int> const& essentialTrueDofs, Settings settings);
    // The same on the manager's forms.
    static bool solve(WeakFormManagerComplex const& manager, GfVariableComplex& variable,
                      mfem::Array<int> const& essentialTrueDofs, Settings settings);
};

} // namespace vornel
