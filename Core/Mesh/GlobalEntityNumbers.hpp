#pragma once

#include <mfem.hpp>

namespace vornel::GlobalEntityNumbers {

// Numbers of the local vertices, edges or faces of a parallel mesh, one per entity, the same
// on every process that holds the entity and distinct across the mesh. A conforming mesh takes
// the library's own numbers. The library numbers an entity by the true dof of a lowest-order
// space on it, which on a nonconforming mesh only the process that owns the entity holds,
// and a hanging entity has on no process: there an entity that is a true dof somewhere takes
// that dof's global number, through the prolongation, and a hanging one a number past all
// of them, agreed between the processes by what it hangs from. Collective.
void vertices(mfem::ParMesh const& mesh, mfem::Array<HYPRE_BigInt>& numbers);
void edges(mfem::ParMesh const& mesh, mfem::Array<HYPRE_BigInt>& numbers);
void faces(mfem::ParMesh const& mesh, mfem::Array<HYPRE_BigInt>& numbers);

} // namespace vornel::GlobalEntityNumbers
