/*
 * Assembles finite-element forms on 3D meshes through libCEED: bilinear forms become a sparse
 * matrix, linear forms a vector. Both paths fetch a per-space cache entry holding element groups,
 * restrictions, bases and geometry factors, and rebuild it when the mesh or space has changed.
 * Coefficients are then evaluated at the quadrature points, and forms with equal keys are added
 * point by point so that one operator serves them together. Bilinear operators yield COO values
 * that a cached map turns into CSR, while linear operators are applied straight to the coefficient
 * values. The library must be started before either assembler is called, and clearing the cache
 * invalidates the views handed to other assemblers.
 */
#include "Core/Weakforms/FastIntegrators/Facade.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/Platform.hpp"
#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/Assemble.hpp"
#include "Core/Weakforms/FastIntegrators/Basis.hpp"
#include "Core/Weakforms/FastIntegrators/CacheView.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/WeakForm.hpp"
#include "Core/Weakforms/FastIntegrators/Integrator.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"
#include "Core/Weakforms/FastIntegrators/Restriction.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/elasticity_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1gradvalue_sym_vector_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1gradvalue_vector_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1mass_scalar_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_matrix_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_scalar_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hdiv_matrix_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hdiv_scalar_33_qf.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <tuple>
#include <unordered_map>

#include <fem/fe_coll.hpp>
#include <fem/fespace.hpp>
#include <fem/pfespace.hpp>
#include <fem/gridfunc.hpp>
#include <general/device.hpp>
#include <linalg/sparsemat.hpp>

namespace vornel::Core::WeakForms::FastIntegrators {

namespace {

// Set once ceed::initialize has returned and cleared by finalize; both public assemblers refuse to
// run while it is false.
bool g_initialized = false;

// ---------------------------------------------------------------------------------------
// Per-space set-up cache

// Records that own libCEED handles are never copied, so each handle is destroyed once.
struct Pinned
{
    // Declaring the copy constructor suppresses the implicit default one, so it is restored here.
    // No move operations are generated either, which is why these records live behind smart
    // pointers or stay where they were made.
    Pinned() = default;
    Pinned(Pinned const&) = delete;
    Pinned& operator=(Pinned const&) = delete;
};

// Geometry factors at the quadrature points of one part. Held through shared_ptr, because parts of
// different spaces over the same mesh can use the same record.
struct GeometryData : Pinned
{
    CeedVector vector = nullptr;
    CeedElemRestriction restriction = nullptr;
    ~GeometryData()
    {
        CeedElemRestrictionDestroy(&restriction);
        CeedVectorDestroy(&vector);
    }
};

// What a part needs to integrate at a degree other than its base degree. It repeats the bases and
// geometry factors, since both depend on the quadrature points, while the part's element
// restrictions do not and are reused.
struct QuadDegreeData : Pinned
{
    CeedBasis nodesBasis = nullptr;
    CeedBasis attrBasis = nullptr;
    CeedBasis basis = nullptr;
    CeedVector geomData = nullptr;
    CeedElemRestriction geomRestriction = nullptr;
    int numPoints = 0;
    ~QuadDegreeData()
    {
        CeedElemRestrictionDestroy(&geomRestriction);
        CeedVectorDestroy(&geomData);
        CeedBasisDestroy(&basis);
        CeedBasisDestroy(&attrBasis);
        CeedBasisDestroy(&nodesBasis);
    }
};

// Borrowed handles for one part at one quadrature degree. It has no destructor, so a view may be
// copied freely but must not outlive the GeomPart it came from.
struct QuadView
{
    CeedBasis nodesBasis = nullptr;
    CeedBasis attrBasis = nullptr;
    CeedBasis basis = nullptr;
    CeedVector geomData = nullptr;
    CeedElemRestriction geomRestriction = nullptr;
    int numPoints = 0;
};

// One Ceed object's run of elements from one group, where a group shares geometry type and
// polynomial order. The run covers positions offset to offset + count of the group's list, and
// elements holds the mesh numbers found there.
struct GeomPart : Pinned
{
    int geometry = 0;
    int group = 0;
    int offset = 0;
    int count = 0;
    int numPoints = 0;
    int firstElement = 0;
    std::vector<int> elements;
    CeedElemRestriction nodesRestriction = nullptr;
    CeedBasis nodesBasis = nullptr;
    CeedVector nodesVector = nullptr;
    CeedElemRestriction attrRestriction = nullptr;
    CeedBasis attrBasis = nullptr;
    CeedVector attrVector = nullptr;
    std::shared_ptr<GeometryData> geometryData;
    CeedVector geomData = nullptr;                 // not owned: inside geometryData
    CeedElemRestriction geomRestriction = nullptr; // not owned: inside geometryData
    CeedElemRestriction restriction = nullptr;
    CeedBasis basis = nullptr;
    // Keyed by quadrature degree and filled on demand by quadViewForDegree. The base degree has no
    // entry here, since the part's own handles serve it.
    std::map<int, std::unique_ptr<QuadDegreeData>> degrees;

    // Releases derived objects before the ones they were built from. Resetting geometryData gives
    // up only this part's share, so geomData and geomRestriction must not be destroyed here.
    ~GeomPart()
    {
        degrees.clear();
        CeedBasisDestroy(&basis);
        CeedElemRestrictionDestroy(&restriction);
        geometryData.reset();
        CeedVectorDestroy(&attrVector);
        CeedBasisDestroy(&attrBasis);
        CeedElemRestrictionDestroy(&attrRestriction);
        CeedVectorDestroy(&nodesVector);
        CeedBasisDestroy(&nodesBasis);
        CeedElemRestrictionDestroy(&nodesRestriction);
    }
};

// The work of one Ceed object: at most one part per element group, or none when there are fewer
// elements than Ceed objects.
struct CeedSlice
{
    Ceed ceed = nullptr;
    std::vector<std::unique_ptr<GeomPart>> parts;
    int numElements = 0;
    // Row and column of each COO entry, stored by the first operator assembled on this slice.
    // Later operators deliver values alone and depend on the same entry order.
    std::vector<int> cooRows;
    std::vector<int> cooCols;
};

// The element attributes as an order-0 field, so libCEED can interpolate them to the points.
struct AttributeField
{
    // Member order matters: the space points at the collection and the values point at the space,
    // so they are built in this order and destroyed in reverse.
    mfem::L2_FECollection collection;
    mfem::FiniteElementSpace space;
    mfem::GridFunction values;

    // An order-0 discontinuous space has a single unknown per element, so dofs[0] is the whole
    // element and takes its attribute.
    explicit AttributeField(mfem::Mesh& mesh)
        : collection(0, mesh.Dimension()), space(&mesh, &collection, 1, mfem::Ordering::byNODES), values(&space)
    {
        mfem::Array<int> dofs;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            space.GetElementDofs(e, dofs);
            values(dofs[0]) = mesh.GetAttribute(e);
        }
    }
};

// The operators kept by the H(curl) builders (HCurlOperator.inl).
struct FormOperatorSet;

// Everything kept for one finite-element space between assemblies. Despite its name it also serves
// spaces with value mapping, as checkSpaceServed shows. The fields from dim to ordering are mostly
// a snapshot that stillValid compares with the live mesh and space.
struct HcurlAssemblyCache
{
    std::unique_ptr<AttributeField> attributes;
    std::vector<CeedSlice> slices;
    std::vector<int> geometries;
    std::vector<int> orders;
    // elements[g] lists the element numbers of group g. The vectors geometries, orders and
    // numPoints are parallel to it and must grow together with it.
    std::vector<std::vector<int>> elements;
    std::vector<int> numPoints;
    int dim = 0;
    int spaceDim = 0;
    int numElements = 0;
    int vsize = 0;
    long meshSequence = 0;
    long spaceSequence = 0;
    // Compared as an address only, to notice that the node array was replaced; changes made in
    // place are caught by the fingerprint in contents.
    double const* nodesData = nullptr;
    std::uint64_t stamp = 0;
    std::uint64_t contents = 0; // fingerprint of the node coordinates and attributes
    // Identity of the space besides its address, so a new space at a dead one's address never
    // meets the old restrictions.
    mfem::Mesh const* mesh = nullptr;
    mfem::FiniteElementCollection const* collection = nullptr;
    int vdim = 0;
    int ordering = 0;
    // Maps the joined COO entries of all slices, in slice order, to CSR positions. Built at the
    // first assembly and reused while the entry count stays the same.
    std::optional<ceed::CooToCsrMap> csrMap;
    std::vector<double> cooValues;
    std::vector<std::shared_ptr<FormOperatorSet>> operatorSets;

