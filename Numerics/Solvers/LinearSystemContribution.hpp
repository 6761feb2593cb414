#pragma once
// A participant of a block linear system: it names its blocks, fills its blocks of the
// operator and the right-hand side, and takes its part of the solution back. Field models
// contribute their finite-element blocks, coils their circuit blocks.
#include "Numerics/Solvers/BlockSystem.hpp"

#include <memory>
#include <string>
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

// Shared ownership lets a list that does not own a contribution tell whether it still exists.
class LinearSystemContributionTrait : public std::enable_shared_from_this<LinearSystemContributionTrait>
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

// The contributions a model's block system is built from, without owning them. One held by
// a shared pointer is kept by a weak reference, so that a contribution destroyed before the
// next solve (a coil whose coil model was dropped) leaves the system instead of being read.
// One held by no shared pointer, such as a model registering itself while it is being
// built, is kept by its address and must outlive the list.
class LinearSystemContributions
{
  public:
    // `owner` names the model in the warning about a contribution that is gone.
    explicit LinearSystemContributions(std::string owner) : owner_(std::move(owner)) {}

    void add(LinearSystemContributionTrait const& contribution);

    // The contributions that still exist, in the order they were added; `held` keeps them
    // alive for as long as the snapshot lives.
    struct Snapshot
    {
        std::vector<LinearSystemContributionTrait const*> pointers;
        std::vector<std::shared_ptr<LinearSystemContributionTrait const>> held;
    };
    // Collective. A contribution gone on any process is dropped on every process, with a
    // warning, before any block of the system is built.
    Snapshot collect();
    // The contributions alive on this process; drops nothing and does not communicate.
    std::vector<LinearSystemContributionTrait const*> current() const;

  private:
    struct Entry
    {
        // Null for an entry kept by its weak reference.
        LinearSystemContributionTrait const* address = nullptr;
        std::weak_ptr<LinearSystemContributionTrait const> weak;
        // Read while the contribution exists, for the warning written once it is gone.
        std::string name;
    };

    std::string owner_;
    std::vector<Entry> entries_;
};

} // namespace vornel
