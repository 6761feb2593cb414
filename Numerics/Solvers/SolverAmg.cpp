#include "Numerics/Solvers/SolverAmg.hpp"

#include "Core/MFEM/FormLinearSystemFast.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"
#include "Numerics/Solvers/LineBlockSmoother.hpp"
#include "Numerics/Solvers/MultiPointConstraints.hpp"
#include "Numerics/Solvers/Mumps.hpp"
#include "Numerics/Solvers/SystemFormAndRecover.hpp"

#include <mfem.hpp>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace vornel {

namespace {

constexpr int lineSmootherBlockSize = 32;
constexpr int gmresRestart = 50;
// Up to this many rows a kept system used a second time is factorised and the factors
// precondition the conjugate gradients: one factorisation costs less than a few steps of
// multigrid iterations, which a mass-dominated transient system needs two dozen of.
constexpr HYPRE_BigInt directRowLimit = 100000;

// The factors of a kept matrix, handed to HYPRE's conjugate gradients as their
// preconditioner, so that the tolerances are measured as for the multigrid. Symmetric
// factors: conjugate gradients run on symmetric systems only, and need a symmetric
// preconditioner even where rounding left the two triangles apart.
class FactorisedPreconditioner : public mfem::HypreSolver
{
  public:
    explicit FactorisedPreconditioner(mfem::HypreParMatrix& op)
        : mfem::HypreSolver(&op), mumps_(op.GetComm(), Numerics::DirectMatrixType::SymmetricIndefinite)
    {
        mumps_.SetOperator(op);
    }

    operator HYPRE_Solver() const override
    {
        return reinterpret_cast<HYPRE_Solver>(const_cast<FactorisedPreconditioner*>(this));
    }
    HYPRE_PtrToParSolverFcn SetupFcn() const override { return &setUp; }
    HYPRE_PtrToParSolverFcn SolveFcn() const override { return &apply; }

  private:
    static HYPRE_Int setUp(HYPRE_Solver, HYPRE_ParCSRMatrix, HYPRE_ParVector, HYPRE_ParVector) { return 0; }
    static HYPRE_Int apply(HYPRE_Solver solver, HYPRE_ParCSRMatrix, HYPRE_ParVector b, HYPRE_ParVector x)
    {
        auto const* self = reinterpret_cast<FactorisedPreconditioner const*>(solver);
        hypre_Vector* lb = hypre_ParVectorLocalVector(reinterpret_cast<hypre_ParVector*>(b));
        hypre_Vector* lx = hypre_ParVectorLocalVector(reinterpret_cast<hypre_ParVector*>(x));
        mfem::Vector vb(hypre_VectorData(lb), static_cast<int>(hypre_VectorSize(lb)));
        mfem::Vector vx(hypre_VectorData(lx), static_cast<int>(hypre_VectorSize(lx)));
        self->mumps_.Mult(vb, vx);
        return 0;
    }

    Numerics::MumpsSolver mumps_;
};

// Multigrid cycle plus line-block correction, both applied to the same residual.
class SumPrec : public mfem::Solver
{
  public:
    SumPrec(mfem::HypreSolver& amg, Numerics::LineBlockSmoother& smoother)
        : mfem::Solver(smoother.Height()), amg_(&amg), smoother_(&smoother), work_(smoother.Height())
    {
    }
    ~SumPrec() override = default;

    void Mult(mfem::Vector const& x, mfem::Vector& y) const override
    {
        amg_->Mult(x, y);
        smoother_->Mult(x, work_);
        y += work_;
    }
    void SetOperator(mfem::Operator const&) override {}

