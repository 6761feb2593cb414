/*
 * Splits the library's lazy element numbering in two: one call fills the mesh's cached offset, the
 * other reads that cache and throws if its sequence differs from the mesh's.
 */
#include "Core/Coefficients/GlobalCellOffsets.hpp"

#include <mfem.hpp>

#include <stdexcept>

namespace vornel {

namespace {

// Reads the library's cached offset and the mesh sequence it belongs to.
struct OffsetAccess : mfem::ParMesh
{
    // Naming the member through the derived class gives access to a protected field of a plain
    // ParMesh, so no cast is needed.
    static long long offset(mfem::ParMesh const& mesh) { return mesh.*(&OffsetAccess::glob_elem_offset); }
    static long sequence(mfem::ParMesh const& mesh) { return mesh.*(&OffsetAccess::glob_offset_sequence); }
};

} // namespace

void computeGlobalCellOffsets(mfem::ParMesh const& mesh)
{
    (void)mesh.GetGlobalElementNum(0);
}

long long globalCellOffset(mfem::ParMesh const& mesh)
{
    if (OffsetAccess::sequence(mesh) != mesh.GetSequence())
        throw std::runtime_error("CffGlobalCellIndex: the global element offsets of the parallel mesh are not up to "
                                 "date; computeGlobalCellOffsets must run on every process after the mesh changes.");
    return OffsetAccess::offset(mesh);
}

} // namespace vornel
