#pragma once
// Rows of a formed system that no element touches (a dof only cells outside a model's
// domain carry, or cells no form covers) leave it singular: multigrid and Krylov methods
// need a unit diagonal there, and the dof must keep its value.

#include "Core/MFEM/Forward.hpp"

namespace vornel {

// The local rows whose stored entries are all zero.
mfem::Array<int> emptyRows(mfem::HypreParMatrix const& A);

// Adds 1 on the diagonal of the local `rows`, in place. Collective over A's communicator;
// nothing changes where no process names a row.
void addUnitDiagonal(mfem::HypreParMatrix& A, mfem::Array<int> const& rows);

// Adds 1 on the diagonal of every row whose stored entries are all zero, in place, and
// returns the local indices of those rows. Collective over A's communicator; a matrix
// without such rows is left untouched.
mfem::Array<int> addUnitDiagonalToZeroRows(mfem::HypreParMatrix& A);

// As above, and the right-hand side of each such row becomes its entry of X: the solve
// then leaves the dof at the value X starts from (zero for a change, the field's value for
// the field itself). Collective.
void holdEmptyRows(mfem::HypreParMatrix& A, mfem::Vector const& X, mfem::Vector& B);

// The same for a complex system, whose vectors hold the real then the imaginary parts: a row
// empty in both parts takes 1 on the real part's diagonal, and both parts of the dof keep
// the values X starts from (the imaginary rows negated where the matrix's convention negates
// them). Collective.
void holdEmptyRows(mfem::ComplexHypreParMatrix& A, mfem::Vector const& X, mfem::Vector& B);

} // namespace vornel
