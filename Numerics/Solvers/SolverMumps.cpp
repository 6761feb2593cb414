#include "Numerics/Solvers/SolverMumps.hpp"

#include "Core/MFEM/EmptyRows.hpp"
#include "Core/MFEM/FormLinearSystemFast.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Numerics/Solvers/BlockSystem.hpp"
#include "Numerics/Solvers/MultiPointConstraints.hpp"

#include <mfem.hpp>

#include <format>
#include <iostream>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace vornel {

namespace {

// The check of an input the saddle-point solve cannot use, reported on standard error too.
void check(bool holds, char const* message)
{
    if (holds) return;
    std::cerr << "Assertion failed: " << message << '\n';
    throw std::runtime_error(message);
}

// Wraps the process's constraint rows as rows of a parallel matrix whose columns are the
// global true degrees of freedom of A; every process contributes its own rows. Rows and
// columns that every process claimed from 0 would describe no matrix once two processes take
// part, and the block assembly would wait for ever on them.
std::unique_ptr<mfem::HypreParMatrix> parallelConstraintRows(mfem::SparseMatrix const& local,
                                                             mfem::HypreParMatrix const& A)
{
    MPI_Comm const comm = A.GetComm();
    int const rows = local.Height();
    auto const [rowOffset, globalRows] = Parallel::countOffset(rows, comm);

    HYPRE_BigInt const firstColumn = A.ColPart()[0];
    int const* I = local.HostReadI();
    int const* J = local.HostReadJ();
    double const* data = local.HostReadData();
    int const entries = I[rows];
    std::vector<int> rowPointers(I, I + rows + 1);
    std::vector<HYPRE_BigInt> columns(entries);
    for (int k = 0; k < entries; ++k) columns[k] = firstColumn + J[k];
    std::vector<double> values(data, data + entries);
    HYPRE_BigInt rowStarts[2] = {static_cast<HYPRE_BigInt>(rowOffset), static_cast<HYPRE_BigInt>(rowOffset + rows)};
    HYPRE_BigInt columnStarts[2] = {A.ColPart()[0], A.ColPart()[1]};
    return std::make_unique<mfem::HypreParMatrix>(comm, rows, static_cast<HYPRE_BigInt>(globalRows),
                                                  A.GetGlobalNumCols(), rowPointers.data(), columns.data(),
                                                  values.data(), rowStarts, columnStarts);
}

std::string blockName(BlockSystem const& system, int i)
{
    return static_cast<std::size_t>(i) < system.infos.size() ? system.infos[i].name : std::to_string(i);
}

} // namespace

Numerics::DirectMatrixType SolverMumps::matrixTypeFor(int fieldMatrixType)
{
    switch (fieldMatrixType)
    {
    case 1:
        return Numerics::DirectMatrixType::SymmetricPositiveDefinite;
    case 2:
        return Numerics::DirectMatrixType::SymmetricIndefinite;
    case 3:
        return Numerics::DirectMatrixType::Unsymmetric;
    default:
        std::cerr << "Unknown matrix type" << '\n';
        throw std::runtime_error("Unknown matrix type");
    }
}

void SolverMumps::solve(mfem::ParBilinearForm& a, mfem::Vector& b, GfVariable& variable,
                        mfem::Array<int> const& essentialTrueDofs, Numerics::DirectMatrixType type)
{
    mfem::ParGridFunction& x = variable.getGridFunction();
    mfem::HypreParMatrix A;
    mfem::Vector X, B;
    formLinearSystemFast(a, essentialTrueDofs, x, b, A, X, B, false);
    holdEmptyRows(A, X, B);
    Numerics::MumpsSolver mumps(MPI_COMM_WORLD, type);
    mumps.SetOperator(A);
    mumps.Mult(B, X);
    a.RecoverFEMSolution(X, b, x);
}

void SolverMumps::solve(mfem::ParSesquilinearForm& a, mfem::Vector& b, GfVariableComplex& variable,
                        mfem::Array<int> const& essentialTrueDofs)
{
    mfem::ParComplexGridFunction& x = variable.getGridFunction();
    mfem::OperatorHandle A;
    mfem::Vector X, B;
    a.FormLinearSystem(essentialTrueDofs, x, b, A, X, B, 0);
    auto* complexMatrix = A.As<mfem::ComplexHypreParMatrix>();
    holdEmptyRows(*complexMatrix, X, B);
    // Complex arithmetic on the complex matrix itself: half the unknowns of its real
    // 2 x 2 block form, and no fill from the coupling of the two halves.
    Numerics::MumpsSolver mumps(complexMatrix->real().GetComm(), Numerics::DirectMatrixType::Unsymmetric);
    mumps.SetOperator(*complexMatrix);
    mumps.Mult(B, X);
    a.RecoverFEMSolution(X, b, x);
}

