#pragma once
// Curl-curl plus mass on a Nedelec space of the unit cube, tangential field fixed on the
// whole boundary, with the p-hierarchy of the space built on it.
#include "Core/Mesh/FeSpace.hpp"
#include "Numerics/Multigrid/HCurlHierarchy.hpp"

#include <mfem.hpp>

#include <memory>

namespace vornel::test {

struct HCurlProblem
{
    HCurlProblem(int elementsPerSide, int order)
    {
        mfem::Mesh serial = mfem::Mesh::MakeCartesian3D(elementsPerSide, elementsPerSide, elementsPerSide,
                                                        mfem::Element::HEXAHEDRON);
        mesh = std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, serial);
        space = std::make_unique<FeSpaceHCurl>(mesh.get(), order, 3, 1, mfem::Ordering::byNODES);
        hierarchy = std::make_unique<Multigrid::FeSpaceHCurlHierarchy>(*mesh, order, *space);
    }

    // The essential true dofs of level `level`.
    mfem::Array<int> essential(int level) const
    {
        mfem::Array<int> boundary(mesh->bdr_attributes.Max());
        boundary = 1;
        mfem::Array<int> dofs;
        hierarchy->space(level).GetEssentialTrueDofs(boundary, dofs);
        return dofs;
    }

    Multigrid::PMultigridHierarchy build() const
    {
        Multigrid::MatrixFreeHierarchyBuilder builder(*hierarchy, [this](int level) { return essential(level); });
        return builder.build({1.0}, {1.0}, TimeStamp());
    }

    std::unique_ptr<mfem::ParMesh> mesh;
    std::unique_ptr<FeSpaceHCurl> space;
    std::unique_ptr<Multigrid::FeSpaceHCurlHierarchy> hierarchy;
};

inline double globalDot(mfem::Vector const& a, mfem::Vector const& b)
{
    double local = a * b;
    MPI_Allreduce(MPI_IN_PLACE, &local, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return local;
}

} // namespace vornel::test
