/*
 * Solves real and complex H(curl) systems and writes each solution into the variable's grid
 * function. A solve forms the system with the prescribed values eliminated, works on the true
 * degrees of freedom and then recovers the full field, converged or not. The real path runs
 * AMS-preconditioned conjugate gradients; the complex path builds a real two-by-two block system
 * for flexible GMRES or MUMPS. Matrices, preconditioners and solvers are locals, set up anew in
 * each call.
 */
#include "Numerics/Solvers/SolverAms.hpp"

#include "Core/MFEM/EmptyRows.hpp"
#include "Core/MFEM/FormLinearSystemFast.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"
#include "Numerics/Solvers/Mumps.hpp"

#include <mfem.hpp>

namespace vornel {

namespace {

constexpr int fgmresRestart = 50;

// The library's other options, without its aggressive first coarsening level.
void coarsenWithoutAggressiveLevels(mfem::HypreAMS& ams)
{
    constexpr int coarsenType = 10, aggressiveLevels = 0, relaxType = 8, interpType = 6, maxRowElements = 4;
    constexpr double strongThreshold = 0.25;
    auto* solver = static_cast<HYPRE_Solver>(ams);
    // AMS runs one multigrid for the vector nodal space (alpha) and one for the gradient space
    // (beta), so both need the options. They are read at set-up, so this has to run before the
    // first solve.
    HYPRE_AMSSetAlphaAMGOptions(solver, coarsenType, aggressiveLevels, relaxType, strongThreshold, interpType,
                                maxRowElements);
    HYPRE_AMSSetBetaAMGOptions(solver, coarsenType, aggressiveLevels, relaxType, strongThreshold, interpType,
                               maxRowElements);
}

} // namespace

bool SolverAms::solve(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& essentialTrueDofs,
                      Settings settings)
{
    WeakFormField& field = manager.field(0);
    return solve(field.getBilinearForm(), field.getLinearForm(), variable, essentialTrueDofs, settings);
}

bool SolverAms::solve(mfem::ParBilinearForm& a, mfem::ParLinearForm& b, GfVariable& variable,
                      mfem::Array<int> const& essentialTrueDofs, Settings settings)
{
    mfem::ParGridFunction& x = variable.getGridFunction();
    mfem::HypreParMatrix A;
    mfem::Vector X, B;
    formLinearSystemFast(a, essentialTrueDofs, x, b, A, X, B, false);
    holdEmptyRows(A, X, B);

    // AMS builds its discrete gradient from this space, whose true degrees of freedom must match
    // the rows of A; with static condensation those are the condensed ones.
    mfem::ParFiniteElementSpace* space = a.StaticCondensationIsEnabled() ? a.SCParFESpace() : a.ParFESpace();
    bool converged = false;
    {
        mfem::HypreAMS ams(A, space);
        ams.SetPrintLevel(0);
        if (settings.fullCoarsening) coarsenWithoutAggressiveLevels(ams);
        if (settings.zeroBetaPoisson)
        {
            // Given a null matrix, hypre takes the mass coefficient as zero and leaves out the
            // gradient-space correction.
            HYPRE_AMSSetBetaPoissonMatrix(static_cast<HYPRE_Solver>(ams), nullptr);
            ams.SetSingularProblem();
        }
        mfem::HyprePCG pcg(A);
        pcg.SetTol(settings.relativeTolerance);
        pcg.SetAbsTol(1e-14);
        pcg.SetMaxIter(settings.maxIterations);
        pcg.SetPrintLevel(0);
        pcg.SetPreconditioner(ams);
        pcg.Mult(B, X);
        converged = hyprePcgConverged(pcg);
        if (settings.iterations) pcg.GetNumIterations(*settings.iterations);
    }
    a.RecoverFEMSolution(X, b, x);
    // The hypre error flag is global and stays set, for instance after running out of iterations;
    // clearing it keeps this outcome out of later hypre error checks.
    HYPRE_ClearAllErrors();
    return converged;
}

bool SolverAmgGMRES::solve(mfem::ParSesquilinearForm& a, mfem::ParComplexLinearForm& b, GfVariableComplex& variable,
                           mfem::Array<int> const& essentialTrueDofs, Settings settings)
{
    mfem::ParComplexGridFunction& x = variable.getGridFunction();
    // The complex system is formed as one: prescribed values couple into both right-hand
    // sides through A_i (b_r - A_r x_r + A_i x_i, b_i - A_r x_i - A_i x_r), which two
    // separately formed real systems would drop.
    mfem::OperatorHandle A;
    mfem::Vector X, B;
    a.FormLinearSystem(essentialTrueDofs, x, b, A, X, B, 0);
    auto* complexMatrix = A.As<mfem::ComplexHypreParMatrix>();
    // A part without integrators is left out by the library: it is a zero block here.
    std::unique_ptr<mfem::HypreParMatrix> zero;
    if (!complexMatrix->hasRealPart() || !complexMatrix->hasImagPart())
    {
        mfem::HypreParMatrix& present =
            complexMatrix->hasRealPart() ? complexMatrix->real() : complexMatrix->imag();
        // Scaling by zero keeps the size, row partition and pattern of the present part, so the
        // block products, the transpose and the sum below need no special case.
        zero.reset(mfem::Add(0.0, present, 0.0, present));
    }
    mfem::HypreParMatrix& Ar = complexMatrix->hasRealPart() ? complexMatrix->real() : *zero;
    mfem::HypreParMatrix& Ai = complexMatrix->hasImagPart() ? complexMatrix->imag() : *zero;
    int const n = Ar.Width();
    mfem::Vector Br(B, 0, n), Bi(B, n, n);

    mfem::Array<int> offsets({0, Ar.Width(), Ar.Width() + Ai.Width()});
    mfem::BlockOperator K(offsets);
    // The second row is negated so that both off-diagonal blocks are -Ai, which makes K symmetric
    // when Ar and Ai are. With scalars Ar = 2, Ai = 1, b = 1 + 3i the rows read 2 xr - xi = 1 and
    // -xr - 2 xi = -3, giving x = 1 + i.
    K.SetBlock(0, 0, &Ar, 1.0);
    K.SetBlock(0, 1, &Ai, -1.0);
    K.SetBlock(1, 0, &Ai, -1.0);
    K.SetBlock(1, 1, &Ar, -1.0);

    mfem::BlockVector solution(offsets);
    // FGMRES starts from the contents of this vector, so it must be set; the start values in X are
    // not used.
    solution = 0.0;
    mfem::BlockVector rhs(offsets);
    rhs.GetBlock(0) = Br;
    rhs.GetBlock(1).Set(-1.0, Bi);

    bool converged = false;
    if (settings.useDirectSolver)
    {
        // The transpose makes the off-diagonal blocks mirror each other, as the symmetric
        // factorisation requires. The assembled matrix equals K only while Ai is itself symmetric.
        std::unique_ptr<mfem::HypreParMatrix> AiT(Ai.Transpose());
        mfem::Array2D<mfem::HypreParMatrix const*> blocks(2, 2);
        blocks(0, 0) = &Ar;
        blocks(0, 1) = &Ai;
        blocks(1, 0) = AiT.get();
        blocks(1, 1) = &Ar;
        mfem::Array2D<mfem::real_t> coefficients(2, 2);
        coefficients(0, 0) = 1.0;
        coefficients(0, 1) = -1.0;
        coefficients(1, 0) = -1.0;
        coefficients(1, 1) = -1.0;
        std::unique_ptr<mfem::HypreParMatrix> assembled(mfem::HypreParMatrixFromBlocks(blocks, &coefficients));
        Numerics::MumpsSolver mumps(MPI_COMM_WORLD, Numerics::DirectMatrixType::SymmetricIndefinite);
        mumps.SetOperator(*assembled);
        mumps.Mult(rhs, solution);
        converged = true;
    }
    else
    {
        // AMS needs a real definite matrix, which the indefinite K is not; the sum Ar + Ai stands
        // in for both diagonal blocks, so one set-up serves the two.
        std::unique_ptr<mfem::HypreParMatrix> S(mfem::ParAdd(&Ar, &Ai));
        mfem::HypreAMS ams(*S, &variable.getSpace());
        ams.SetPrintLevel(0);
        HYPRE_AMSSetTol(static_cast<HYPRE_Solver>(ams), 0.1);
        HYPRE_AMSSetMaxIter(static_cast<HYPRE_Solver>(ams), 1);

        std::unique_ptr<mfem::HyprePCG> inner;
        mfem::Solver* diagonal = &ams;
        if (settings.useInnerPcg)
        {
            // An inner solve stopped by tolerance is not a fixed linear operator, which is why the
            // outer method has to be the flexible GMRES.
            inner = std::make_unique<mfem::HyprePCG>(*S);
            inner->SetTol(0.01);
            inner->SetMaxIter(20);
            inner->SetPrintLevel(0);
            inner->SetPreconditioner(ams);
            diagonal = inner.get();
        }
        mfem::BlockDiagonalPreconditioner preconditioner(offsets);
        preconditioner.SetDiagonalBlock(0, diagonal);
        preconditioner.SetDiagonalBlock(1, diagonal);

        mfem::FGMRESSolver fgmres(MPI_COMM_WORLD);
        fgmres.SetKDim(fgmresRestart);
        fgmres.SetOperator(K);
        fgmres.SetRelTol(settings.relativeTolerance);
        fgmres.SetMaxIter(settings.maxIterations);
        fgmres.SetPrintLevel(settings.verbose ? 1 : 0);
        fgmres.SetPreconditioner(preconditioner);
        fgmres.Mult(rhs, solution);
        converged = fgmres.GetConverged();
    }

    X = solution;
    a.RecoverFEMSolution(X, b, x);
    return converged;
}

} // namespace vornel
