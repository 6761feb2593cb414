#pragma once
// A model's share of a block linear system: it describes its blocks, fills them through a
// view of the system and takes its part of the solution back.
#include "Numerics/Solvers/BlockSystem.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

// What a contribution may set: the system's operator and its two block vectors.
struct BlockSystemView
{
    mfem::BlockOperator& op;
    mfem::BlockVector& rhs;
    mfem::BlockVector& solution;
};

// One block as its contribution built it; the shared members keep the operator, the vectors
// and the preconditioner alive while the block system refers to them.
struct BlockSubMatrix
{
    std::shared_ptr<mfem::Operator> op;
    std::shared_ptr<mfem::Vector> rhs;
    std::shared_ptr<mfem::Vector> solution;
    std::shared_ptr<mfem::Solver> preconditioner;

    // Both vectors sized for the space's true dofs and set to zero.
    static std::shared_ptr<BlockSubMatrix> create(mfem::ParFiniteElementSpace const& space);
};

class LinearSystemContributionTrait
{
  public:
    virtual ~LinearSystemContributionTrait() = default;
    virtual std::vector<BlockInfo> getBlockInfos() const = 0;
    virtual std::vector<std::shared_ptr<BlockSubMatrix>> setSubMatrices(BlockSystemView const& view,
                                                                        std::vector<int> const& blocks) const = 0;
    // {sum of squares of the correction, sum of squares of the updated unknowns}, each
    // summed over all processes.
    virtual std::pair<double, double> recover(mfem::BlockVector const& solution, std::vector<int> const& blocks,
                                              double relaxation) const = 0;
    virtual bool isActive() const { return true; }
};

} // namespace vornel
