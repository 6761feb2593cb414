/*
 * Eliminates the circuit unknowns of a block system so that a solver iterates on the field
 * unknowns alone. The constructor sorts the blocks by kind, builds operators over the system's own
 * blocks and factors the circuit matrix on rank 0. solve then keeps a fixed order: updateRHS
 * reduces b, the solver iterates through Mult, and updateResults recovers the circuit values from
 * the finished field values. These three steps meet in solveCircuit, which is collective, so the
 * processes must enter them together. Without circuit blocks Mult applies the whole system, by a
 * one-pass product if findPairedBlocks recognised the layout.
 */
#include "Numerics/Solvers/InPlaceSchurComplementOperator.hpp"

#include "Core/Machine/PerformanceTracker.hpp"

#include <mfem.hpp>

#include <_hypre_parcsr_mv.h>

#include <algorithm>

namespace vornel {

namespace {

// A block's local rows, when it is a matrix of one process that no other column reaches.
hypre_CSRMatrix const* singleProcessRows(mfem::Operator const& block)
{
    // A block of another operator type gives null, which findPairedBlocks takes as a reason to
    // stay with the general product.
    auto const* matrix = dynamic_cast<mfem::HypreParMatrix const*>(&block);
    if (matrix == nullptr) return nullptr;
    int processes = 1;
    MPI_Comm_size(matrix->GetComm(), &processes);
    auto* a = static_cast<hypre_ParCSRMatrix*>(const_cast<mfem::HypreParMatrix&>(*matrix));
    if (processes != 1 || hypre_CSRMatrixNumNonzeros(hypre_ParCSRMatrixOffd(a)) != 0) return nullptr;
    return hypre_ParCSRMatrixDiag(a);
}

// The products of one row of A with two vectors, summed in the row's order from zero as the
// library's product sums each.
inline void rowTimesTwo(hypre_CSRMatrix const* A, HYPRE_Int i, double const* u, double const* v, double& su,
                        double& sv)
{
    HYPRE_Int const* I = hypre_CSRMatrixI(A);
    HYPRE_Int const* J = hypre_CSRMatrixJ(A);
    HYPRE_Complex const* data = hypre_CSRMatrixData(A);
    double a = 0.0, b = 0.0;
    for (HYPRE_Int jj = I[i]; jj < I[i + 1]; ++jj)
    {
        a += data[jj] * u[J[jj]];
        b += data[jj] * v[J[jj]];
    }
    su = a;
    sv = b;
}

// The rank is taken in MPI_COMM_WORLD because solveCircuit reduces to and broadcasts from rank 0
// of that same communicator.
bool isMainRank()
{
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank == 0;
}

} // namespace

InPlaceSchurComplementOperator::InPlaceSchurComplementOperator(BlockSystem& system) : system_(system)
{
    number_blocks_ = system.numBlocks();
    // The offsets are collected as sizes behind a leading zero and summed after the loop: field
    // sizes 5 and 3 give 0, 5, 3 and then 0, 5, 8, so entry k + 1 is the end of block k.
    field_offsets_.Append(0);
    circuit_offsets_.Append(0);
    for (int i = 0; i < number_blocks_; ++i)
    {
        BlockInfo const& info = system.infos[static_cast<std::size_t>(i)];
        if (info.kind == BlockInfo::Circuit)
        {
            // Each pair holds the position among blocks of its kind, then the index in the system.
            // Kinds field, circuit, field give field pairs (0,0), (1,2) and the circuit pair
            // (0,1).
            circuit_blocks_.emplace_back(number_circuit_blocks_++, i);
            circuit_size_ += info.size;
            circuit_offsets_.Append(info.size);
        }
        else
        {
            field_blocks_.emplace_back(static_cast<std::int32_t>(field_blocks_.size()), i);
            field_size_ += info.size;
            field_offsets_.Append(info.size);
        }
    }
    field_offsets_.PartialSum();
    circuit_offsets_.PartialSum();
    height = width = field_size_;
    if (number_circuit_blocks_ == 0)
    {
        findPairedBlocks();
        return;
    }

    mfem::BlockOperator const& op = *system.op;
    // The targets receive pointers to the system's blocks and do not own them, so the system must
    // outlive this object. Coefficients are carried over, and blocks the system leaves empty stay
    // empty.
    auto copyBlocks = [&op](mfem::BlockOperator& target, auto const& rows, auto const& columns) {
        for (auto const& [p, sp] : rows)
            for (auto const& [q, sq] : columns)
                if (!op.IsZeroBlock(sp, sq))
                    target.SetBlock(p, q, const_cast<mfem::Operator*>(&op.GetBlock(sp, sq)), op.GetBlockCoef(sp, sq));
    };
    field_operator_ = std::make_unique<mfem::BlockOperator>(field_offsets_);
    copyBlocks(*field_operator_, field_blocks_, field_blocks_);
    coupling_operator_ = std::make_unique<mfem::BlockOperator>(field_offsets_, circuit_offsets_);
    if (!field_blocks_.empty()) copyBlocks(*coupling_operator_, field_blocks_, circuit_blocks_);

    // D is read from the main process's circuit blocks alone, and factored there only.
    if (!isMainRank()) return;
    mfem::BlockOperator circuit(circuit_offsets_);
    copyBlocks(circuit, circuit_blocks_, circuit_blocks_);
    int const n = circuit_size_;
    circuit_factors_.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0.0);
    mfem::Vector unit(n), column(n);
    // Multiplying by unit vectors reads D one column at a time. Column i starts at i * n, the
    // column-major layout LUFactors works on; for n = 2 the entry in row 1, column 0 lands at
    // index 1. Rank 0 runs these products alone, so the circuit blocks must multiply without the
    // other processes taking part.
    for (int i = 0; i < n; ++i)
    {
        unit = 0.0;
        unit(i) = 1.0;
        circuit.Mult(unit, column);
        std::copy(column.begin(), column.end(), circuit_factors_.begin() + static_cast<std::ptrdiff_t>(i) * n);
    }
    circuit_pivots_.assign(static_cast<std::size_t>(n), 0);
    mfem::LUFactors(circuit_factors_.data(), circuit_pivots_.data()).Factor(n);
}

