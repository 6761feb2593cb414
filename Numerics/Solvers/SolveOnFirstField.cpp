// The solver entry points as models call them: on the first field of their weak-form
// manager. Each hands the field's forms to the overload that takes them directly.
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/ConstraintProjection.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Numerics/Solvers/MultiPointConstraints.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"
#include "Numerics/Solvers/SolverAms.hpp"
#include "Numerics/Solvers/SolverMumps.hpp"

#include <mfem.hpp>

#include <memory>
#include <vector>

namespace vornel {

namespace {

WeakFormField& firstField(WeakFormManager const& manager) { return manager.field(0); }

} // namespace

bool SolverAmg::solve(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& essentialTrueDofs,
                      Settings const& settings)
{
    WeakFormField& field = firstField(manager);
    // The argument types pick the overload that takes the forms, so this call does not recurse.
    return solve(field.getBilinearForm(), field.getLinearForm(), variable, essentialTrueDofs, settings);
}

bool SolverAmg::solve(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& essentialTrueDofs,
                      ConstraintProjection const* projection, Settings const& settings)
{
    WeakFormField& field = firstField(manager);
    if (projection == nullptr)
        return solve(field.getBilinearForm(), field.getLinearForm(), variable, essentialTrueDofs, settings);
    // Gather and scatter are left empty, so the iteration runs on the full true-dof vector and the
    // reduced matrix must keep that size. The lift acts on that vector after the iteration and
    // before the solution is recovered.
    SystemProjection const reduction{
        [projection](mfem::HypreParMatrix const& A) { return projection->reduce(A); },
        [projection](mfem::HypreParVector const& b, mfem::HypreParVector& out) { projection->restrict(b, out); },
        [projection](mfem::Vector& x) { projection->lift(x); },
        {},
        {},
    };
    return solve(field.getBilinearForm(), field.getLinearForm(), variable, essentialTrueDofs, &reduction, settings);
}

// Solves for the free true dofs alone: the formed matrix is reduced to P^T A P, where P injects
// the free rows into all rows, and the result is written back into the full vector.
bool SolverAmg::solveOnFreeDofs(WeakFormManager const& manager, GfVariable& variable,
                                mfem::Array<int> const& essentialTrueDofs, Settings const& settings)
{
    WeakFormField& field = firstField(manager);
    // A condensed system numbers its rows apart from the space's true dofs.
    if (field.getBilinearForm().StaticCondensationIsEnabled())
        return solve(manager, variable, essentialTrueDofs, settings);
    // The held rows are identity rows that no free row reads once their values moved to the
    // right-hand side: the free rows alone are the same problem.
    int const rows = variable.getSpace().GetTrueVSize();
    // One flag per local row, so duplicates in the list do no harm and indices outside the local
    // range are skipped.
    std::vector<char> held(static_cast<std::size_t>(rows), 0);
    for (int dof : essentialTrueDofs)
        if (dof >= 0 && dof < rows) held[static_cast<std::size_t>(dof)] = 1;
    mfem::Array<int> free;
    // Local indices in increasing order: with 5 rows and dofs 1 and 3 held, free becomes 0, 2, 4.
    // Position k in this list is the local number of the reduced unknown.
    for (int i = 0; i < rows; ++i)
        if (held[static_cast<std::size_t>(i)] == 0) free.Append(i);

    // The starting guess is gathered from the free entries of X, and the scatter writes only those
    // back, so the held entries keep the values they had. No lift is needed. The callbacks refer
    // to `free`, which lives until the solve below returns.
    SystemProjection const onFree{
        [&free](mfem::HypreParMatrix const& A) {
            MPI_Comm const comm = A.GetComm();
            // Reduced unknowns are numbered process after process: with 3 and 4 free rows on two
            // processes, the column ranges are 0 to 3 and 3 to 7, end excluded, and the total is
            // 7.
            auto const offset = Parallel::countOffset(free.Size(), comm);
            mfem::SparseMatrix injection(A.Height(), free.Size());
            // A single 1 per column, and an empty row for each held dof: for free = 0, 2, 4 the
            // ones sit at (0,0), (2,1) and (4,2).
            for (int k = 0; k < free.Size(); ++k) injection.Set(free[k], k, 1.0);
            injection.Finalize();
            // The row partition is taken from A, because the product needs the rows of P
            // distributed exactly as those of A.
            HYPRE_BigInt rowStarts[2] = {A.RowPart()[0], A.RowPart()[1]};
            HYPRE_BigInt columnStarts[2] = {static_cast<HYPRE_BigInt>(offset.first),
                                            static_cast<HYPRE_BigInt>(offset.first + free.Size())};
            // A local block is enough, since each process's reduced unknowns inject only into its
            // own rows.
            mfem::HypreParMatrix P(comm, A.GetGlobalNumRows(), static_cast<HYPRE_BigInt>(offset.total), rowStarts,
                                   columnStarts, &injection);
            // The product keeps just the entries of A whose row and column are both free.
            return std::unique_ptr<mfem::HypreParMatrix>(mfem::RAP(&A, &P));
        },
        [&free](mfem::HypreParVector const& b, mfem::HypreParVector& out) { b.GetSubVector(free, out); },
        {},
        [&free](mfem::Vector const& X, mfem::Vector& x) { X.GetSubVector(free, x); },
        [&free](mfem::Vector const& x, mfem::Vector& X) { X.SetSubVector(free, x); },
    };
    return solve(field.getBilinearForm(), field.getLinearForm(), variable, essentialTrueDofs, &onFree, settings);
}

bool SolverAmg::solve(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& essentialTrueDofs,
                      MultiPointConstraints const& constraints, Settings const& settings)
{
    WeakFormField& field = firstField(manager);
    // This overload eliminates the secondary dofs and returns the verdict of the Krylov method on
    // the reduced system.
    return solve(field.getBilinearForm(), field.getLinearForm(), variable, essentialTrueDofs, constraints, settings);
}

bool SolverAmg::solveDiagonal(WeakFormManager const& manager, GfVariable& variable,
                              mfem::Array<int> const& essentialTrueDofs, Settings const& settings)
{
    WeakFormField& field = firstField(manager);
    // Conjugate gradients with a Jacobi preconditioner and no multigrid set-up, so the relaxation,
    // threshold and Krylov choices in the settings have no effect here.
    return solveDiagonal(field.getBilinearForm(), field.getLinearForm(), variable, essentialTrueDofs, settings);
}

void SolverMumps::solve(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& essentialTrueDofs)
{
    WeakFormField& field = firstField(manager);
    // The field's own matrix type selects the factorisation; the constrained overload below passes
    // none.
    solve(field.getBilinearForm(), field.getLinearForm(), variable, essentialTrueDofs,
          matrixTypeFor(static_cast<int>(field.getMatrixType())));
}

void SolverMumps::solve(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& essentialTrueDofs,
                        MultiPointConstraints const& constraints)
{
    WeakFormField& field = firstField(manager);
    solve(field.getBilinearForm(), field.getLinearForm(), variable, essentialTrueDofs, constraints);
}

void SolverMumps::solve(WeakFormManagerComplex const& manager, GfVariableComplex& variable,
                        mfem::Array<int> const& essentialTrueDofs)
{
    // The complex manager hands out its forms directly, without going through a field.
    solve(manager.getBilinearForm(), manager.getLinearForm(), variable, essentialTrueDofs);
}

bool SolverAmgGMRES::solve(WeakFormManagerComplex const& manager, GfVariableComplex& variable,
                           mfem::Array<int> const& essentialTrueDofs, Settings settings)
{
    return solve(manager.getBilinearForm(), manager.getLinearForm(), variable, essentialTrueDofs, settings);
}

} // namespace vornel
