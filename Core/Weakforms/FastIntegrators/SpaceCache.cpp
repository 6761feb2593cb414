/*
 * Keeps, per finite element space, the libCEED restrictions, bases and geometry factors used to
 * assemble on 3D meshes, and samples form coefficients at quadrature points. getOrBuildCache()
 * fingerprints the mesh, returns the stored entry if its recorded state still matches, and
 * otherwise has buildEntry() group the elements by shape and order and split each group over the
 * libCEED contexts. quadViewForDegree() adds other quadrature degrees on demand, and
 * evaluateAtPoints() fills the group-wide arrays that makeQpVector() cuts into per-part vectors.
 * Entries, shared geometry and fingerprints live in one process-wide table. The mutex covers the
 * fingerprint look-up alone, so building and clearing entries must not overlap between threads.
 */
#include "Core/Weakforms/FastIntegrators/SpaceCache.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/Assemble.hpp"
#include "Core/Weakforms/FastIntegrators/Basis.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/Integrator.hpp"
#include "Core/Weakforms/FastIntegrators/Restriction.hpp"

#include <bit>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include <fem/eltrans.hpp>
#include <fem/fe_coll.hpp>
#include <fem/fespace.hpp>
#include <fem/gridfunc.hpp>
#include <fem/pfespace.hpp>

namespace vornel::Core::WeakForms::FastIntegrators::internal {

// Runs when the last part sharing the geometry lets go of it, since the registry holds weak
// pointers.
GeometryData::~GeometryData()
{
    CeedElemRestrictionDestroy(&restriction);
    CeedVectorDestroy(&vector);
}

QuadDegreeData::~QuadDegreeData()
{
    CeedElemRestrictionDestroy(&geomRestriction);
    CeedVectorDestroy(&geomData);
    CeedBasisDestroy(&basis);
    CeedBasisDestroy(&attrBasis);
    CeedBasisDestroy(&nodesBasis);
}

GeomPart::~GeomPart()
{
    degrees.clear();
    CeedBasisDestroy(&basis);
    CeedElemRestrictionDestroy(&restriction);
    // Gives up this part's share. geomData and geomRestriction alias handles inside it, so
    // destroying them here too would free them twice.
    geometryData.reset();
    CeedVectorDestroy(&attrVector);
    CeedBasisDestroy(&attrBasis);
    CeedElemRestrictionDestroy(&attrRestriction);
    CeedVectorDestroy(&nodesVector);
    CeedBasisDestroy(&nodesBasis);
    CeedElemRestrictionDestroy(&nodesRestriction);
}

QpVector::~QpVector()
{
    // Both handles stay null if makeQpVector() was not reached.
    if (restriction) CeedElemRestrictionDestroy(&restriction);
    if (values) CeedVectorDestroy(&values);
}

// The members depend on each other in declaration order: the space points to the collection and
// the values point to the space. Reordering them would pass on objects that are not yet
// constructed.
struct AttributeField
{
    mfem::L2_FECollection collection;
    mfem::FiniteElementSpace space;
    mfem::GridFunction values;

    explicit AttributeField(mfem::Mesh& mesh)
        : collection(0, mesh.Dimension()), space(&mesh, &collection, 1, mfem::Ordering::byNODES), values(&space)
    {
        mfem::Array<int> dofs;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            space.GetElementDofs(e, dofs);
            // An order-0 discontinuous space has exactly one unknown per element, so the first
            // index is the whole list.
            values(dofs[0]) = mesh.GetAttribute(e);
        }
    }
};

HcurlAssemblyCache::HcurlAssemblyCache() = default;

HcurlAssemblyCache::~HcurlAssemblyCache()
{
    // Parts hold vectors bound to the attribute field and operator sets hold parts' handles:
    // release them first.
    operatorSets.clear();
    slices.clear();
    attributes.reset();
}

mfem::FiniteElementSpace& attributeSpace(HcurlAssemblyCache& entry) { return entry.attributes->space; }