InPlaceSchurComplementOperator::~InPlaceSchurComplementOperator() = default;

void InPlaceSchurComplementOperator::findPairedBlocks()
{
    mfem::BlockOperator const& op = *system_.op;
    if (number_blocks_ != 2) return;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            if (op.IsZeroBlock(i, j) || singleProcessRows(op.GetBlock(i, j)) == nullptr) return;
    // Neither cast can fail here, since singleProcessRows made the same one on these blocks. The
    // next test compares addresses, so two separate matrices with equal values do not count as a
    // pair.
    auto const* diagonal = dynamic_cast<mfem::HypreParMatrix const*>(&op.GetBlock(0, 0));
    auto const* coupling = dynamic_cast<mfem::HypreParMatrix const*>(&op.GetBlock(0, 1));
    if (&op.GetBlock(1, 1) != diagonal || &op.GetBlock(1, 0) != coupling) return;
    // pairedMult splits x and y at one common row count, so both matrices and both field blocks
    // must have that height.
    if (diagonal->Height() != field_offsets_[1] || coupling->Height() != field_offsets_[1] ||
        field_offsets_[2] != 2 * field_offsets_[1])
        return;
    paired_diagonal_ = diagonal;
    paired_coupling_ = coupling;
    paired_coefficients_[0] = op.GetBlockCoef(0, 0);
    paired_coefficients_[1] = op.GetBlockCoef(0, 1);
    paired_coefficients_[2] = op.GetBlockCoef(1, 0);
    paired_coefficients_[3] = op.GetBlockCoef(1, 1);
}