    ~HcurlAssemblyCache()
    {
        // Parts hold vectors bound to the attribute field: release them first.
        slices.clear();
        attributes.reset();
    }
};

// The mesh's address and stamp alone do not name its geometry: a new mesh can be built at
// a dead one's address with the same stamp while cache entries still hold the old geometry.
// The last member is a fingerprint of what the geometry is computed from (node coordinates
// and attributes), so only identical inputs share one record.
using GeometryKey = std::tuple<Ceed, mfem::Mesh const*, std::uint64_t, int, int, std::vector<int>, std::uint64_t>;

std::uint64_t fingerprint(mfem::Mesh const& mesh)
{
    // FNV-1a over the node coordinates' bytes and the element attributes: equal inputs give
    // equal keys, and any change of a coordinate or an attribute changes the key in practice.
    std::uint64_t h = 1469598103934665603ull;
    auto mixByte = [&h](unsigned char b) { h = (h ^ b) * 1099511628211ull; };
    // Feeds the eight bytes from lowest to highest by shifting, so the order does not depend on
    // how the machine stores integers.
    auto mixWord = [&](std::uint64_t w) {
        for (int k = 0; k < 8; ++k) mixByte(static_cast<unsigned char>(w >> (8 * k)));
    };
    // A mesh without nodes is keyed by its attributes alone. Coordinates are hashed as raw bytes,
    // so replacing 0.0 by -0.0 counts as a change and costs a rebuild, never a wrong reuse.
    if (auto const* nodes = mesh.GetNodes()) {
        auto const* bytes = reinterpret_cast<unsigned char const*>(nodes->GetData());
        std::size_t const n = static_cast<std::size_t>(nodes->Size()) * sizeof(double);
        for (std::size_t i = 0; i < n; ++i) mixByte(bytes[i]);
        mixWord(static_cast<std::uint64_t>(nodes->Size()));
    }
    for (int e = 0; e < mesh.GetNE(); ++e) mixWord(static_cast<std::uint64_t>(mesh.GetAttribute(e)));
    return h;
}

std::unordered_map<mfem::FiniteElementSpace const*, HcurlAssemblyCache>& cacheTable()
{
    // Keyed by the space's address, which may be reused after a space dies, so a hit must still
    // pass stillValid. References to entries survive later insertions in an unordered_map and end
    // when the entry is erased.
    static std::unordered_map<mfem::FiniteElementSpace const*, HcurlAssemblyCache> table;
    return table;
}

std::map<GeometryKey, std::weak_ptr<GeometryData>>& geometryRegistry()
{
    // Weak pointers let the registry find geometry without keeping it alive: the record dies with
    // the last part that uses it, and its key stays behind until getOrBuildCache sweeps it out.
    static std::map<GeometryKey, std::weak_ptr<GeometryData>> registry;
    return registry;
}

// Running totals of entry builds, symbolic passes and CSR map builds, which show whether the cache
// is being reused.
internal::CacheCounters g_counters;

double const* nodesDataOf(mfem::Mesh const& mesh)
{
    auto const* nodes = mesh.GetNodes();
    return nodes ? nodes->GetData() : nullptr;
}

// True when the entry still describes this space and mesh. The cheap comparisons come first and &&
// stops at the first mismatch, so the fingerprint, which reads all coordinates and attributes, is
// computed only when everything else agrees.
bool stillValid(HcurlAssemblyCache const& entry, mfem::FiniteElementSpace const& fes, TimeStamp const& stamp)
{
    auto const& mesh = *fes.GetMesh();
    return entry.numElements == mesh.GetNE() && entry.vsize == fes.GetVSize() &&
           entry.meshSequence == mesh.GetSequence() && entry.spaceSequence == fes.GetSequence() &&
           entry.nodesData == nodesDataOf(mesh) && entry.stamp == stamp.value() && entry.mesh == &mesh &&
           entry.collection == fes.FEColl() && entry.vdim == fes.GetVDim() &&
           entry.ordering == static_cast<int>(fes.GetOrdering()) && entry.contents == fingerprint(mesh);
}

// Computes the geometry factors of a part at the points of the given bases. The vector has one
// value per element, component and point: 10 elements with 11 components and 4 points need 10 * 11
// * 4 = 440 values.
std::shared_ptr<GeometryData> makeGeometry(Ceed ceed, GeomPart const& part, CeedBasis nodesBasis, CeedBasis attrBasis,
                                           int geomComponents)
{
    CeedInt Q = 0;
    VORNEL_CEED_CALL(ceed, CeedBasisGetNumQuadraturePoints(nodesBasis, &Q));
    // Owned from the start, so if a later step throws, the handles already created are released
    // with it.
    auto data = std::make_shared<GeometryData>();
    CeedSize const length = static_cast<CeedSize>(part.count) * geomComponents * Q;
    VORNEL_CEED_CALL(ceed, CeedVectorCreate(ceed, length, &data->vector));
    // Backend strides let libCEED choose the memory layout, so the vector must be read through
    // this restriction and not by an assumed index formula.
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionCreateStrided(ceed, part.count, Q, geomComponents, length,
                                                            CEED_STRIDES_BACKEND, &data->restriction));
    ceed::assembleCeedGeometryData(ceed, part.nodesRestriction, nodesBasis, part.nodesVector, part.attrRestriction,
                                   attrBasis, part.attrVector, data->vector, data->restriction);
    return data;
}

