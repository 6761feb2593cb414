#include "Numerics/Solvers/BlockSolver.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Numerics/Solvers/BlockSystem.hpp"
#include "Numerics/Solvers/InPlaceSchurComplementOperator.hpp"
#include "Numerics/Solvers/PreconditionerAIR.hpp"
#include "Numerics/Solvers/SolverOutput.hpp"

#include <mfem.hpp>

#include <cmath>
#include <iostream>
#include <stdexcept>

namespace vornel {

namespace {

// Field block j of the border columns: y = Σ_i x_i · (block j of column i), and the
// transposed application as local dot products, which the Schur complement sums over the
// processes itself.
class BorderColumnsBlock : public mfem::Operator
{
  public:
    BorderColumnsBlock(std::vector<mfem::BlockVector> const& columns, int blockIndex, int rows)
        : mfem::Operator(rows, static_cast<int>(columns.size())), columns_(columns), block_index_(blockIndex)
    {
    }

    void Mult(mfem::Vector const& x, mfem::Vector& y) const override
    {
        y = 0.0;
        for (std::size_t i = 0; i < columns_.size(); ++i)
            y.Add(x(static_cast<int>(i)), columns_[i].GetBlock(block_index_));
    }

    void MultTranspose(mfem::Vector const& x, mfem::Vector& y) const override
    {
        for (std::size_t i = 0; i < columns_.size(); ++i) y(static_cast<int>(i)) = columns_[i].GetBlock(block_index_) * x;
    }

  private:
    std::vector<mfem::BlockVector> const& columns_;
    int block_index_;
};

// A dot product of full-length vectors summed over the processes of `comm`.
double globalDot(MPI_Comm comm, mfem::Vector const& a, mfem::Vector const& b)
{
    double local = a * b;
    MPI_Allreduce(MPI_IN_PLACE, &local, 1, MPI_DOUBLE, MPI_SUM, comm);
    return local;
}

} // namespace

std::pair<bool, double> BlockSolver::solve(WeakFormManager& manager, std::vector<FieldSpec> specs,
                                           double couplingCoefficient, Settings const& settings, Border* border)
{
    int const n = manager.numberOfFields();
    if (static_cast<int>(specs.size()) != n)
        throw std::runtime_error("BlockSolver::solve: one FieldSpec per manager field is required.");
    {
        PerformanceTracker tracker("BlockSolver::assemble");
        manager.assembleBlockSystem();
    }
    MPI_Comm const comm = manager.field(0).getSpace().GetComm();

    std::vector<std::unique_ptr<mfem::HypreParMatrix>> A(static_cast<std::size_t>(n));
    std::vector<mfem::Vector> X(static_cast<std::size_t>(n)), B(static_cast<std::size_t>(n));
    mfem::Array<int> offsets(n + 1);
    offsets[0] = 0;
    {
        PerformanceTracker tracker("BlockSolver::formLinearSystem");
        for (int j = 0; j < n; ++j)
        {
            auto& field = manager.field(j);
            A[j] = std::make_unique<mfem::HypreParMatrix>();
            field.getBilinearForm().FormLinearSystem(specs[j].essentialTrueDofs, specs[j].solution.get(),
                                                     field.getLinearForm(), *A[j], X[j], B[j], 1);
            offsets[j + 1] = offsets[j] + A[j]->Height();
        }
    }
    mfem::BlockVector f(offsets), e(offsets);
    for (int j = 0; j < n; ++j)
    {
        f.GetBlock(j) = B[j];
        e.GetBlock(j) = X[j];
    }
    mfem::BlockOperator fieldOperator(offsets);
    for (int j = 0; j < n; ++j) fieldOperator.SetBlock(j, j, A[j].get());

    std::vector<std::unique_ptr<mfem::HypreParMatrix>> couplings;
    {
        PerformanceTracker tracker("BlockSolver::formCouplings");
        for (auto const& block : manager.getCouplings())
        {
            int const r = block.row;
            int const c = block.col;
            mfem::OperatorHandle handle(mfem::Operator::Hypre_ParCSR);
            block.form->FormRectangularSystemMatrix(mfem::Array<int>(), mfem::Array<int>(), handle);
            // The form keeps the matrix the handle points to; the solve works on its own copy.
            auto coupling = std::make_unique<mfem::HypreParMatrix>(*handle.As<mfem::HypreParMatrix>());
            // The prescribed values of each field act on the free rows of the other through
            // the coupling: they move to those rows' right-hand side before their columns go.
            auto prescribed = [&](int j) {
                mfem::Vector values(e.GetBlock(j).Size());
                values = 0.0;
                for (int d : specs[j].essentialTrueDofs) values(d) = e.GetBlock(j)(d);
                return values;
            };
            mfem::Vector lifted(f.GetBlock(r).Size());
            coupling->Mult(prescribed(c), lifted);
            lifted.SetSubVector(specs[r].essentialTrueDofs, 0.0);
            f.GetBlock(r).Add(-couplingCoefficient, lifted);
            lifted.SetSize(f.GetBlock(c).Size());
            coupling->MultTranspose(prescribed(r), lifted);
            lifted.SetSubVector(specs[c].essentialTrueDofs, 0.0);
            f.GetBlock(c).Add(-couplingCoefficient, lifted);
            delete coupling->EliminateCols(specs[c].essentialTrueDofs);
            coupling->EliminateRows(specs[r].essentialTrueDofs);
            couplings.push_back(std::move(coupling));
            couplings.emplace_back(couplings.back()->Transpose());
            fieldOperator.SetBlock(block.row, block.col, couplings[couplings.size() - 2].get(), couplingCoefficient);
            fieldOperator.SetBlock(block.col, block.row, couplings.back().get(), couplingCoefficient);
        }
    }

    int const k = border != nullptr ? static_cast<int>(border->columns.size()) : 0;
    std::vector<mfem::BlockVector> zeroedColumns;
    std::vector<std::unique_ptr<mfem::Operator>> borderBlocks;
    std::unique_ptr<BlockSystem> system;
    std::unique_ptr<InPlaceSchurComplementOperator> schur;
    if (k >= 1)
    {
        // The products below are collective: a wrong length on one process stops all of them.
        Parallel::agreeOnFailure("BlockSolver::solve: a border column does not have the field length on another "
                                 "process.",
                                 [&] {
                                     for (mfem::Vector const& column : border->columns)
                                         if (column.Size() != offsets[n])
                                             throw std::invalid_argument(
                                                 "BlockSolver::solve: a border column does not have the field length.");
                                 });
        zeroedColumns.reserve(static_cast<std::size_t>(k));
        for (mfem::Vector const& column : border->columns)
        {
            mfem::BlockVector& zeroed = zeroedColumns.emplace_back(offsets);
            static_cast<mfem::Vector&>(zeroed) = column;
            for (int j = 0; j < n; ++j) zeroed.GetBlock(j).SetSubVector(specs[j].essentialTrueDofs, 0.0);
        }
        mfem::Array<int> extended(offsets);
        extended.Append(offsets[n] + k);
        std::vector<BlockInfo> infos;
        for (int j = 0; j < n; ++j) infos.push_back({"field", A[j]->Height(), BlockInfo::Field});
        infos.push_back({"border", k, BlockInfo::Circuit});
        system = std::make_unique<BlockSystem>(extended, infos);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c)
                if (!fieldOperator.IsZeroBlock(r, c))
                    system->op->SetBlock(r, c, &fieldOperator.GetBlock(r, c), fieldOperator.GetBlockCoef(r, c));
        for (int j = 0; j < n; ++j)
        {
            auto* columnsBlock =
                borderBlocks.emplace_back(std::make_unique<BorderColumnsBlock>(zeroedColumns, j, A[j]->Height())).get();
            auto* transposed = borderBlocks.emplace_back(std::make_unique<mfem::TransposeOperator>(columnsBlock)).get();
            system->op->SetBlock(j, n, columnsBlock);
            system->op->SetBlock(n, j, transposed);
        }
        system->op->SetBlock(n, n, &border->matrix);
        schur = std::make_unique<InPlaceSchurComplementOperator>(*system);
    }

