/*
 * Sizes a set of constraints with a zero right-hand side, and rejects a bilinear form that uses
 * static condensation.
 */
#include "Numerics/Solvers/MultiPointConstraints.hpp"

#include <mfem.hpp>

#include <stdexcept>
#include <string>

MultiPointConstraints::MultiPointConstraints(int rows, int cols) : constraintMatrix(rows, cols), rhs(rows)
{
    // mfem::Vector leaves new storage uninitialised; zero makes each tie homogeneous until a value
    // is set.
    rhs = 0.0;
}

namespace vornel {

void requireUncondensedForConstraints(mfem::ParBilinearForm const& a, std::string_view solver)
{
    if (!a.StaticCondensationIsEnabled()) return;
    throw std::invalid_argument(std::string(solver) +
                                ": multipoint constraints cannot be combined with static condensation; "
                                "assemble the field without condensation when it has constraints.");
}

} // namespace vornel
