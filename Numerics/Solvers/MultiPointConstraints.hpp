#pragma once
// Linear ties B x = r between true degrees of freedom of one process: a floating conductor
// shares one potential, the two sides of a jump differ by a fixed value. Each row names
// one secondary (eliminated) degree of freedom, expressed through the primary ones.
#include <linalg/sparsemat.hpp>

#include <string_view>

#include "Core/MFEM/Forward.hpp"

struct MultiPointConstraints
{
    // `rows` constraints over `cols` columns, the local true size of the space or more.
    MultiPointConstraints(int rows, int cols);

    // B, finalised before a solve; columns are local true degrees of freedom.
    mfem::SparseMatrix constraintMatrix;
    mfem::Array<int> primaryDofs;
    // One per row; B restricted to these columns must be invertible.
    mfem::Array<int> secondaryDofs;
    mfem::Vector rhs;
};

namespace vornel {

// Constraints name true degrees of freedom of the full space, which a statically
// condensed system no longer has; `solver` names the refusing entry point.
void requireUncondensedForConstraints(mfem::ParBilinearForm const& a, std::string_view solver);

} // namespace vornel
