#include "Models/PassiveScalar/PassiveScalarSolver.hpp"

#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Numerics/Solvers/DGInverseMassSolvers.hpp"
#include "Numerics/Solvers/DGTensorMassInverseSolver.hpp"
#include "Numerics/Solvers/SolverFlow.hpp"
#include "Core/MFEM/EmptyRows.hpp"
#include "Base/Coefficients/CffConstant.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <array>
#include <format>
#include <memory>
#include <stdexcept>
#include <string>

namespace vornel::Models::PassiveScalar {

namespace {

// M dc/dt = K c + b on true dofs; Mult applies M⁻¹ (K c + b), ImplicitSolve solves
// (M − dt K) k = K c + b.
class FeEvolution : public mfem::TimeDependentOperator
{
  public:
    FeEvolution(mfem::Operator const& K, mfem::Vector const& b)
        : TimeDependentOperator(K.Height()), K_(K), b_(b), z_(K.Height())
    {
    }

    void setMassInverse(mfem::Solver* inverse) { mass_inverse_ = inverse; }
    void setStepSolver(Numerics::Solvers::SolverFlow* solver) { step_solver_ = solver; }

    void Mult(mfem::Vector const& x, mfem::Vector& y) const override
    {
        K_.Mult(x, z_);
        z_ += b_;
        mass_inverse_->Mult(z_, y);
    }

    void ImplicitSolve(double dt, mfem::Vector const& x, mfem::Vector& k) override
    {
        K_.Mult(x, z_);
        z_ += b_;
        step_solver_->SetTimeStep(dt);
        step_solver_->Mult(z_, k);
        if (!step_solver_->converged())
            throw std::runtime_error(std::format("PassiveScalarSolver: the implicit step's GMRES did not converge in {} "
                                                 "iterations; reduce the time step.",
                                                 step_solver_->iterations()));
        iterations_ = step_solver_->iterations();
    }

    int iterations() const { return iterations_; }

  private:
    mfem::Operator const& K_;
    mfem::Vector const& b_;
    mutable mfem::Vector z_;
    mfem::Solver* mass_inverse_ = nullptr;
    Numerics::Solvers::SolverFlow* step_solver_ = nullptr;
    int iterations_ = 0;
};

// The element-wise inverse of the unit mass: exact by tensor products on affine hexahedra,
// elsewhere the library's batched element solves (each element's own mass matrix factored
// where its basis is not a tensor product). The choice is collective: every process takes
// the tensor inverse, or none.
std::unique_ptr<mfem::Solver> explicitMassInverse(mfem::ParFiniteElementSpace& space)
{
    auto one = std::make_shared<CffConstantScalar::CffEngine>(1.0);
    auto tensor = std::make_unique<Numerics::DGTensorMassInverseSolver>(space, one);
    int exact = tensor->isExact() ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &exact, 1, MPI_INT, MPI_MIN, space.GetComm());
    if (exact) return tensor;
    tensor.reset();
    return std::make_unique<Numerics::DGMassInverseSolver>(space, std::move(one), 1e-12, 1e-12,
                                                           mfem::BasisType::GaussLegendre);
}

} // namespace

PassiveScalarSolver::PassiveScalarSolver(TimeIntegrationType type) : type_(type), release_([this] { forgetKept(); })
{
}

PassiveScalarSolver::~PassiveScalarSolver() = default;

namespace {

std::array<long, 3> sequencesOf(mfem::ParFiniteElementSpace const& space)
{
    auto const& mesh = *space.GetMesh();
    return {space.GetSequence(), mesh.GetSequence(), mesh.GetNodesSequence()};
}

} // namespace

void PassiveScalarSolver::forgetOperators() const
{
    step_solver_.reset();
    M_.reset();
    K_.reset();
    built_ = false;
    reused_ = false;
}

void PassiveScalarSolver::forgetKept() const
{
    forgetOperators();
    mass_inverse_.reset();
    reused_inverse_ = false;
}

