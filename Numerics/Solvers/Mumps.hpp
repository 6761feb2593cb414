#pragma once
// The one wrapper of the MUMPS sparse direct solver that every direct solve of the system
// goes through. It hands MUMPS the distributed rows of a parallel matrix as they lie on
// each process, factorises once per operator, and solves with the right-hand side
// gathered on the first process of the communicator.
#include <linalg/operator.hpp>

#include <memory>
#include <mpi.h>

namespace vornel::Numerics {

// Which factorisation MUMPS uses; the symmetric kinds read one triangle of the matrix.
enum class DirectMatrixType : int
{
    Unsymmetric = 0,
    SymmetricPositiveDefinite = 1,
    SymmetricIndefinite = 2,
};

class MumpsSolver : public mfem::Solver
{
  public:
    // Any type value outside the enumeration factorises as unsymmetric.
    MumpsSolver(MPI_Comm comm, DirectMatrixType type);
    ~MumpsSolver() override;
    MumpsSolver(MumpsSolver const&) = delete;
    MumpsSolver& operator=(MumpsSolver const&) = delete;

    // Analyses and factorises `op`, an mfem::HypreParMatrix (real arithmetic) or an
    // mfem::ComplexHypreParMatrix (complex arithmetic, vectors laid out as the real parts
    // of the local rows followed by their imaginary parts). Collective. A MUMPS failure on
    // any process raises a runtime error on every process naming MUMPS's error code, and
    // leaves the solver without operator and without MUMPS storage.
    void SetOperator(mfem::Operator const& op) override;

    // x = A^-1 b. Collective.
    void Mult(mfem::Vector const& b, mfem::Vector& x) const override;

    bool hasOperator() const;

    // One MUMPS instance with its factors, in real or complex arithmetic.
    struct Factorisation;

  private:
    MPI_Comm comm_;
    DirectMatrixType type_;
    std::unique_ptr<Factorisation> factorisation_;
};

} // namespace vornel::Numerics
