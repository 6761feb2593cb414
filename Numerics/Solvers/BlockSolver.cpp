/*
 * Solves several coupled fields as one symmetric system by preconditioned conjugate gradients,
 * optionally bordered by a few extra scalar unknowns. solve assembles the forms, eliminates the
 * essential dofs of each field, adds each coupling with its transpose and moves known values to
 * the right-hand side. Without a border the iteration works on the block operator; with one it
 * works on a Schur complement that removes the border unknowns. A caller that passes a Kept with a
 * key lets later solves reuse matrices and preconditioners, so that only the right-hand sides are
 * rebuilt. Much of the work is collective, so the processes must take the same branches.
 */
#include "Numerics/Solvers/BlockSolver.hpp"

#include "Core/MFEM/EmptyRows.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Numerics/Solvers/BlockSystem.hpp"
#include "Numerics/Solvers/InPlaceSchurComplementOperator.hpp"
#include "Numerics/Solvers/PreconditionerAIR.hpp"

#include <mfem.hpp>

#include <algorithm>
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
    // Holds the column list by reference, so the list must outlive this operator.
    BorderColumnsBlock(std::vector<mfem::BlockVector> const& columns, int blockIndex, int rows)
        : mfem::Operator(rows, static_cast<int>(columns.size())), columns_(columns), block_index_(blockIndex)
    {
    }

    // x has one entry per border unknown and y one per local row of the field block. y is cleared
    // first because the columns are accumulated into it.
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
    // The vectors hold true dofs, each owned by one process, so the local sums add up without
    // counting shared dofs twice. All processes of the communicator must make this call.
    double local = a * b;
    MPI_Allreduce(MPI_IN_PLACE, &local, 1, MPI_DOUBLE, MPI_SUM, comm);
    return local;
}

// The integrators of a field's main form, which its registrations add to.
int integratorCount(WeakFormField const& field)
{
    // Counts domain, boundary, interior face and boundary face integrators. An integrator added
    // since the operators were kept changes the count and so forces a rebuild.
    auto& form = field.getBilinearForm();
    return form.GetDBFI()->Size() + form.GetBBFI()->Size() + form.GetFBFI()->Size() + form.GetBFBFI()->Size();
}

} // namespace

// The operators of one assembly: each field's block with its essential dofs eliminated and
// the part eliminated, each coupling as assembled and with both fields' essential dofs
// eliminated, and the preconditioners; what they were built under, to tell whether they
// serve another solve.
struct BlockSolver::Kept::Operators
{
    // The stamps are filled in only after a solve that is to be kept; until then their defaults of
    // -1 and 0 stand.
    struct Field
    {
        long space_sequence = -1;
        long mesh_sequence = -1;
        long nodes_sequence = -1;
        std::uint64_t assembly = 0;
        int integrators = 0;
        mfem::Array<int> essential;
        std::unique_ptr<mfem::HypreParMatrix> matrix;
        std::unique_ptr<mfem::HypreParMatrix> eliminated;
        // The rows that no form touches, given a unit diagonal.
        mfem::Array<int> untouched;
    };
    // assembled still has the essential rows and columns, because the lifting of prescribed values
    // needs them. reduced has them removed and goes into block (row, col), while its transpose
    // goes into (col, row).
    struct Coupling
    {
        int row = 0;
        int col = 0;
        std::unique_ptr<mfem::HypreParMatrix> assembled;
        std::unique_ptr<mfem::HypreParMatrix> reduced;
        std::unique_ptr<mfem::HypreParMatrix> transposed;
    };
    std::vector<double> key;
    double coupling_coefficient = 0.0;
    std::size_t coupling_blocks = 0;
    std::vector<Field> fields;
    std::vector<Coupling> couplings;
    // Declared last, so they are destroyed before the matrices they were built from.
    std::vector<std::shared_ptr<mfem::Operator>> preconditioners;