// D multiplies each half of x into the same half of y, and C crosses them. With D = 2, C = 3, x =
// (1, 4) and coefficients 1, -1, 1, 1 the result is y0 = 2 - 12 = -10 and y1 = 3 + 8 = 11. y must
// not share storage with x, because later rows still read x after y has been written.
void InPlaceSchurComplementOperator::pairedMult(mfem::Vector const& x, mfem::Vector& y) const
{
    hypre_CSRMatrix const* D = singleProcessRows(*paired_diagonal_);
    hypre_CSRMatrix const* C = singleProcessRows(*paired_coupling_);
    HYPRE_Int const n = hypre_CSRMatrixNumRows(D);
    // The matrices must be on the host before the loop, where rowTimesTwo fetches their raw arrays
    // afresh for each row.
    const_cast<mfem::HypreParMatrix&>(*paired_diagonal_).HostRead();
    const_cast<mfem::HypreParMatrix&>(*paired_coupling_).HostRead();
    double const* x0 = x.HostRead();
    double const* x1 = x0 + n;
    double* y0 = y.HostWrite();
    double* y1 = y0 + n;
    double const c00 = paired_coefficients_[0], c01 = paired_coefficients_[1];
    double const c10 = paired_coefficients_[2], c11 = paired_coefficients_[3];
    for (HYPRE_Int i = 0; i < n; ++i)
    {
        double d0, d1, e0, e1;
        rowTimesTwo(D, i, x0, x1, d0, d1);
        rowTimesTwo(C, i, x0, x1, e0, e1);
        // As the block operator adds its blocks into a cleared result, column block by
        // column block.
        y0[i] = (0.0 + c00 * d0) + c01 * e1;
        y1[i] = (0.0 + c10 * e0) + c11 * d1;
    }
}

void InPlaceSchurComplementOperator::applyLowerLeft(mfem::Vector const& fieldValues, mfem::Vector& t) const
{
    // The circuit rows are the transposed coupling columns: every caller assembles a
    // symmetric coupling, so the system's own circuit-row blocks are never read.
    t.SetSize(circuit_size_);
    coupling_operator_->MultTranspose(fieldValues, t);
}

// On entry t holds this process's share of the sum; on return it holds the complete solution
// everywhere. With D = 2 and shares 1 and 3, rank 0 sums to 4, solves to 2 and sends out 2. A
// vector already complete on each process would be counted once per process.
void InPlaceSchurComplementOperator::solveCircuit(mfem::Vector& t) const
{
    bool const main = isMainRank();
    // MPI accepts MPI_IN_PLACE as the send buffer of a reduction at the root only, so the other
    // ranks pass their data. Their t stays a partial share until the broadcast replaces it.
    MPI_Reduce(main ? MPI_IN_PLACE : t.GetData(), t.GetData(), circuit_size_, MPI_DOUBLE, MPI_SUM, 0,
               MPI_COMM_WORLD);
    if (main && circuit_size_ > 0)
    {
        mfem::LUFactors lu(const_cast<double*>(circuit_factors_.data()), const_cast<int*>(circuit_pivots_.data()));
        lu.Solve(circuit_size_, 1, t.GetData());
    }
    MPI_Bcast(t.GetData(), circuit_size_, MPI_DOUBLE, 0, MPI_COMM_WORLD);
}

// Packs the circuit blocks, which may lie between field blocks in v, into one contiguous vector.
// Nothing is summed over the processes here; solveCircuit does that.
void InPlaceSchurComplementOperator::gatherCircuit(mfem::BlockVector const& v, mfem::Vector& out) const
{
    out.SetSize(circuit_size_);
    for (auto const& [q, sq] : circuit_blocks_)
    {
        mfem::Vector const& block = v.GetBlock(sq);
        std::copy(block.begin(), block.end(), out.begin() + circuit_offsets_[q]);
    }
}

