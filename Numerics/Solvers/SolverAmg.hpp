#pragma once
// Entry points that solve a field's real system with algebraic-multigrid-preconditioned
// Krylov methods and write the solution into the field's variable.
//
// The weak-form manager hands each entry point the first field's bilinear form and linear
// form; these overloads take the two forms directly.
#include "Core/Machine/BeforeMpiFinalize.hpp"
#include "Numerics/Solvers/ConvergencePolicy.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Core/MFEM/Forward.hpp"

struct MultiPointConstraints;

namespace vornel {

class GfVariable;
class ConstraintProjection;
class WeakFormManager;

// BoomerAMG smoother choice; the values map to the relax codes of HypreSettings.
enum class AmgRelaxation : std::uint8_t
{
    Default = 0,
    HybridGaussSeidel = 1,
    Chebyshev = 2,
};

enum class KrylovMethod : int
{
    PCG = 0,
    GMRES = 1,
    BiCGSTAB = 2,
};

// A reduction of the formed system onto the independent degrees of freedom of a set of
// dependencies (for example the matched pairs of a periodic interface): the matrix
// becomes P^T A P, the right-hand side P^T B, and after the solve the dependent entries
// are recomputed from their masters.
struct SystemProjection
{
    std::function<std::unique_ptr<mfem::HypreParMatrix>(mfem::HypreParMatrix const&)> reduce;
    std::function<void(mfem::HypreParVector const&, mfem::HypreParVector&)> restrict;
    std::function<void(mfem::Vector&)> lift;
    // Set where the reduced system has fewer rows than the formed one: the start is taken
    // from the formed solution vector, and the reduced solution put back into it (before
    // `lift`, which may be left empty then).
    std::function<void(mfem::Vector const&, mfem::Vector&)> gather;
    std::function<void(mfem::Vector const&, mfem::Vector&)> scatter;
};

class SolverAmg
{
  public:
    SolverAmg() = delete;

    struct Settings
    {
        // Names the solve in the settings printout and the non-convergence message.
        std::string name = "Default Solver";
        double relativeTolerance = 1e-8;
        double absoluteTolerance = 0.0;
        int maxIterations = 200;
        SolverNonConvergencePolicy nonConvergencePolicy = SolverNonConvergencePolicy::Print;
        // Strong threshold 0.15 with classical coarsening and interpolation, for strongly
        // anisotropic couplings.
        bool useAmgThresholds = false;
        // Adds the line-block smoother to the multigrid cycle and runs conjugate gradients.
        bool useLineSmoother = false;
        double lineSmootherTheta = 0.5;
        bool verbose = false;
        // Nodal coarsening for vector-valued (elasticity) systems.
        bool elasticity = false;
        AmgRelaxation relaxation = AmgRelaxation::Default;
        // Removes the constant null-space component, for pure Neumann problems.
        bool orthogonalize = false;
        bool gpu = false;
        bool flexiblePcg = false;
        KrylovMethod krylov = KrylovMethod::PCG;
    };

    // What the solves of one field keep from one to the next: the formed matrix's multigrid
    // set-up and the Krylov method that ran it. Used again only while the field's form
    // manager kept its system from the solve before (see keptLastAssembly) and the settings
    // that shape the set-up are the same; forgotten otherwise, and when MPI is finalised
    // (the multigrid frees a communicator of its own).
    class Kept
    {
      public:
        Kept();
        ~Kept();
        Kept(Kept const&) = delete;
        Kept& operator=(Kept const&) = delete;
        void forget();
        // Whether the last solve used the set-up of the one before.
        bool reused() const { return reused_; }

      private:
        friend class SolverAmg;
        struct State;
        std::unique_ptr<State> state_;
        bool reused_ = false;
        BeforeMpiFinalize release_;
    };

    // Returns whether the Krylov method converged; the solution is written back in every
    // case and the non-convergence policy applied afterwards.
    static bool solve(mfem::ParBilinearForm& a, mfem::Vector& b, GfVariable& variable,
                      mfem::Array<int> const& essentialTrueDofs, Settings const& settings);
    // The same on the system reduced by `projection`; null gives the plain solve.
    static bool solve(mfem::ParBilinearForm& a, mfem::Vector& b, GfVariable& variable,
                      mfem::Array<int> const& essentialTrueDofs, SystemProjection const* projection,
                      Settings const& settings);
    // Eliminates the secondary degrees of freedom of `constraints` and iterates on the
    // reduced system; the policy is not applied, only the converged flag returned.
    static bool solve(mfem::ParBilinearForm& a, mfem::Vector& b, GfVariable& variable,
                      mfem::Array<int> const& essentialTrueDofs, MultiPointConstraints const& constraints,
                      Settings const& settings);
    // Conjugate gradients with Jacobi preconditioning.
    static bool solveDiagonal(mfem::ParBilinearForm& a, mfem::Vector& b, GfVariable& variable,
                              mfem::Array<int> const& essentialTrueDofs, Settings const& settings);

    // The same entry points on the first field of a model's weak-form manager.
    static bool solve(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& essentialTrueDofs,
                      Settings const& settings);
    static bool solve(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& essentialTrueDofs,
                      ConstraintProjection const* projection, Settings const& settings);
    // The same, keeping the set-up in `kept` for the next solve of the same field.
    static bool solve(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& essentialTrueDofs,
                      ConstraintProjection const* projection, Settings const& settings, Kept& kept);
    static bool solve(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& essentialTrueDofs,
                      MultiPointConstraints const& constraints, Settings const& settings);
    static bool solveDiagonal(WeakFormManager const& manager, GfVariable& variable,
                              mfem::Array<int> const& essentialTrueDofs, Settings const& settings);

    // The plain solve on the first field of `manager`, iterating on the rows of the dofs
    // not held alone: where most dofs are held (a problem on a few cells of a large space)
    // the multigrid and its iterations skip the held rows' identity block.
    static bool solveOnFreeDofs(WeakFormManager const& manager, GfVariable& variable,
                                mfem::Array<int> const& essentialTrueDofs, Settings const& settings);

  private:
    static bool solveKeeping(mfem::ParBilinearForm& a, mfem::Vector& b, GfVariable& variable,
                             mfem::Array<int> const& essentialTrueDofs, SystemProjection const* projection,
                             Settings const& settings, Kept* kept);
};

} // namespace vornel