    // Whether these operators are those a fresh assembly would build now; this process's view.
    bool serve(WeakFormManager const& manager, std::vector<FieldSpec> const& specs, double coefficient,
               std::vector<double> const& now) const
    {
        // Comparing the number of fields here also guards the loop below, which indexes the kept
        // fields by the manager's field number. Key values must match exactly, without a
        // tolerance.
        if (key != now || coupling_coefficient != coefficient ||
            coupling_blocks != manager.getCouplings().size() ||
            fields.size() != static_cast<std::size_t>(manager.numberOfFields()))
            return false;
        for (std::size_t j = 0; j < fields.size(); ++j)
        {
            auto const& field = manager.field(static_cast<int>(j));
            auto const& kept = fields[j];
            auto const& space = field.getSpace();
            auto const& essential = specs[j].essentialTrueDofs;
            // One difference is enough to refuse: a refined mesh, an updated space, moved nodes, a
            // new assembly or another set of essential dofs. The dofs are compared in order, so
            // the same dofs listed differently also count as a change.
            if (kept.space_sequence != space.GetSequence() || kept.mesh_sequence != space.GetMesh()->GetSequence() ||
                kept.nodes_sequence != space.GetMesh()->GetNodesSequence() ||
                kept.assembly != field.bilinearAssemblyStamp() || kept.integrators != integratorCount(field) ||
                kept.essential.Size() != essential.Size() ||
                !std::equal(essential.begin(), essential.end(), kept.essential.begin()))
                return false;
        }
        return true;
    }
};