// Fills an empty entry in three steps: record the snapshot that stillValid checks, sort elements
// into groups, then split each group over the Ceed objects and create their handles. It may throw
// halfway, and getOrBuildCache then removes the entry.
void buildEntry(HcurlAssemblyCache& entry, mfem::FiniteElementSpace& fes, TimeStamp const& stamp)
{
    auto& mesh = *fes.GetMesh();
    // Must come before the snapshot below, because creating the nodes changes both the node
    // address and the fingerprint that later calls compare.
    mesh.EnsureNodes();
    auto* nodes_gf = mesh.GetNodes();
    MFEM_VERIFY(nodes_gf != nullptr, "hcurlFullAssemble: mesh has no nodes GridFunction.");
    auto& nodesFes = *nodes_gf->FESpace();
    entry.attributes = std::make_unique<AttributeField>(mesh);
    entry.dim = mesh.Dimension();
    entry.spaceDim = mesh.SpaceDimension();
    entry.numElements = mesh.GetNE();
    entry.vsize = fes.GetVSize();
    entry.meshSequence = mesh.GetSequence();
    entry.stamp = stamp.value();
    entry.spaceSequence = fes.GetSequence();
    entry.nodesData = nodesDataOf(mesh);
    entry.mesh = &mesh;
    entry.collection = fes.FEColl();
    entry.vdim = fes.GetVDim();
    entry.ordering = static_cast<int>(fes.GetOrdering());

    for (int e = 0; e < fes.GetNE(); ++e) {
        int const geometry = fes.GetFE(e)->GetGeomType();
        int const order = fes.GetElementOrder(e);
        // Linear search over the groups found so far. Groups are numbered by first appearance, and
        // a new one is added to all four parallel vectors at once.
        std::size_t g = 0;
        while (g < entry.geometries.size() && !(entry.geometries[g] == geometry && entry.orders[g] == order)) ++g;
        if (g == entry.geometries.size()) {
            entry.geometries.push_back(geometry);
            entry.orders.push_back(order);
            entry.elements.emplace_back();
            entry.numPoints.push_back(0);
        }
        entry.elements[g].push_back(e);
    }

    // Computed once and used twice: as the entry's validity check and as part of every geometry
    // key below.
    std::uint64_t const contents = entry.contents = fingerprint(mesh);
    auto const& ceeds = ceed::internal::getCeedObjects();
    std::size_t const N = ceeds.size();
    entry.slices.resize(N);
    // Components stored per quadrature point; with dim and spaceDim both 3 this is 2 + 3 * 3 = 11.
    // The assemblers recompute the same expression and must stay in step with it.
    int const G = 2 + entry.spaceDim * entry.dim;
    auto& attrFes = entry.attributes->space;
    for (std::size_t l = 0; l < N; ++l) {
        auto& slice = entry.slices[l];
        slice.ceed = ceeds[l];
        Ceed ceed = slice.ceed;
        for (std::size_t g = 0; g < entry.geometries.size(); ++g) {
            auto const& list = entry.elements[g];
            std::size_t const n = list.size();
            // Splits the group into N contiguous runs that cover it without gaps or overlap. With
            // n = 10 and N = 4 the bounds are 0, 2, 5, 7, 10, giving runs of 2, 3, 2 and 3
            // elements.
            std::size_t const begin = l * n / N, end = (l + 1) * n / N;
            // Happens when a group has fewer elements than there are Ceed objects: n = 2 and N = 4
            // leave slices 0 and 2 without a part.
            if (begin == end) continue;
            auto const geometry = static_cast<mfem::Geometry::Type>(entry.geometries[g]);
            // The base degree is twice the polynomial order, so order 2 gives 4. Forms that need
            // another degree get their data later from quadViewForDegree.
            int const baseDegree = 2 * entry.orders[g];
            auto const& ir = mfem::IntRules.Get(geometry, baseDegree);
            auto part = std::make_unique<GeomPart>();
            part->geometry = entry.geometries[g];
            part->group = static_cast<int>(g);
            part->offset = static_cast<int>(begin);
            part->count = static_cast<int>(end - begin);
            part->numPoints = ir.GetNPoints();
            entry.numPoints[g] = ir.GetNPoints();
            part->elements.assign(list.begin() + begin, list.begin() + end);
            // Stands for the whole part whenever a basis is built, which works because all its
            // elements share geometry type and order.
            part->firstElement = part->elements.front();

            ceed::initRestriction(nodesFes, part->elements, false, false, false, ceed, &part->nodesRestriction);
            ceed::initBasis(*nodesFes.GetFE(part->firstElement), ir, nodesFes.GetVDim(), ceed, &part->nodesBasis);
            ceed::initCeedVector(*nodes_gf, ceed, &part->nodesVector, true);
            ceed::initRestriction(attrFes, part->elements, false, false, false, ceed, &part->attrRestriction);
            ceed::initBasis(*attrFes.GetFE(part->firstElement), ir, 1, ceed, &part->attrBasis);
            ceed::initCeedVector(entry.attributes->values, ceed, &part->attrVector, true);

            // The key holds the exact element list and the degree but not the space, so two spaces
            // on one mesh share geometry when their grouping, order and split agree.
            GeometryKey key{ceed, &mesh, entry.stamp, part->geometry, baseDegree, part->elements, contents};
            auto& registry = geometryRegistry();
            auto found = registry.find(key);
            std::shared_ptr<GeometryData> shared = found != registry.end() ? found->second.lock() : nullptr;
            // Reached when the key is unknown or its record has already died. The assignment below
            // then also replaces an expired pointer under the same key.
            if (!shared) {
                shared = makeGeometry(ceed, *part, part->nodesBasis, part->attrBasis, G);
                registry[key] = shared;
            }
            part->geometryData = shared;
            part->geomData = shared->vector;
            part->geomRestriction = shared->restriction;

            // The restriction and basis of the space itself belong to this part alone, unlike the
            // geometry, because they depend on the space's unknowns.
            ceed::initRestriction(fes, part->elements, false, false, false, ceed, &part->restriction);
            ceed::initBasis(*fes.GetFE(part->firstElement), ir, fes.GetVDim(), ceed, &part->basis);
            slice.numElements += part->count;
            slice.parts.push_back(std::move(part));
        }
    }
}

// Returns the entry for this space, rebuilding it if it is stale. The reference holds until the
// entry is erased, which happens in clearCache or when a later call for the same space finds it
// out of date.
HcurlAssemblyCache& getOrBuildCache(mfem::FiniteElementSpace& fes, TimeStamp const& stamp)
{
    auto& table = cacheTable();
    if (auto it = table.find(&fes); it != table.end()) {
        if (stillValid(it->second, fes, stamp)) return it->second;
        // Dropped before the rebuild so that the old geometry loses its owner and the sweep below
        // can remove its registry key.
        table.erase(it);
    }
    MFEM_VERIFY(fes.GetMesh()->Dimension() == 3, "hcurlFullAssemble: only 3D supported.");
    MFEM_VERIFY(fes.GetNE() > 0, "hcurlFullAssemble: empty local mesh.");
    auto& registry = geometryRegistry();
    std::erase_if(registry, [](auto const& node) { return node.second.expired(); });
    auto& entry = table[&fes];
    try {
        buildEntry(entry, fes, stamp);
    } catch (...) {
        // A half-built entry must never pass the validity test of a later call.
        table.erase(&fes);
        throw;
    }
    ++g_counters.builds;
    return entry;
}

QuadView viewOf(GeomPart const& part)
{
    return {part.nodesBasis, part.attrBasis, part.basis, part.geomData, part.geomRestriction, part.numPoints};
}

// Returns the handles for integrating a part at the wanted degree. The base degree comes from the
// part itself; any other degree is built at first use and kept, so repeated assemblies pay for it
// once per part.
QuadView quadViewForDegree(GeomPart& part, int const degree, int const baseDegree, Ceed const ceed,
                           mfem::FiniteElementSpace& fes, mfem::FiniteElementSpace& nodesFes,
                           mfem::FiniteElementSpace& attrFes, int const geomComponents)
{
    if (degree == baseDegree) return viewOf(part);
    auto toView = [](QuadDegreeData const& d) {
        return QuadView{d.nodesBasis, d.attrBasis, d.basis, d.geomData, d.geomRestriction, d.numPoints};
    };
    if (auto it = part.degrees.find(degree); it != part.degrees.end()) return toView(*it->second);
    auto const& ir = mfem::IntRules.Get(part.geometry, degree);
    auto data = std::make_unique<QuadDegreeData>();
    data->numPoints = ir.GetNPoints();
    ceed::initBasis(*nodesFes.GetFE(part.firstElement), ir, nodesFes.GetVDim(), ceed, &data->nodesBasis);
    ceed::initBasis(*attrFes.GetFE(part.firstElement), ir, 1, ceed, &data->attrBasis);
    ceed::initBasis(*fes.GetFE(part.firstElement), ir, fes.GetVDim(), ceed, &data->basis);
    CeedSize const length = static_cast<CeedSize>(part.count) * data->numPoints * geomComponents;
    VORNEL_CEED_CALL(ceed, CeedVectorCreate(ceed, length, &data->geomData));
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionCreateStrided(ceed, part.count, data->numPoints, geomComponents, length,
                                                            CEED_STRIDES_BACKEND, &data->geomRestriction));
    ceed::assembleCeedGeometryData(ceed, part.nodesRestriction, data->nodesBasis, part.nodesVector,
                                   part.attrRestriction, data->attrBasis, part.attrVector, data->geomData,
                                   data->geomRestriction);
    // Stored only after all steps have succeeded. If one throws, the local record frees its
    // handles and the map holds no incomplete degree. The handles in the returned view stay valid
    // because the map owns the record through a pointer.
    auto [it, inserted] = part.degrees.emplace(degree, std::move(data));
    return toView(*it->second);
}

// Coefficient values of one part as a libCEED vector with its restriction. The null tests matter
// to viewCache, which takes the handles out and leaves nulls behind.
struct QpVector : Pinned
{
    CeedVector values = nullptr;
    CeedElemRestriction restriction = nullptr;
    ~QpVector()
    {
        if (restriction) CeedElemRestrictionDestroy(&restriction);
        if (values) CeedVectorDestroy(&values);
    }
};

