#pragma once
// What a form manager keeps for forming its linear system: the external serial system
// matrix installed in place of the assembled one. Copies share it.
#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

struct LinearSystemFormer
{
    // Reserved for the solver layer's own state.
    std::shared_ptr<void> state;
    std::shared_ptr<mfem::SparseMatrix> external_matrix;
};

} // namespace vornel