  private:
    mfem::HypreSolver* amg_;
    Numerics::LineBlockSmoother* smoother_;
    mutable mfem::Vector work_;
};

char const* onOff(bool enabled)
{
    return enabled ? "Enabled" : "Disabled";
}

char const* krylovName(KrylovMethod method)
{
    switch (method)
    {
    case KrylovMethod::GMRES:
        return "GMRES";
    case KrylovMethod::BiCGSTAB:
        return "BiCGSTAB";
    default:
        return "PCG";
    }
}

void printSettings(SolverAmg::Settings const& s)
{
    if (!Parallel::isMain()) return;
    std::cout << "[SolverAmg] Solving with settings:\n"
              << "  - Solution: " << s.name << '\n'
              << "  - Tolerance: " << s.relativeTolerance << '\n'
              << "  - Max Iterations: " << s.maxIterations << '\n'
              << "  - Orthogonalization: " << onOff(s.orthogonalize) << '\n'
              << "  - GPU: " << onOff(s.gpu) << '\n'
              << "  - Krylov: " << krylovName(s.krylov) << '\n'
              << "  - Flexible PCG: " << onOff(s.flexiblePcg) << '\n';
}

// `condensed`: the rows are the condensed system's, whose numbering the rigid-body modes of
// the space do not follow (handed to the multigrid set-up, they overran its vectors); such
// a system keeps the nodal coarsening without the modes.
HypreSettings amgSettingsFor(SolverAmg::Settings const& s, mfem::ParFiniteElementSpace& space, bool condensed)
{
    HypreSettings h;
    h.printLevel = 0;
    h.relaxType = 8;
    if (s.relaxation == AmgRelaxation::HybridGaussSeidel) h.relaxType = 20;
    if (s.relaxation == AmgRelaxation::Chebyshev) h.relaxType = 116;
    if (s.useAmgThresholds)
    {
        h.strongThreshold = 0.15;
        h.coarsenType = 0;
        h.interpType = 0;
    }
    if (s.elasticity && !condensed) h.elasticitySpace = &space;
    if (s.elasticity && condensed)
    {
        h.systemsDimension = space.GetVDim();
        h.systemsByNodes = space.GetOrdering() == mfem::Ordering::byNODES;
    }
    h.rap2 = space.GetParMesh()->Nonconforming() || s.gpu;
    return h;
}

// Runs `method`, which already holds its operator, on (r, x), inside an orthogonalising
// wrapper when asked. The wrapper is not handed the operator again: passing it on would
// reset BoomerAMG inside HYPRE's PCG and drop the options applied to it.
void runMethod(mfem::Solver& method, mfem::Vector const& r, mfem::Vector& x, bool orthogonalize, MPI_Comm comm)
{
    if (!orthogonalize)
    {
        method.Mult(r, x);
        return;
    }
    mfem::OrthoSolver ortho(comm);
    ortho.SetSolver(method);
    ortho.Mult(r, x);
}

// `printLevel` in the library's legacy numbering.
void configure(mfem::IterativeSolver& method, SolverAmg::Settings const& s, int printLevel)
{
    method.SetRelTol(s.relativeTolerance);
    method.SetAbsTol(s.absoluteTolerance);
    method.SetMaxIter(s.maxIterations);
    method.SetPrintLevel(printLevel);
}

// Whether every entry of the vectors is finite on every process. A system with a NaN in it
// lets the Krylov method stop at once on a residual that compares as small, and the
// method reports success.
bool finiteEverywhere(mfem::Vector const& a, mfem::Vector const& b)
{
    int bad = 0;
    for (mfem::Vector const* v : {&a, &b})
    {
        double const* data = v->HostRead();
        for (int i = 0; i < v->Size() && bad == 0; ++i)
            if (!std::isfinite(data[i])) bad = 1;
    }
    Parallel::GlobalMax(bad);
    return bad == 0;
}

// `pcg`, when given, holds the conjugate-gradient method of the solve before on the same
// operator and preconditioner, or receives the one made here: a new one would set the
// multigrid up again.
bool runKrylov(mfem::HypreParMatrix& op, mfem::HypreSolver& amg, mfem::Vector const& r, mfem::Vector& x,
               SolverAmg::Settings const& s, std::unique_ptr<mfem::HyprePCG>* pcg = nullptr)
{
    MPI_Comm const comm = op.GetComm();
    if (s.useLineSmoother)
    {
        Numerics::LineBlockSmoother smoother(op, s.lineSmootherTheta, lineSmootherBlockSize);
        SumPrec preconditioner(amg, smoother);
        mfem::CGSolver cg(comm);
        configure(cg, s, s.verbose ? 1 : 0);
        cg.SetOperator(op);
        cg.SetPreconditioner(preconditioner);
        runMethod(cg, r, x, s.orthogonalize, comm);
        return cg.GetConverged();
    }
    switch (s.krylov)
    {
    case KrylovMethod::BiCGSTAB:
    case KrylovMethod::GMRES: {
        std::unique_ptr<mfem::IterativeSolver> method;
        if (s.krylov == KrylovMethod::GMRES)
        {
            auto gmres = std::make_unique<mfem::GMRESSolver>(comm);
            gmres->SetKDim(gmresRestart);
            method = std::move(gmres);
        }
        else
        {
            method = std::make_unique<mfem::BiCGSTABSolver>(comm);
        }
        configure(*method, s, s.verbose ? 1 : 0);
        method->SetOperator(op);
        method->SetPreconditioner(amg);
        runMethod(*method, r, x, s.orthogonalize, comm);
        return method->GetConverged();
    }
    case KrylovMethod::PCG: {
        std::unique_ptr<mfem::HyprePCG> made;
        bool const fresh = pcg == nullptr || !*pcg;
        if (fresh) made = std::make_unique<mfem::HyprePCG>(op);
        mfem::HyprePCG& method = fresh ? *made : **pcg;
        HYPRE_Solver handle = method;
        if (s.flexiblePcg) HYPRE_PCGSetFlex(handle, 1);
        method.SetTol(s.relativeTolerance);
        method.SetAbsTol(s.absoluteTolerance);
        method.SetMaxIter(s.maxIterations);
        method.SetPrintLevel(s.verbose ? 2 : 0);
        if (fresh) method.SetPreconditioner(amg);
        runMethod(method, r, x, s.orthogonalize, comm);
        bool const converged = hyprePcgConverged(method);
        if (pcg != nullptr && made) *pcg = std::move(made);
        return converged;
    }
    default:
        return false;
    }
}

class MyEliminationSolver : public mfem::EliminationSolver
{
  public:
    MyEliminationSolver(mfem::HypreParMatrix& A, mfem::SparseMatrix& B, mfem::Array<int>& primary,
                        mfem::Array<int>& secondary, SolverAmg::Settings const& settings)
        : mfem::EliminationSolver(A, B, primary, secondary), settings_(&settings)
    {
    }

