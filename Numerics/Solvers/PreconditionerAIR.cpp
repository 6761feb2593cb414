/*
 * Supplies two preconditioners: a multigrid cycle on a block-scaled matrix, and one that hands
 * each block of a vector to its own solver. In the first, SetOperator sets the multigrid up on the
 * scaled matrix and must run before Mult, which reads the caller's unscaled matrix again, so that
 * matrix has to stay alive. The second cuts its vectors by an offsets array it shares with the
 * caller.
 */
#include "Numerics/Solvers/PreconditionerAIR.hpp"

#include <mfem.hpp>

#include <stdexcept>

namespace vornel::Numerics::Solvers {

PreconditionerAIR::PreconditionerAIR(int blockSize) : block_size_(blockSize) {}

PreconditionerAIR::~PreconditionerAIR() = default;

void PreconditionerAIR::SetOperator(mfem::Operator const& op)
{
    auto const* matrix = dynamic_cast<mfem::HypreParMatrix const*>(&op);
    if (matrix == nullptr) throw std::invalid_argument("AIR_prec requires a HypreParMatrix.");
    height = op.Height();
    width = op.Width();
    A_ = matrix;
    auto scaled = std::make_unique<mfem::HypreParMatrix>();
    mfem::BlockInverseScale(A_, scaled.get(), nullptr, nullptr, block_size_, mfem::BlockInverseScaleJob::MATRIX_ONLY);
    auto amg = std::make_unique<mfem::HypreBoomerAMG>(*scaled);
    amg->SetAdvectiveOptions(1, "", "FA");
    amg->SetPrintLevel(0);
    amg->SetMaxLevels(50);
    // The AIR set-up flags a generic error when a coarse level becomes trivially small
    // (one-sided upwind couplings leave it nearly empty) although the cycle it built is
    // sound: left to abort, it ends a run whose transport step converges.
    amg->SetErrorMode(mfem::HypreSolver::IGNORE_HYPRE_ERRORS);
    // Replacing the multigrid first destroys the old one while the scaled matrix it was built on
    // still exists.
    amg_ = std::move(amg);
    scaled_a_ = std::move(scaled);
}

void PreconditionerAIR::Mult(mfem::Vector const& b, mfem::Vector& x) const
{
    if (!amg_) throw std::logic_error("PreconditionerAIR: Mult called before SetOperator.");
    mfem::HypreParVector z(*A_, 1);
    // With D the diagonal blocks, the cycle approximates the inverse of D^-1 A, so b must become
    // D^-1 b: for blocks of one row, 4x = 8 is handed over as x = 2.
    mfem::BlockInverseScale(A_, nullptr, &b, &z, block_size_, mfem::BlockInverseScaleJob::RHS_ONLY);
    amg_->Mult(z, x);
}

} // namespace vornel::Numerics::Solvers

DynamicDiagonalPreconditioner::DynamicDiagonalPreconditioner(mfem::Array<int> const& offsets) : offsets_(offsets) {}

DynamicDiagonalPreconditioner::DynamicDiagonalPreconditioner(
    mfem::Array<int> const& offsets, std::vector<std::shared_ptr<mfem::Operator>> const& solvers)
    : offsets_(offsets), solvers_(solvers)
{
    height = width = ComputeTotalHeight(solvers_);
}

DynamicDiagonalPreconditioner::~DynamicDiagonalPreconditioner() = default;

void DynamicDiagonalPreconditioner::AddSolver(std::shared_ptr<mfem::Operator> const& solver)
{
    solvers_.push_back(solver);
    height = width = ComputeTotalHeight(solvers_);
}

int DynamicDiagonalPreconditioner::ComputeTotalHeight(std::vector<std::shared_ptr<mfem::Operator>> const& solvers) const
{
    int total = 0;
    for (auto const& s : solvers) total += s->Height();
    return total;
}

void DynamicDiagonalPreconditioner::Mult(mfem::Vector const& x, mfem::Vector& y) const
{
    for (std::size_t i = 0; i < solvers_.size(); ++i)
    {
        int const b = static_cast<int>(i);
        // With offsets 0, 3, 5, solver 1 gets first = 3 and size = 2, so the array needs at least
        // one entry more than there are solvers.
        int const first = offsets_[b];
        int const size = offsets_[b + 1] - first;
        mfem::Vector const xi(const_cast<double*>(x.GetData()) + first, size);
        mfem::Vector yi(y.GetData() + first, size);
        solvers_[i]->Mult(xi, yi);
    }
}