std::pair<bool, double> BlockSolver::solve(WeakFormManager& manager, std::vector<FieldSpec> specs,
                                           double couplingCoefficient, Settings const& settings, Border* border,
                                           Kept* kept)
{
    int const n = manager.numberOfFields();
    if (static_cast<int>(specs.size()) != n)
        throw std::runtime_error("BlockSolver::solve: one FieldSpec per manager field is required.");
    // The communicator comes from the first field, so the manager must have at least one.
    MPI_Comm const comm = manager.field(0).getSpace().GetComm();

    // A condensed field forms its system through its own condensation, which is not kept.
    bool keyed = kept != nullptr && kept->key_.has_value();
    for (int j = 0; j < n; ++j) keyed = keyed && !manager.field(j).usesStaticCondensation();
    bool reuse = false;
    if (kept != nullptr)
    {
        int local = keyed && kept->operators_ && kept->operators_->serve(manager, specs, couplingCoefficient, *kept->key_)
                        ? 1
                        : 0;
        // The minimum makes one refusal binding for all. If some processes rebuilt while others
        // reused, the collective assembly calls would no longer match up. For the same reason
        // either all processes pass a Kept or none does.
        MPI_Allreduce(MPI_IN_PLACE, &local, 1, MPI_INT, MPI_MIN, comm);
        reuse = local == 1;
        kept->kept_last_ = reuse;
        // Dropping the old operators before assembling frees their memory, and an exception
        // further on leaves nothing outdated behind.
        if (!reuse) kept->operators_.reset();
    }
    std::shared_ptr<Kept::Operators> operators = reuse ? kept->operators_ : std::make_shared<Kept::Operators>();
    {
        PerformanceTracker tracker("BlockSolver::assemble");
        if (reuse)
            for (int j = 0; j < n; ++j)
            {
                // The matrices stand, but loads may have changed, so only the linear forms are
                // assembled again.
                manager.field(j).getLinearForm().Update();
                manager.field(j).assembleLinearForm();
            }
        else
            manager.assembleBlockSystem();
    }

    std::vector<mfem::HypreParMatrix*> A(static_cast<std::size_t>(n));
    std::vector<mfem::Vector> X(static_cast<std::size_t>(n)), B(static_cast<std::size_t>(n));
    // Running sum of the local block heights: fields of 100 and 40 rows give 0, 100, 140.
    mfem::Array<int> offsets(n + 1);
    offsets[0] = 0;
    {
        PerformanceTracker tracker("BlockSolver::formLinearSystem");
        if (!reuse) operators->fields.resize(static_cast<std::size_t>(n));
        for (int j = 0; j < n; ++j)
        {
            auto& field = manager.field(j);
            auto& form = field.getBilinearForm();
            auto& held = operators->fields[static_cast<std::size_t>(j)];
            auto const& essential = specs[j].essentialTrueDofs;
            if (field.usesStaticCondensation())
            {
                // Condensation yields a smaller system than the space's true size, which is why
                // the offsets are taken from the matrix height. The final argument 1 copies the
                // interior values of the current solution into X as a starting guess.
                held.matrix = std::make_unique<mfem::HypreParMatrix>();
                form.FormLinearSystem(essential, specs[j].solution.get(), field.getLinearForm(), *held.matrix, X[j],
                                      B[j], 1);
            }
            else
            {
                // As the library forms a system, with the eliminated part held apart so that
                // a kept block takes the next values of the essential dofs.
                if (!reuse)
                {
                    // The argument 0 keeps explicit zeros in the sparsity pattern. The form must
                    // be finalized before it can be assembled in parallel.
                    form.Finalize(0);
                    held.matrix.reset(form.ParallelAssemble());
                    // The returned part holds the entries cut out of the matrix; adding it back
                    // would give the matrix before elimination.
                    held.eliminated.reset(held.matrix->EliminateRowsCols(essential));
                }
                auto const& space = field.getSpace();
                X[j].SetSize(space.GetTrueVSize());
                B[j].SetSize(space.GetTrueVSize());
                // The transposed prolongation sums the contributions of shared dofs onto their
                // owners, whereas the solution is merely restricted to the true dofs.
                space.GetProlongationMatrix()->MultTranspose(field.getLinearForm(), B[j]);
                space.GetRestrictionMatrix()->Mult(specs[j].solution.get(), X[j]);
                // Moves the prescribed values to the right-hand side. For the matrix rows (2, -1)
                // and (-1, 2) with the first dof fixed at 3, the second equation becomes 2x = b +
                // 3.
                held.matrix->EliminateBC(*held.eliminated, essential, X[j], B[j]);
            }
            A[j] = held.matrix.get();
            offsets[j + 1] = offsets[j] + A[j]->Height();
        }
    }
    // f is the right-hand side. e starts as the current solution, prescribed values included, and
    // ends as the new one.
    mfem::BlockVector f(offsets), e(offsets);
    for (int j = 0; j < n; ++j)
    {
        f.GetBlock(j) = B[j];
        e.GetBlock(j) = X[j];
    }
    // The block operator only points to its blocks; the matrices stay owned by operators, which
    // lives to the end of the solve.
    mfem::BlockOperator fieldOperator(offsets);
    for (int j = 0; j < n; ++j) fieldOperator.SetBlock(j, j, A[j]);

    {
        PerformanceTracker tracker("BlockSolver::formCouplings");
        if (!reuse)
            for (auto const& block : manager.getCouplings())
            {
                auto& held = operators->couplings.emplace_back();
                held.row = block.row;
                held.col = block.col;
                mfem::OperatorHandle handle(mfem::Operator::Hypre_ParCSR);
                // Empty dof lists leave the coupling uneliminated, so that the assembled matrix
                // still shows how prescribed values act on the other field.
                block.form->FormRectangularSystemMatrix(mfem::Array<int>(), mfem::Array<int>(), handle);
                // The form keeps the matrix the handle points to; the solve works on its own copy.
                held.assembled = std::make_unique<mfem::HypreParMatrix>(*handle.As<mfem::HypreParMatrix>());
                held.reduced = std::make_unique<mfem::HypreParMatrix>(*held.assembled);
                // EliminateCols returns the removed part as a new matrix owned by the caller. It
                // is deleted at once, as the assembled copy already serves for the lifting.
                delete held.reduced->EliminateCols(specs[block.col].essentialTrueDofs);
                held.reduced->EliminateRows(specs[block.row].essentialTrueDofs);
                // Transposing after both eliminations keeps the two off-diagonal blocks exact
                // transposes, and conjugate gradients rely on that symmetry.
                held.transposed.reset(held.reduced->Transpose());
            }
        for (auto const& held : operators->couplings)
        {
            int const r = held.row;
            int const c = held.col;
            // The prescribed values of each field act on the free rows of the other through
            // the coupling: they move to those rows' right-hand side.
            auto prescribed = [&](int j) {
                // Holds zero except at the essential dofs, so that multiplying by the coupling
                // yields the known contribution alone.
                mfem::Vector values(e.GetBlock(j).Size());
                values = 0.0;
                for (int d : specs[j].essentialTrueDofs) values(d) = e.GetBlock(j)(d);
                return values;
            };
            mfem::Vector lifted(f.GetBlock(r).Size());
            held.assembled->Mult(prescribed(c), lifted);
            // Essential rows must keep the right-hand side set by the elimination, so their lifted
            // entries are cleared. On a free row, a coupling entry of 0.5 with coefficient 2 and a
            // prescribed value of 3 lowers the right-hand side by 3.
            lifted.SetSubVector(specs[r].essentialTrueDofs, 0.0);
            f.GetBlock(r).Add(-couplingCoefficient, lifted);
            lifted.SetSize(f.GetBlock(c).Size());
            held.assembled->MultTranspose(prescribed(r), lifted);
            lifted.SetSubVector(specs[c].essentialTrueDofs, 0.0);
            f.GetBlock(c).Add(-couplingCoefficient, lifted);
            fieldOperator.SetBlock(r, c, held.reduced.get(), couplingCoefficient);
            fieldOperator.SetBlock(c, r, held.transposed.get(), couplingCoefficient);
        }
    }

    // A dof that no form touches (one that only cells outside the model carry) has an empty
    // row in its field's block and in every coupling, which leaves the system singular: it
    // takes a unit diagonal and keeps the value it starts from, as in a solve of one field.
    if (!reuse)
        for (int j = 0; j < n; ++j)
        {
            if (manager.field(j).usesStaticCondensation()) continue;
            auto& held = operators->fields[static_cast<std::size_t>(j)];
            // Starts from the empty rows of the field's own block and strikes out those that a
            // coupling fills; what remains is touched by nothing.
            std::vector<char> empty(static_cast<std::size_t>(A[j]->Height()), 0);
            for (int i : emptyRows(*A[j])) empty[static_cast<std::size_t>(i)] = 1;
            auto keepEmpty = [&](mfem::HypreParMatrix const& coupling) {
                std::vector<char> alsoEmpty(empty.size(), 0);
                for (int i : emptyRows(coupling)) alsoEmpty[static_cast<std::size_t>(i)] = 1;
                for (std::size_t i = 0; i < empty.size(); ++i) empty[i] = static_cast<char>(empty[i] && alsoEmpty[i]);
            };
            for (auto const& coupling : operators->couplings)
            {
                // The uneliminated coupling is examined, since removing essential columns can
                // empty a row that a form does touch.
                if (coupling.row == j) keepEmpty(*coupling.assembled);
                if (coupling.col == j)
                {
                    // When the field is the column side of a coupling, its dofs are columns there,
                    // so the transpose is needed to see them as rows.
                    std::unique_ptr<mfem::HypreParMatrix> const transposed(coupling.assembled->Transpose());
                    keepEmpty(*transposed);
                }
            }
            held.untouched.SetSize(0);
            for (std::size_t i = 0; i < empty.size(); ++i)
                if (empty[i]) held.untouched.Append(static_cast<int>(i));
            // Changes the field's matrix in place, and so has to happen before the preconditioner
            // is built from it.
            addUnitDiagonal(*A[j], held.untouched);
        }
    // Also runs with reused operators, because the starting values can differ between solves. With
    // the unit diagonal, the equation reads x = e and such a row has no residual from the start.
    for (int j = 0; j < n; ++j)
        for (int i : operators->fields[static_cast<std::size_t>(j)].untouched) f.GetBlock(j)(i) = e.GetBlock(j)(i);

    int const k = border != nullptr ? static_cast<int>(border->columns.size()) : 0;
    // The declaration order follows the dependencies: destruction runs from the Schur complement
    // through the system and the border blocks to the columns they refer to.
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
            // The cast selects the plain vector assignment, which copies the entries and keeps the
            // block layout. This relies on the equal length checked above.
            static_cast<mfem::Vector&>(zeroed) = column;
            for (int j = 0; j < n; ++j) zeroed.GetBlock(j).SetSubVector(specs[j].essentialTrueDofs, 0.0);
        }
        mfem::Array<int> extended(offsets);
        // Adds the border as one more block: offsets 0, 100, 140 with two border unknowns become
        // 0, 100, 140, 142.
        extended.Append(offsets[n] + k);
        std::vector<BlockInfo> infos;
        for (int j = 0; j < n; ++j) infos.push_back({"field", A[j]->Height(), BlockInfo::Field});
        infos.push_back({"border", k, BlockInfo::Circuit});
        system = std::make_unique<BlockSystem>(extended, infos);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c)
                if (!fieldOperator.IsZeroBlock(r, c))
                    system->op->SetBlock(r, c, &fieldOperator.GetBlock(r, c), fieldOperator.GetBlockCoef(r, c));
        // The border rows are the transposes of the border columns, so the extended system stays
        // symmetric. The bare pointers stay valid because borderBlocks owns both operators.
        for (int j = 0; j < n; ++j)
        {
            auto* columnsBlock =
                borderBlocks.emplace_back(std::make_unique<BorderColumnsBlock>(zeroedColumns, j, A[j]->Height())).get();
            auto* transposed = borderBlocks.emplace_back(std::make_unique<mfem::TransposeOperator>(columnsBlock)).get();
            system->op->SetBlock(j, n, columnsBlock);
            system->op->SetBlock(n, j, transposed);
        }
        // The system refers to the caller's matrix directly, so border has to stay alive and
        // unchanged during the solve.
        system->op->SetBlock(n, n, &border->matrix);
        schur = std::make_unique<InPlaceSchurComplementOperator>(*system);
    }

    // Residual of the field equations at the starting values. The border's share is included only
    // if its solution from an earlier call has the right length; otherwise those unknowns count as
    // zero.
    mfem::Vector rho(f);
    fieldOperator.AddMult(e, rho, -1.0);
    if (schur && border->solution.Size() == k)
        for (int i = 0; i < k; ++i) rho.Add(-border->solution(i), zeroedColumns[static_cast<std::size_t>(i)]);
    double const initialResidualNorm = std::sqrt(globalDot(comm, rho, rho));

    // Built only now, when the matrices have both their eliminations and their unit diagonals.
    // Reused operators bring their preconditioners along.
    if (!reuse)
    {
        PerformanceTracker tracker("BlockSolver::buildPreconditioners");
        for (int j = 0; j < n; ++j)
            operators->preconditioners.push_back(specs[j].preconditionerFactory(*A[j], manager.field(j).getSpace()));
    }
    DynamicDiagonalPreconditioner preconditioner(offsets, operators->preconditioners);

    mfem::CGSolver cg(comm);
    cg.SetRelTol(settings.relativeTolerance);
    cg.SetAbsTol(settings.absoluteTolerance);
    cg.SetMaxIter(settings.maxIterations);
    cg.SetPrintLevel(settings.printLevel);
    // Makes the iteration start from e instead of zero, so a good previous solution saves
    // iterations.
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
            // The difference of the two products is the share of the essential entries. For a
            // column (2, 5) with the first entry essential and prescribed as 3, that share is 6,
            // and a right-hand side of 10 becomes 4.
            auto const& column = border->columns[static_cast<std::size_t>(i)];
            // The essential entries of a border row go to its right-hand side.
            q(i) = border->rhs(i) - (globalDot(comm, column, e) - globalDot(comm, zeroedColumns[i], e));
        }
        for (int j = 0; j < n; ++j)
        {
            system->rhs->GetBlock(j) = f.GetBlock(j);
            system->solution->GetBlock(j) = e.GetBlock(j);
        }
        // q is already summed over the processes. It is entered on the main process and left zero
        // on the others, so a sum over processes counts it once.
        system->rhs->GetBlock(n) = 0.0;
        if (Parallel::isMain()) system->rhs->GetBlock(n) = q;
        system->solution->GetBlock(n) = 0.0;
        {
            PerformanceTracker tracker("BlockSolver::cgSolve");
            schur->solve(cg, *system->solution, *system->rhs);
        }
        for (int j = 0; j < n; ++j) e.GetBlock(j) = system->solution->GetBlock(j);
        // Kept in the caller's border, where a following call can use it for its initial residual.
        border->solution.SetSize(k);
        border->solution = system->solution->GetBlock(n);
    }
    else
    {
        PerformanceTracker tracker("BlockSolver::cgSolve");
        cg.Mult(f, e);
    }

    bool const converged = cg.GetConverged();
    // Every process says so, whatever the log level: the caller reads this line, not a log.
    if (!converged)
    {
        std::cout << "[BlockSolver] CG did not converge in " << cg.GetNumIterations() << " iterations (final residual "
                  << cg.GetFinalNorm() << ").\n";
    }
    // The result is written back even without convergence; the returned flag tells the caller. For
    // a condensed field, the recovery also computes the eliminated interior dofs.
    for (int j = 0; j < n; ++j)
    {
        X[j] = e.GetBlock(j);
        manager.field(j).getBilinearForm().RecoverFEMSolution(X[j], manager.field(j).getLinearForm(),
                                                              specs[j].solution.get());
    }
    // The operators do not depend on whether the iteration converged, so they are kept either way.
    // The stamps are recorded together with the key, and the whole set is handed over last, so
    // kept never holds one that is half filled.
    if (keyed && !reuse)
    {
        operators->key = *kept->key_;
        operators->coupling_coefficient = couplingCoefficient;
        operators->coupling_blocks = manager.getCouplings().size();
        for (int j = 0; j < n; ++j)
        {
            auto const& field = manager.field(j);
            auto& held = operators->fields[static_cast<std::size_t>(j)];
            held.space_sequence = field.getSpace().GetSequence();
            held.mesh_sequence = field.getSpace().GetMesh()->GetSequence();
            held.nodes_sequence = field.getSpace().GetMesh()->GetNodesSequence();
            held.assembly = field.bilinearAssemblyStamp();
            held.integrators = integratorCount(field);
            held.essential = specs[j].essentialTrueDofs;
        }
        kept->operators_ = operators;
    }
    // The norm belongs to the start of the solve, not its end, which lets a caller measure how far
    // the previous solution was from satisfying the new system.
    return {converged, initialResidualNorm};
}

} // namespace vornel