namespace {

// ---------------------------------------------------------------------------------------
// Mesh fingerprints

// FNV-1a over bytes: equal inputs give equal values, and any change of a coordinate or an
// attribute changes the value in practice.
struct Fnv
{
    std::uint64_t h = 1469598103934665603ull;
    void bytes(void const* data, std::size_t n)
    {
        // Unsigned bytes keep a value of 0x80 or more from being sign-extended, which would flip
        // the upper bits of h.
        auto const* b = static_cast<unsigned char const*>(data);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    }
    void word(std::uint64_t w) { bytes(&w, sizeof w); }
};

// Reads the whole mesh, so the cost grows with its size; meshFingerprint() calls it when the marks
// have changed. Without a nodes field the three stored coordinates of each vertex are hashed
// instead, so giving a mesh nodes generally changes its fingerprint.
std::uint64_t fullFingerprint(mfem::Mesh const& mesh)
{
    Fnv f;
    if (auto const* nodes = mesh.GetNodes()) {
        f.bytes(nodes->GetData(), static_cast<std::size_t>(nodes->Size()) * sizeof(double));
        f.word(static_cast<std::uint64_t>(nodes->Size()));
    } else {
        for (int v = 0; v < mesh.GetNV(); ++v) f.bytes(mesh.GetVertex(v), 3 * sizeof(double));
        f.word(static_cast<std::uint64_t>(mesh.GetNV()));
    }
    for (int e = 0; e < mesh.GetNE(); ++e) f.word(static_cast<std::uint64_t>(mesh.GetAttribute(e)));
    return f.h;
}

// What a mesh shows of its state without reading all of it: the library's counters move on
// refinement, rebalancing and every documented node update; the storage, the sizes and a
// sample of coordinates tell a new mesh at a dead one's address apart in practice.
struct MeshMarks
{
    long sequence = 0;
    long nodesSequence = 0;
    // Compared as an address and not read through, so it may outlive the storage it points to.
    double const* nodesData = nullptr;
    int nodesSize = 0;
    int numElements = 0;
    int numVertices = 0;
    std::uint64_t sample = 0;
    // The defaulted comparison covers every member, so a newly added mark takes part in the test
    // by itself.
    bool operator==(MeshMarks const&) const = default;
};

MeshMarks marksOf(mfem::Mesh const& mesh)
{
    MeshMarks m{mesh.GetSequence(), mesh.GetNodesSequence(), nullptr, 0, mesh.GetNE(), mesh.GetNV(), 0};
    Fnv f;
    if (auto const* nodes = mesh.GetNodes()) {
        m.nodesData = nodes->GetData();
        m.nodesSize = nodes->Size();
        // With n = 1000 the step is 31, so entries 0, 31, ..., 992 are read, 33 in all. Below 64
        // entries the step is 1 and every entry is read.
        int const n = nodes->Size(), step = std::max(1, n / 32);
        for (int i = 0; i < n; i += step) f.word(std::bit_cast<std::uint64_t>((*nodes)(i)));
        // The stride can stop short of the end (992 of 999 above), so the last entry is added. The
        // test keeps an empty field from being read at index -1.
        if (n > 0) f.word(std::bit_cast<std::uint64_t>((*nodes)(n - 1)));
    }
    int const ne = mesh.GetNE(), step = std::max(1, ne / 16);
    for (int e = 0; e < ne; e += step) f.word(static_cast<std::uint64_t>(mesh.GetAttribute(e)));
    m.sample = f.h;
    return m;
}

struct FingerprintRecord
{
    MeshMarks marks;
    // Zero means not computed yet, which is the state in which the map creates a record.
    std::uint64_t value = 0;
};

// ---------------------------------------------------------------------------------------
// The table of entries

// The mesh's address and stamp alone do not name its geometry: a new mesh can be built at
// a dead one's address with the same stamp while cache entries still hold the old geometry.
// The last member is the mesh fingerprint, so only identical inputs share one record.
using GeometryKey = std::tuple<Ceed, mfem::Mesh const*, std::uint64_t, int, int, std::vector<int>, std::uint64_t>;

struct Tables
{
    // References to elements of an unordered_map survive rehashing, so an entry handed out stays
    // in place while entries for other spaces are added.
    std::unordered_map<mfem::FiniteElementSpace const*, HcurlAssemblyCache> entries;
    // Weak pointers let the parts alone decide how long geometry lives; a record here does not
    // keep it alive.
    std::map<GeometryKey, std::weak_ptr<GeometryData>> geometries;
    std::unordered_map<mfem::Mesh const*, FingerprintRecord> fingerprints;
    CacheCounters counters;
};

Tables& tables()
{
    // Constructed once on first use, even with concurrent callers. That guarantee ends with
    // construction and does not cover later access to the members.
    static Tables instance;
    return instance;
}

std::mutex& fingerprintMutex()
{
    static std::mutex instance;
    return instance;
}

// Needs the part's node and attribute restrictions, bases and vectors to be in place already. The
// point count is read back from the nodes basis, so the geometry follows the rule that basis was
// built on.
std::shared_ptr<GeometryData> makeGeometry(Ceed ceed, GeomPart const& part, int geomComponents)
{
    CeedInt Q = 0;
    VORNEL_CEED_CALL(ceed, CeedBasisGetNumQuadraturePoints(part.nodesBasis, &Q));
    auto data = std::make_shared<GeometryData>();
    // The cast comes first so that the product is formed in the wide type: 10 elements with 11
    // components at 27 points give 2970 values, but large parts can exceed an int.
    CeedSize const length = static_cast<CeedSize>(part.count) * geomComponents * Q;
    VORNEL_CEED_CALL(ceed, CeedVectorCreate(ceed, length, &data->vector));
    // The backend picks its own layout here, so the vector's values should be reached through this
    // restriction rather than by a hand-made index.
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionCreateStrided(ceed, part.count, Q, geomComponents, length,
                                                            CEED_STRIDES_BACKEND, &data->restriction));
    ceed::assembleCeedGeometryData(ceed, part.nodesRestriction, part.nodesBasis, part.nodesVector, part.attrRestriction,
                                   part.attrBasis, part.attrVector, data->vector, data->restriction);
    return data;
}

