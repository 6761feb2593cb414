#pragma once
// One time step of the passive scalar, M dc/dt = K c + b, from the assembled forms of the
// model's field: third-order strong-stability-preserving Runge-Kutta with the element-wise
// inverse of the unit mass (explicit), or backward Euler solved by GMRES with AIR (implicit).
#include "Core/Machine/BeforeMpiFinalize.hpp"
#include "Models/PassiveScalar/PassiveScalarModel.hpp"

#include <array>
#include <cstdint>
#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class WeakFormManager;
namespace Numerics {
namespace Solvers {
class SolverFlow;
}
} // namespace Numerics
} // namespace vornel

namespace vornel::Models::PassiveScalar {

class PassiveScalarSolver
{
  public:
    explicit PassiveScalarSolver(TimeIntegrationType type);
    ~PassiveScalarSolver();

    // Advances x by one step of the simulation's unsteady runner, from the runner's time, with
    // the forms' own operators when they are partially assembled and with their parallel
    // matrices otherwise. Fails when the implicit step's GMRES does not converge, on every
    // process alike.
    void solve(WeakFormManager const& manager, mfem::GridFunction& x) const;

    // The iterations of the last implicit step's GMRES.
    int lastIterations() const { return last_iterations_; }
    // Whether the last step used the operators (partial set-up or parallel matrices) and
    // the step solver of the one before.
    bool reusedLastStep() const { return reused_; }
    // Whether the last explicit step used the mass inverse of the one before.
    bool reusedMassInverse() const { return reused_inverse_; }
    // The next step builds its matrices, mass inverse and solvers again.
    void forgetKept() const;

  private:
    TimeIntegrationType type_;
    mutable int last_iterations_ = 0;
    // Kept while the model's form manager keeps its assembled forms.
    mutable std::unique_ptr<mfem::HypreParMatrix> K_, M_;
    mutable std::unique_ptr<Numerics::Solvers::SolverFlow> step_solver_;
    mutable std::unique_ptr<mfem::Solver> mass_inverse_;
    mutable std::uint64_t assemblies_ = 0;
    // Whether the last step kept its operators for the next one.
    mutable bool built_ = false;
    mutable bool reused_ = false;
    mutable bool reused_inverse_ = false;
    // The space, mesh and node sequences the mass inverse was built for: it depends on
    // nothing else, so it outlives changes of the coefficients.
    mutable std::array<long, 3> inverse_sequences_{-1, -1, -1};

    void forgetOperators() const;
    // The step solver's multigrid frees a communicator of its own when it goes.
    BeforeMpiFinalize release_;
};

} // namespace vornel::Models::PassiveScalar
