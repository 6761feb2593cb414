#include "Models/Electromagnetics/Common/MarkDofsOutsideSubdomain.hpp"

#include <mfem.hpp>

namespace vornel::Electromagnetics::Common {

void mark_dofs_outside_subdomain(mfem::ParMesh const& mesh, mfem::ParFiniteElementSpace const& space,
                                 std::set<int> const& attributes, std::vector<bool>& flags)
{
    mfem::Array<int> vdofs;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        if (attributes.contains(mesh.GetAttribute(e))) continue;
        space.GetElementVDofs(e, vdofs);
        for (int d : vdofs)
        {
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

} // namespace vornel::Electromagnetics::Common
