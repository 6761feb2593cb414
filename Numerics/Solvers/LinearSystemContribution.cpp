/*
 * Keeps the list of contributions that a block linear system is assembled from, and creates the
 * zeroed vectors of one block. Each entry refers to its contribution either weakly or by plain
 * address, a choice made once when it is added. Before a solve, collect locks the weak entries,
 * agrees with the other processes on which still exist and shortens the stored list for good. A
 * lookup through current reads the same list without changing it.
 */
#include "Numerics/Solvers/LinearSystemContribution.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Serialization/Name.hpp"

#include <mfem.hpp>

#include <cstddef>
#include <format>
#include <stdexcept>

namespace vornel {

std::shared_ptr<BlockSubMatrix> BlockSubMatrix::create(mfem::ParFiniteElementSpace& space)
{
    auto block = std::make_shared<BlockSubMatrix>();
    // NewTrueDofVector returns a new vector that the caller owns, so the shared pointers take over
    // its deletion.
    block->rhs.reset(space.NewTrueDofVector());
    block->solution.reset(space.NewTrueDofVector());
    *block->rhs = 0.0;
    *block->solution = 0.0;
    return block;
}

void LinearSystemContributions::add(LinearSystemContributionTrait const& contribution)
{
    Entry entry;
    entry.weak = contribution.weak_from_this();
    // The weak reference is empty when no shared pointer owns the object, which includes an object
    // still inside its constructor, even under std::make_shared. Only then is the address stored.
    if (entry.weak.expired()) entry.address = &contribution;
    if (auto const* named = dynamic_cast<NameTrait const*>(&contribution)) entry.name = named->getName();
    entries_.push_back(std::move(entry));
}

LinearSystemContributions::Snapshot LinearSystemContributions::collect()
{
    std::vector<std::shared_ptr<LinearSystemContributionTrait const>> locked(entries_.size());
    std::vector<int> alive(entries_.size(), 1);
    for (std::size_t i = 0; i < entries_.size(); ++i)
    {
        if (entries_[i].address) continue;
        locked[i] = entries_[i].weak.lock();
        if (!locked[i]) alive[i] = 0;
    }
    // The script runs alike on every process, so a contribution normally goes on all of them
    // at once; but the garbage collector of a script may free one on some processes first,
    // and the blocks of the system must be the same everywhere.
    if (Parallel::isRunning())
    {
        // One minimum over n and -n yields both extremes: with 3 entries here and 2 elsewhere the
        // result is {2, -3}, so the counts lie between 2 and 3. The flags reduced below need equal
        // lengths on all processes, hence this check first.
        int counts[2] = {static_cast<int>(entries_.size()), -static_cast<int>(entries_.size())};
        Parallel::AllReduce(counts, 2, Parallel::Reduction::Min);
        if (counts[0] != -counts[1])
            throw std::runtime_error(std::format("{}: the processes hold between {} and {} block-system "
                                                 "contributions; each must add the same ones.",
                                                 owner_, counts[0], -counts[1]));
        Parallel::MinInPlace(alive);
    }

    Snapshot live;
    std::vector<Entry> kept;
    for (std::size_t i = 0; i < entries_.size(); ++i)
    {
        if (!alive[i])
        {
            auto const& name = entries_[i].name;
            Logger::log(Verbosity::WARNING, "{}: {} no longer exists; the solve goes on without its blocks.", owner_,
                        name.empty() ? std::string("an unnamed block-system contribution")
                                     : std::format("the block-system contribution '{}'", name));
            continue;
        }
        // An entry locked here but gone elsewhere never gets this far; its temporary lock ends
        // with this function.
        live.pointers.push_back(entries_[i].address ? entries_[i].address : locked[i].get());
        if (locked[i]) live.held.push_back(std::move(locked[i]));
        kept.push_back(std::move(entries_[i]));
    }
    entries_ = std::move(kept);
    return live;
}

std::vector<LinearSystemContributionTrait const*> LinearSystemContributions::current() const
{
    std::vector<LinearSystemContributionTrait const*> live;
    for (auto const& entry : entries_)
    {
        if (entry.address)
            live.push_back(entry.address);
        else if (auto held = entry.weak.lock())
            live.push_back(held.get());
    }
    return live;
}

} // namespace vornel