// Dereferences the mesh's nodes, so the caller must have ensured them. The stored pointers are
// only compared, because the objects they named may be gone.
bool stillValid(HcurlAssemblyCache const& entry, mfem::FiniteElementSpace const& fes, TimeStamp const& stamp,
                std::uint64_t fingerprint)
{
    auto const& mesh = *fes.GetMesh();
    return entry.mesh == &mesh && entry.nodesData == mesh.GetNodes()->GetData() &&
           entry.numElements == mesh.GetNE() && entry.vsize == fes.GetVSize() &&
           entry.spaceSequence == fes.GetSequence() && entry.stamp == stamp.value() &&
           entry.collection == fes.FEColl() && entry.vdim == fes.GetVDim() &&
           entry.ordering == static_cast<int>(fes.GetOrdering()) && entry.meshFingerprint == fingerprint;
}

// Appends to the entry's lists without clearing them, so it must be given a fresh entry; a reused
// one would hold its elements twice.
void buildEntry(HcurlAssemblyCache& entry, mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                std::uint64_t fingerprint)
{
    auto& mesh = *fes.GetMesh();
    auto* nodes_gf = mesh.GetNodes();
    MFEM_VERIFY(nodes_gf != nullptr, "hcurlFullAssemble: mesh has no nodes GridFunction.");
    auto& nodesFes = *nodes_gf->FESpace();
    entry.attributes = std::make_unique<AttributeField>(mesh);
    entry.dim = mesh.Dimension();
    entry.spaceDim = mesh.SpaceDimension();
    entry.numElements = mesh.GetNE();
    entry.vsize = fes.GetVSize();
    entry.stamp = stamp.value();
    entry.spaceSequence = fes.GetSequence();
    entry.meshFingerprint = fingerprint;
    entry.mesh = &mesh;
    entry.nodesData = nodes_gf->GetData();
    entry.collection = fes.FEColl();
    entry.vdim = fes.GetVDim();
    entry.ordering = static_cast<int>(fes.GetOrdering());

    for (int e = 0; e < fes.GetNE(); ++e) {
        int const geometry = fes.GetFE(e)->GetGeomType();
        int const order = fes.GetElementOrder(e);
        // Groups are numbered by first appearance. Order-1 hexahedra, order-2 hexahedra and
        // order-1 tetrahedra give three groups, each listing its elements in ascending order.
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

    auto const& ceeds = ceed::internal::getCeedObjects();
    std::size_t const N = ceeds.size();
    entry.slices.resize(N);
    // In three dimensions this is 2 + 3 * 3 = 11. quadViewForDegree() repeats the formula, and the
    // two must stay equal.
    int const G = 2 + entry.spaceDim * entry.dim;
    auto& attrFes = entry.attributes->space;
    for (std::size_t l = 0; l < N; ++l) {
        auto& slice = entry.slices[l];
        slice.ceed = ceeds[l];
        Ceed ceed = slice.ceed;
        for (std::size_t g = 0; g < entry.geometries.size(); ++g) {
            auto const& list = entry.elements[g];
            std::size_t const n = list.size();
            // Contiguous ranges without gaps whose sizes differ by at most one: 10 elements over 4
            // contexts give 0-2, 2-5, 5-7 and 7-10, end excluded.
            std::size_t const begin = l * n / N, end = (l + 1) * n / N;
            // Happens when a group has fewer elements than there are contexts. Skipping it keeps
            // parts non-empty, which front() below relies on.
            if (begin == end) continue;
            auto const geometry = static_cast<mfem::Geometry::Type>(entry.geometries[g]);
            // quadViewForDegree() compares against the same product to recognise the part's own
            // rule.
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
            part->firstElement = part->elements.front();

            ceed::initRestriction(nodesFes, part->elements, false, false, false, ceed, &part->nodesRestriction);
            ceed::initBasis(*nodesFes.GetFE(part->firstElement), ir, nodesFes.GetVDim(), ceed, &part->nodesBasis);
            ceed::initCeedVector(*nodes_gf, ceed, &part->nodesVector, true);
            ceed::initRestriction(attrFes, part->elements, false, false, false, ceed, &part->attrRestriction);
            ceed::initBasis(*attrFes.GetFE(part->firstElement), ir, 1, ceed, &part->attrBasis);
            ceed::initCeedVector(entry.attributes->values, ceed, &part->attrVector, true);

            // The key leaves out the space, so two spaces on one mesh with the same element list
            // and order share one geometry. The context belongs in it because the handles are
            // created in that context.
            GeometryKey key{ceed, &mesh, entry.stamp, part->geometry, baseDegree, part->elements, fingerprint};
            auto& registry = tables().geometries;
            auto found = registry.find(key);
            // lock() gives null for a record whose geometry has died, so an expired record is
            // handled like a missing one and overwritten below.
            std::shared_ptr<GeometryData> shared = found != registry.end() ? found->second.lock() : nullptr;
            if (!shared) {
                shared = makeGeometry(ceed, *part, G);
                registry[key] = shared;
            }
            part->geometryData = shared;
            part->geomData = shared->vector;
            part->geomRestriction = shared->restriction;

            ceed::initRestriction(fes, part->elements, false, false, false, ceed, &part->restriction);
            // All elements of a group have the same shape and order, so the first one's finite
            // element stands for the part.
            ceed::initBasis(*fes.GetFE(part->firstElement), ir, fes.GetVDim(), ceed, &part->basis);
            slice.numElements += part->count;
            slice.parts.push_back(std::move(part));
        }
    }
}

} // namespace

