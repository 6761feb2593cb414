#pragma once
// A participant of a block linear system: it names its blocks, fills its blocks of the
// operator and the right-hand side, and takes its part of the solution back. Field models
// contribute their finite-element blocks, coils their circuit blocks.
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

// One block as its contribution built it. The block operator and the solver refer to what
// these handles hold, so the record must live as long as the block system keeps it.
struct BlockSubMatrix
{
    std::shared_ptr<mfem::HypreParMatrix> matrix;
    // True-dof vectors of the block's space, or of a reduced space where constraints
    // eliminate dofs.
    std::shared_ptr<mfem::Vector> rhs;
    std::shared_ptr<mfem::Vector> solution;
    std::shared_ptr<mfem::Solver> preconditioner;

    // Both vectors on the true dofs of the space and zero; no matrix and no preconditioner yet.
    static std::shared_ptr<BlockSubMatrix> create(mfem::ParFiniteElementSpace& space);
};

class LinearSystemContributionTrait
{
  public:
    virtual ~LinearSystemContributionTrait() = default;
    virtual std::vector<BlockInfo> getBlockInfos() const = 0;
    // `blockIndices` are the positions of this contribution's blocks in the system.
    // Collective.
    virtual std::vector<std::shared_ptr<BlockSubMatrix>> setSubMatrices(BlockSystemView const& view,
                                                                        std::vector<int> const& blockIndices) const = 0;
    // Applies factor times the correction and returns two global sums of squares: of the
    // correction and of the updated values. Collective.
    virtual std::pair<double, double> recover(mfem::BlockVector const& solution, std::vector<int> const& blockIndices,
                                              double factor) const = 0;
    virtual bool isActive() const { return true; }
};

} // namespace vornel
