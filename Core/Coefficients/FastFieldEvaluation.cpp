#include "Core/Coefficients/FastFieldEvaluation.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/AdjacentElement.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace vornel {

namespace {

enum class Kind : std::uint8_t
{
    Shape = 0,
    ReferenceGradient = 1,
    ReferenceVectorShape = 2,
    ReferenceCurl = 3,
};

struct Key
{
    mfem::FiniteElement const* element;
    std::size_t type;
    int geometry;
    int order;
    int dofs;
    int mapType;
    int derivativeType;
    double node[3];
    Kind kind;
    double point[3];

    bool operator==(Key const& other) const
    {
        return element == other.element && type == other.type && geometry == other.geometry &&
               order == other.order && dofs == other.dofs && mapType == other.mapType &&
               derivativeType == other.derivativeType && std::memcmp(node, other.node, sizeof node) == 0 &&
               kind == other.kind && std::memcmp(point, other.point, sizeof point) == 0;
    }
};

struct KeyHash
{
    std::size_t operator()(Key const& key) const noexcept
    {
        std::uint64_t h = reinterpret_cast<std::uintptr_t>(key.element);
        auto fold = [&h](std::uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        fold(static_cast<std::uint64_t>(key.kind));
        for (double x : key.point) fold(std::bit_cast<std::uint64_t>(x));
        return static_cast<std::size_t>(h);
    }
};

// Bounded so that a long run over many distinct points cannot grow without limit.
constexpr std::size_t cacheCapacity = 16384;

// The dof list of one element of one space. Quadrature loops ask for one element many times,
// and the library's lookup allocates on some elements. A space at a dead one's address can
// carry the same sequence, so a held list is also checked against what it is made of: the
// element's row of the space's dof table and its vertex numbers. The transformation is not
// trusted across calls: each reuse takes it from the live space.
struct HeldDofs
{
    mfem::FiniteElementSpace const* space = nullptr;
    long sequence = -1;
    int element = -1;
    int vdim = 0;
    int ordering = 0;
    int ndofs = 0;
    std::vector<int> dofRow;
    std::vector<int> vertices;
    mfem::Array<int> vdofs;
};

// Coefficients read several fields at each point (a flux density and a field strength, or a
// frame of potentials and their derivatives): each field's element is held on its own.
constexpr std::size_t heldSpaces = 4;

struct Scratch
{
    std::unordered_map<Key, std::vector<double>, KeyHash> cache;
    mfem::Array<int> vdofs; // a boundary or neighbour element's, never held
    mfem::Vector values;
    mfem::Vector scalar;
    mfem::DofTransformation transformation; // owned per thread, never the space's shared one
    mfem::Array<int> faces, orientations; // the held element's, read again on each reuse
    HeldDofs held[heldSpaces];
    std::size_t nextHeld = 0; // the slot a new element takes, in turn
    // Per-thread copies of the library's elements, made from collections of the same name:
    // the library's elements keep evaluation scratch inside, shared by every thread.
    std::map<std::string, std::unique_ptr<mfem::FiniteElementCollection>> collections;
};

Scratch& scratch()
{
    thread_local Scratch instance;
    return instance;
}

std::atomic<long> tablesOnCopies{0};
std::atomic<long> tablesOnShared{0};

// Reads the space's element-to-dof table without building it, and its orientation objects.
struct DofTableAccess : mfem::FiniteElementSpace
{
    static mfem::Table const* table(mfem::FiniteElementSpace const& space)
    {
        return space.*(&DofTableAccess::elem_dof);
    }
    static mfem::StatelessDofTransformation const* transformation(mfem::FiniteElementSpace const& space, int geometry)
    {
        auto const& all = space.*(&DofTableAccess::DoFTransArray);
        return geometry < all.Size() ? all[geometry] : nullptr;
    }
};

// Collections are made under one lock: their constructors fill the library's shared
// one-dimensional basis tables.
std::mutex& collectionMutex()
{
    static std::mutex instance;
    return instance;
}

// This thread's copy of `shared`, from a collection named `collection`; null when the
// collection does not give an element of the same kind, order and size.
mfem::FiniteElement const* threadCopy(mfem::FiniteElement const& shared, char const* collection)
{
    // Only the library's own collections can be made again from their names.
    static constexpr std::string_view known[] = {"H1_", "H1@", "H1Pos_", "L2_", "L2Int_", "ND_", "ND@", "RT_", "RT@",
                                                 "Linear"};
    if (collection == nullptr ||
        std::none_of(std::begin(known), std::end(known),
                     [&](std::string_view prefix) { return std::string_view(collection).starts_with(prefix); }))
        return nullptr;
    auto& collections = scratch().collections;
    auto it = collections.find(collection);
    if (it == collections.end())
    {
        std::unique_ptr<mfem::FiniteElementCollection> made;
        {
            std::lock_guard lock(collectionMutex());
            try
            {
                made.reset(mfem::FiniteElementCollection::New(collection));
            }
            catch (...)
            {
                made.reset();
            }
        }
        it = collections.emplace(collection, std::move(made)).first;
    }
    if (!it->second) return nullptr;
    auto const* copy = it->second->FiniteElementForGeometry(shared.GetGeomType());
    if (copy == nullptr || typeid(*copy) != typeid(shared) || copy->GetDof() != shared.GetDof() ||
        copy->GetOrder() != shared.GetOrder() || copy->GetMapType() != shared.GetMapType())
        return nullptr;
    return copy;
}

std::mutex& fallbackMutex();

// Reference basis table of `kind` for `element` at `ip`, column-major as the library fills it.
// `collection` names the collection the element comes from, so that a missing table is
// computed on this thread's copy of the element.
std::vector<double> const& basis(Kind kind, mfem::FiniteElement const& shared, mfem::IntegrationPoint const& ip,
                                 char const* collection)
{
    auto const& element = shared;
    Key key{};
    key.element = &element;
    // The type's own record tells types apart without hashing its name at every point; a type
    // with two records (one per shared library) only misses the cache.
    key.type = reinterpret_cast<std::uintptr_t>(&typeid(element));
    key.geometry = element.GetGeomType();
    key.order = element.GetOrder();
    key.dofs = element.GetDof();
    key.mapType = element.GetMapType();
    key.derivativeType = element.GetDerivType();
    auto const& nodes = element.GetNodes();
    if (nodes.GetNPoints() > 0)
    {
        key.node[0] = nodes.IntPoint(0).x;
        key.node[1] = nodes.IntPoint(0).y;
        key.node[2] = nodes.IntPoint(0).z;
    }
    key.kind = kind;
    key.point[0] = ip.x;
    key.point[1] = ip.y;
    key.point[2] = ip.z;

    auto& cache = scratch().cache;
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    if (cache.size() >= cacheCapacity) cache.clear();

    int const n = element.GetDof();
    int const dim = element.GetDim();
    std::vector<double> table;
    // The copy keeps the element's own scratch private to this thread; the lock covers the
    // library's one-dimensional basis tables, which copies share, and the library fallback,
    // which evaluates the shared elements.
    auto const* copy = threadCopy(shared, collection);
    (copy ? tablesOnCopies : tablesOnShared).fetch_add(1, std::memory_order_relaxed);
    auto const& evaluated = copy ? *copy : shared;
    std::lock_guard lock(fallbackMutex());
    switch (kind)
    {
    case Kind::Shape:
    {
        table.resize(n);
        mfem::Vector shape(table.data(), n);
        evaluated.CalcShape(ip, shape);
        break;
    }
    case Kind::ReferenceGradient:
    {
        table.resize(static_cast<std::size_t>(n) * dim);
        mfem::DenseMatrix dshape(table.data(), n, dim);
        evaluated.CalcDShape(ip, dshape);
        break;
    }
    case Kind::ReferenceVectorShape:
    {
        table.resize(static_cast<std::size_t>(n) * dim);
        mfem::DenseMatrix vshape(table.data(), n, dim);
        evaluated.CalcVShape(ip, vshape);
        break;
    }
    case Kind::ReferenceCurl:
    {
        int const curlDim = evaluated.GetCurlDim();
        table.resize(static_cast<std::size_t>(n) * curlDim);
        mfem::DenseMatrix cshape(table.data(), n, curlDim);
        evaluated.CalcCurlShape(ip, cshape);
        break;
    }
    }
    return cache.emplace(key, std::move(table)).first->second;
}

// Spaces whose element bases depend on more than the cache key (NURBS patches, variable
// order) are left to the library.
bool supportedSpace(mfem::FiniteElementSpace const& space)
{
    return space.GetNURBSext() == nullptr && !space.IsVariableOrder();
}

// Whether the scratch holds the dof list of this element of this space.
bool heldFor(HeldDofs const& s, mfem::FiniteElementSpace const& space, int e)
{
    if (s.space != &space || s.sequence != space.GetSequence() || s.element != e || s.vdim != space.GetVDim() ||
        s.ordering != static_cast<int>(space.GetOrdering()) || s.ndofs != space.GetNDofs())
        return false;
    auto const* table = DofTableAccess::table(space);
    if (table == nullptr || e >= table->Size()) return false;
    int const* row = table->GetRow(e);
    auto const& element = *space.GetMesh()->GetElement(e);
    int const* vertices = element.GetVertices();
    return std::equal(s.dofRow.begin(), s.dofRow.end(), row, row + table->RowSize(e)) &&
           std::equal(s.vertices.begin(), s.vertices.end(), vertices, vertices + element.GetNVertices());
}

void hold(HeldDofs& s, mfem::FiniteElementSpace const& space, int e)
{
    s.space = &space;
    s.sequence = space.GetSequence();
    s.element = e;
    s.vdim = space.GetVDim();
    s.ordering = static_cast<int>(space.GetOrdering());
    s.ndofs = space.GetNDofs();
    auto const* table = DofTableAccess::table(space);
    if (table == nullptr || e >= table->Size())
    {
        // Without the table nothing can confirm the list later: it is not reused.
        s.space = nullptr;
        return;
    }
    int const* row = table->GetRow(e);
    s.dofRow.assign(row, row + table->RowSize(e));
    auto const& element = *space.GetMesh()->GetElement(e);
    s.vertices.assign(element.GetVertices(), element.GetVertices() + element.GetNVertices());
}

// A cell on another process across a face of this one, as a sheet's evaluation reaches it:
// its values from the field's face-neighbour exchange, which must cover the current values.
mfem::FiniteElement const* faceNeighbourData(mfem::GridFunction const& gf, int neighbour)
{
    auto const* field = dynamic_cast<mfem::ParGridFunction const*>(&gf);
    auto const* space = field ? field->ParFESpace() : nullptr;
    if (space == nullptr || neighbour >= space->GetParMesh()->GetNFaceNeighborElements() ||
        space->GetFaceNbrVSize() < 0 || field->FaceNbrData().Size() != space->GetFaceNbrVSize())
        throw std::logic_error("A field was read on a cell across the partition before its values there were exchanged.");
    auto& s = scratch();
    s.transformation.SetDofTransformation(nullptr);
    space->GetFaceNbrElementVDofs(neighbour, s.vdofs, s.transformation);
    field->FaceNbrData().GetSubVector(s.vdofs, s.values);
    if (s.transformation.GetDofTransformation() && !s.transformation.IsIdentity())
        s.transformation.InvTransformPrimal(s.values);
    return space->GetFaceNbrFE(neighbour);
}

// Gathers the element's dof values into the thread's scratch; the element on success.
mfem::FiniteElement const* elementData(mfem::GridFunction const& gf, mfem::ElementTransformation& T)
{
    auto const* space = gf.FESpace();
    if (!space || T.ElementType != mfem::ElementTransformation::ELEMENT) return nullptr;
    auto* mesh = space->GetMesh();
    if (T.mesh != mesh || T.ElementNo < 0 || mesh->SpaceDimension() != 3) return nullptr;
    if (!supportedSpace(*space)) return nullptr;
    if (T.ElementNo >= mesh->GetNE()) return faceNeighbourData(gf, T.ElementNo - mesh->GetNE());
    auto& s = scratch();
    auto* slot = std::find_if(std::begin(s.held), std::end(s.held),
                              [&](HeldDofs const& h) { return heldFor(h, *space, T.ElementNo); });
    if (slot == std::end(s.held))
    {
        slot = &s.held[s.nextHeld];
        s.nextHeld = (s.nextHeld + 1) % heldSpaces;
        // The library only sets the transformation for elements that have one: a stale
        // one from another space's element must not survive into this one.
        s.transformation.SetDofTransformation(nullptr);
        space->GetElementVDofs(T.ElementNo, slot->vdofs, s.transformation);
        hold(*slot, *space, T.ElementNo);
    }
    else if (auto const* live = DofTableAccess::transformation(*space, mesh->GetElementBaseGeometry(T.ElementNo)))
    {
        // The dof list is the held one, but the orientation object belongs to the space,
        // and a space held before may have died where this one stands: it is taken from
        // this space, with the orientations of this mesh's faces, never from the hold.
        mesh->GetElementFaces(T.ElementNo, s.faces, s.orientations);
        s.transformation.SetDofTransformation(*live);
        s.transformation.SetFaceOrientations(s.orientations);
        s.transformation.SetVDim(space->GetVDim(), space->GetOrdering());
    }
    else
        s.transformation.SetDofTransformation(nullptr);
    gf.GetSubVector(slot->vdofs, s.values);
    if (s.transformation.GetDofTransformation() && !s.transformation.IsIdentity())
        s.transformation.InvTransformPrimal(s.values);
    return space->GetFE(T.ElementNo);
}

struct Jacobian
{
    double J[3][3];
    double det;
    double invT[3][3]; // J⁻ᵀ
};

bool jacobian(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip, Jacobian& out)
{
    auto* iso = dynamic_cast<mfem::IsoparametricTransformation*>(&T);
    if (!iso) return false;
    auto const* fe = iso->GetFE();
    auto const& P = iso->GetPointMat();
    if (!fe || fe->GetDim() != 3 || P.Height() != 3) return false;
    // The map's element is the mesh nodes' element, or the library's linear one without nodes.
    auto const* nodes = T.mesh != nullptr ? T.mesh->GetNodes() : nullptr;
    char const* collection = nodes != nullptr ? nodes->FESpace()->FEColl()->Name() : "Linear";
    auto const& dshape = basis(Kind::ReferenceGradient, *fe, ip, collection);
    int const n = fe->GetDof();
    if (P.Width() != n) return false;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
        {
            double sum = 0.0;
            for (int k = 0; k < n; ++k) sum += P(i, k) * dshape[k + j * n];
            out.J[i][j] = sum;
        }
    auto const& J = out.J;
    double const c00 = J[1][1] * J[2][2] - J[1][2] * J[2][1];
    double const c01 = J[1][2] * J[2][0] - J[1][0] * J[2][2];
    double const c02 = J[1][0] * J[2][1] - J[1][1] * J[2][0];
    out.det = J[0][0] * c00 + J[0][1] * c01 + J[0][2] * c02;
    if (out.det == 0.0) return false;
    // Cofactor matrix over the determinant is J⁻ᵀ.
    double const cof[3][3] = {
        {c00, c01, c02},
        {J[0][2] * J[2][1] - J[0][1] * J[2][2], J[0][0] * J[2][2] - J[0][2] * J[2][0],
         J[0][1] * J[2][0] - J[0][0] * J[2][1]},
        {J[0][1] * J[1][2] - J[0][2] * J[1][1], J[0][2] * J[1][0] - J[0][0] * J[1][2],
         J[0][0] * J[1][1] - J[0][1] * J[1][0]},
    };
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out.invT[i][j] = cof[i][j] / out.det;
    return true;
}

void scalarStep(mfem::FiniteElement const& fe, char const* collection, mfem::IntegrationPoint const& ip, int vdim,
                mfem::Vector& out)
{
    auto const& shape = basis(Kind::Shape, fe, ip, collection);
    auto const& values = scratch().values;
    int const n = fe.GetDof();
    out.SetSize(vdim);
    for (int k = 0; k < vdim; ++k)
    {
        double sum = 0.0;
        for (int j = 0; j < n; ++j) sum += shape[j] * values(k * n + j);
        out(k) = sum;
    }
}

// Σᵢ table(i, c) · uᵢ for c = 0, 1, 2.
void contract(std::vector<double> const& table, int n, double (&result)[3])
{
    auto const& values = scratch().values;
    for (int c = 0; c < 3; ++c)
    {
        double sum = 0.0;
        for (int i = 0; i < n; ++i) sum += table[i + c * n] * values(i);
        result[c] = sum;
    }
}

void multiply(double const (&M)[3][3], double const (&x)[3], double scale, mfem::Vector& out)
{
    out.SetSize(3);
    for (int i = 0; i < 3; ++i) out(i) = scale * (M[i][0] * x[0] + M[i][1] * x[1] + M[i][2] * x[2]);
}

std::mutex& fallbackMutex()
{
    static std::mutex instance;
    return instance;
}

// The library reaches a field on a boundary element through the face's element
// transformations, which a face inside the mesh (an interface given boundary elements of its
// own) lacks: it dereferences none there. The volume element beside the face, the face's first
// as the library takes on the outer boundary, gives the value on either kind of face.
template <typename Evaluate>
bool onVolumeBeside(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip, Evaluate&& evaluate)
{
    if (T.ElementType != mfem::ElementTransformation::BDR_ELEMENT) return false;
    T.SetIntPoint(&ip);
    return onAdjacentVolume(T, [](int) { return true; },
                            [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const& point) {
                                evaluate(volume, point);
                            });
}

} // namespace

FastFieldEvaluation::internal::TableCounts FastFieldEvaluation::internal::tableCounts()
{
    return {tablesOnCopies.load(), tablesOnShared.load()};
}

bool FastFieldEvaluation::value(mfem::GridFunction const& gf, mfem::ElementTransformation& T,
                                mfem::IntegrationPoint const& ip, mfem::Vector& out)
{
    auto const* space = gf.FESpace();
    if (space && T.ElementType == mfem::ElementTransformation::BDR_ELEMENT)
    {
        auto* mesh = space->GetMesh();
        if (T.mesh != mesh || T.ElementNo < 0 || T.ElementNo >= mesh->GetNBE() || !supportedSpace(*space) ||
            space->FEColl()->GetContType() != mfem::FiniteElementCollection::CONTINUOUS)
            return false;
        auto const* fe = space->GetBE(T.ElementNo);
        if (!fe || fe->GetRangeType() != mfem::FiniteElement::SCALAR || fe->GetMapType() != mfem::FiniteElement::VALUE)
            return false;
        auto& s = scratch();
        space->GetBdrElementVDofs(T.ElementNo, s.vdofs);
        gf.GetSubVector(s.vdofs, s.values);
        scalarStep(*fe, space->FEColl()->Name(), ip, space->GetVDim(), out);
        return true;
    }
    auto const* fe = elementData(gf, T);
    if (!fe) return false;
    if (fe->GetRangeType() == mfem::FiniteElement::VECTOR)
    {
        if (fe->GetMapType() != mfem::FiniteElement::H_CURL || fe->GetDim() != 3) return false;
        Jacobian jac;
        if (!jacobian(T, ip, jac)) return false;
        double reference[3];
        contract(basis(Kind::ReferenceVectorShape, *fe, ip, gf.FESpace()->FEColl()->Name()), fe->GetDof(), reference);
        multiply(jac.invT, reference, 1.0, out);
        return true;
    }
    if (fe->GetRangeType() == mfem::FiniteElement::SCALAR && fe->GetMapType() == mfem::FiniteElement::VALUE)
    {
        scalarStep(*fe, space->FEColl()->Name(), ip, space->GetVDim(), out);
        return true;
    }
    return false;
}

bool FastFieldEvaluation::curl(mfem::GridFunction const& gf, mfem::ElementTransformation& T,
                               mfem::IntegrationPoint const& ip, mfem::Vector& out)
{
    auto const* fe = elementData(gf, T);
    if (!fe || fe->GetMapType() != mfem::FiniteElement::H_CURL || fe->GetDim() != 3 || fe->GetCurlDim() != 3)
        return false;
    Jacobian jac;
    if (!jacobian(T, ip, jac)) return false;
    double reference[3];
    contract(basis(Kind::ReferenceCurl, *fe, ip, gf.FESpace()->FEColl()->Name()), fe->GetDof(), reference);
    multiply(jac.J, reference, 1.0 / jac.det, out);
    return true;
}

bool FastFieldEvaluation::gradient(mfem::GridFunction const& gf, mfem::ElementTransformation& T,
                                   mfem::IntegrationPoint const& ip, mfem::Vector& out)
{
    if (!gf.FESpace() || gf.FESpace()->GetVDim() != 1) return false;
    auto const* fe = elementData(gf, T);
    if (!fe || fe->GetRangeType() != mfem::FiniteElement::SCALAR || fe->GetMapType() != mfem::FiniteElement::VALUE ||
        fe->GetDim() != 3)
        return false;
    Jacobian jac;
    if (!jacobian(T, ip, jac)) return false;
    double reference[3];
    contract(basis(Kind::ReferenceGradient, *fe, ip, gf.FESpace()->FEColl()->Name()), fe->GetDof(), reference);
    multiply(jac.invT, reference, 1.0, out);
    return true;
}

bool FastFieldEvaluation::vectorGradient(mfem::GridFunction const& gf, mfem::ElementTransformation& T,
                                         mfem::IntegrationPoint const& ip, mfem::DenseMatrix& out)
{
    auto const* fe = elementData(gf, T);
    if (!fe || fe->GetRangeType() != mfem::FiniteElement::SCALAR || fe->GetMapType() != mfem::FiniteElement::VALUE ||
        fe->GetDim() != 3)
        return false;
    Jacobian jac;
    if (!jacobian(T, ip, jac)) return false;
    auto const& table = basis(Kind::ReferenceGradient, *fe, ip, gf.FESpace()->FEColl()->Name());
    auto const& values = scratch().values;
    int const n = fe->GetDof();
    int const vdim = gf.FESpace()->GetVDim();
    out.SetSize(vdim, 3);
    for (int k = 0; k < vdim; ++k)
    {
        double reference[3];
        for (int c = 0; c < 3; ++c)
        {
            double sum = 0.0;
            for (int i = 0; i < n; ++i) sum += table[i + c * n] * values(k * n + i);
            reference[c] = sum;
        }
        for (int i = 0; i < 3; ++i)
            out(k, i) = jac.invT[i][0] * reference[0] + jac.invT[i][1] * reference[1] + jac.invT[i][2] * reference[2];
    }
    return true;
}

namespace {

void refuseIfBeingSet(mfem::GridFunction const* field);

} // namespace

void FastFieldEvaluation::vectorGradientOrLocked(mfem::GridFunction const& gf, mfem::ElementTransformation& T,
                                                 mfem::IntegrationPoint const& ip, mfem::DenseMatrix& out)
{
    refuseIfBeingSet(&gf);
    if (vectorGradient(gf, T, ip, out)) return;
    if (onVolumeBeside(T, ip, [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const& point) {
            vectorGradientOrLocked(gf, volume, point, out);
        }))
        return;
    std::lock_guard lock(fallbackMutex());
    T.SetIntPoint(&ip);
    gf.GetVectorGradient(T, out);
}

void FastFieldEvaluation::curl_or_mfem(mfem::GridFunction const& gf, mfem::ElementTransformation& T,
                                       mfem::Vector& out)
{
    refuseIfBeingSet(&gf);
    if (curl(gf, T, T.GetIntPoint(), out)) return;
    if (onVolumeBeside(T, T.GetIntPoint(), [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const&) {
            curl_or_mfem(gf, volume, out);
        }))
        return;
    gf.GetCurl(T, out);
}

namespace {

// The values of the fields being set on this thread, as [begin, end) ranges.
thread_local std::vector<std::pair<double const*, double const*>> fieldsBeingSet;

void refuseIfBeingSet(mfem::GridFunction const* field)
{
    if (fieldsBeingSet.empty() || field == nullptr || field->Size() == 0) return;
    double const* begin = field->GetData();
    double const* end = begin + field->Size();
    for (auto const& [setBegin, setEnd] : fieldsBeingSet)
        if (begin < setEnd && setBegin < end) throw FieldReadWhileSet();
}

// Keeps the first failure of a function's evaluations; the function gives zero from then on.
class KeptFailure
{
  public:
    std::exception_ptr failure() const { return failure_; }