std::uint64_t meshFingerprint(mfem::Mesh const& mesh)
{
    auto const marks = marksOf(mesh);
    // Held through the full hash as well, so concurrent callers wait for it and then find the
    // finished record.
    std::lock_guard lock(fingerprintMutex());
    auto& records = tables().fingerprints;
    // Records are cheap to remake, so the table is emptied rather than grown past a bound.
    if (records.size() >= 256 && records.find(&mesh) == records.end()) records.clear();
    auto& record = records[&mesh];
    // A mesh that really hashed to 0 would merely be hashed again on each call.
    if (record.value == 0 || !(record.marks == marks)) {
        record.marks = marks;
        record.value = fullFingerprint(mesh);
        ++tables().counters.fingerprints;
    }
    return record.value;
}

HcurlAssemblyCache& getOrBuildCache(mfem::FiniteElementSpace& fes, TimeStamp const& stamp)
{
    auto& mesh = *fes.GetMesh();
    MFEM_VERIFY(fes.GetMesh()->Dimension() == 3, "hcurlFullAssemble: only 3D supported.");
    mesh.EnsureNodes();
    // Must follow EnsureNodes(): creating the nodes changes both the marks and the hashed data,
    // and stillValid() reads the nodes.
    auto const fingerprint = meshFingerprint(mesh);
    auto& table = tables().entries;
    if (auto it = table.find(&fes); it != table.end()) {
        if (stillValid(it->second, fes, stamp, fingerprint)) return it->second;
        // Erased before the rebuild because buildEntry() only appends. It also releases the old
        // geometry, so the sweep below can drop records that no other part holds.
        table.erase(it);
    }
    auto& registry = tables().geometries;
    std::erase_if(registry, [](auto const& node) { return node.second.expired(); });
    // Created inside the table and filled there, since an entry can be neither copied nor moved.
    auto& entry = table[&fes];
    try {
        buildEntry(entry, fes, stamp, fingerprint);
    } catch (...) {
        // A half-built entry must never pass the validity test of a later call.
        table.erase(&fes);
        throw;
    }
    ++tables().counters.builds;
    return entry;
}