    // The library's elimination solver does not pass its Krylov method's verdict on, so
    // it is read from the method itself.
    bool reducedSolveConverged() const { return krylov != nullptr && krylov->GetConverged(); }

  protected:
    mfem::Solver* BuildPreconditioner() const override
    {
        auto* amg = new mfem::HypreBoomerAMG(*h_explicit_operator);
        // The eliminated operator carries rows of the eliminated degrees of freedom that
        // HYPRE's set-up reports as a generic error although the cycle handles them: left to
        // abort, it ends a run whose constrained solve converges.
        amg->SetErrorMode(mfem::HypreSolver::IGNORE_HYPRE_ERRORS);
        HypreSettings h;
        h.printLevel = 0;
        h.relaxType = 8;
        h.apply(*amg);
        return amg;
    }

    mfem::IterativeSolver* BuildKrylov() const override
    {
        auto* cg = new mfem::CGSolver(GetComm());
        configure(*cg, *settings_, 0);
        return cg;
    }

  private:
    SolverAmg::Settings const* settings_;
};

} // namespace

bool SolverAmg::solve(mfem::ParBilinearForm& a, mfem::Vector& b, GfVariable& variable,
                      mfem::Array<int> const& essentialTrueDofs, Settings const& settings)
{
    return solve(a, b, variable, essentialTrueDofs, static_cast<SystemProjection const*>(nullptr), settings);
}

struct SolverAmg::Kept::State
{
    // A view of the formed matrix, which the form keeps while its system is kept.
    std::unique_ptr<mfem::HypreParMatrix> op;
    std::unique_ptr<mfem::HypreBoomerAMG> amg;
    // Takes the multigrid's place once the matrix is used again (see directRowLimit).
    std::unique_ptr<FactorisedPreconditioner> factors;
    std::unique_ptr<mfem::HyprePCG> pcg;
    std::uint64_t assemblies = 0;
    bool condensed = false;
    // The settings that shape the set-up.
    struct Shape
    {
        AmgRelaxation relaxation = AmgRelaxation::Default;
        bool thresholds = false, elasticity = false, gpu = false, flexible = false;
        KrylovMethod krylov = KrylovMethod::PCG;
        bool operator==(Shape const&) const = default;
    } shape;

    static Shape shapeOf(Settings const& settings)
    {
        return {settings.relaxation, settings.useAmgThresholds, settings.elasticity, settings.gpu,
                settings.flexiblePcg, settings.krylov};
    }
};

SolverAmg::Kept::Kept() : release_([this] { forget(); }) {}
SolverAmg::Kept::~Kept() = default;

void SolverAmg::Kept::forget()
{
    state_.reset();
    reused_ = false;
}

