#pragma once
// The per-space set-up of the fast assemblers (element groups, restrictions, bases and
// geometry data per libCEED context) and the sampling of coefficients at its points. Every
// assembler reaches the set-up through getOrBuildCache() alone. Handles stay valid until
// the entry is rebuilt or the cache is cleared.
#include <ceed.h>
#include <mfem/general/error.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/MFEM/Forward.hpp"
#include "Core/Weakforms/FastIntegrators/Backend.hpp"
#include "Core/Weakforms/FastIntegrators/CooToCsrMap.hpp"

namespace vornel {
class TimeStamp;
}

namespace vornel::Core::WeakForms::FastIntegrators::internal {

// Records that own libCEED handles are never copied, so each handle is destroyed once.
struct Pinned
{
    Pinned() = default;
    Pinned(Pinned const&) = delete;
    Pinned& operator=(Pinned const&) = delete;
};

// Geometry factors at the points of one part; shared between entries of identical meshes.
struct GeometryData : Pinned
{
    CeedVector vector = nullptr;
    CeedElemRestriction restriction = nullptr;
    ~GeometryData();
};

// Bases and geometry factors of a part at a rule other than the part's own.
struct QuadDegreeData : Pinned
{
    CeedBasis nodesBasis = nullptr;
    CeedBasis attrBasis = nullptr;
    CeedBasis basis = nullptr;
    CeedVector geomData = nullptr;
    CeedElemRestriction geomRestriction = nullptr;
    int numPoints = 0;
    ~QuadDegreeData();
};

struct QuadView
{
    CeedBasis nodesBasis = nullptr;
    CeedBasis attrBasis = nullptr;
    CeedBasis basis = nullptr;
    CeedVector geomData = nullptr;
    CeedElemRestriction geomRestriction = nullptr;
    int numPoints = 0;
};

// The elements of one group (shape and order) that one context assembles.
struct GeomPart : Pinned
{
    int geometry = 0;
    int group = 0;
    int offset = 0;    // position of the part's first element in the group's list
    int count = 0;
    int numPoints = 0; // points of the group's rule of order 2p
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
    std::map<int, std::unique_ptr<QuadDegreeData>> degrees;

    ~GeomPart();
};

struct CeedSlice
{
    Ceed ceed = nullptr;
    std::vector<std::unique_ptr<GeomPart>> parts;
    int numElements = 0;
    std::vector<int> cooRows;
    std::vector<int> cooCols;
};

// The element attributes as an order-0 field, so libCEED can interpolate them to the points.
struct AttributeField;

// The operators kept by the matrix-free H(curl) builders.
struct FormOperatorSet;

// What one space needs for fast assembly of any form: domain matrices, loads and the
// matrix-free operator. On a process without elements it has no groups and its slices no
// parts, so every assembler contributes nothing there without a case of its own.
struct HcurlAssemblyCache
{
    std::unique_ptr<AttributeField> attributes;
    std::vector<CeedSlice> slices;
    std::vector<int> geometries;            // per group
    std::vector<int> orders;                // per group
    std::vector<std::vector<int>> elements; // per group, the element list
    std::vector<int> numPoints;             // per group
    int dim = 0;
    int spaceDim = 0;
    int numElements = 0;
    int vsize = 0;
    long spaceSequence = 0;
    std::uint64_t stamp = 0;
    std::uint64_t meshFingerprint = 0; // the mesh state the entry was built for
    mfem::Mesh const* mesh = nullptr;
    double const* nodesData = nullptr; // the parts' node vectors borrow this storage
    // Identity of the space besides its address, so a new space at a dead one's address never
    // meets the old restrictions.
    mfem::FiniteElementCollection const* collection = nullptr;
    int vdim = 0;
    int ordering = 0;
    std::optional<ceed::CooToCsrMap> csrMap;
    std::vector<double> cooValues;
    std::vector<std::shared_ptr<FormOperatorSet>> operatorSets;