// Cuts the part's stretch out of a group's value array and wraps it for libCEED. With Q = 4 and k
// = 3 each element takes 12 values, so a part at offset 5 starts at 60. The size check stops a too
// short array from being read past its end.
void makeQpVector(QpVector& qp, Ceed const ceed, GeomPart const& part, int const numPoints, int const components,
                  std::vector<double> const& values)
{
    CeedInt const Q = numPoints, k = components;
    CeedSize const length = static_cast<CeedSize>(part.count) * k * Q;
    std::size_t const start = static_cast<std::size_t>(part.offset) * Q * k;
    MFEM_VERIFY(start + static_cast<std::size_t>(length) <= values.size(),
                "makeQpVector: per-point values of the part are missing!");
    VORNEL_CEED_CALL(ceed, CeedVectorCreate(ceed, length, &qp.values));
    // The values are copied, so the source array may go away afterwards. The cast only satisfies
    // the non-const parameter, as copying does not write to the source.
    VORNEL_CEED_CALL(ceed, CeedVectorSetArray(qp.values, CEED_MEM_HOST, CEED_COPY_VALUES,
                                              const_cast<double*>(values.data() + start)));
    // Steps between points, components and elements. This is the layout evaluateAtPoints writes,
    // so both must change together: for Q = 4 and k = 3, point 2 of component 1 in element 5 sits
    // at 2 + 4 + 60 = 66.
    CeedInt const strides[3] = {1, Q, Q * k};
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionCreateStrided(ceed, part.count, Q, k, length, strides, &qp.restriction));
}

// Asks the first element of each group for the order of its integration weight, which enters the
// degree formulas. A group is created together with its first element, so front() has something to
// return.
std::vector<int> orderWPerGroup(HcurlAssemblyCache const& cache, mfem::Mesh& mesh)
{
    std::vector<int> w;
    for (auto const& list : cache.elements) {
        mfem::IsoparametricTransformation T;
        mesh.GetElementTransformation(list.front(), &T);
        w.push_back(T.OrderW());
    }
    return w;
}

// One form reduced to what point evaluation needs. The coefficients and the marker are borrowed,
// and degrees holds one quadrature degree per element group.
struct FormPlan
{
    mfem::Coefficient const* scalar = nullptr;
    mfem::VectorCoefficient const* vector = nullptr;
    mfem::MatrixCoefficient const* matrix = nullptr;
    mfem::Array<int> const* marker = nullptr;
    // Set when the form's order_increment is 0. The coefficient is then sampled at the first point
    // only and copied to the rest, so a form passed with 0 must have a coefficient that does not
    // vary inside an element.
    bool constant = false;
    std::vector<int> degrees;

    int components() const { return matrix ? 9 : vector ? 3 : 1; }
};

using CoeffValues = std::vector<std::vector<std::vector<double>>>;

// Attributes beyond the marker's length are not selected rather than read out of bounds.
bool selected(mfem::Array<int> const* marker, int attribute)
{
    // A missing or empty marker selects all elements.
    if (marker == nullptr || marker->Size() == 0) return true;
    return attribute >= 1 && attribute <= marker->Size() && (*marker)[attribute - 1] != 0;
}

// Fills coeff_qp[f][g] with the values of form f at all points of group g. The first loop sizes
// the arrays and checks each coefficient with require_reentrant, so a refused one stops the call
// before anything is evaluated.
void evaluateAtPoints(CoeffValues& coeff_qp, HcurlAssemblyCache const& cache, mfem::Mesh& mesh,
                      std::vector<FormPlan> const& plans)
{
    std::size_t const groups = cache.elements.size();
    coeff_qp.assign(plans.size(), std::vector<std::vector<double>>(groups));
    for (std::size_t f = 0; f < plans.size(); ++f) {
        auto const& plan = plans[f];
        for (std::size_t g = 0; g < groups; ++g) {
            auto const& ir = mfem::IntRules.Get(cache.geometries[g], plan.degrees[g]);
            // Zero is the value for elements the marker leaves out. They stay in the operator and
            // contribute nothing, so the matrix pattern does not depend on markers.
            coeff_qp[f][g].assign(static_cast<std::size_t>(ir.GetNPoints()) * cache.elements[g].size() * plan.components(),
                                  0.0);
        }
        if (plan.matrix)
            require_reentrant(*plan.matrix, "CEED assembly");
        else if (plan.vector)
            require_reentrant(*plan.vector, "CEED assembly");
        else
            require_reentrant(*plan.scalar, "CEED assembly");
    }
    // One work item per plan; they run in order in this thread, since the mesh's shared
    // elements keep scratch that concurrent evaluation would overwrite.
    mfem::DenseMatrix K(3);
    mfem::Vector V(3);
    for (std::size_t f = 0; f < plans.size(); ++f) {
        auto const& plan = plans[f];
        int const ncomp = plan.components();
        for (std::size_t g = 0; g < groups; ++g) {
            auto const& ir = mfem::IntRules.Get(cache.geometries[g], plan.degrees[g]);
            int const Q = ir.GetNPoints();
            auto& out = coeff_qp[f][g];
            auto const& list = cache.elements[g];
            for (std::size_t a = 0; a < list.size(); ++a) {
                int const e = list[a];
                if (!selected(plan.marker, mesh.GetAttribute(e))) continue;
                mfem::IsoparametricTransformation T;
                mesh.GetElementTransformation(e, &T);
                int const P = plan.constant ? 1 : Q;
                // Start of element a in the group's array; from here component c at point i is
                // base[c * Q + i].
                double* base = out.data() + a * ncomp * Q;
                for (int i = 0; i < P; ++i) {
                    auto const& ip = ir.IntPoint(i);
                    // Coefficients that use the transformation's current point rather than ip rely
                    // on this being set before Eval.
                    T.SetIntPoint(&ip);
                    if (plan.matrix) {
                        const_cast<mfem::MatrixCoefficient*>(plan.matrix)->Eval(K, T, ip);
                        // Stores the matrix column by column: c = 1 reads K(1, 0) and c = 3 reads
                        // K(0, 1).
                        for (int c = 0; c < 9; ++c) base[c * Q + i] = K(c % 3, c / 3);
                    } else if (plan.vector) {
                        const_cast<mfem::VectorCoefficient*>(plan.vector)->Eval(V, T, ip);
                        for (int c = 0; c < 3; ++c) base[c * Q + i] = V(c);
                    } else
                        base[i] = const_cast<mfem::Coefficient*>(plan.scalar)->Eval(T, ip);
                }
                // Spreads the single sample of each component over its other points: with Q = 4,
                // base[4] goes to base[5], base[6] and base[7] for component 1.
                if (plan.constant)
                    for (int c = 0; c < ncomp; ++c) std::fill(base + c * Q + 1, base + (c + 1) * Q, base[c * Q]);
            }
        }
    }
}

// Point values of all forms that share a key, one array per element group.
template <typename Key>
struct SummedGroup
{
    Key key;
    std::vector<std::vector<double>> coeff;
};

// Adds up the values of forms with equal keys, keeping the order of first appearance: keys A, B, A
// give two results, with the first and third form summed in A. This is valid because assembly is
// linear in the coefficient. The values are taken by value so that the first form of a key can be
// moved rather than copied.
template <typename Key>
std::vector<SummedGroup<Key>> sumByKey(std::vector<Key> const& keys, CoeffValues coeff_qp)
{
    std::vector<SummedGroup<Key>> result;
    for (std::size_t f = 0; f < keys.size(); ++f) {
        auto dst = std::find_if(result.begin(), result.end(), [&](auto const& s) { return s.key == keys[f]; });
        if (dst == result.end()) {
            result.push_back({keys[f], std::move(coeff_qp[f])});
            continue;
        }
        // Equal keys include equal degrees, so the arrays should already match in shape. The
        // checks keep a mismatch from turning into an out-of-range read.
        MFEM_VERIFY(dst->coeff.size() == coeff_qp[f].size(), "sumByKey: coefficient bucket count mismatch.");
        for (std::size_t s = 0; s < dst->coeff.size(); ++s) {
            MFEM_VERIFY(dst->coeff[s].size() == coeff_qp[f][s].size(), "sumByKey: coefficient array size mismatch.");
            for (std::size_t i = 0; i < dst->coeff[s].size(); ++i) dst->coeff[s][i] += coeff_qp[f][s][i];
        }
    }
    return result;
}

