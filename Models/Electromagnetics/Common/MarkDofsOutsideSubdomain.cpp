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

} // namespace vornel::Electromagnetics::Common
