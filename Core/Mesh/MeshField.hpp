#pragma once
// Named per-element fields that are not solution fields (coil groups, turn counts, cells
// without eddy currents, error indicators), kept in one process-wide store on order-0
// discontinuous spaces so that every model that knows a field's type finds the same
// values; the store follows mesh changes. Beside it, a per-element cache of the
// effective polynomial order of the Jacobian determinant of curved elements.
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Serialization/Name.hpp"

#include <general/array.hpp>

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class FeSpaceLTwo;
class Marker;
class Mesh;

// A light handle: copies share the store's grid function (one value per local element).
// A concrete field names itself after its own class; the name keys the store.
class MeshField : public NameTrait
{
  public:
    ~MeshField() override = default;
    std::string_view getName() const override = 0;

    std::shared_ptr<mfem::ParGridFunction> gf;
};

template <typename T>
concept DerivedMeshField = std::derived_from<T, MeshField> && std::default_initializable<T>;

// What `fill` addresses; Cell is every local element.
enum class Stencil : std::uint8_t
{
    Cell = 0,
};

class MeshFieldManager
{
  public:
    // The process-wide store. It takes `pmesh` only when it serves no mesh yet (first use,
    // or after `release` of the previous simulation's mesh); otherwise the argument is
    // ignored and the store stays on the mesh it follows.
    static MeshFieldManager* getInstance(mfem::ParMesh* pmesh);

    explicit MeshFieldManager(mfem::ParMesh* pmesh);
    ~MeshFieldManager();
    MeshFieldManager(MeshFieldManager const&) = delete;
    MeshFieldManager& operator=(MeshFieldManager const&) = delete;

    // Collective. The field of T's name on the current mesh with every value set to
    // `value`; every holder of that field sees the new values.
    template <DerivedMeshField T>
    static T create(Mesh const& mesh, double value)
    {
        T field;
        createField(mesh, field, value);
        return field;
    }

    // The stored field of T's name; a runtime error when it was never created.
    template <DerivedMeshField T>
    static T get(mfem::ParMesh* pmesh)
    {
        T field;
        getField(pmesh, field);
        return field;
    }

    // Collective. Both spaces follow the mesh, then every stored field (carrying its
    // values through the spaces' update operator). After a reload or a partial
    // replacement nothing carries them: the fields are resized and set to 0.
    static void update(MeshChangeEvent event, Mesh const& mesh);

    // Called when the distributed mesh goes away: the store keeps nothing built on it.
    static void release(mfem::ParMesh const* pmesh);

    mfem::ParMesh* getParMesh() const { return pmesh; }
    FeSpaceLTwo* getScalarSpace() const { return scalar_space.get(); }
    FeSpaceLTwo* getVectorSpace() const { return vector_space.get(); }

  private:
    // What a space was last brought onto: which mesh stamp, which mesh sequence.
    struct Sync
    {
        TimeStamp stamp;
        long sequence = -1;
    };

    static MeshFieldManager& instance(mfem::ParMesh* pmesh);
    static void createField(Mesh const& mesh, MeshField& field, double value);
    static void getField(mfem::ParMesh* pmesh, MeshField& field);

    void bindTo(mfem::ParMesh* target);
    void moveTo(Mesh const& mesh);
    void buildSpaces();
    void follow(FeSpaceLTwo& space, Sync& sync, Mesh const& mesh, bool replaced);

    mfem::ParMesh* pmesh = nullptr;
    std::unique_ptr<FeSpaceLTwo> vector_space;
    std::unique_ptr<FeSpaceLTwo> scalar_space;
    std::unordered_map<std::string, std::shared_ptr<mfem::ParGridFunction>> fields;
    Sync vector_sync_;
    Sync scalar_sync_;
};

// Every local element whose attribute the volume marker contains gets `value`.
void fill(Mesh const& mesh, MeshField& field, Marker const& marker, double value);

void fillAll(Mesh const& mesh, MeshField& field, double value);

template <Stencil S = Stencil::Cell>
void fill(Mesh const& mesh, MeshField& field, double value)
{
    static_assert(S == Stencil::Cell);
    fillAll(mesh, field, value);
}

// What per-element data of a mesh's shape depends on: the mesh object, its sequence number
// and element count, and its nodes. Contents swapped into the same mesh object (a reload)
// may keep both the sequence number and the element count, so the nodes object counts too;
// nodes moved in place show only in the library's node counter.
class MeshShapeKey
{
  public:
    bool matches(mfem::Mesh const& mesh) const;
    void take(mfem::Mesh const& mesh);
    // Called wherever a mesh is made, replaced or dropped: a new mesh can take an old one's
    // address, nodes object and counters, so no key taken before then matches any more.
    static void forgetAll();

  private:
    long generation_ = -1;
    mfem::Mesh const* mesh_ = nullptr;
    long sequence_ = -1;
    long nodesSequence_ = -1;
    int elements_ = -1;
    void const* nodes_ = nullptr;
};

// A per-element value of a mesh, recomputed when the mesh's shape key changes.
template <typename T>
class CachedMeshField
{
  public:
    virtual ~CachedMeshField() = default;
    virtual void compute(mfem::Mesh const& mesh, mfem::Array<T>& values) = 0;

    T lookup(mfem::Mesh const& mesh, int element);

  protected:
    mfem::Array<T> values;
    MeshShapeKey key_;
};

// The order of the Jacobian determinant an element really has: a curved-capable element
// whose nodes sit where the straight element puts them keeps the straight order, so
// quadrature need not pay for curvature that is not there.
class EffectiveOrderWCache : public CachedMeshField<int>
{
  public:
    void compute(mfem::Mesh const& mesh, mfem::Array<int>& values) override;
};

// Not safe against concurrent rebuilds: called from the assembling thread.
int cachedEffectiveOrderW(mfem::Mesh const& mesh, int element);

// The field's value on the cell of T: a local cell's own, or, on a cell across the partition
// that a sheet reads (its transformation numbers it past the local cells), the value the
// face-neighbour exchange brought.
double valueOnCell(MeshField const& field, mfem::ElementTransformation const& T);

} // namespace vornel