// Forms may share an operator only if all these fields agree. The two flags belong here because
// the products with x1 and x2 are taken from a whole group's matrix, and an unflagged form must
// not leak into them.
struct GroupKey
{
    CeedOperatorKind op;
    int ncomp = 1;
    bool newton = false;
    bool aux = false;
    std::vector<int> degrees;
    bool operator==(GroupKey const&) const = default;
};

// ---------------------------------------------------------------------------------------
// Bilinear point kernels

ceed::CeedQFunctionInfo qfunctionFor(CeedOperatorKind const kind, int const ncomp)
{
    using ceed::EvalMode;
    ceed::CeedQFunctionInfo info;
    auto set = [&](CeedQFunctionUser f, char const* source, std::uint32_t trial, std::uint32_t test) {
        info.qfunction = f;
        // Written as path, colon, function name, the form in which libCEED locates a kernel's
        // source; checkSpaceServed takes the name after the colon.
        info.source = source;
        info.trial_ops = trial;
        info.test_ops = test;
    };
    bool const matrix = ncomp == 9;
    switch (kind) {
    // The curl of an H(curl) function maps to the physical element like an H(div) field, hence the
    // hdiv kernels together with curl evaluation.
    case CeedOperatorKind::CurlCurl:
        if (matrix)
            set(f_apply_hdiv_matrix_33, "qfunctions/33/hdiv_matrix_33_qf.h:f_apply_hdiv_matrix_33", EvalMode::Curl,
                EvalMode::Curl);
        else
            set(f_apply_hdiv_scalar_33, "qfunctions/33/hdiv_scalar_33_qf.h:f_apply_hdiv_scalar_33", EvalMode::Curl,
                EvalMode::Curl);
        break;
    case CeedOperatorKind::Mass:
    // Gradients of H1 functions and values of H(curl) functions map to the physical element in the
    // same way, so both kinds share a kernel and differ only in the evaluation mode.
    case CeedOperatorKind::Diffusion: {
        std::uint32_t const mode = kind == CeedOperatorKind::Mass ? EvalMode::Interp : EvalMode::Grad;
        if (matrix)
            set(f_apply_hcurl_matrix_33, "qfunctions/33/hcurl_matrix_33_qf.h:f_apply_hcurl_matrix_33", mode, mode);
        else
            set(f_apply_hcurl_scalar_33, "qfunctions/33/hcurl_scalar_33_qf.h:f_apply_hcurl_scalar_33", mode, mode);
        break;
    }
    case CeedOperatorKind::H1Mass:
        MFEM_VERIFY(ncomp == 1, "H1Mass CEED assembly requires a scalar coefficient.");
        set(f_apply_h1mass_scalar_33, "qfunctions/33/h1mass_scalar_33_qf.h:f_apply_h1mass_scalar_33", EvalMode::Interp,
            EvalMode::Interp);
        break;
    // Trial functions enter by value and test functions by gradient, so the resulting matrix is
    // not symmetric in general.
    case CeedOperatorKind::DiffusionNewtonTangent:
        MFEM_VERIFY(ncomp == 3, "DiffusionNewtonTangent CEED assembly requires a vector coefficient.");
        set(f_apply_h1gradvalue_vector_33, "qfunctions/33/h1gradvalue_vector_33_qf.h:f_apply_h1gradvalue_vector_33",
            EvalMode::Interp, EvalMode::Grad);
        break;
    // Both sides supply values and gradients, which lets the kernel form the term together with
    // its transpose.
    case CeedOperatorKind::DiffusionNewtonTangentSymmetric:
        MFEM_VERIFY(ncomp == 3, "DiffusionNewtonTangentSymmetric CEED assembly requires a vector coefficient.");
        set(f_apply_h1gradvalue_sym_vector_33,
            "qfunctions/33/h1gradvalue_sym_vector_33_qf.h:f_apply_h1gradvalue_sym_vector_33",
            EvalMode::Interp | EvalMode::Grad, EvalMode::Interp | EvalMode::Grad);
        break;
    // The nine-component slot is used to carry λ and μ rather than a general matrix coefficient.
    case CeedOperatorKind::Elasticity:
        MFEM_VERIFY(ncomp == 9, "Elasticity CEED assembly requires the (λ,μ) matrix-coefficient slot.");
        set(f_apply_elasticity_33, "qfunctions/33/elasticity_33_qf.h:f_apply_elasticity_33", EvalMode::Grad,
            EvalMode::Grad);
        break;
    default: MFEM_ABORT("qfunctionFor: unknown operator kind " << static_cast<int>(kind) << "!");
    }
    return info;
}

// Each kernel reads a fixed number of components, so a space of another kind would be read
// out of shape; such spaces are refused by name before any operator exists.
void checkSpaceServed(mfem::FiniteElementSpace const& fes, CeedOperatorKind kind, ceed::CeedQFunctionInfo const& info)
{
    int const mapType = fes.FEColl()->GetMapType(fes.GetMesh()->Dimension());
    int const vdim = fes.GetVDim();
    bool served = false;
    switch (kind) {
    case CeedOperatorKind::CurlCurl:
    case CeedOperatorKind::Mass: served = mapType == mfem::FiniteElement::H_CURL && vdim == 1; break;
    case CeedOperatorKind::Elasticity: served = mapType == mfem::FiniteElement::VALUE && vdim == 3; break;
    // Covers the kinds not named above, among them Diffusion and H1Mass, which need a scalar space
    // with value mapping.
    default: served = mapType == mfem::FiniteElement::VALUE && vdim == 1;
    }
    // Keeps what follows the colon, so "a.h:f" gives "f". Without a colon, find returns npos,
    // adding 1 wraps to 0, and the whole string is kept.
    std::string const name = info.source.substr(info.source.find(':') + 1);
    MFEM_VERIFY(served, "assembleCeedForms: kernel " << name << " cannot serve the space of collection \""
                                                     << fes.FEColl()->Name() << "\" with vector dimension " << vdim
                                                     << ".");
}

// Finalizing turns the matrix into CSR form, so callers can treat an empty result like an
// assembled one.
std::unique_ptr<mfem::SparseMatrix> emptySquare(int n)
{
    auto matrix = std::make_unique<mfem::SparseMatrix>(n, n);
    matrix->Finalize(1);
    return matrix;
}

// Quadrature degree of one form in each group, from order p, weight order w, increment c and
// derivative count r. With c = 0 the degree never exceeds 2p: p = 2, w = 0, r = 2 gives 2, and w =
// 3 gives 4. An H(curl) space with c = 2, p = 1, w = 1, r = 2 gives 3. Other spaces with c above 0
// use 2p. The formulas that could go negative are cut off at 0.
std::vector<int> familyDegrees(CeedFormSpec const& form, HcurlAssemblyCache const& cache, std::vector<int> const& w,
                               int mapType)
{
    std::vector<int> degrees(cache.orders.size());
    for (std::size_t g = 0; g < degrees.size(); ++g) {
        int const p = cache.orders[g], c = form.order_increment, r = form.derivative_order;
        if (c == 0)
            degrees[g] = std::max(0, 2 * p + std::min(0, w[g] - r));
        else if (mapType == mfem::FiniteElement::H_CURL)
            degrees[g] = std::max(0, c + 2 * p + w[g] - r);
        else
            degrees[g] = 2 * p;
    }
    return degrees;
}