void InPlaceSchurComplementOperator::Mult(mfem::Vector const& x, mfem::Vector& y) const
{
    PerformanceTracker tracker("SchurComplementOperator::Mult");
    if (number_circuit_blocks_ == 0)
    {
        if (paired_diagonal_ != nullptr)
            pairedMult(x, y);
        else
            system_.op->Mult(x, y);
        return;
    }
    // This product overwrites y, so it must come before the correction is added. With A_ff = 10,
    // coupling 2, D = 4 and x = 3, y starts at 30, the circuit solve gives 6 / 4 = 1.5, and y ends
    // at 30 - 3 = 27.
    field_operator_->Mult(x, y);
    mfem::Vector u;
    applyLowerLeft(x, u);
    solveCircuit(u);
    u.Neg();
    coupling_operator_->AddMult(u, y);
}

// Copies the field part of b into p, which the caller must have sized, then subtracts the circuit
// contribution. Continuing the numbers in Mult, b_f = 31 and b_c = 8 give h = 2 and p = 31 - 4 =
// 27, which x_f = 3 solves.
void InPlaceSchurComplementOperator::updateRHS(mfem::BlockVector const& b, mfem::Vector& p) const
{
    MFEM_VERIFY(number_circuit_blocks_ > 0, "InPlaceSchurComplementOperator::updateRHS needs circuit blocks.");
    MFEM_VERIFY(p.Size() == field_size_, "InPlaceSchurComplementOperator::updateRHS: p has the wrong size.");
    for (auto const& [f, sf] : field_blocks_)
    {
        mfem::Vector const& block = b.GetBlock(sf);
        std::copy(block.begin(), block.end(), p.begin() + field_offsets_[f]);
    }
    mfem::Vector h;
    gatherCircuit(b, h);
    solveCircuit(h);
    coupling_operator_->AddMult(h, p, -1.0);
}

// Reads the field blocks of x and overwrites its circuit blocks, so the field solution must
// already be in x. For x_f = 3 and b_c = 8 the circuit value is (8 - 6) / 4 = 0.5.
void InPlaceSchurComplementOperator::updateResults(mfem::BlockVector const& b, mfem::BlockVector& x) const
{
    MFEM_VERIFY(number_circuit_blocks_ > 0, "InPlaceSchurComplementOperator::updateResults needs circuit blocks.");
    mfem::Vector fieldValues(field_size_);
    for (auto const& [f, sf] : field_blocks_)
    {
        mfem::Vector const& block = x.GetBlock(sf);
        std::copy(block.begin(), block.end(), fieldValues.begin() + field_offsets_[f]);
    }
    mfem::Vector t, g;
    applyLowerLeft(fieldValues, t);
    gatherCircuit(b, g);
    // Both halves are partial sums over the processes, so one reduction of their
    // difference completes g − t.
    g -= t;
    solveCircuit(g);
    for (auto const& [q, sq] : circuit_blocks_)
    {
        mfem::Vector& block = x.GetBlock(sq);
        std::copy(g.begin() + circuit_offsets_[q], g.begin() + circuit_offsets_[q + 1], block.begin());
    }
}

void InPlaceSchurComplementOperator::solve(mfem::Solver const& solver, mfem::BlockVector& x,
                                           mfem::BlockVector const& b) const
{
    if (number_circuit_blocks_ == 0)
    {
        // Here the operator spans the whole system, so b and x go to the solver without any
        // reduction.
        solver.Mult(b, x);
        return;
    }
    mfem::Vector p(field_size_);
    updateRHS(b, p);
    mfem::Vector fieldValues(field_size_);
    for (auto const& [f, sf] : field_blocks_)
    {
        mfem::Vector const& block = x.GetBlock(sf);
        std::copy(block.begin(), block.end(), fieldValues.begin() + field_offsets_[f]);
    }
    solver.Mult(p, fieldValues);
    // The solution has to be back in x before updateResults, which takes its field values from
    // there.
    for (auto const& [f, sf] : field_blocks_)
    {
        mfem::Vector& block = x.GetBlock(sf);
        std::copy(fieldValues.begin() + field_offsets_[f], fieldValues.begin() + field_offsets_[f + 1],
                  block.begin());
    }
    updateResults(b, x);
}

} // namespace vornel
