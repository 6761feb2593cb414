#pragma once
// Rows that no element touches leave a formed matrix singular; multigrid and Krylov
// methods need them to carry a unit diagonal instead.

#include "Core/MFEM/Forward.hpp"

namespace vornel {

// Adds 1 on the diagonal of every row whose stored entries are all zero, in place.
// Collective over A's communicator; a matrix without such rows is left untouched.
void addUnitDiagonalToZeroRows(mfem::HypreParMatrix& A);

} // namespace vornel
