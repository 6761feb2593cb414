#pragma once
// A coupled linear system in blocks: field blocks of the finite-element unknowns and small
// circuit blocks of lumped unknowns, filled by the contributing models and read by the
// solvers.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <general/array.hpp>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

struct BlockInfo
{
    enum Kind : std::uint8_t
    {
        Field = 1,
        Circuit = 2,
    };

    std::string name;
    // Local row count of the block.
    std::int32_t size = 0;
    std::uint8_t kind = Field;
};

class BlockSystem
{
  public:
    // `offsets` holds one entry more than there are blocks; `infos` lists the blocks in
    // the same order.
    BlockSystem(mfem::Array<int> const& offsets, std::vector<BlockInfo> const& infos);
    ~BlockSystem();
    BlockSystem(BlockSystem const&) = delete;
    BlockSystem& operator=(BlockSystem const&) = delete;

    int numBlocks() const { return offsets.Size() - 1; }

    mfem::Array<int> offsets;
    std::vector<BlockInfo> infos;
    // Square, with no blocks set; the blocks set into it stay owned by whoever set them.
    std::unique_ptr<mfem::BlockOperator> op;
    std::unique_ptr<mfem::BlockVector> rhs;
    std::unique_ptr<mfem::BlockVector> solution;
};

} // namespace vornel