// Builds the process-local matrix of all forms and, for flagged forms, adds matrix times x1 to y1
// and matrix times x2 to y2. Both outputs are resized and zeroed first, so old contents are lost.
std::unique_ptr<mfem::SparseMatrix> assembleCeedFormsImpl(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                          std::vector<CeedFormSpec> const& forms, mfem::Vector const& x1,
                                                          mfem::Vector& y1, mfem::Vector const& x2, mfem::Vector& y2)
{
    int const n = fes.GetVSize();
    // Giving a parallel mesh its nodes is collective, so every process does it here, with or
    // without elements; a process without elements then contributes an empty matrix.
    fes.GetMesh()->EnsureNodes();
    // Must precede getOrBuildCache, which refuses a mesh without elements. The outputs still get
    // their full size.
    if (fes.GetNE() == 0) {
        MFEM_VERIFY(fes.GetMesh()->Dimension() == 3, "hcurlFullAssemble: only 3D supported.");
        y1.SetSize(n);
        y1 = 0.0;
        y2.SetSize(n);
        y2 = 0.0;
        return emptySquare(n);
    }
    auto& cache = getOrBuildCache(fes, stamp);
    y1.SetSize(n);
    y1 = 0.0;
    y2.SetSize(n);
    y2 = 0.0;
    if (forms.empty()) return emptySquare(n);
    for (auto const& form : forms) {
        // Comparisons count as 0 or 1, so the sum is the number of coefficients given; none or
        // several are both refused.
        int const n_set = (form.scalar != nullptr) + (form.vector != nullptr) + (form.matrix != nullptr);
        MFEM_VERIFY(n_set == 1,
                    "assembleCeedForms: each form must carry exactly one of scalar / vector / matrix coefficient.");
    }
    auto& mesh = *fes.GetMesh();
    auto const w = orderWPerGroup(cache, mesh);
    int const mapType = fes.FEColl()->GetMapType(mesh.Dimension());

    std::vector<FormPlan> plans;
    for (auto const& form : forms)
        plans.push_back({form.scalar, form.vector, form.matrix, form.marker, form.order_increment == 0, {}});
    std::vector<GroupKey> keys;
    // Raises forms of one family to the highest degree any of them needs in each group. If one
    // needs 2 and another 4, both get 4; their keys then become equal, and sumByKey merges them
    // into a single operator instead of two.
    for (std::size_t f = 0; f < forms.size(); ++f) {
        std::vector<int> degrees(cache.orders.size(), 0);
        for (std::size_t h = 0; h < forms.size(); ++h) {
            bool const family = forms[h].op == forms[f].op && plans[h].components() == plans[f].components() &&
                                forms[h].newton_residual == forms[f].newton_residual &&
                                forms[h].aux_source == forms[f].aux_source;
            if (!family) continue;
            auto const d = familyDegrees(forms[h], cache, w, mapType);
            for (std::size_t g = 0; g < d.size(); ++g) degrees[g] = std::max(degrees[g], d[g]);
        }
        plans[f].degrees = degrees;
    }
    // Kernels and spaces are checked before any coefficient is evaluated.
    for (std::size_t f = 0; f < forms.size(); ++f) {
        auto const info = qfunctionFor(forms[f].op, plans[f].components());
        checkSpaceServed(fes, forms[f].op, info);
        keys.push_back({forms[f].op, plans[f].components(), forms[f].newton_residual, forms[f].aux_source,
                        plans[f].degrees});
    }
    CoeffValues coeff_qp;
    evaluateAtPoints(coeff_qp, cache, mesh, plans);
    auto const groups = sumByKey(keys, std::move(coeff_qp));

    auto& nodesFes = *mesh.GetNodes()->FESpace();
    auto& attrFes = cache.attributes->space;
    // Must equal the component count used in buildEntry, since geometry vectors made there are
    // read with it here.
    int const G = 2 + cache.spaceDim * cache.dim;
    std::size_t const N = cache.slices.size();
    std::vector<std::vector<double>> values(N);
    std::vector<mfem::Vector> ry1(N), ry2(N);
    std::exception_ptr failure;
    // Slices run one after another and the loop ends at the first failure. The exception is kept
    // and rethrown below, before anything is added to y1 or y2, which therefore stay zero on
    // failure.
    for (std::size_t c = 0; c < N && !failure; ++c) {
        auto& slice = cache.slices[c];
        if (slice.numElements <= 0) continue;
        try {
            ry1[c].SetSize(n);
            ry1[c] = 0.0;
            ry2[c].SetSize(n);
            ry2[c] = 0.0;
            std::vector<double> acc;
            for (auto const& group : groups) {
                auto info = qfunctionFor(group.key.op, group.key.ncomp);
                ceed::CeedOp op(n, n, slice.ceed);
                // Each part becomes a sub-operator of the same composite operator, so one pass
                // over the slice covers mixed geometries and orders.
                for (auto& part : slice.parts) {
                    int const g = part->group;
                    auto const view = quadViewForDegree(*part, group.key.degrees[g], 2 * cache.orders[g], slice.ceed, fes,
                                                        nodesFes, attrFes, G);
                    // A fresh holder for each part: offset and point count differ between parts,
                    // and even the same part may use another degree in the next group.
                    QpVector qp;
                    makeQpVector(qp, slice.ceed, *part, view.numPoints, group.key.ncomp, group.coeff[g]);
                    info.coeff = qp.values;
                    info.coeff_restriction = qp.restriction;
                    CeedOperator sub = nullptr;
                    ceed::assembleCeedOperator(info, nullptr, 0, slice.ceed, part->restriction, part->restriction,
                                               view.basis, view.basis, view.geomData, view.geomRestriction, &sub);
                    op.addSubOperator(sub, nullptr);
                }
                op.finalize();
                std::vector<double> vals;
                // The first operator on a slice pays for the symbolic pass that lists rows and
                // columns. Others skip it: the pattern comes from the restrictions, which are the
                // same for all kernels, coefficients and degrees.
                if (slice.cooRows.empty()) {
                    auto triplets = ceed::ceedOperatorAssembleCooPortable(op, false);
                    slice.cooRows = std::move(triplets.rows);
                    slice.cooCols = std::move(triplets.cols);
                    vals = std::move(triplets.values);
                    ++g_counters.symbolicPasses;
                } else {
                    vals.resize(slice.cooRows.size());
                    ceed::ceedOperatorAssembleCooValues(op, vals);
                }
                auto const& rows = slice.cooRows;
                auto const& cols = slice.cooCols;
                // Multiplies by x1 entry by entry: a value 3 at row 2, column 5 with x1(5) = 2
                // adds 6 to row 2. Repeated row and column pairs need no care, as their products
                // simply add up. This has to come before vals is moved away below.
                if (group.key.newton)
                    for (std::size_t i = 0; i < vals.size(); ++i)
                        ry1[c](rows[i]) = std::fma(vals[i], x1(cols[i]), ry1[c](rows[i]));
                if (group.key.aux)
                    for (std::size_t i = 0; i < vals.size(); ++i)
                        ry2[c](rows[i]) = std::fma(vals[i], x2(cols[i]), ry2[c](rows[i]));
                // Sums the groups position by position, which is correct only because all
                // operators of a slice list their entries in the same order.
                if (acc.empty())
                    acc = std::move(vals);
                else
                    for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += vals[i];
            }
            values[c] = std::move(acc);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    for (std::size_t c = 0; c < N; ++c) {
        if (cache.slices[c].numElements <= 0) continue;
        y1 += ry1[c];
        y2 += ry2[c];
    }
    // Start of each slice in the joined value array: sizes 3, 0 and 5 give 0, 3, 3, 8, the last
    // being the total length.
    std::vector<std::size_t> off(N + 1, 0);
    for (std::size_t c = 0; c < N; ++c) off[c + 1] = off[c] + values[c].size();
    std::size_t const L = off[N];
    // Rows and columns are joined in slice order, the order in which the values are copied below.
    // The map is tied to positions, so changing one order without the other would put values into
    // the wrong matrix entries.
    if (!cache.csrMap || cache.csrMap->cooLength() != L) {
        std::vector<int> rows, cols;
        for (auto const& slice : cache.slices) {
            rows.insert(rows.end(), slice.cooRows.begin(), slice.cooRows.end());
            cols.insert(cols.end(), slice.cooCols.begin(), slice.cooCols.end());
        }
        cache.csrMap = ceed::CooToCsrMap::build(n, n, rows, cols);
        ++g_counters.mapBuilds;
    }
    cache.cooValues.resize(L);
    for (std::size_t c = 0; c < N; ++c) std::copy(values[c].begin(), values[c].end(), cache.cooValues.begin() + off[c]);
    return cache.csrMap->apply(cache.cooValues);
}

} // namespace

// ---------------------------------------------------------------------------------------
// The cache as seen by assemblers in other sources

namespace internal {

// Exposes the cache entry to other assemblers. The view borrows handles and points at the entry's
// element lists, so it must not be used after the entry is erased or rebuilt.
CacheView viewCache(mfem::FiniteElementSpace& fes, TimeStamp const& stamp)
{
    auto& cache = getOrBuildCache(fes, stamp);
    CacheView view{cache.geometries, cache.orders, &cache.elements, {}};
    for (auto& slice : cache.slices) {
        auto& out = view.slices.emplace_back(CacheSliceView{slice.ceed, slice.numElements, {}});
        for (auto& part : slice.parts) {
            GeomPart const& p = *part;
            // Wraps per-point values for this part at its base number of points; the values must
            // cover the whole group, since the part's offset is applied inside. The lambda keeps a
            // reference to the part, so it shares the view's lifetime.
            auto data = [&p, ceed = slice.ceed](int components, std::vector<double> const& values, CeedVector* vector,
                                                CeedElemRestriction* restriction) {
                QpVector qp;
                makeQpVector(qp, ceed, p, p.numPoints, components, values);
                *vector = qp.values;
                *restriction = qp.restriction;
                // Hands ownership to the caller, who must destroy both handles. Without the nulls,
                // qp would destroy them on leaving the scope. If makeQpVector throws, qp still
                // owns what exists and the outputs are left untouched.
                qp.values = nullptr;
                qp.restriction = nullptr;
            };
            out.parts.push_back({p.group, p.offset, p.count, p.numPoints, p.restriction, p.basis, data});
        }
    }
    return view;
}

bool attributeSelected(mfem::Array<int> const* marker, int attribute) { return selected(marker, attribute); }

// Runs an assembly step so that processes sharing a parallel space agree on its outcome. All of
// them must therefore reach this call. With a serial space the step runs directly and its
// exception passes to the caller.
void agreeOnFailureOf(mfem::FiniteElementSpace& fes, std::string const& assembler, std::function<void()> const& step)
{
    if (dynamic_cast<mfem::ParFiniteElementSpace*>(&fes) != nullptr)
        Parallel::agreeOnFailure(assembler + " failed on another process.", step);
    else
        step();
}

} // namespace internal

// ---------------------------------------------------------------------------------------
// Life cycle

namespace internal {

// Picks the libCEED backend from its arguments alone. An explicit setting wins, then HIP, CUDA,
// AVX and the plain CPU; with both GPU kinds allowed the result is HIP. An empty variable counts
// as unset, and a given name is passed on unchecked.
std::string chooseBackendResource(char const* environment, bool allowsHip, bool allowsCuda, bool hasAvx)
{
    if (environment != nullptr && *environment != '\0') return environment;
    if (allowsHip) return "/gpu/hip/gen";
    if (allowsCuda) return "/gpu/cuda/gen";
    if (hasAvx) return "/cpu/self/avx/blocked";
    return "/cpu/self/opt/blocked";
}

std::string kernelSourceRoot()
{
    // The address of this very function identifies the library it was loaded from, which is how
    // the kernel directory beside it is found.
    return ceed::internal::directoryBesideLibrary(reinterpret_cast<void const*>(&kernelSourceRoot), 0,
                                                  "Core/Weakforms/FastIntegrators", "qfunctions");
}

// Totals since program start; clearCache does not reset them, so a caller measures one assembly by
// comparing values before and after.
CacheCounters const& cacheCounters() { return g_counters; }
std::size_t cacheSize() { return cacheTable().size(); }

} // namespace internal

void initialize(std::string const& resource, std::string const& root)
{
    // An empty root is passed as null rather than as an empty path. The flag is set afterwards, so
    // it stays false if this call throws.
    ceed::initialize(resource.c_str(), root.empty() ? nullptr : root.c_str());
    g_initialized = true;
}

// Does nothing unless the library was started. Cached handles were created from the Ceed objects,
// so they are released before those objects are shut down.
void finalize()
{
    if (!g_initialized) return;
    clearCache();
    ceed::finalize();
    g_initialized = false;
}

bool isInitialized() { return g_initialized; }

// Starts libCEED with a backend chosen for this machine, unless it is already running. Whoever
// started it first decides the backend, and the environment variable is not read again.
void ensureInitialized()
{
    if (g_initialized) return;
    bool const hasAvx = (Platform::cpuInfo().features & Platform::CpuFeature::avx) != Platform::CpuFeature::none;
    auto const resource =
        internal::chooseBackendResource(std::getenv("VORNEL_ASSEMBLY_BACKEND"), mfem::Device::Allows(mfem::Backend::HIP_MASK),
                                        mfem::Device::Allows(mfem::Backend::CUDA_MASK), hasAvx);
    // Kernel sources are only ever looked up below this library's own directory.
    auto const root = internal::kernelSourceRoot();
    ceed::initialize(resource.c_str(), root.empty() ? nullptr : root.c_str());
    g_initialized = true;
    Logger::log(Verbosity::DEFAULT, "Fast integrators: libCEED started on {}", ceed::print());
}

// The entries go first, which ends their shares of the geometry; the registry is then left with
// weak pointers to drop. References and views taken earlier are invalid afterwards.
void clearCache()
{
    cacheTable().clear();
    geometryRegistry().clear();
}

// Public entry for bilinear forms. The matrix is square with fes.GetVSize() rows, that is, in this
// process's local unknowns. It does not start the library itself and stops with an error if that
// was not done.
std::unique_ptr<mfem::SparseMatrix> assembleCeedForms(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                      std::vector<CeedFormSpec> const& forms, mfem::Vector const& x1,
                                                      mfem::Vector& y1, mfem::Vector const& x2, mfem::Vector& y2)
{
    MFEM_VERIFY(g_initialized, "FastIntegrators::initialize must be called before assembleCeedForms.");
    std::unique_ptr<mfem::SparseMatrix> result;
    internal::agreeOnFailureOf(fes, "assembleCeedForms",
                               [&] { result = assembleCeedFormsImpl(fes, stamp, forms, x1, y1, x2, y2); });
    return result;
}

} // namespace vornel::Core::WeakForms::FastIntegrators

