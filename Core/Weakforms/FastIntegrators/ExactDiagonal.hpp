#pragma once
// The exact diagonal of a CeedOp, as full assembly would give it, with selected off-diagonal
// entries on request.
#include <functional>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

class CeedOp;

// Which off-diagonal entries (row, col) of local dofs to collect: both must be marked in
// `mask`, which covers every row and column of the operator, and `predicate` must accept
// the pair.
struct CouplingRequest
{
    std::vector<bool> const* mask = nullptr;
    std::function<bool(int, int)> predicate;
};

// One contribution to matrix entry (row, col); a pair recurs once per element or COO entry
// that adds to it, and the entry is the sum of its records.
struct CoupledEntry
{
    int row = 0;
    int col = 0;
    double value = 0.0;
};

// diag += the diagonal of the operator's forward composite, including orientation signs and
// dofs that occur twice in one element. Couplings are appended only when both `request` and
// `couplings` are given.
void ceedOperatorAddExactDiagonal(CeedOp const& op, mfem::Vector& diag, CouplingRequest const* request,
                                  std::vector<CoupledEntry>* couplings);

namespace internal {
// The full-assembly path alone, for every sub-operator, so tests can hold the fast path
// against it.
void addExactDiagonalByFullAssembly(CeedOp const& op, mfem::Vector& diag, CouplingRequest const* request,
                                    std::vector<CoupledEntry>* couplings);
} // namespace internal

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