  protected:
    // Whether `evaluate` ran to its end; it does not run once a failure is kept.
    template <class Evaluate>
    bool attempt(Evaluate const& evaluate)
    {
        if (failure_) return false;
        try
        {
            evaluate();
            return true;
        }
        catch (...)
        {
            failure_ = std::current_exception();
            return false;
        }
    }

  private:
    std::exception_ptr failure_;
};

template <class Function>
class FailureKeeping;

template <>
class FailureKeeping<mfem::Coefficient> : public mfem::Coefficient, public KeptFailure
{
  public:
    explicit FailureKeeping(mfem::Coefficient& inner) : inner_(inner) {}
    double Eval(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        double value = 0.0;
        return attempt([&] { value = inner_.Eval(T, ip); }) ? value : 0.0;
    }

  private:
    mfem::Coefficient& inner_;
};

template <>
class FailureKeeping<mfem::VectorCoefficient> : public mfem::VectorCoefficient, public KeptFailure
{
  public:
    explicit FailureKeeping(mfem::VectorCoefficient& inner) : mfem::VectorCoefficient(inner.GetVDim()), inner_(inner) {}
    using mfem::VectorCoefficient::Eval;
    void Eval(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        if (attempt([&] { inner_.Eval(V, T, ip); })) return;
        V.SetSize(vdim);
        V = 0.0;
    }