CacheCounters& mutableCacheCounters() { return tables().counters; }
CacheCounters const& cacheCounters() { return tables().counters; }
std::size_t cacheSize() { return tables().entries.size(); }

QuadView quadViewForDegree(HcurlAssemblyCache& entry, GeomPart& part, Ceed const ceed, mfem::FiniteElementSpace& fes,
                           int const degree)
{
    // For a group of order 2, degree 4 returns the part's own handles, while degree 6 is built
    // once and then found in degrees. The view owns nothing and is valid as long as the part is.
    if (degree == 2 * entry.orders[part.group])
        return {part.nodesBasis, part.attrBasis, part.basis, part.geomData, part.geomRestriction, part.numPoints};
    auto toView = [](QuadDegreeData const& d) {
        return QuadView{d.nodesBasis, d.attrBasis, d.basis, d.geomData, d.geomRestriction, d.numPoints};
    };
    if (auto it = part.degrees.find(degree); it != part.degrees.end()) return toView(*it->second);
    auto& nodesFes = *fes.GetMesh()->GetNodes()->FESpace();
    auto& attrFes = entry.attributes->space;
    int const geomComponents = 2 + entry.spaceDim * entry.dim;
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
    // The part's restrictions and its node and attribute vectors do not depend on the rule, so
    // they are reused; only the bases and the results are new.
    ceed::assembleCeedGeometryData(ceed, part.nodesRestriction, data->nodesBasis, part.nodesVector,
                                   part.attrRestriction, data->attrBasis, part.attrVector, data->geomData,
                                   data->geomRestriction);
    // Stored once complete, so an exception on the way leaves no partial record and the destructor
    // of data frees what was created.
    auto [it, inserted] = part.degrees.emplace(degree, std::move(data));
    return toView(*it->second);
}

// Expects an empty qp: its handles are overwritten without being destroyed first.
void makeQpVector(QpVector& qp, Ceed const ceed, GeomPart const& part, int const numPoints, int const components,
                  std::vector<double> const& values)
{
    CeedInt const Q = numPoints, k = components;
    CeedSize const length = static_cast<CeedSize>(part.count) * k * Q;
    // The array covers the whole group, so the part's values begin after those of the elements
    // before it. With offset 5, 3 components and 8 points that is 5 * 8 * 3 = 120, and a part of 3
    // elements then needs 72 values, up to index 191.
    std::size_t const start = static_cast<std::size_t>(part.offset) * Q * k;
    MFEM_VERIFY(start + static_cast<std::size_t>(length) <= values.size(),
                "makeQpVector: per-point values of the part are missing!");
    VORNEL_CEED_CALL(ceed, CeedVectorCreate(ceed, length, &qp.values));
    // libCEED copies the values, so the caller's array may go away afterwards; the const_cast only
    // satisfies the signature.
    VORNEL_CEED_CALL(ceed, CeedVectorSetArray(qp.values, CEED_MEM_HOST, CEED_COPY_VALUES,
                                              const_cast<double*>(values.data() + start)));
    // Strides between points, components and elements. Point 2 of component 1 in element 1, with 8
    // points and 3 components, sits at 2 + 8 + 24 = 34, the layout evaluateAtPoints() writes.
    CeedInt const strides[3] = {1, Q, Q * k};
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionCreateStrided(ceed, part.count, Q, k, length, strides, &qp.restriction));
}

// A group is created together with its first element, so front() is valid for each list.
std::vector<int> orderWPerGroup(HcurlAssemblyCache const& entry, mfem::Mesh& mesh)
{
    std::vector<int> w;
    for (auto const& list : entry.elements) {
        mfem::IsoparametricTransformation T;
        mesh.GetElementTransformation(list.front(), &T);
        w.push_back(T.OrderW());
    }
    return w;
}

