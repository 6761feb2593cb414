/*
 * Finds the dofs on which a field is to be held or freed. The two marking functions set flags on
 * local dofs, by element or by outer face, and only ever add marks, so their results can be
 * combined in one vector. heldTrueDofs() then carries the flags to the true dofs across processes
 * and back to every local dof that depends on them.
 */
#include "Models/Electromagnetics/Common/MarkDofsOutsideSubdomain.hpp"

#include <mfem.hpp>

#include <cmath>
#include <memory>

namespace vornel::Electromagnetics::Common {

void mark_dofs_outside_subdomain(mfem::ParMesh const& mesh, mfem::ParFiniteElementSpace const& space,
                                 std::set<int> const& attributes, std::vector<bool>& flags)
{
    mfem::Array<int> vdofs;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        // Dofs on the interface are marked too, since an outside element shares them; an empty
        // attribute set marks the dofs of every element.
        if (attributes.contains(mesh.GetAttribute(e))) continue;
        space.GetElementVDofs(e, vdofs);
        for (int d : vdofs)
        {
            // A dof of reversed orientation is stored as -1 - d, so 7 arrives as -8 and must be
            // decoded before it can index the flags.
            int const dof = mfem::FiniteElementSpace::DecodeDof(d);
            if (dof < static_cast<int>(flags.size())) flags[static_cast<std::size_t>(dof)] = true;
        }
    }
}

void mark_dofs_on_outer_faces(mfem::ParMesh const& mesh, mfem::ParFiniteElementSpace const& space,
                              std::set<int> const& attributes, std::set<int> const& open,
                              std::vector<bool>& flags)
{
    if (attributes.empty()) return;
    // Indexed by face, not by boundary element, to match the loop below; a face with an open
    // attribute stays unmarked.
    std::vector<bool> opened(static_cast<std::size_t>(mesh.GetNumFaces()), false);
    for (int b = 0; b < mesh.GetNBE(); ++b)
        if (open.contains(mesh.GetBdrAttribute(b)))
            opened[static_cast<std::size_t>(mesh.GetBdrElementFaceIndex(b))] = true;
    mfem::Array<int> vdofs;
    for (int f = 0; f < mesh.GetNumFaces(); ++f)
    {
        auto const info = mesh.GetFaceInformation(f);
        // A face shared with another process is interior to the mesh.
        if (!info.IsBoundary() || opened[static_cast<std::size_t>(f)] ||
            !attributes.contains(mesh.GetAttribute(info.element[0].index)))
            continue;
        space.GetFaceVDofs(f, vdofs);
        for (int d : vdofs)
        {
            int const dof = mfem::FiniteElementSpace::DecodeDof(d);
            if (dof < static_cast<int>(flags.size())) flags[static_cast<std::size_t>(dof)] = true;
        }
    }
}

// Marks travel along the entries of the dof-to-true-dof matrix, by magnitude: the signs of
// edge orientations and the weights of hanging dofs must not cancel a mark.
mfem::Array<int> heldTrueDofs(mfem::ParFiniteElementSpace& space, std::vector<bool>& flags)
{
    // A copy, because the entries are overwritten with their magnitudes below and the space still
    // needs its signed matrix.
    auto reach = std::make_unique<mfem::HypreParMatrix>(*space.Dof_TrueDof_Matrix());
    mfem::SparseMatrix diag, offd;
    HYPRE_BigInt* columns = nullptr;
    reach->GetDiag(diag);
    reach->GetOffd(offd, columns);
    for (auto* block : {&diag, &offd})
    {
        double* data = block->HostReadWriteData();
        for (int k = 0; k < block->NumNonZeroElems(); ++k) data[k] = std::abs(data[k]);
    }
    mfem::Vector local(space.GetVSize()), owned(space.GetTrueVSize());
    // Reads a flag for every local dof, so the vector must cover the whole local size of the
    // space.
    for (int d = 0; d < local.Size(); ++d) local(d) = flags[static_cast<std::size_t>(d)] ? 1.0 : 0.0;
    // A flagged hanging dof with weights 0.5 and -0.5 gives 0.5 to each of its two true dofs, and
    // both are held.
    reach->MultTranspose(local, owned);
    mfem::Array<int> held;
    // Ascending order, which callers may rely on to walk the list beside the true dofs.
    for (int t = 0; t < owned.Size(); ++t)
    {
        owned(t) = owned(t) > 0.0 ? 1.0 : 0.0;
        if (owned(t) > 0.0) held.Append(t);
    }
    reach->Mult(owned, local);
    for (int d = 0; d < local.Size(); ++d)
        if (local(d) > 0.0) flags[static_cast<std::size_t>(d)] = true;
    return held;
}

} // namespace vornel::Electromagnetics::Common
