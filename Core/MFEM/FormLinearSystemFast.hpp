#pragma once
// FormLinearSystem with the triple product Pᵀ·A·P done by two direct parallel sparse
// products on non-conforming meshes, where the library's general path is slow, and the
// essential rows and columns eliminated through a marker.
#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

// The library's HypreParMatrix::EliminateRowsCols, entry for entry: the rows and columns of
// `rowsCols` (local true dofs) in A become zero with a unit diagonal, and the returned
// matrix holds what was taken out, in A's order of entries. The library looks every entry's
// column up in the sorted list; a marker per row and per off-process column does the same
// in one pass. Collective.
std::unique_ptr<mfem::HypreParMatrix> eliminateRowsCols(mfem::HypreParMatrix& A, mfem::Array<int> const& rowsCols);

// The library's RAP(A, P), entry for entry and in its order, without its general product
// where P is the identity on a single process (a conforming space). Collective.
std::unique_ptr<mfem::HypreParMatrix> prolongedProduct(mfem::HypreParMatrix& A, mfem::HypreParMatrix& P);

void formLinearSystemFast(mfem::ParBilinearForm& form, mfem::Array<int> const& ess_tdof_list, mfem::Vector& x,
                          mfem::Vector& b, mfem::HypreParMatrix& A, mfem::Vector& X, mfem::Vector& B,
                          bool copy_interior = false);

std::shared_ptr<mfem::HypreParMatrix> formLinearSystemFast(mfem::ParBilinearForm& form,
                                                           mfem::Array<int> const& ess_tdof_list, mfem::Vector& x,
                                                           mfem::Vector& b, mfem::Vector& X, mfem::Vector& B,
                                                           bool copy_interior = false);

} // namespace vornel