bool attributeSelected(mfem::Array<int> const* marker, int attribute)
{
    if (marker == nullptr || marker->Size() == 0) return true;
    // Attributes count from 1 and the marker from 0, so attribute 3 reads entry 2. The range test
    // comes first to keep the index inside the marker.
    return attribute >= 1 && attribute <= marker->Size() && (*marker)[attribute - 1] != 0;
}

// Works in two passes: the first sizes the arrays and checks every coefficient, the second
// evaluates. Each plan needs one rule degree per group and at least one coefficient, as the scalar
// is dereferenced when the other two are null.
void evaluateAtPoints(CoeffValues& values, HcurlAssemblyCache const& entry, mfem::Mesh& mesh,
                      std::vector<FormPlan> const& plans)
{
    std::size_t const groups = entry.elements.size();
    values.assign(plans.size(), std::vector<std::vector<double>>(groups));
    for (std::size_t f = 0; f < plans.size(); ++f) {
        auto const& plan = plans[f];
        for (std::size_t g = 0; g < groups; ++g) {
            auto const& ir = mfem::IntRules.Get(entry.geometries[g], plan.degrees[g]);
            // Elements the marker leaves out are skipped later and keep these zeros, so they add
            // nothing when sumByKey() adds forms together.
            values[f][g].assign(static_cast<std::size_t>(ir.GetNPoints()) * entry.elements[g].size() *
                                    plan.components(),
                                0.0);
        }
        // The matrix takes precedence over the vector and the vector over the scalar, as in
        // components(); a different order would not fit the array sizes.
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
            auto const& ir = mfem::IntRules.Get(entry.geometries[g], plan.degrees[g]);
            int const Q = ir.GetNPoints();
            auto& out = values[f][g];
            auto const& list = entry.elements[g];
            for (std::size_t a = 0; a < list.size(); ++a) {
                int const e = list[a];
                if (!attributeSelected(plan.marker, mesh.GetAttribute(e))) continue;
                mfem::IsoparametricTransformation T;
                mesh.GetElementTransformation(e, &T);
                // A constant coefficient is evaluated at the first point of each element and
                // copied to the others below.
                int const P = plan.constant ? 1 : Q;
                // Indexed by position in the group's list, not by mesh element number, which is
                // what lets a part find its values from its offset.
                double* base = out.data() + a * ncomp * Q;
                for (int i = 0; i < P; ++i) {
                    auto const& ip = ir.IntPoint(i);
                    // The transformation must be at the point before Eval(), since a coefficient
                    // may take its position or Jacobian from it.
                    T.SetIntPoint(&ip);
                    if (plan.matrix) {
                        const_cast<mfem::MatrixCoefficient*>(plan.matrix)->Eval(K, T, ip);
                        // Stores the matrix by columns: c = 1 is K(1, 0) and c = 3 is K(0, 1).
                        for (int c = 0; c < 9; ++c) base[c * Q + i] = K(c % 3, c / 3);
                    } else if (plan.vector) {
                        const_cast<mfem::VectorCoefficient*>(plan.vector)->Eval(V, T, ip);
                        for (int c = 0; c < 3; ++c) base[c * Q + i] = V(c);
                    } else
                        base[i] = const_cast<mfem::Coefficient*>(plan.scalar)->Eval(T, ip);
                }
                // Spreads each component's first value over its remaining points; with a one-point
                // rule the range is empty.
                if (plan.constant)
                    for (int c = 0; c < ncomp; ++c) std::fill(base + c * Q + 1, base + (c + 1) * Q, base[c * Q]);
            }
        }
    }
}

void agreeOnFailureOf(mfem::FiniteElementSpace& fes, std::string const& assembler, std::function<void()> const& step)
{
    // The parallel branch is collective, so every process must make the call. On a serial space an
    // exception goes straight to the caller.
    if (dynamic_cast<mfem::ParFiniteElementSpace*>(&fes) != nullptr)
        Parallel::agreeOnFailure(assembler + " failed on another process.", step);
    else
        step();
}

} // namespace vornel::Core::WeakForms::FastIntegrators::internal

namespace vornel::Core::WeakForms::FastIntegrators {

// Ends the life of every entry, so references from getOrBuildCache() and views into its parts must
// not be used afterwards. The counters keep their values.
void clearCache()
{
    auto& t = internal::tables();
    t.entries.clear();
    t.geometries.clear();
    t.fingerprints.clear();
}

} // namespace vornel::Core::WeakForms::FastIntegrators
