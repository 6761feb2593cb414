// The solver entry points as models call them: on the first field of their weak-form
// manager. Each hands the field's forms to the overload that takes them directly.
#include "Core/Mesh/ConstraintProjection.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Numerics/Solvers/MultiPointConstraints.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"
#include "Numerics/Solvers/SolverAms.hpp"
#include "Numerics/Solvers/SolverMumps.hpp"

#include <mfem.hpp>

namespace vornel {

namespace {

WeakFormField& firstField(WeakFormManager const& manager) { return manager.field(0); }

} // namespace

bool SolverAmg::solve(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& essentialTrueDofs,
                      Settings const& settings)
{
    WeakFormField& field = firstField(manager);
    return solve(field.getBilinearForm(), field.getLinearForm(), variable, essentialTrueDofs, settings);
}

bool SolverAmg::solve(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& essentialTrueDofs,
                      ConstraintProjection const* projection, Settings const& settings)
{
    WeakFormField& field = firstField(manager);
    if (projection == nullptr)
        return solve(field.getBilinearForm(), field.getLinearForm(), variable, essentialTrueDofs, settings);
    SystemProjection const reduction{
        [projection](mfem::HypreParMatrix const& A) { return projection->reduce(A); },
        [projection](mfem::HypreParVector const& b, mfem::HypreParVector& out) { projection->restrict(b, out); },
        [projection](mfem::Vector& x) { projection->lift(x); },
    };
    return solve(field.getBilinearForm(), field.getLinearForm(), variable, essentialTrueDofs, &reduction, settings);
}

bool SolverAmg::solve(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& essentialTrueDofs,
                      MultiPointConstraints const& constraints, Settings const& settings)
{
    WeakFormField& field = firstField(manager);
    return solve(field.getBilinearForm(), field.getLinearForm(), variable, essentialTrueDofs, constraints, settings);
}

bool SolverAmg::solveDiagonal(WeakFormManager const& manager, GfVariable& variable,
                              mfem::Array<int> const& essentialTrueDofs, Settings const& settings)
{
    WeakFormField& field = firstField(manager);
    return solveDiagonal(field.getBilinearForm(), field.getLinearForm(), variable, essentialTrueDofs, settings);
}

void SolverMumps::solve(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& essentialTrueDofs)
{
    WeakFormField& field = firstField(manager);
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
    solve(manager.getBilinearForm(), manager.getLinearForm(), variable, essentialTrueDofs);
}

bool SolverAmgGMRES::solve(WeakFormManagerComplex const& manager, GfVariableComplex& variable,
                           mfem::Array<int> const& essentialTrueDofs, Settings settings)
{
    return solve(manager.getBilinearForm(), manager.getLinearForm(), variable, essentialTrueDofs, settings);
}

} // namespace vornel
