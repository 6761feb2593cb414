#include "Numerics/Solvers/LinearSystemContribution.hpp"

#include <mfem.hpp>

namespace vornel {

std::shared_ptr<BlockSubMatrix> BlockSubMatrix::create(mfem::ParFiniteElementSpace const& space)
{
    auto block = std::make_shared<BlockSubMatrix>();
    int const size = space.GetTrueVSize();
    block->rhs = std::make_shared<mfem::Vector>(size);
    *block->rhs = 0.0;
    block->solution = std::make_shared<mfem::Vector>(size);
    *block->solution = 0.0;
    return block;
}

} // namespace vornel
