#include "Core/Mesh/FeSpace.hpp"

#include <mfem.hpp>

namespace vornel {

namespace {

// Reaches the space's record of the mesh sequence it was built for, and its mesh pointer.
// A pointer to a protected member named through a derived class applies to any space,
// and a pointer to a virtual member still dispatches to the parallel override.
struct SequenceAccess : mfem::FiniteElementSpace
{
    static long& meshSequence(mfem::FiniteElementSpace& space) { return space.*(&SequenceAccess::mesh_sequence); }
    static void pointAt(mfem::FiniteElementSpace& space, mfem::Mesh* mesh)
    {
        (space.*(&SequenceAccess::UpdateMeshPointer))(mesh);
    }
};

} // namespace

FeSpaceHOne::FeSpaceHOne(mfem::ParMesh* pmesh, int order, int dim, int vdim, int basis_type, int ordering)
    : OwnedCollection(std::make_unique<mfem::H1_FECollection>(order, dim, basis_type)),
      mfem::ParFiniteElementSpace(pmesh, owned_fec.get(), vdim, ordering)
{
}
FeSpaceHOne::~FeSpaceHOne() = default;

FeSpaceHCurl::FeSpaceHCurl(mfem::ParMesh* pmesh, int order, int dim, int vdim, int ordering)
    : OwnedCollection(std::make_unique<mfem::ND_FECollection>(order, dim, mfem::BasisType::GaussLobatto,
                                                              mfem::BasisType::GaussLegendre)),
      mfem::ParFiniteElementSpace(pmesh, owned_fec.get(), vdim, ordering)
{
}
FeSpaceHCurl::~FeSpaceHCurl() = default;

FeSpaceHDiv::FeSpaceHDiv(mfem::ParMesh* pmesh, int order, int dim, int vdim, int ordering)
    : OwnedCollection(std::make_unique<mfem::RT_FECollection>(order, dim, mfem::BasisType::GaussLobatto,
                                                              mfem::BasisType::GaussLegendre)),
      mfem::ParFiniteElementSpace(pmesh, owned_fec.get(), vdim, ordering)
{
}
FeSpaceHDiv::~FeSpaceHDiv() = default;

FeSpaceLTwo::FeSpaceLTwo(mfem::ParMesh* pmesh, int order, int dim, int vdim, int ordering)
    : OwnedCollection(std::make_unique<mfem::L2_FECollection>(order, dim, mfem::BasisType::GaussLegendre,
                                                              mfem::FiniteElement::VALUE)),
      mfem::ParFiniteElementSpace(pmesh, owned_fec.get(), vdim, ordering)
{
}
FeSpaceLTwo::~FeSpaceLTwo() = default;

FeSpaceDG::FeSpaceDG(mfem::ParMesh* pmesh, int order, int dim, int vdim, int ordering)
    : OwnedCollection(std::make_unique<mfem::L2_FECollection>(order, dim, mfem::BasisType::GaussLobatto,
                                                              mfem::FiniteElement::VALUE)),
      mfem::ParFiniteElementSpace(pmesh, owned_fec.get(), vdim, ordering)
{
}
FeSpaceDG::~FeSpaceDG() = default;

mfem::FiniteElement const* FeSpaceDG::GetFE(int i) const
{
    if (i != 0 || GetNE() > 0) return mfem::ParFiniteElementSpace::GetFE(i);
    // The generator bits are agreed over all processes, so an empty one still knows them.
    int const kinds = GetMesh()->MeshGenerator();
    int const dim = GetMesh()->Dimension();
    using G = mfem::Geometry;
    G::Type geometry = dim == 1 ? G::SEGMENT : dim == 2 ? G::SQUARE : G::CUBE;
    if (dim > 1 && !(kinds & 2))
    {
        if (kinds & 1) geometry = dim == 2 ? G::TRIANGLE : G::TETRAHEDRON;
        else if (dim == 3 && (kinds & 4)) geometry = G::PRISM;
        else if (dim == 3 && (kinds & 8)) geometry = G::PYRAMID;
    }
    return owned_fec->FiniteElementForGeometry(geometry);
}

void updateSpace(mfem::ParFiniteElementSpace& space, bool wantTransform, bool meshReplaced)
{
    if (meshReplaced)
    {
        // Any value other than the mesh's current sequence makes the update go ahead;
        // without a transform the library checks nothing else.
        SequenceAccess::meshSequence(space) = space.GetMesh()->GetSequence() - 1;
        space.Update(false);
        return;
    }
    space.Update(wantTransform);
}

void updateMeshPointer(mfem::ParFiniteElementSpace& space, mfem::ParMesh* mesh)
{
    SequenceAccess::pointAt(space, mesh);
}

} // namespace vornel
