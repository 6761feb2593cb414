#pragma once
// A reusable factorisation: factorise once, apply many times.
#include "Numerics/Solvers/Mumps.hpp"

#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Numerics {

class DirectSolver
{
  public:
    explicit DirectSolver(DirectMatrixType type);
    ~DirectSolver();
    DirectSolver(DirectSolver const&) = delete;
    DirectSolver& operator=(DirectSolver const&) = delete;

    // Factorises A on its communicator, replacing (and first releasing) any earlier
    // factorisation. A must stay alive while the solver is used.
    void setOperator(mfem::HypreParMatrix& A);
    // x = A^-1 b with the current factorisation.
    void mult(mfem::Vector const& b, mfem::Vector& x) const;

  private:
    DirectMatrixType type_;
    std::unique_ptr<MumpsSolver> mumps_;
};

} // namespace vornel::Numerics
