#pragma once
// Preconditioners of the transport and block solves: algebraic multigrid with approximate
// ideal restriction for advection-dominated non-symmetric systems, and one solver per
// block of a block vector.
#include <linalg/operator.hpp>

#include <memory>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Numerics::Solvers {

// BoomerAMG in its AIR mode on the system scaled by the inverse of its diagonal blocks of
// `blockSize` consecutive rows (one element's degrees of freedom for discontinuous
// elements), which is what makes the ideal restriction approximable by distance-1 terms.
class PreconditionerAIR : public mfem::Solver
{
  public:
    explicit PreconditionerAIR(int blockSize);
    ~PreconditionerAIR() override;
    PreconditionerAIR(PreconditionerAIR const&) = delete;
    PreconditionerAIR& operator=(PreconditionerAIR const&) = delete;

    void Mult(mfem::Vector const& b, mfem::Vector& x) const override;
    // Rebuilds the scaled matrix and the multigrid; op must be a HypreParMatrix.
    void SetOperator(mfem::Operator const& op) override;

  private:
    mfem::HypreParMatrix const* A_ = nullptr;
    std::unique_ptr<mfem::HypreParMatrix> scaled_a_;
    std::unique_ptr<mfem::HypreBoomerAMG> amg_;
    int block_size_;
};

} // namespace vornel::Numerics::Solvers

// Applies solver i to block i of its input; blocks beyond the solvers are not written.
class DynamicDiagonalPreconditioner : public mfem::Solver
{
  public:
    // `offsets` must outlive the object.
    explicit DynamicDiagonalPreconditioner(mfem::Array<int> const& offsets);
    DynamicDiagonalPreconditioner(mfem::Array<int> const& offsets,
                                  std::vector<std::shared_ptr<mfem::Operator>> const& solvers);
    ~DynamicDiagonalPreconditioner() override;

    void AddSolver(std::shared_ptr<mfem::Operator> const& solver);
    int ComputeTotalHeight(std::vector<std::shared_ptr<mfem::Operator>> const& solvers) const;
    void Mult(mfem::Vector const& x, mfem::Vector& y) const override;
    // The block solvers keep their own operators.
    void SetOperator(mfem::Operator const&) override {}

  private:
    mfem::Array<int> const& offsets_;
    std::vector<std::shared_ptr<mfem::Operator>> solvers_;
};