  private:
    mfem::VectorCoefficient& inner_;
};

} // namespace

FieldBeingSet::FieldBeingSet(mfem::GridFunction const& field)
{
    double const* begin = field.GetData();
    fieldsBeingSet.emplace_back(begin, begin + field.Size());
}

FieldBeingSet::~FieldBeingSet() { fieldsBeingSet.pop_back(); }

namespace {

// The field is marked as being set while the function is projected, so that a function reading
// it refuses; a failure on any process then fails every process.
template <class Function>
void projectKeepingFailure(mfem::GridFunction const& field, Function& function,
                           std::function<void(Function&)> const& project, std::string_view elsewhere)
{
    FailureKeeping<Function> keeping(function);
    {
        FieldBeingSet const setting(field);
        project(keeping);
    }
    Parallel::agreeOnFailure(keeping.failure(), elsewhere);
}

} // namespace

void setFromFunction(mfem::GridFunction const& field, mfem::Coefficient& function,
                     std::function<void(mfem::Coefficient&)> const& project, std::string_view elsewhere)
{
    projectKeepingFailure(field, function, project, elsewhere);
}

void setFromFunction(mfem::GridFunction const& field, mfem::VectorCoefficient& function,
                     std::function<void(mfem::VectorCoefficient&)> const& project, std::string_view elsewhere)
{
    projectKeepingFailure(field, function, project, elsewhere);
}

FieldReadWhileSet::FieldReadWhileSet()
    : std::runtime_error("Cyclic reference in expression: the value is read from the field it sets.")
{
}

double FastGridFunctionCoefficient::Eval(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    refuseIfBeingSet(GetGridFunction());
    if (auto const* gf = GetGridFunction())
    {
        auto& result = scratch().scalar;
        if (FastFieldEvaluation::value(*gf, T, ip, result) && component_ - 1 < result.Size())
            return result(component_ - 1);
    }
    double value = 0.0;
    if (onVolumeBeside(T, ip, [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const& point) {
            value = Eval(volume, point);
        }))
        return value;
    std::lock_guard lock(fallbackMutex());
    return mfem::GridFunctionCoefficient::Eval(T, ip);
}

void FastVectorGridFunctionCoefficient::Eval(mfem::Vector& V, mfem::ElementTransformation& T,
                                             mfem::IntegrationPoint const& ip)
{
    refuseIfBeingSet(GridFunc);
    if (GridFunc && FastFieldEvaluation::value(*GridFunc, T, ip, V)) return;
    if (onVolumeBeside(T, ip, [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const& point) {
            Eval(V, volume, point);
        }))
        return;
    std::lock_guard lock(fallbackMutex());
    mfem::VectorGridFunctionCoefficient::Eval(V, T, ip);
}

FastCurlGridFunctionCoefficient::FastCurlGridFunctionCoefficient(mfem::GridFunction const* gf)
    : mfem::CurlGridFunctionCoefficient(nullptr)
{
    GridFunc = gf;
    if (!gf) return;
    auto const& space = *gf->FESpace();
    vdim = space.GetNE() > 0 ? gf->CurlDim()
                             : space.FEColl()->FiniteElementForDim(space.GetMesh()->Dimension())->GetCurlDim();
}

void FastCurlGridFunctionCoefficient::Eval(mfem::Vector& V, mfem::ElementTransformation& T,
                                           mfem::IntegrationPoint const& ip)
{
    refuseIfBeingSet(GridFunc);
    if (GridFunc && FastFieldEvaluation::curl(*GridFunc, T, T.GetIntPoint(), V)) return;
    if (onVolumeBeside(T, ip, [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const& point) {
            Eval(V, volume, point);
        }))
        return;
    std::lock_guard lock(fallbackMutex());
    mfem::CurlGridFunctionCoefficient::Eval(V, T, ip);
}

void FastGradientGridFunctionCoefficient::Eval(mfem::Vector& V, mfem::ElementTransformation& T,
                                               mfem::IntegrationPoint const& ip)
{
    refuseIfBeingSet(GridFunc);
    if (GridFunc && FastFieldEvaluation::gradient(*GridFunc, T, T.GetIntPoint(), V)) return;
    if (onVolumeBeside(T, ip, [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const& point) {
            Eval(V, volume, point);
        }))
        return;
    std::lock_guard lock(fallbackMutex());
    mfem::GradientGridFunctionCoefficient::Eval(V, T, ip);
}

} // namespace vornel