void SolverMumps::solve(BlockSystem& system)
{
    int const n = system.numBlocks();
    mfem::Array2D<mfem::HypreParMatrix const*> blocks(n, n);
    mfem::Array2D<double> coefficients(n, n);
    for (int i = 0; i < n; ++i)
    {
        for (int j = 0; j < n; ++j)
        {
            blocks(i, j) = nullptr;
            coefficients(i, j) = 1.0;
            if (system.op->IsZeroBlock(i, j)) continue;
            auto const* matrix = dynamic_cast<mfem::HypreParMatrix const*>(&system.op->GetBlock(i, j));
            if (matrix == nullptr)
            {
                // Treating such a block as zero would solve another system than the one
                // assembled.
                throw std::invalid_argument(std::format(
                    "SolverMumps::solve: block ('{}', '{}') of the block system is not an mfem::HypreParMatrix; "
                    "a direct solve needs its assembled entries.",
                    blockName(system, i), blockName(system, j)));
            }
            blocks(i, j) = matrix;
            coefficients(i, j) = system.op->GetBlockCoef(i, j);
        }
    }
    std::unique_ptr<mfem::HypreParMatrix> monolithic(mfem::HypreParMatrixFromBlocks(blocks, &coefficients));
    Numerics::MumpsSolver mumps(MPI_COMM_WORLD, Numerics::DirectMatrixType::Unsymmetric);
    mumps.SetOperator(*monolithic);
    mumps.Mult(*system.rhs, *system.solution);
}

void SolverMumps::solve(mfem::ParBilinearForm& a, mfem::Vector& b, GfVariable& variable,
                        mfem::Array<int> const& essentialTrueDofs, MultiPointConstraints const& constraints)
{
    requireUncondensedForConstraints(a, "SolverMumps::solve");
    mfem::ParGridFunction& x = variable.getGridFunction();
    mfem::HypreParMatrix A;
    mfem::Vector X, R;
    formLinearSystemFast(a, essentialTrueDofs, x, b, A, X, R, false);

    mfem::SparseMatrix const& C = constraints.constraintMatrix;
    // A record unusable on one process only must stop every process before the collective
    // assembly below, where the others would otherwise wait for ever. A right-hand side of
    // another length would be copied past the end of the saddle-point vector.
    Parallel::agreeOnFailure("SolverMumps::solve: the multipoint constraints of another process are invalid.", [&] {
        check(C.Width() == A.Height(), "Incompatible dimensions");
        check(C.Finalized(), "Matrix C is not finalized");
        if (constraints.rhs.Size() != C.Height())
        {
            throw std::invalid_argument(
                std::format("SolverMumps::solve: the multipoint constraints have {} rows but {} right-hand side values.",
                            C.Height(), constraints.rhs.Size()));
        }
    });

    std::unique_ptr<mfem::HypreParMatrix> rows = parallelConstraintRows(C, A);
    std::unique_ptr<mfem::HypreParMatrix> rowsTransposed(rows->Transpose());
    mfem::Array2D<mfem::HypreParMatrix const*> blocks(2, 2);
    blocks(0, 0) = &A;
    blocks(0, 1) = rowsTransposed.get();
    blocks(1, 0) = rows.get();
    blocks(1, 1) = nullptr;
    std::unique_ptr<mfem::HypreParMatrix> saddle(mfem::HypreParMatrixFromBlocks(blocks));

    int const primal = A.Width();
    int const multipliers = C.Height();
    mfem::Vector rhs(primal + multipliers), solution(primal + multipliers);
    rhs.SetVector(R, 0);
    rhs.SetVector(constraints.rhs, primal);
    solution = 0.0;
    Numerics::MumpsSolver mumps(MPI_COMM_WORLD, Numerics::DirectMatrixType::SymmetricIndefinite);
    mumps.SetOperator(*saddle);
    mumps.Mult(rhs, solution);
    X.SetSize(primal);
    for (int i = 0; i < primal; ++i) X(i) = solution(i);
    a.RecoverFEMSolution(X, b, x);
}

} // namespace vornel
