#pragma once
// Assembly of CeedOps into sparse matrices, and rank-local matrices lifted to parallel ones.
#include "Core/Weakforms/FastIntegrators/CooToCsrMap.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

class CeedOp;

// COO entries in libCEED's order; repeated pairs add up.
struct CooTriplets
{
    std::vector<int> rows;
    std::vector<int> cols;
    std::vector<double> values;
};

std::unique_ptr<mfem::SparseMatrix> ceedOperatorFullAssemble(CeedOp const& op, bool const dropZeros, bool const set);
// The symbolic pass and the sort run only while the map is empty.
std::unique_ptr<mfem::SparseMatrix> ceedOperatorFullAssemble(CeedOp const& op, std::optional<CooToCsrMap>& map);
CooTriplets ceedOperatorAssembleCooPortable(CeedOp const& op, bool const dropZeros);
// Numeric pass only; values must already hold the pattern's COO length.
void ceedOperatorAssembleCooValues(CeedOp const& op, std::vector<double>& values);
std::unique_ptr<mfem::SparseMatrix> cooToSparseMatrix(int height, int width, std::vector<int> const& rows,
                                                      std::vector<int> const& cols, std::vector<double> const& values);
std::unique_ptr<mfem::HypreParMatrix> ceedOperatorParallelAssemble(mfem::ParFiniteElementSpace& fes,
                                                                   mfem::SparseMatrix& local);

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