void PassiveScalarSolver::solve(WeakFormManager const& manager, mfem::GridFunction& x) const
{
    auto const& runner = dynamic_cast<UnsteadyRunner const&>(*Simulation::getInstance().getRunner());
    double t = runner.getTime();
    double dt = runner.getTimeStepSize();
    auto& field = manager.field(0);
    auto& space = field.getSpace();
    auto& form = field.getBilinearForm();
    // A partially assembled form is its own operator: on a discontinuous space the local and
    // the true dofs coincide, and the form exchanges the shared faces' neighbour values
    // itself. An assembled form becomes a parallel matrix.
    bool const assembled = form.GetAssemblyLevel() == mfem::AssemblyLevel::LEGACY;
    // The matrices, and the step solver built on them (which keeps its system for one step
    // size), stay while the manager keeps the forms they were assembled from; the mass
    // inverse while the space and its mesh stay.
    bool const keep = field.hasKeepKey();
    // Both set-ups are collective: every process keeps each, or none.
    int agreed[2] = {keep && built_ && field.keptLastAssembly() && assemblies_ == field.bilinearAssemblyStamp() ? 1 : 0,
                     mass_inverse_ && inverse_sequences_ == sequencesOf(space) ? 1 : 0};
    MPI_Allreduce(MPI_IN_PLACE, agreed, 2, MPI_INT, MPI_MIN, space.GetComm());
    bool const reused = agreed[0] == 1;
    if (!reused) forgetOperators();
    reused_ = reused;
    reused_inverse_ = agreed[1] == 1;
    if (!reused_inverse_) mass_inverse_.reset();
    if (assembled && !K_) K_.reset(form.ParallelAssemble());
    std::unique_ptr<mfem::HypreParVector> b(field.getLinearForm().ParallelAssemble());
    FeEvolution evolution(assembled ? static_cast<mfem::Operator const&>(*K_) : form, *b);

    std::unique_ptr<mfem::ODESolver> method;
    if (type_ == TimeIntegrationType::Explicit)
    {
        if (!mass_inverse_)
        {
            mass_inverse_ = explicitMassInverse(space);
            inverse_sequences_ = sequencesOf(space);
        }
        evolution.setMassInverse(mass_inverse_.get());
        method = std::make_unique<mfem::RK3SSPSolver>();
    }
    else
    {
        if (!M_)
        {
            M_.reset(field.getBilinearFormMass().ParallelAssemble());
            // Cells outside the model's domain carry no mass and no flux: their rows of
            // M − dt K are empty. A unit mass there holds their values through the step;
            // a row with flux terms but no mass stays as it is.
            auto const massless = emptyRows(*M_);
            auto const fluxless = emptyRows(*K_);
            mfem::Array<int> untouched;
            for (int row : massless)
                if (std::binary_search(fluxless.begin(), fluxless.end(), row)) untouched.Append(row);
            addUnitDiagonal(*M_, untouched);
        }
        if (!step_solver_)
            step_solver_ = std::make_unique<Numerics::Solvers::SolverFlow>(
                *M_, *K_, space, Numerics::Solvers::SolverFlow::PrecType::Air);
        evolution.setStepSolver(step_solver_.get());
        method = std::make_unique<mfem::BackwardEulerSolver>();
    }
    assemblies_ = field.bilinearAssemblyStamp();
    // A failed step leaves nothing behind to be used again; a step whose forms are not kept
    // leaves only what the space alone determines.
    struct Forget
    {
        PassiveScalarSolver const* self;
        bool keep;
        bool done = false;
        ~Forget()
        {
            if (!done)
                self->forgetKept();
            else if (!keep)
                self->forgetOperators();
        }
    } forget{this, keep};
    auto& parallel = dynamic_cast<mfem::ParGridFunction&>(x);
    mfem::Vector c;
    parallel.GetTrueDofs(c);
    method->Init(evolution);
    evolution.SetTime(t);
    method->Step(c, t, dt);
    parallel.SetFromTrueDofs(c);
    last_iterations_ = evolution.iterations();
    forget.done = true;
    built_ = keep;
}

} // namespace vornel::Models::PassiveScalar
