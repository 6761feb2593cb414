#pragma once
// The global number of a process's first element. The library computes it lazily in a
// collective call on first use; reaching that from an engine would make a process that
// evaluates wait for processes that do not (or race between threads). So it is computed
// at a point every process reaches, and engines only read it.
#include "Core/MFEM/Forward.hpp"

namespace vornel {

// Collective: brings the mesh's element offset up to date. Call on every process after
// the mesh is loaded or changed.
void computeGlobalCellOffsets(mfem::ParMesh const& mesh);

// The up-to-date offset; throws std::runtime_error when it was not computed for the
// mesh's current state. Never communicates.
long long globalCellOffset(mfem::ParMesh const& mesh);

} // namespace vornel
