#include "Numerics/Solvers/LinearSystemContribution.hpp"

#include <mfem.hpp>

namespace vornel {

std::shared_ptr<BlockSubMatrix> BlockSubMatrix::create(mfem::ParFiniteElementSpace& space)
{
    auto block = std::make_shared<BlockSubMatrix>();
    block->rhs.reset(space.NewTrueDofVector());
    block->solution.reset(space.NewTrueDofVector());
    *block->rhs = 0.0;
    *block->solution = 0.0;
    return block;
}

} // namespace vornel
