#pragma once
// FormLinearSystem with the triple product Pᵀ·A·P done by two direct parallel sparse
// products on non-conforming meshes, where the library's general path is slow.
#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

void formLinearSystemFast(mfem::ParBilinearForm& form, mfem::Array<int> const& ess_tdof_list, mfem::Vector& x,
                          mfem::Vector& b, mfem::HypreParMatrix& A, mfem::Vector& X, mfem::Vector& B,
                          bool copy_interior = false);

std::shared_ptr<mfem::HypreParMatrix> formLinearSystemFast(mfem::ParBilinearForm& form,
                                                           mfem::Array<int> const& ess_tdof_list, mfem::Vector& x,
                                                           mfem::Vector& b, mfem::Vector& X, mfem::Vector& B,
                                                           bool copy_interior = false);

} // namespace vornel
