#pragma once
// The field part of a block system with small circuit blocks, the circuit unknowns
// eliminated exactly:
//   S = A_ff − A_cf' D⁻¹ A_cf,   p = b_f − A_fc D⁻¹ b_c,   x_c = D⁻¹ (b_c − A_cf x_f)
// with D = A_cc factored once on the main process. A_cf is the system's circuit-row,
// field-column block where it is set and A_fcᵀ where it is not. The solve works in place on
// the system's block vectors: the field blocks of x are the initial guess, and every
// process ends with the same circuit values.
#include "Numerics/Solvers/BlockSystem.hpp"

#include <linalg/operator.hpp>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class InPlaceSchurComplementOperator : public mfem::Operator
{
  public:
    // Factors the circuit-circuit matrix on the main process with the library's LU, without
    // further checks. No communication.
    explicit InPlaceSchurComplementOperator(BlockSystem& system);
    ~InPlaceSchurComplementOperator() override;
    InPlaceSchurComplementOperator(InPlaceSchurComplementOperator const&) = delete;
    InPlaceSchurComplementOperator& operator=(InPlaceSchurComplementOperator const&) = delete;

    // y = S x; without circuit blocks the system's whole operator. Collective.
    void Mult(mfem::Vector const& x, mfem::Vector& y) const override;

    // Solves the full system; `solver` must already hold this operator. Collective.
    void solve(mfem::Solver const& solver, mfem::BlockVector& x, mfem::BlockVector const& b) const;
    // The reduced right-hand side (`field_size_` entries).
    void updateRHS(mfem::BlockVector const& b, mfem::Vector& p) const;
    // The circuit blocks of x from its field blocks.
    void updateResults(mfem::BlockVector const& b, mfem::BlockVector& x) const;

    int fieldSize() const { return field_size_; }
    int circuitSize() const { return circuit_size_; }

  private:
    // t = A_fcᵀ x_f, the local part only.
    void applyLowerLeft(mfem::Vector const& fieldValues, mfem::Vector& t) const;
    // On rank 0 u = D⁻¹ (sum over processes of t), then broadcast to every process.
    void solveCircuit(mfem::Vector& t) const;
    void gatherCircuit(mfem::BlockVector const& v, mfem::Vector& out) const;

    // Without circuit blocks, on one process, a two-block field system whose diagonal blocks
    // are one matrix and whose off-diagonal blocks another (the real and imaginary parts of a
    // complex system): both rows read each matrix in one pass, with the sums the blocks'
    // own products give.
    void findPairedBlocks();
    void pairedMult(mfem::Vector const& x, mfem::Vector& y) const;

    BlockSystem& system_;
    mfem::HypreParMatrix const* paired_diagonal_ = nullptr;
    mfem::HypreParMatrix const* paired_coupling_ = nullptr;
    double paired_coefficients_[4] = {0.0, 0.0, 0.0, 0.0};
    std::int32_t number_circuit_blocks_ = 0;
    std::int32_t circuit_size_ = 0;
    std::int32_t field_size_ = 0;
    std::int32_t number_blocks_ = 0;
    mfem::Array<int> field_offsets_;
    mfem::Array<int> circuit_offsets_;
    std::vector<std::pair<std::int32_t, std::int32_t>> field_blocks_;
    std::vector<std::pair<std::int32_t, std::int32_t>> circuit_blocks_;
    std::unique_ptr<mfem::BlockOperator> field_operator_;
    std::unique_ptr<mfem::BlockOperator> coupling_operator_;
    // LU factors of D with their pivots; main process only.
    std::vector<double> circuit_factors_;
    std::vector<int> circuit_pivots_;
};

} // namespace vornel