    mfem::Vector rho(f);
    fieldOperator.AddMult(e, rho, -1.0);
    if (schur && border->solution.Size() == k)
        for (int i = 0; i < k; ++i) rho.Add(-border->solution(i), zeroedColumns[static_cast<std::size_t>(i)]);
    double const initialResidualNorm = std::sqrt(globalDot(comm, rho, rho));

    std::vector<std::shared_ptr<mfem::Operator>> preconditioners;
    {
        PerformanceTracker tracker("BlockSolver::buildPreconditioners");
        for (int j = 0; j < n; ++j)
            preconditioners.push_back(specs[j].preconditionerFactory(*A[j], manager.field(j).getSpace()));
    }
    DynamicDiagonalPreconditioner preconditioner(offsets, preconditioners);

    mfem::CGSolver cg(A[0]->GetComm());
    cg.SetRelTol(settings.relativeTolerance);
    cg.SetAbsTol(settings.absoluteTolerance);
    cg.SetMaxIter(settings.maxIterations);
    Numerics::setSolverOutput(cg, settings.printLevel != 0);
    cg.iterative_mode = true;
    if (schur)
        cg.SetOperator(*schur);
    else
        cg.SetOperator(fieldOperator);
    cg.SetPreconditioner(preconditioner);

    if (schur)
    {
        mfem::Vector q(k);
        for (int i = 0; i < k; ++i)
        {
            auto const& column = border->columns[static_cast<std::size_t>(i)];
            // The essential entries of a border row go to its right-hand side.
            q(i) = border->rhs(i) - (globalDot(comm, column, e) - globalDot(comm, zeroedColumns[i], e));
        }
        for (int j = 0; j < n; ++j)
        {
            system->rhs->GetBlock(j) = f.GetBlock(j);
            system->solution->GetBlock(j) = e.GetBlock(j);
        }
        system->rhs->GetBlock(n) = 0.0;
        if (Parallel::isMain()) system->rhs->GetBlock(n) = q;
        system->solution->GetBlock(n) = 0.0;
        {
            PerformanceTracker tracker("BlockSolver::cgSolve");
            schur->solve(cg, *system->solution, *system->rhs);
        }
        for (int j = 0; j < n; ++j) e.GetBlock(j) = system->solution->GetBlock(j);
        border->solution.SetSize(k);
        border->solution = system->solution->GetBlock(n);
    }
    else
    {
        PerformanceTracker tracker("BlockSolver::cgSolve");
        cg.Mult(f, e);
    }

    bool const converged = cg.GetConverged();
    if (!converged && Logger::getLogLevel() <= Verbosity::WARNING)
    {
        std::cout << "[BlockSolver] CG did not converge in " << cg.GetNumIterations() << " iterations (final residual "
                  << cg.GetFinalNorm() << ").\n";
    }
    for (int j = 0; j < n; ++j)
    {
        X[j] = e.GetBlock(j);
        manager.field(j).getBilinearForm().RecoverFEMSolution(X[j], manager.field(j).getLinearForm(),
                                                              specs[j].solution.get());
    }
    HYPRE_ClearAllErrors();
    return {converged, initialResidualNorm};
}

} // namespace vornel
