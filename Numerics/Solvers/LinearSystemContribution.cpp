#include "Numerics/Solvers/LinearSystemContribution.hpp"

#include <mfem.hpp>

namespace vornel {

BlockSubMatrix::BlockSubMatrix() = default;
BlockSubMatrix::~BlockSubMatrix() = default;

std::shared_ptr<BlockSubMatrix> BlockSubMatrix::create(mfem::ParFiniteElementSpace& space)
{
    auto result = std::make_shared<BlockSubMatrix>();
    result->rhs.reset(space.NewTrueDofVector());
    result->solution.reset(space.NewTrueDofVector());
    *result->rhs = 0.0;
    *result->solution = 0.0;
    return result;
}

} // namespace vornel
