#include "Core/Mesh/MeshField.hpp"

#include "Core/Mesh/AdjacentElement.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/Mesh.hpp"

#include <mfem.hpp>

#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <format>
#include <stdexcept>

namespace vornel {

// ---- store

MeshFieldManager::MeshFieldManager(mfem::ParMesh* mesh) : pmesh(mesh)
{
    if (pmesh) buildSpaces();
}

MeshFieldManager::~MeshFieldManager()
{
    fields.clear();
    scalar_space.reset();
    vector_space.reset();
}

MeshFieldManager& MeshFieldManager::instance(mfem::ParMesh* target)
{
    static MeshFieldManager store(target);
    store.bindTo(target);
    return store;
}

MeshFieldManager* MeshFieldManager::getInstance(mfem::ParMesh* target)
{
    return &instance(target);
}

void MeshFieldManager::buildSpaces()
{
    // The collection takes the mesh's own element dimension: a 3D collection on a 2D mesh
    // has no element for its geometries, and the first update after a change would fail.
    // Vector fields keep three components whatever the dimension.
    int const dim = pmesh->Dimension();
    scalar_space = std::make_unique<FeSpaceLTwo>(pmesh, 0, dim, 1, 0);
    vector_space = std::make_unique<FeSpaceLTwo>(pmesh, 0, dim, 3, 0);
    scalar_sync_ = Sync{TimeStamp{}, pmesh->GetSequence()};
    vector_sync_ = scalar_sync_;
}

void MeshFieldManager::bindTo(mfem::ParMesh* target)
{
    // Only an empty store (never used, or released with its mesh) takes the caller's mesh.
    // A live store keeps serving the mesh it follows: a model that still holds the mesh of
    // before a partial replacement must find the same fields, not wipe them.
    if (target == nullptr || scalar_space) return;
    pmesh = target;
    buildSpaces();
}

void MeshFieldManager::moveTo(Mesh const& mesh)
{
    mfem::ParMesh* const target = mesh.getParMesh();
    if (!scalar_space)
    {
        bindTo(target);
        return;
    }
    if (target == pmesh) return;
    // Another distributed mesh object: no update operator relates its elements to the old
    // ones, so every field keeps its name and holders but restarts from zero on the new mesh.
    pmesh = target;
    follow(*scalar_space, scalar_sync_, mesh, true);
    follow(*vector_space, vector_sync_, mesh, true);
    for (auto& [name, gf] : fields)
    {
        gf->Update();
        *gf = 0.0;
    }
}

void MeshFieldManager::release(mfem::ParMesh const* gone)
{
    auto& store = instance(nullptr);
    if (gone == nullptr || store.pmesh != gone) return;
    store.fields.clear();
    store.scalar_space.reset();
    store.vector_space.reset();
    store.pmesh = nullptr;
}

void MeshFieldManager::follow(FeSpaceLTwo& space, Sync& sync, Mesh const& mesh, bool replaced)
{
    long const sequence = pmesh->GetSequence();
    // The library sees a refinement or rebalancing by the mesh's sequence moving on by
    // one. Contents swapped in place show only in the stamp (the sequence travels with
    // the contents), and so does a mesh whose nodes moved, for which a rebuild without
    // transfer operator keeps every value where it is.
    bool const inPlaceStep = sequence == sync.sequence + 1;
    bool const changedUnseen = sync.stamp != mesh.getTimeStamp() && sequence == sync.sequence;
    bool const force = replaced || changedUnseen || (sequence != sync.sequence && !inPlaceStep);
    updateMeshPointer(space, pmesh);
    updateSpace(space, true, force);
    sync = Sync{mesh.getTimeStamp(), sequence};
}

void MeshFieldManager::createField(Mesh const& mesh, MeshField& field, double value)
{
    auto& store = instance(mesh.getParMesh());
    store.moveTo(mesh);
    store.follow(*store.scalar_space, store.scalar_sync_, mesh, false);

    std::string const name(field.getName());
    if (auto it = store.fields.find(name); it != store.fields.end())
    {
        field.gf = it->second;
        field.gf->Update();
    }
    else
    {
        // A sheet inside the mesh may read the field on a cell of another process.
        field.gf = std::shared_ptr<mfem::ParGridFunction>(new mfem::ParGridFunction(store.scalar_space.get()),
                                                          [](mfem::ParGridFunction* gone) {
                                                              unregisterFaceNeighbourField(*gone);
                                                              delete gone;
                                                          });
        registerFaceNeighbourField(*field.gf);
        store.fields.emplace(name, field.gf);
    }
    *field.gf = value;
}

void MeshFieldManager::getField(mfem::ParMesh* target, MeshField& field)
{
    auto& store = instance(target);
    std::string const name(field.getName());
    auto it = store.fields.find(name);
    if (it == store.fields.end())
        throw std::runtime_error(std::format("MeshFieldManager: MeshField named \"{}\" not found.", name));
    field.gf = it->second;
}

void MeshFieldManager::update(MeshChangeEvent event, Mesh const& mesh)
{
    auto& store = instance(mesh.getParMesh());
    store.moveTo(mesh);
    // A reload or a partial replacement leaves nothing that maps old values onto the
    // new elements: the fields are resized and start from 0, not from whatever memory
    // the resize handed them.
    bool const replaced = event == MeshChangeEvent::Reload || event == MeshChangeEvent::PartialReplace;
    store.follow(*store.scalar_space, store.scalar_sync_, mesh, replaced);
    store.follow(*store.vector_space, store.vector_sync_, mesh, replaced);
    for (auto& [name, gf] : store.fields)
    {
        gf->Update();
        if (replaced) *gf = 0.0;
    }
}

// ---- filling

namespace {

// A handle that was never bound to the store has nowhere to write.
mfem::ParGridFunction& boundValues(MeshField& field)
{
    if (!field.gf)
        throw std::invalid_argument(std::format(
            "fill: the mesh field \"{}\" holds no values; obtain it from MeshFieldManager::create or get.",
            field.getName()));
    return *field.gf;
}

} // namespace

void fill(Mesh const& mesh, MeshField& field, Marker const& marker, double value)
{
    auto& values = boundValues(field);
    auto const& pmesh = *mesh.getParMesh();
    for (int e = 0; e < pmesh.GetNE(); ++e)
        if (marker.contains(pmesh.GetAttribute(e), pmesh)) values(e) = value;
}

void fillAll(Mesh const& mesh, MeshField& field, double value)
{
    auto& values = boundValues(field);
    int const n = mesh.getParMesh()->GetNE();
    for (int e = 0; e < n; ++e) values(e) = value;
}

// ---- effective weight order

namespace {
std::atomic<long> shapeGeneration{0};
}

void MeshShapeKey::forgetAll()
{
    shapeGeneration.fetch_add(1, std::memory_order_relaxed);
}

bool MeshShapeKey::matches(mfem::Mesh const& mesh) const
{
    return generation_ == shapeGeneration.load(std::memory_order_relaxed) && &mesh == mesh_ && mesh.GetSequence() == sequence_ && mesh.GetNodesSequence() == nodesSequence_ &&
           mesh.GetNE() == elements_ && static_cast<void const*>(mesh.GetNodes()) == nodes_;
}

void MeshShapeKey::take(mfem::Mesh const& mesh)
{
    generation_ = shapeGeneration.load(std::memory_order_relaxed);
    mesh_ = &mesh;
    sequence_ = mesh.GetSequence();
    nodesSequence_ = mesh.GetNodesSequence();
    elements_ = mesh.GetNE();
    nodes_ = mesh.GetNodes();
}

template <typename T>
T CachedMeshField<T>::lookup(mfem::Mesh const& mesh, int element)
{
    if (!key_.matches(mesh))
    {
        values.SetSize(mesh.GetNE());
        compute(mesh, values);
        key_.take(mesh);
    }
    return values[element];
}

template class CachedMeshField<int>;
template class CachedMeshField<double>;

namespace {

// The weight order of the straight-sided element of a geometry, or -1 for geometries
// without a rule here.
int straightOrderW(mfem::Geometry::Type geometry)
{
    switch (geometry)
    {
    case mfem::Geometry::SEGMENT:
    case mfem::Geometry::TRIANGLE:
    case mfem::Geometry::TETRAHEDRON:
        return 0;
    case mfem::Geometry::SQUARE:
        return 1;
    case mfem::Geometry::CUBE:
        return 2;
    default:
        return -1;
    }
}

} // namespace

void EffectiveOrderWCache::compute(mfem::Mesh const& mesh, mfem::Array<int>& result)
{
    auto const* nodes = mesh.GetNodes();
    auto const* nodalSpace = nodes ? nodes->FESpace() : nullptr;
    mfem::IsoparametricTransformation T;
    mfem::Vector x;
    mfem::Vector y;
    mfem::Vector shape;
    // The straight reference elements, one collection per element dimension, built once.
    std::array<std::unique_ptr<mfem::H1_FECollection>, 4> linearCollections;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementTransformation(e, &T);
        int const W = T.OrderW();
        auto const geometry = mesh.GetElementGeometry(e);
        int const linear = straightOrderW(geometry);
        if (linear < 0 || nodalSpace == nullptr)
        {
            result[e] = linear < 0 ? W : linear;
            continue;
        }
        auto const* fe = nodalSpace->GetFE(e);
        if (fe->GetOrder() <= 1)
        {
            result[e] = linear;
            continue;
        }

        // Is the element straight in fact? Compare every node's position with where the
        // straight element through the same vertices puts it.
        int const sdim = mesh.SpaceDimension();
        auto const* corners = mfem::Geometries.GetVertices(geometry);
        mfem::DenseMatrix X(sdim, corners->GetNPoints());
        for (int v = 0; v < corners->GetNPoints(); ++v)
        {
            T.SetIntPoint(&corners->IntPoint(v));
            T.Transform(corners->IntPoint(v), x);
            X.SetCol(v, x);
        }
        int const dim = mfem::Geometry::Dimension[geometry];
        auto& linearCollection = linearCollections[static_cast<std::size_t>(dim)];
        if (!linearCollection)
            linearCollection = std::make_unique<mfem::H1_FECollection>(1, dim, mfem::BasisType::GaussLobatto);
        auto const* lin = linearCollection->FiniteElementForGeometry(geometry);
        double const h = mesh.GetElementSize(&T, 0);
        if (!(h > 0.0))
        {
            result[e] = linear;
            continue;
        }
        shape.SetSize(lin->GetDof());
        double largest = 0.0;
        auto const& feNodes = fe->GetNodes();
        for (int k = 0; k < feNodes.GetNPoints(); ++k)
        {
            auto const& ip = feNodes.IntPoint(k);
            T.SetIntPoint(&ip);
            T.Transform(ip, x);
            lin->CalcShape(ip, shape);
            y.SetSize(sdim);
            X.Mult(shape, y);
            double const d2 = x.DistanceSquaredTo(y);
            if (d2 > largest) largest = d2;
        }
        result[e] = std::sqrt(largest) / h < 1e-3 ? linear : W;
    }
}

int cachedEffectiveOrderW(mfem::Mesh const& mesh, int element)
{
    static EffectiveOrderWCache cache;
    return cache.lookup(mesh, element);
}

double valueOnCell(MeshField const& field, mfem::ElementTransformation const& T)
{
    auto const& values = *field.gf;
    auto const* space = values.ParFESpace();
    int const local = space->GetNE();
    if (T.ElementNo < local) return values(T.ElementNo);
    int const neighbour = T.ElementNo - local;
    if (neighbour >= space->GetParMesh()->GetNFaceNeighborElements() || space->GetFaceNbrVSize() < 0 ||
        values.FaceNbrData().Size() != space->GetFaceNbrVSize())
        throw std::logic_error(std::format("The cell field '{}' was read on a cell across the partition before its "
                                           "values there were exchanged.",
                                           field.getName()));
    mfem::Array<int> vdofs;
    space->GetFaceNbrElementVDofs(neighbour, vdofs);
    return values.FaceNbrData()(vdofs[0]);
}

} // namespace vornel