// ---------------------------------------------------------------------------------------
// Linear form assembly

#include "Core/Weakforms/FastIntegrators/FaceAssemblySupport.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1lf_grad_33_qf.h"
#include <ceed/backend.h>
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1lf_value_33_qf.h"

namespace vornel::Core::WeakForms::FastIntegrators {

namespace {

// Linear forms share an operator when kind, component count and all group degrees agree. Unlike in
// the bilinear case, degrees are not raised to a common maximum, so forms of different degree stay
// in separate operators.
struct LinearGroupKey
{
    std::uint8_t kind = 0;
    int ncomp = 1;
    std::vector<int> degrees;
    bool operator==(LinearGroupKey const&) const = default;
};

// Adds all linear forms into one local vector. No matrix is built: each operator takes the
// coefficient values as input and writes its integrals against the test functions directly.
std::unique_ptr<mfem::Vector> assembleCeedLinearFormsImpl(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                          std::vector<CeedLinearFormSpec> const& forms)
{
    int const n = fes.GetVSize();
    auto result = std::make_unique<mfem::Vector>(n);
    *result = 0.0;
    // As for the bilinear forms: nodes are made on every process, and a process without
    // elements adds nothing.
    fes.GetMesh()->EnsureNodes();
    if (fes.GetNE() == 0) return result;
    auto& cache = getOrBuildCache(fes, stamp);
    if (forms.empty()) return result;
    for (std::size_t f = 0; f < forms.size(); ++f) {
        bool const is_grad = forms[f].kind == CeedLinearFormKind::Gradient;
        // A gradient form needs a vector coefficient and no scalar one, a value form the reverse.
        // This also settles the component count, 3 or 1, that the kernel will read.
        MFEM_VERIFY(is_grad ? (forms[f].vector != nullptr && forms[f].scalar == nullptr)
                            : (forms[f].scalar != nullptr && forms[f].vector == nullptr),
                    "assembleCeedLinearForms: coefficient rank must match the form kind (Value⇒scalar, "
                    "Gradient⇒vector).");
    }
    auto& mesh = *fes.GetMesh();
    auto const w = orderWPerGroup(cache, mesh);
    std::vector<FormPlan> plans;
    std::vector<LinearGroupKey> keys;
    for (auto const& form : forms) {
        std::vector<int> degrees(cache.orders.size());
        // The degree is 2p plus weight order and increment, less the derivative count, and at
        // least 0: p = 1, w = 0, increment 2 and one derivative give 3.
        for (std::size_t g = 0; g < degrees.size(); ++g)
            degrees[g] = std::max(0, 2 * cache.orders[g] + w[g] + form.order_increment - form.derivative_order);
        FormPlan plan{form.scalar, form.vector, nullptr, form.marker, form.order_increment == 0, degrees};
        keys.push_back({static_cast<std::uint8_t>(form.kind), plan.components(), degrees});
        plans.push_back(std::move(plan));
    }
    CoeffValues coeff_qp;
    evaluateAtPoints(coeff_qp, cache, mesh, plans);
    auto const groups = sumByKey(keys, std::move(coeff_qp));

    auto& nodesFes = *mesh.GetNodes()->FESpace();
    auto& attrFes = cache.attributes->space;
    int const R = 2 + cache.spaceDim * cache.dim;
    // Applies all groups on one slice and adds into out, which must already have length n and be
    // zeroed.
    auto worker = [&](std::size_t const c, mfem::Vector& out) {
        auto& slice = cache.slices[c];
        Ceed ceed = slice.ceed;
        CeedVector y = nullptr;
        VORNEL_CEED_CALL(ceed, CeedVectorCreate(ceed, n, &y));
        // The vector works directly in the memory of out, so no copy is needed at the end. In
        // return, out must not be resized or freed until Lent has taken the array back.
        VORNEL_CEED_CALL(ceed, CeedVectorSetArray(y, CEED_MEM_HOST, CEED_USE_POINTER, out.HostReadWrite()));
        // The private vector's memory goes back to it also when a libCEED call fails.
        struct Lent
        {
            CeedVector& y;
            ~Lent()
            {
                // Taking the array back also makes libCEED bring its contents up to date in host
                // memory, so it has to happen before the vector is destroyed and out is read.
                CeedVectorTakeArray(y, CEED_MEM_HOST, nullptr);
                CeedVectorDestroy(&y);
            }
        } lent{y};
        for (auto const& group : groups) {
            bool const gradient = group.key.kind == static_cast<std::uint8_t>(CeedLinearFormKind::Gradient);
            for (auto& part : slice.parts) {
                int const g = part->group;
                auto const view = quadViewForDegree(*part, group.key.degrees[g], 2 * cache.orders[g], ceed, fes,
                                                    nodesFes, attrFes, R);
                QpVector qp;
                makeQpVector(qp, ceed, *part, view.numPoints, group.key.ncomp, group.coeff[g]);
                CeedEvalMode const mode = gradient ? CEED_EVAL_GRAD : CEED_EVAL_INTERP;
                CeedInt ncomp = 0, qcomp = 0;
                // The output size per point is the product of both counts: for a scalar space in
                // 3D, 1 * 3 = 3 with gradients and 1 * 1 = 1 with values.
                VORNEL_CEED_CALL(ceed, CeedBasisGetNumComponents(view.basis, &ncomp));
                VORNEL_CEED_CALL(ceed, CeedBasisGetNumQuadratureComponents(view.basis, mode, &qcomp));
                char const* field = gradient ? "grad_v" : "v";
                CeedQFunction qf = nullptr;
                if (gradient)
                    VORNEL_CEED_CALL(ceed, CeedQFunctionCreateInterior(ceed, 1, f_apply_h1lf_grad_33,
                                                                       "qfunctions/33/h1lf_grad_33_qf.h:f_apply_h1lf_grad_33",
                                                                       &qf));
                else
                    VORNEL_CEED_CALL(ceed, CeedQFunctionCreateInterior(
                                               ceed, 1, f_apply_h1lf_value_33,
                                               "qfunctions/33/h1lf_value_33_qf.h:f_apply_h1lf_value_33", &qf));
                VORNEL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "geom_data", R, CEED_EVAL_NONE));
                VORNEL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "coeff", group.key.ncomp, CEED_EVAL_NONE));
                VORNEL_CEED_CALL(ceed, CeedQFunctionAddOutput(qf, field, ncomp * qcomp, mode));
                CeedOperator op = nullptr;
                VORNEL_CEED_CALL(ceed, CeedOperatorCreate(ceed, qf, nullptr, nullptr, &op));
                // The operator holds its own reference, so the local handle can be given up at
                // once and the function lives as long as op.
                VORNEL_CEED_CALL(ceed, CeedQFunctionDestroy(&qf));
                VORNEL_CEED_CALL(ceed, CeedOperatorSetField(op, "geom_data", view.geomRestriction, CEED_BASIS_NONE,
                                                            view.geomData));
                // The coefficient is the active input: its vector is not bound here but passed
                // when the operator is applied. The geometry above is bound, as it is fixed data.
                VORNEL_CEED_CALL(ceed, CeedOperatorSetField(op, "coeff", qp.restriction, CEED_BASIS_NONE,
                                                            CEED_VECTOR_ACTIVE));
                VORNEL_CEED_CALL(ceed, CeedOperatorSetField(op, field, part->restriction, view.basis,
                                                            CEED_VECTOR_ACTIVE));
                VORNEL_CEED_CALL(ceed, CeedOperatorCheckReady(op));
                // Adds to y instead of overwriting it, so contributions of different parts and
                // groups accumulate. The return code is checked only after op is destroyed, so
                // that a failure does not leak the operator.
                int const applied = CeedOperatorApplyAdd(op, qp.values, y, CEED_REQUEST_IMMEDIATE);
                CeedOperatorDestroy(&op);
                VORNEL_CEED_CALL(ceed, applied);
            }
        }
    };

    std::size_t const N = cache.slices.size();
    // One private vector per slice, added to the result only after all slices have succeeded.
    // Slices without elements leave theirs at size 0, which the size test in the last loop skips.
    std::vector<mfem::Vector> partial(N);
    std::exception_ptr failure;
    for (std::size_t c = 0; c < N && !failure; ++c) {
        if (cache.slices[c].numElements == 0) continue;
        try {
            partial[c].SetSize(n);
            partial[c] = 0.0;
            worker(c, partial[c]);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    for (std::size_t c = 0; c < N; ++c)
        if (partial[c].Size() == n) *result += partial[c];
    return result;
}

} // namespace

// Public entry for linear forms, with the same start-up requirement and failure agreement as
// assembleCeedForms. The result has fes.GetVSize() entries in local unknowns and is zero when
// there are no forms or no elements.
std::unique_ptr<mfem::Vector> assembleCeedLinearForms(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                      std::vector<CeedLinearFormSpec> const& forms)
{
    MFEM_VERIFY(g_initialized, "FastIntegrators::initialize must be called before assembleCeedLinearForms.");
    std::unique_ptr<mfem::Vector> result;
    internal::agreeOnFailureOf(fes, "assembleCeedLinearForms", [&] { result = assembleCeedLinearFormsImpl(fes, stamp, forms); });
    return result;
}

} // namespace vornel::Core::WeakForms::FastIntegrators

#include "Core/Weakforms/FastIntegrators/HCurlOperator.inl"
