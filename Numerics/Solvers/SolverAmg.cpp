#include "Numerics/Solvers/SolverAmg.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"
#include "Numerics/Solvers/LineBlockSmoother.hpp"
#include "Numerics/Solvers/MultiPointConstraints.hpp"
#include "Numerics/Solvers/SystemFormAndRecover.hpp"
#include "Numerics/Solvers/SolverOutput.hpp"

#include <mfem.hpp>

#include <cmath>
#include <iostream>
#include <stdexcept>

namespace vornel {

namespace {

constexpr int lineSmootherBlockSize = 32;
constexpr int gmresRestart = 50;

// Multigrid cycle plus line-block correction, both applied to the same residual.
class SumPrec : public mfem::Solver
{
  public:
    SumPrec(mfem::HypreBoomerAMG& amg, Numerics::LineBlockSmoother& smoother)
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
    mfem::HypreBoomerAMG* amg_;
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
// a system keeps the nodal coarsening without the modes. A projected system has rows of
// its own and gets neither.
HypreSettings amgSettingsFor(SolverAmg::Settings const& s, mfem::ParFiniteElementSpace& space, bool condensed,
                             bool projected)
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
    if (s.elasticity && !condensed && !projected) h.elasticitySpace = &space;
    if (s.elasticity && condensed && !projected)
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

// `verbose` for the solve whose iterations the settings' verbose flag means to show.
void configure(mfem::IterativeSolver& method, SolverAmg::Settings const& s, bool verbose)
{
    method.SetRelTol(s.relativeTolerance);
    method.SetAbsTol(s.absoluteTolerance);
    method.SetMaxIter(s.maxIterations);
    Numerics::setSolverOutput(method, verbose);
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

bool runKrylov(mfem::HypreParMatrix& op, mfem::HypreBoomerAMG& amg, mfem::Vector const& r, mfem::Vector& x,
               SolverAmg::Settings const& s)
{
    MPI_Comm const comm = op.GetComm();
    if (s.useLineSmoother)
    {
        Numerics::LineBlockSmoother smoother(op, s.lineSmootherTheta, lineSmootherBlockSize);
        SumPrec preconditioner(amg, smoother);
        mfem::CGSolver cg(comm);
        configure(cg, s, s.verbose);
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
        configure(*method, s, s.verbose);
        method->SetOperator(op);
        method->SetPreconditioner(amg);
        runMethod(*method, r, x, s.orthogonalize, comm);
        return method->GetConverged();
    }
    case KrylovMethod::PCG: {
        mfem::HyprePCG pcg(op);
        HYPRE_Solver handle = pcg;
        if (s.flexiblePcg) HYPRE_PCGSetFlex(handle, 1);
        pcg.SetTol(s.relativeTolerance);
        pcg.SetAbsTol(s.absoluteTolerance);
        pcg.SetMaxIter(s.maxIterations);
        pcg.SetPrintLevel(s.verbose ? 2 : 0);
        pcg.SetPreconditioner(amg);
        runMethod(pcg, r, x, s.orthogonalize, comm);
        bool const converged = hyprePcgConverged(pcg);
        // HYPRE's own summary would bypass the log; the library's methods write theirs to it.
        if (!s.verbose && Logger::getLogLevel() <= Verbosity::INFO)
        {
            int iterations = 0;
            pcg.GetNumIterations(iterations);
            double residual = 0.0;
            pcg.GetFinalResidualNorm(residual);
            Logger::log(Verbosity::INFO, "PCG: Number of iterations: {}, final relative residual {:.3e}{}", iterations,
                        residual, converged ? "" : " (stopped short of its tolerance)");
        }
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
        // HYPRE's setup reports as errors although the cycle handles them.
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
        configure(*cg, *settings_, false);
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

bool SolverAmg::solve(mfem::ParBilinearForm& a, mfem::Vector& b, GfVariable& variable,
                      mfem::Array<int> const& essentialTrueDofs, SystemProjection const* projection,
                      Settings const& settings)
{
    mfem::ParFiniteElementSpace& space = variable.getSpace();
    SystemFormAndRecover system(space, a, b, variable.getGridFunction());
    auto [A, X, B] = system.form(essentialTrueDofs);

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

    bool converged = false;
    {
        mfem::HypreBoomerAMG amg(*op);
        amg.SetErrorMode(mfem::HypreSolver::IGNORE_HYPRE_ERRORS);
        amgSettingsFor(settings, space, a.StaticCondensationIsEnabled(), projection != nullptr).apply(amg);
        if (settings.verbose) printSettings(settings);
        converged = runKrylov(*op, amg, *r, *X, settings);
        converged = finiteEverywhere(*r, *X) && converged;
    }

    if (projection != nullptr) projection->lift(*X);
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
    configure(cg, settings, settings.verbose);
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
    a.FormLinearSystem(essentialTrueDofs, x, b, A, X, R, 0);

    // The elimination solver keeps references to these, and the record stays untouched.
    mfem::SparseMatrix constraintMatrix(constraints.constraintMatrix);
    mfem::Array<int> primary(constraints.primaryDofs);
    mfem::Array<int> secondary(constraints.secondaryDofs);
    MyEliminationSolver solver(A, constraintMatrix, primary, secondary, settings);
    // The library copies the elimination solver's own limits onto its Krylov method at
    // every solve; left at their defaults they would stop it after 10 iterations with no
    // tolerance at all.
    configure(solver, settings, false);
    solver.SetConstraintRHS(constraints.rhs);
    solver.Mult(R, X);
    a.RecoverFEMSolution(X, b, x);
    HYPRE_ClearAllErrors();
    return solver.reducedSolveConverged();
}

} // namespace vornel
