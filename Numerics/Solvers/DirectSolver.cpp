/*
 * Keeps one MUMPS factorisation for repeated solves. The new one is stored only after it has
 * succeeded and the old one is released beforehand, so after a failed setOperator, mult throws.
 */
#include "Numerics/Solvers/DirectSolver.hpp"

#include <mfem.hpp>

#include <stdexcept>

namespace vornel::Numerics {

DirectSolver::DirectSolver(DirectMatrixType type) : type_(type) {}

DirectSolver::~DirectSolver() = default;

void DirectSolver::setOperator(mfem::HypreParMatrix& A)
{
    mumps_.reset();
    auto mumps = std::make_unique<MumpsSolver>(A.GetComm(), type_);
    mumps->SetOperator(A);
    mumps_ = std::move(mumps);
}

void DirectSolver::mult(mfem::Vector const& b, mfem::Vector& x) const
{
    if (!mumps_) throw std::runtime_error("DirectSolver::mult called before setOperator.");
    mumps_->Mult(b, x);
}

} // namespace vornel::Numerics