    HcurlAssemblyCache();
    HcurlAssemblyCache(HcurlAssemblyCache const&) = delete;
    HcurlAssemblyCache& operator=(HcurlAssemblyCache const&) = delete;
    ~HcurlAssemblyCache();
};

// The entry of the space for the mesh's current state, built when missing or stale. Gives
// the mesh its nodes first, which is collective on a parallel mesh, so every process calls
// it, with or without elements. Fails on a mesh that is not three-dimensional.
HcurlAssemblyCache& getOrBuildCache(mfem::FiniteElementSpace& fes, TimeStamp const& stamp);

// The attribute field's space of an entry.
mfem::FiniteElementSpace& attributeSpace(HcurlAssemblyCache& entry);

// A fingerprint of a mesh's geometry (node coordinates and element attributes). The full
// hash is computed once per change of the mesh's state as its cheap marks show it (address,
// sequences, node storage and size, and a sample of coordinates); between changes a
// look-up costs a few dozen reads.
std::uint64_t meshFingerprint(mfem::Mesh const& mesh);

// The part's bases and geometry at a rule of `degree`; its own when that is the base degree.
QuadView quadViewForDegree(HcurlAssemblyCache& entry, GeomPart& part, Ceed ceed, mfem::FiniteElementSpace& fes,
                           int degree);

// Per-point values of a whole group ((element·components + c)·points + q) as a libCEED
// vector over the part's elements, with its strided restriction.
struct QpVector : Pinned
{
    CeedVector values = nullptr;
    CeedElemRestriction restriction = nullptr;
    ~QpVector();
};
void makeQpVector(QpVector& qp, Ceed ceed, GeomPart const& part, int numPoints, int components,
                  std::vector<double> const& values);

// The order of the Jacobian determinant of each group's first element.
std::vector<int> orderWPerGroup(HcurlAssemblyCache const& entry, mfem::Mesh& mesh);

// One form's coefficient and the rule degree per group at which it is sampled.
struct FormPlan
{
    mfem::Coefficient const* scalar = nullptr;
    mfem::VectorCoefficient const* vector = nullptr;
    mfem::MatrixCoefficient const* matrix = nullptr;
    mfem::Array<int> const* marker = nullptr;
    bool constant = false;
    std::vector<int> degrees;

    int components() const { return matrix ? 9 : vector ? 3 : 1; }
};

// Per plan, per group: the coefficient values at the points of the plan's rule.
using CoeffValues = std::vector<std::vector<std::vector<double>>>;

// Whether a form with this attribute marker covers an element of this attribute: an empty or
// absent marker covers all; attributes beyond the marker are not covered.
bool attributeSelected(mfem::Array<int> const* marker, int attribute);

void evaluateAtPoints(CoeffValues& values, HcurlAssemblyCache const& entry, mfem::Mesh& mesh,
                      std::vector<FormPlan> const& plans);

template <typename Key>
struct SummedGroup
{
    Key key;
    std::vector<std::vector<double>> coeff;
};

// Forms of equal key are summed at the points, so one operator serves them all.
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
        // Equal keys mean equal rules, so the arrays must have equal shapes; a caller whose key
        // misses what shapes them would otherwise sum past the end of an array.
        MFEM_VERIFY(dst->coeff.size() == coeff_qp[f].size(), "sumByKey: coefficient bucket count mismatch.");
        for (std::size_t s = 0; s < dst->coeff.size(); ++s)
        {
            MFEM_VERIFY(dst->coeff[s].size() == coeff_qp[f][s].size(), "sumByKey: coefficient array size mismatch.");
            for (std::size_t i = 0; i < dst->coeff[s].size(); ++i) dst->coeff[s][i] += coeff_qp[f][s][i];
        }
    }
    return result;
}

// Runs an assembly step; on a parallel space the caller's next step is collective, so a
// failure on one process reaches all of them ("<assembler> failed on another process.").
void agreeOnFailureOf(mfem::FiniteElementSpace& fes, std::string const& assembler, std::function<void()> const& step);

// The set-up work counted for the tests that check reuse.
CacheCounters& mutableCacheCounters();

} // namespace vornel::Core::WeakForms::FastIntegrators::internal
