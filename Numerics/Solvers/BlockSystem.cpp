/*
 * Sets up an empty block operator and zeroed right-hand side and solution over one shared
 * partition.
 */
#include "Numerics/Solvers/BlockSystem.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>

namespace vornel {

BlockSystem::BlockSystem(mfem::Array<int> const& offsets_, std::vector<BlockInfo> const& infos_)
    : offsets(offsets_), infos(infos_)
{
    // Blocks of 3 and 2 rows need three offsets: 0, 3, 5.
    if (offsets.Size() < 1 || static_cast<std::size_t>(offsets.Size() - 1) != infos.size())
    {
        throw std::invalid_argument(std::format("BlockSystem: {} block offsets given for {} blocks; expected {}.",
                                                offsets.Size(), infos.size(), infos.size() + 1));
    }
    // Takes the member, not the argument: MFEM's block objects refer to the offsets array without
    // copying it.
    op = std::make_unique<mfem::BlockOperator>(offsets);
    rhs = std::make_unique<mfem::BlockVector>(offsets);
    solution = std::make_unique<mfem::BlockVector>(offsets);
    *rhs = 0.0;
    *solution = 0.0;
}

BlockSystem::~BlockSystem() = default;

} // namespace vornel