bool SolverAmg::solve(mfem::ParBilinearForm& a, mfem::Vector& b, GfVariable& variable,
                      mfem::Array<int> const& essentialTrueDofs, SystemProjection const* projection,
                      Settings const& settings)
{
    return solveKeeping(a, b, variable, essentialTrueDofs, projection, settings, nullptr);
}

bool SolverAmg::solve(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& essentialTrueDofs,
                      ConstraintProjection const* projection, Settings const& settings, Kept& kept)
{
    WeakFormField& field = manager.field(0);
    // A projected system is reduced anew at every solve, and the line smoother is built
    // on it: neither is kept.
    bool const keepable = projection == nullptr && !settings.useLineSmoother;
    auto* state = kept.state_.get();
    bool same = keepable && state != nullptr && field.keptLastAssembly() &&
                      state->assemblies == field.bilinearAssemblyStamp() &&
                      state->condensed == field.getBilinearForm().StaticCondensationIsEnabled() &&
                      state->shape == Kept::State::shapeOf(settings);
    // Setting the multigrid up is collective: every process keeps it, or none.
    int agreed = same ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &agreed, 1, MPI_INT, MPI_MIN, field.getSpace().GetComm());
    same = agreed == 1;
    if (!same) kept.forget();
    if (!keepable) return solve(manager, variable, essentialTrueDofs, projection, settings);
    bool const converged = solveKeeping(field.getBilinearForm(), field.getLinearForm(), variable, essentialTrueDofs,
                                        nullptr, settings, &kept);
    kept.reused_ = same;
    if (kept.state_)
    {
        kept.state_->assemblies = field.bilinearAssemblyStamp();
        kept.state_->condensed = field.getBilinearForm().StaticCondensationIsEnabled();
        kept.state_->shape = Kept::State::shapeOf(settings);
    }
    return converged;
}

bool SolverAmg::solveKeeping(mfem::ParBilinearForm& a, mfem::Vector& b, GfVariable& variable,
                             mfem::Array<int> const& essentialTrueDofs, SystemProjection const* projection,
                             Settings const& settings, Kept* kept)
{
    mfem::ParFiniteElementSpace& space = variable.getSpace();
    SystemFormAndRecover system(space, a, b, variable.getGridFunction());
    auto [A, X, B] = system.form(essentialTrueDofs);
    // The kept set-up belongs to the very matrix just formed again, or it is dropped on
    // every process.
    if (kept != nullptr)
    {
        int other = kept->state_ && static_cast<hypre_ParCSRMatrix*>(*kept->state_->op) !=
                                        static_cast<hypre_ParCSRMatrix*>(*A)
                        ? 1
                        : 0;
        MPI_Allreduce(MPI_IN_PLACE, &other, 1, MPI_INT, MPI_MAX, A->GetComm());
        if (other == 1) kept->forget();
    }

    mfem::HypreParMatrix* op = A;
    mfem::HypreParVector* r = B;
    std::unique_ptr<mfem::HypreParMatrix> reduced;
    std::unique_ptr<mfem::HypreParVector> restricted;
    if (projection != nullptr)
    {
        reduced = projection->reduce(*A);
        op = reduced.get();
        restricted = std::make_unique<mfem::HypreParVector>(*op);
        projection->restrict(*B, *restricted);
        r = restricted.get();
    }

    // A reduction to fewer rows iterates on a vector of its own size.
    mfem::Vector gathered;
    mfem::Vector* x = X;
    if (projection != nullptr && projection->gather)
    {
        gathered.SetSize(op->Width());
        projection->gather(*X, gathered);
        x = &gathered;
    }

    bool converged = false;
    if (kept != nullptr)
    {
        if (!kept->state_)
        {
            auto state = std::make_unique<Kept::State>();
            state->op = std::make_unique<mfem::HypreParMatrix>();
            state->op->MakeRef(*A);
            state->amg = std::make_unique<mfem::HypreBoomerAMG>(*state->op);
            state->amg->SetErrorMode(mfem::HypreSolver::IGNORE_HYPRE_ERRORS);
            amgSettingsFor(settings, space, a.StaticCondensationIsEnabled()).apply(*state->amg);
            kept->state_ = std::move(state);
        }
        else if (!kept->state_->factors && settings.krylov == KrylovMethod::PCG && !settings.flexiblePcg &&
                 !settings.orthogonalize && !settings.gpu && A->GetGlobalNumRows() <= directRowLimit)
        {
            // The conjugate-gradient method holds the multigrid as its preconditioner.
            kept->state_->pcg.reset();
            try
            {
                kept->state_->factors = std::make_unique<FactorisedPreconditioner>(*kept->state_->op);
            }
            catch (...)
            {
                kept->forget();
                throw;
            }
            kept->state_->amg.reset();
        }
        auto& state = *kept->state_;
        if (settings.verbose) printSettings(settings);
        // A failed solve leaves nothing behind to be used again.
        try
        {
            mfem::HypreSolver& preconditioner =
                state.factors ? static_cast<mfem::HypreSolver&>(*state.factors) : *state.amg;
            converged = runKrylov(*state.op, preconditioner, *r, *x, settings, &state.pcg);
        }
        catch (...)
        {
            kept->forget();
            throw;
        }
        converged = finiteEverywhere(*r, *x) && converged;
        if (!converged) kept->forget();
    }
    else
    {
        mfem::HypreBoomerAMG amg(*op);
        amg.SetErrorMode(mfem::HypreSolver::IGNORE_HYPRE_ERRORS);
        amgSettingsFor(settings, space, a.StaticCondensationIsEnabled()).apply(amg);
        if (settings.verbose) printSettings(settings);
        converged = runKrylov(*op, amg, *r, *x, settings);
        converged = finiteEverywhere(*r, *x) && converged;
    }

    if (projection != nullptr && projection->scatter) projection->scatter(*x, *X);
    if (projection != nullptr && projection->lift) projection->lift(*X);
    system.recover();
    variable.getGridFunction().HostRead();
    HYPRE_ClearAllErrors();
    restricted.reset();
    reduced.reset();
    Numerics::handleConvergencePolicy(converged, settings.nonConvergencePolicy, settings.name);
    return converged;
}

