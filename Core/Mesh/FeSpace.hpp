#pragma once
// The finite-element spaces that models build on the distributed mesh. Each wrapper is a
// parallel space that owns its collection, so a model keeps one object per space and the
// basis choices of each family are fixed here.
#include "Core/Support/NonCopyableTrait.hpp"

#include <fem/fe_coll.hpp>
#include <fem/pfespace.hpp>

#include <memory>

namespace vornel {

namespace detail {

// Base-from-member: the collection must exist before the space that refers to it is
// built and must outlive it, so it sits in a base listed ahead of the space.
template <typename Collection>
struct OwnedCollection
{
    explicit OwnedCollection(std::unique_ptr<Collection> collection) : owned_fec(std::move(collection)) {}
    std::unique_ptr<Collection> owned_fec;
};

} // namespace detail

// H1, continuous; `basis_type` is the library's basis enumeration (1 = Gauss-Lobatto).
class FeSpaceHOne : private detail::OwnedCollection<mfem::FiniteElementCollection>, public mfem::ParFiniteElementSpace, public NonCopyableTrait
{
  public:
    FeSpaceHOne(mfem::ParMesh* pmesh, int order, int dim, int vdim, int basis_type, int ordering);
    ~FeSpaceHOne() override;
};

// H(curl), Nedelec; closed basis Gauss-Lobatto, open basis Gauss-Legendre.
class FeSpaceHCurl : private detail::OwnedCollection<mfem::FiniteElementCollection>, public mfem::ParFiniteElementSpace, public NonCopyableTrait
{
  public:
    FeSpaceHCurl(mfem::ParMesh* pmesh, int order, int dim, int vdim, int ordering);
    ~FeSpaceHCurl() override;
};

// H(div), Raviart-Thomas; closed basis Gauss-Lobatto, open basis Gauss-Legendre.
class FeSpaceHDiv : private detail::OwnedCollection<mfem::FiniteElementCollection>, public mfem::ParFiniteElementSpace, public NonCopyableTrait
{
  public:
    FeSpaceHDiv(mfem::ParMesh* pmesh, int order, int dim, int vdim, int ordering);
    ~FeSpaceHDiv() override;
};

// L2 with a Gauss-Legendre basis and value map: per-element fields and indicators.
class FeSpaceLTwo : private detail::OwnedCollection<mfem::FiniteElementCollection>, public mfem::ParFiniteElementSpace, public NonCopyableTrait
{
  public:
    FeSpaceLTwo(mfem::ParMesh* pmesh, int order, int dim, int vdim, int ordering);
    ~FeSpaceLTwo() override;
};

// L2 with a Gauss-Lobatto basis and value map, for discontinuous Galerkin methods.
class FeSpaceDG : private detail::OwnedCollection<mfem::L2_FECollection>, public mfem::ParFiniteElementSpace, public NonCopyableTrait
{
  public:
    FeSpaceDG(mfem::ParMesh* pmesh, int order, int dim, int vdim, int ordering);
    ~FeSpaceDG() override;

    mfem::L2_FECollection const& getCollection() const { return *owned_fec; }

    // A process without elements answers the request for its element 0 with the element
    // of the mesh's kind: the library's partial assembly chooses its data layout from
    // element 0 on every process and would otherwise read a neighbour that is not there.
    mfem::FiniteElement const* GetFE(int i) const override;
};

// The library's element families, as far as their size is concerned.
enum class ElementFamily
{
    HOne,
    HCurl,
    HDiv,
    LTwo
};

// Refuses an order whose collection of `family` in `dim` dimensions this machine cannot hold,
// with a MemoryRefusal ("order 64 needs more memory than this machine holds."), as its
// allocation would be refused, but before the library spends long building it. Collective
// over `mesh` for a large order, so every process decides alike.
void refuseOrderBeyondMemory(ElementFamily family, int order, int dim, mfem::ParMesh const& mesh);

// Brings a space onto its mesh after a change.
//
// The library decides whether a space is out of date from the mesh's sequence counter.
// That counter travels with the mesh contents when a distributed mesh is swapped in
// place (a reload or a partial replacement), so after such a swap the space may believe
// it is current, or see a counter that went backwards. With `meshReplaced` the space is
// therefore rebuilt from the mesh whatever the counter says, and without an update
// operator: nothing maps the old degrees of freedom onto a replaced mesh. Without it,
// this is the library's own update (`wantTransform` builds the update operator).
void updateSpace(mfem::ParFiniteElementSpace& space, bool wantTransform, bool meshReplaced);

// Points the space at `mesh` (the library keeps this operation from outside callers).
void updateMeshPointer(mfem::ParFiniteElementSpace& space, mfem::ParMesh* mesh);

} // namespace vornel
