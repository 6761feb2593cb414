#include "Core/Mesh/FeSpace.hpp"

#include "Core/Support/MemoryRefusal.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <format>

namespace vornel {

namespace {

// The library builds every element of a collection when the collection is made. A simplex
// element solves for its basis with a dense matrix of its dofs squared, which it fills and then
// factors in a copy: twice that matrix is what the largest element of the dimension (the
// triangle, the tetrahedron) asks for at once, and by far the most of the whole collection
// at a high order. A line's elements build no such matrix.
double collectionBytes(ElementFamily family, int order, int dim)
{
    double const p = std::max(order, 0);
    double dofs = 0.0;
    if (dim == 2)
    {
        switch (family)
        {
            case ElementFamily::HOne:
            case ElementFamily::LTwo: dofs = (p + 1) * (p + 2) / 2; break;
            case ElementFamily::HCurl: dofs = p * (p + 2); break;
            case ElementFamily::HDiv: dofs = (p + 1) * (p + 3); break;
        }
    }
    else if (dim == 3)
    {
        switch (family)
        {
            case ElementFamily::HOne:
            case ElementFamily::LTwo: dofs = (p + 1) * (p + 2) * (p + 3) / 6; break;
            case ElementFamily::HCurl: dofs = p * (p + 2) * (p + 3) / 2; break;
            case ElementFamily::HDiv: dofs = (p + 1) * (p + 2) * (p + 4) / 2; break;
        }
    }
    return 2.0 * dofs * dofs * static_cast<double>(sizeof(double));
}

template <typename Collection, typename... Arguments>
std::unique_ptr<Collection> collection(ElementFamily family, mfem::ParMesh const* pmesh, int order, int dim,
                                       Arguments... arguments)
{
    if (pmesh) refuseOrderBeyondMemory(family, order, dim, *pmesh);
    return std::make_unique<Collection>(order, dim, arguments...);
}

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
    : OwnedCollection(collection<mfem::H1_FECollection>(ElementFamily::HOne, pmesh, order, dim, basis_type)),
      mfem::ParFiniteElementSpace(pmesh, owned_fec.get(), vdim, ordering)
{
}
FeSpaceHOne::~FeSpaceHOne() = default;

FeSpaceHCurl::FeSpaceHCurl(mfem::ParMesh* pmesh, int order, int dim, int vdim, int ordering)
    : OwnedCollection(collection<mfem::ND_FECollection>(ElementFamily::HCurl, pmesh, order, dim,
                                                        mfem::BasisType::GaussLobatto, mfem::BasisType::GaussLegendre)),
      mfem::ParFiniteElementSpace(pmesh, owned_fec.get(), vdim, ordering)
{
}
FeSpaceHCurl::~FeSpaceHCurl() = default;

FeSpaceHDiv::FeSpaceHDiv(mfem::ParMesh* pmesh, int order, int dim, int vdim, int ordering)
    : OwnedCollection(collection<mfem::RT_FECollection>(ElementFamily::HDiv, pmesh, order, dim,
                                                        mfem::BasisType::GaussLobatto, mfem::BasisType::GaussLegendre)),
      mfem::ParFiniteElementSpace(pmesh, owned_fec.get(), vdim, ordering)
{
}
FeSpaceHDiv::~FeSpaceHDiv() = default;

FeSpaceLTwo::FeSpaceLTwo(mfem::ParMesh* pmesh, int order, int dim, int vdim, int ordering)
    : OwnedCollection(collection<mfem::L2_FECollection>(ElementFamily::LTwo, pmesh, order, dim,
                                                        mfem::BasisType::GaussLegendre, mfem::FiniteElement::VALUE)),
      mfem::ParFiniteElementSpace(pmesh, owned_fec.get(), vdim, ordering)
{
}
FeSpaceLTwo::~FeSpaceLTwo() = default;

FeSpaceDG::FeSpaceDG(mfem::ParMesh* pmesh, int order, int dim, int vdim, int ordering)
    : OwnedCollection(collection<mfem::L2_FECollection>(ElementFamily::LTwo, pmesh, order, dim,
                                                        mfem::BasisType::GaussLobatto, mfem::FiniteElement::VALUE)),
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

void refuseOrderBeyondMemory(ElementFamily family, int order, int dim, mfem::ParMesh const& mesh)
{
    double const bytes = collectionBytes(family, order, dim);
    // Below this every machine that runs the library holds it; the processes agree on the
    // bound only for an order that may come near it, so the usual case stays free of messages.
    constexpr double surelyHeld = 1024.0 * 1024.0 * 1024.0;
    if (bytes <= surelyHeld) return;
    // A process that cannot tell its memory (0) leaves the library's allocation to decide.
    double const local = physicalMemory();
    double memory = 0.0;
    MPI_Allreduce(&local, &memory, 1, MPI_DOUBLE, MPI_MIN, mesh.GetComm());
    refuseBeyondMemory(bytes, memory, std::format("order {}", order));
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