bool SolverAmg::solveDiagonal(mfem::ParBilinearForm& a, mfem::Vector& b, GfVariable& variable,
                              mfem::Array<int> const& essentialTrueDofs, Settings const& settings)
{
    SystemFormAndRecover system(variable.getSpace(), a, b, variable.getGridFunction());
    auto [A, X, B] = system.form(essentialTrueDofs);
    mfem::Vector diagonal(A->Height());
    A->GetDiag(diagonal);
    // The essential list numbers the full set of true dofs; a condensed matrix has only the
    // exposed ones, so the list would index other rows or past its end. Its eliminated rows
    // are identity rows already, which Jacobi leaves alone without the list.
    mfem::Array<int> const none;
    mfem::OperatorJacobiSmoother jacobi(diagonal, a.StaticCondensationIsEnabled() ? none : essentialTrueDofs, 1.0);
    mfem::CGSolver cg(A->GetComm());
    configure(cg, settings, settings.verbose ? 2 : 0);
    cg.SetPreconditioner(jacobi);
    cg.SetOperator(*A);
    cg.Mult(*B, *X);
    bool const converged = cg.GetConverged();
    system.recover();
    Numerics::handleConvergencePolicy(converged, settings.nonConvergencePolicy, settings.name);
    return converged;
}

bool SolverAmg::solve(mfem::ParBilinearForm& a, mfem::Vector& b, GfVariable& variable,
                      mfem::Array<int> const& essentialTrueDofs, MultiPointConstraints const& constraints,
                      Settings const& settings)
{
    requireUncondensedForConstraints(a, "SolverAmg::solve");
    mfem::ParGridFunction& x = variable.getGridFunction();
    mfem::HypreParMatrix A;
    mfem::Vector X, R;
    formLinearSystemFast(a, essentialTrueDofs, x, b, A, X, R, false);

    // The elimination solver keeps references to these, and the record stays untouched.
    mfem::SparseMatrix constraintMatrix(constraints.constraintMatrix);
    mfem::Array<int> primary(constraints.primaryDofs);
    mfem::Array<int> secondary(constraints.secondaryDofs);
    MyEliminationSolver solver(A, constraintMatrix, primary, secondary, settings);
    // The library copies the elimination solver's own limits onto its Krylov method at
    // every solve; left at their defaults they would stop it after 10 iterations with no
    // tolerance at all.
    configure(solver, settings, 0);
    solver.SetConstraintRHS(constraints.rhs);
    solver.Mult(R, X);
    a.RecoverFEMSolution(X, b, x);
    return solver.reducedSolveConverged();
}

} // namespace vornel
