#pragma once
// How a mesh change reaches the models and their fields. The code that changes the mesh
// raises one event with a context; the model manager hands it to every initialised model,
// and each model moves its fields with `applyMeshChange` (by each field's policy) or
// `interpolateFieldsOnMeshChange`, then rebuilds what depends on them.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <type_traits>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class Mesh;
class SubDomainTransfer;

enum class MeshChangeEvent : std::uint8_t
{
    Refinement = 0,     // refined in place; raised through signalMeshChange
    Reload = 1,         // contents replaced from a file by the domain
    PartialReplace = 2, // a remeshed region put in place by the domain
    Rebalance = 3,      // redistributed over the processes in place; through signalMeshChange
};

class MeshChangeContext
{
  public:
    explicit MeshChangeContext(Mesh* changed) : mesh(changed) {}
    virtual ~MeshChangeContext() = default;

    Mesh* mesh; // not owned
};

// Only with PartialReplace: what the fields need to carry values over the survivors.
class MeshChangePartialReplaceContext : public MeshChangeContext
{
  public:
    MeshChangePartialReplaceContext(Mesh* changed, mfem::ParMesh* previous, SubDomainTransfer const* survivors)
        : MeshChangeContext(changed), old_pmesh(previous), transfer(survivors)
    {
    }

    mfem::ParMesh* old_pmesh;           // holds the previous contents; not owned
    SubDomainTransfer const* transfer;  // old to new over the surviving elements; not owned
};

// The models' side of a mesh change.
class MeshChangeTrait
{
  public:
    virtual ~MeshChangeTrait() = default;
    virtual void meshChange(MeshChangeEvent /*event*/, MeshChangeContext const& /*context*/) {}
};

// The receiver the domain notifies (the model manager).
class MeshChangeObserver
{
  public:
    virtual ~MeshChangeObserver() = default;
    virtual void onMeshChange(MeshChangeEvent event, MeshChangeContext const& context) = 0;
};

// What happens to a field's values once its space was updated.
enum class MeshChangeAction : std::uint8_t
{
    Interpolate = 0, // keep what the space's update operator produced
    Zero = 1,
    SubdomainTransfer = 2, // copy the surviving elements' values, interpolate the others' (real fields)
    Callback = 3,
};

class MeshChangeFieldPolicy
{
  public:
    // An empty callback leaves one stored earlier for the event in place.
    void set(MeshChangeEvent event, MeshChangeAction action, std::function<void()> callback = {});

    // The stored action, else Zero for Reload, SubdomainTransfer for PartialReplace, else Interpolate.
    MeshChangeAction actionFor(MeshChangeEvent event) const;

    std::map<MeshChangeEvent, MeshChangeAction> actions;
    std::map<MeshChangeEvent, std::function<void()>> callbacks;
};

// A field that applyMeshChange can move to a changed mesh.
class MeshManagedField
{
  public:
    virtual ~MeshManagedField() = default;
    virtual mfem::ParFiniteElementSpace* meshManagedSpace() = 0;
    virtual void meshManagedUpdate() = 0;
    virtual void meshManagedZero() = 0;
    virtual mfem::ParGridFunction* meshManagedRealGridFunction() = 0;
    virtual MeshChangeFieldPolicy& meshChangePolicy() = 0;
};

// Frees the update operators of the spaces (UpdatesFinished) when the scope ends, also
// when a field update or a callback throws. Owns no space.
class ScopedSpaceTransforms
{
  public:
    explicit ScopedSpaceTransforms(std::vector<mfem::ParFiniteElementSpace*> spaces) : spaces_(std::move(spaces)) {}
    ~ScopedSpaceTransforms();
    ScopedSpaceTransforms(ScopedSpaceTransforms const&) = delete;
    ScopedSpaceTransforms& operator=(ScopedSpaceTransforms const&) = delete;

  private:
    std::vector<mfem::ParFiniteElementSpace*> spaces_;
};

// For changes made to the distributed mesh in place (refinement, rebalancing): renews the
// mesh's stamp, notifies the models, then updates the mesh-field store. Collective.
void signalMeshChange(MeshChangeEvent event, MeshChangeObserver& models, MeshChangeContext const& context);

// Moves one model's fields by their policies. Collective: every process passes the same
// event and the same list.
void applyMeshChange(MeshChangeEvent event, MeshChangeContext const& context,
                     std::initializer_list<MeshManagedField*> fields);

namespace detail {

void appendDistinctSpace(std::vector<mfem::ParFiniteElementSpace*>& spaces, mfem::ParFiniteElementSpace* space);
void updateSpacesWithTransform(std::vector<mfem::ParFiniteElementSpace*> const& spaces);

template <typename T>
auto& fieldReference(T& field)
{
    if constexpr (std::is_pointer_v<std::remove_cvref_t<T>>)
        return *field;
    else
        return field;
}

} // namespace detail

// Moves solution fields by interpolation only, for in-place changes: no mesh pointer is
// touched and no policy is read. Takes the fields by reference or by pointer.
template <typename... Fields>
void interpolateFieldsOnMeshChange(Fields&&... fields)
{
    std::vector<mfem::ParFiniteElementSpace*> spaces;
    (detail::appendDistinctSpace(spaces, detail::fieldReference(fields).meshManagedSpace()), ...);
    ScopedSpaceTransforms guard(spaces);
    detail::updateSpacesWithTransform(spaces);
    (detail::fieldReference(fields).Update(), ...);
}

} // namespace vornel
