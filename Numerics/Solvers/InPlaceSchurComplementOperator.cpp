#include "Numerics/Solvers/InPlaceSchurComplementOperator.hpp"

#include "Core/Machine/PerformanceTracker.hpp"

#include <mfem.hpp>

#include <algorithm>

namespace vornel {

namespace {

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
    field_offsets_.Append(0);
    circuit_offsets_.Append(0);
    for (int i = 0; i < number_blocks_; ++i)
    {
        BlockInfo const& info = system.infos[static_cast<std::size_t>(i)];
        if (info.kind == BlockInfo::Circuit)
        {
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
    if (number_circuit_blocks_ == 0) return;

    mfem::BlockOperator const& op = *system.op;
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

void InPlaceSchurComplementOperator::applyLowerLeft(mfem::Vector const& fieldValues, mfem::Vector& t) const
{
    // The circuit rows are the transposed coupling columns: every caller assembles a
    // symmetric coupling, so the system's own circuit-row blocks are never read.
    t.SetSize(circuit_size_);
    coupling_operator_->MultTranspose(fieldValues, t);
}

void InPlaceSchurComplementOperator::solveCircuit(mfem::Vector& t) const
{
    bool const main = isMainRank();
    MPI_Reduce(main ? MPI_IN_PLACE : t.GetData(), t.GetData(), circuit_size_, MPI_DOUBLE, MPI_SUM, 0,
               MPI_COMM_WORLD);
    if (main && circuit_size_ > 0)
    {
        mfem::LUFactors lu(const_cast<double*>(circuit_factors_.data()), const_cast<int*>(circuit_pivots_.data()));
        lu.Solve(circuit_size_, 1, t.GetData());
    }
    MPI_Bcast(t.GetData(), circuit_size_, MPI_DOUBLE, 0, MPI_COMM_WORLD);
}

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
        system_.op->Mult(x, y);
        return;
    }
    field_operator_->Mult(x, y);
    mfem::Vector u;
    applyLowerLeft(x, u);
    solveCircuit(u);
    u.Neg();
    coupling_operator_->AddMult(u, y);
}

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
    for (auto const& [f, sf] : field_blocks_)
    {
        mfem::Vector& block = x.GetBlock(sf);
        std::copy(fieldValues.begin() + field_offsets_[f], fieldValues.begin() + field_offsets_[f + 1],
                  block.begin());
    }
    updateResults(b, x);
}

} // namespace vornel
