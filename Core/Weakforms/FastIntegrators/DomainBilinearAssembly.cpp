/*
 * Assembles a list of bilinear domain forms into one sparse matrix and, on the way, multiplies the
 * marked forms by given vectors. Compatible forms are merged by summing their coefficients at the
 * quadrature points, so that one libCEED operator serves several forms. Each slice of the space
 * cache yields a coordinate-format value array, and a cached map compresses the joined arrays into
 * rows. The row and column pattern is computed once per slice and reused, which relies on the
 * operators of a slice being built from the same parts in the same order.
 */
#include "Core/Weakforms/FastIntegrators/DomainAssembly.hpp"

#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/Assemble.hpp"
#include "Core/Weakforms/FastIntegrators/Backend.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/KernelChoice.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"
#include "Core/Weakforms/FastIntegrators/SpaceCache.hpp"
#include "Core/Weakforms/WeakForm.hpp"

#include <cmath>
#include <exception>

#include <fem/fe_coll.hpp>
#include <fem/fespace.hpp>
#include <linalg/sparsemat.hpp>

namespace vornel::Core::WeakForms::FastIntegrators {

namespace {

using namespace internal;

// Forms of one kind, coefficient rank, marks and rule are summed into one operator.
struct GroupKey
{
    // The newton and aux marks belong to the key because such a group's values are also multiplied
    // by x1 or x2; merging marked with unmarked forms would put the wrong terms into y1 or y2.
    CeedOperatorKind op;
    int ncomp = 1;
    bool newton = false;
    bool aux = false;
    std::vector<int> degrees;
    bool operator==(GroupKey const&) const = default;
};

// An n x n matrix without entries, finalized so that callers can use it like an assembled one.
std::unique_ptr<mfem::SparseMatrix> emptySquare(int n)
{
    auto matrix = std::make_unique<mfem::SparseMatrix>(n, n);
    matrix->Finalize(1);
    return matrix;
}

// Quadrature degree per element group for one form, with p the element order and w[g] the value
// from orderWPerGroup. Without an increment, w - r can lower the degree but not raise it: p = 2, w
// = 1, r = 2 gives 4 - 1 = 3, while w = 2, r = 0 stays at 4. On H(curl) spaces an increment adds
// in full: p = 1, c = 2, w = 1, r = 0 gives 5. On other spaces a form with an increment gets 2p.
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

std::unique_ptr<mfem::SparseMatrix> assembleCeedFormsImpl(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                          std::vector<CeedFormSpec> const& forms, mfem::Vector const& x1,
                                                          mfem::Vector& y1, mfem::Vector const& x2, mfem::Vector& y2)
{
    int const n = fes.GetVSize();
    auto& cache = getOrBuildCache(fes, stamp);
    // Both outputs are sized and zeroed before the first return, so they are valid for an empty
    // form list too.
    y1.SetSize(n);
    y1 = 0.0;
    y2.SetSize(n);
    y2 = 0.0;
    if (forms.empty()) return emptySquare(n);
    for (auto const& form : forms) {
        int const n_set = (form.scalar != nullptr) + (form.vector != nullptr) + (form.matrix != nullptr);
        MFEM_VERIFY(n_set == 1,
                    "assembleCeedForms: each form must carry exactly one of scalar / vector / matrix coefficient.");
        checkCoefficientServed(form, "assembleCeedForms");
    }
    auto& mesh = *fes.GetMesh();
    auto const w = orderWPerGroup(cache, mesh);
    int const mapType = fes.FEColl()->GetMapType(mesh.Dimension());

    std::vector<FormPlan> plans;
    // The degrees are left empty here, since they depend on all forms of a family and components()
    // is needed to find the family.
    for (auto const& form : forms)
        plans.push_back({form.scalar, form.vector, form.matrix, form.marker, form.order_increment == 0, {}});
    std::vector<GroupKey> keys;
    for (std::size_t f = 0; f < forms.size(); ++f) {
        std::vector<int> degrees(cache.orders.size(), 0);
        for (std::size_t h = 0; h < forms.size(); ++h) {
            // Forms that agree in these four properties take the largest degree of their family,
            // separately for each element group: {4, 2} and {2, 5} both become {4, 5}. Their keys
            // are then equal and they merge into one operator instead of one per degree.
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
    // The plans must carry their final degrees by now, because these decide the points at which
    // the coefficients are evaluated.
    evaluateAtPoints(coeff_qp, cache, mesh, plans);
    auto const groups = sumByKey(keys, std::move(coeff_qp));

    auto& counters = mutableCacheCounters();
    std::size_t const N = cache.slices.size();
    std::vector<std::vector<double>> values(N);
    std::vector<mfem::Vector> ry1(N), ry2(N);
    std::exception_ptr failure;
    for (std::size_t c = 0; c < N && !failure; ++c) {
        auto& slice = cache.slices[c];
        if (slice.numElements <= 0) continue;
        try {
            // Each slice gathers its matrix-vector products in vectors of its own, which are added
            // to y1 and y2 once all slices have succeeded.
            ry1[c].SetSize(n);
            ry1[c] = 0.0;
            ry2[c].SetSize(n);
            ry2[c] = 0.0;
            std::vector<double> acc;
            for (auto const& group : groups) {
                auto info = qfunctionFor(group.key.op, group.key.ncomp);
                // One composite operator per group, with one sub-operator for each part of the
                // slice; parts may differ in element group and therefore in quadrature degree.
                ceed::CeedOp op(n, n, slice.ceed);
                for (auto& part : slice.parts) {
                    int const g = part->group;
                    auto const view = quadViewForDegree(cache, *part, slice.ceed, fes, group.key.degrees[g]);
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
                // The first operator of a slice also delivers the row and column arrays, which
                // stay in the cache. Later ones compute values only, so entry i must mean the same
                // (row, column) pair for every group.
                if (slice.cooRows.empty()) {
                    auto triplets = ceed::ceedOperatorAssembleCooPortable(op, false);
                    slice.cooRows = std::move(triplets.rows);
                    slice.cooCols = std::move(triplets.cols);
                    vals = std::move(triplets.values);
                    ++counters.symbolicPasses;
                } else {
                    vals.resize(slice.cooRows.size());
                    ceed::ceedOperatorAssembleCooValues(op, vals);
                }
                auto const& rows = slice.cooRows;
                auto const& cols = slice.cooCols;
                // Multiplies straight from the triplets; duplicate pairs need no merging, as their
                // products simply add up. This has to happen before vals is moved into acc, which
                // holds the sum over groups and no longer separates marked forms. x1 needs an
                // entry for every column index.
                if (group.key.newton)
                    for (std::size_t i = 0; i < vals.size(); ++i)
                        ry1[c](rows[i]) = std::fma(vals[i], x1(cols[i]), ry1[c](rows[i]));
                if (group.key.aux)
                    for (std::size_t i = 0; i < vals.size(); ++i)
                        ry2[c](rows[i]) = std::fma(vals[i], x2(cols[i]), ry2[c](rows[i]));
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
    // The loop stops at the first failing slice, and the error is rethrown before any partial
    // result reaches y1 or y2.
    if (failure) std::rethrow_exception(failure);
    for (std::size_t c = 0; c < N; ++c) {
        if (cache.slices[c].numElements <= 0) continue;
        y1 += ry1[c];
        y2 += ry2[c];
    }
    // Start of each slice's values in the joined array: sizes 3, 0 and 5 give offsets 0, 3, 3, 8
    // and L = 8.
    std::vector<std::size_t> off(N + 1, 0);
    for (std::size_t c = 0; c < N; ++c) off[c + 1] = off[c] + values[c].size();
    std::size_t const L = off[N];
    // A process without elements has no pattern at all and gives the empty matrix.
    if (L == 0) return emptySquare(n);
    // Sorting the pattern is needed again only if there is no map yet or its length differs;
    // otherwise new values go through the existing map.
    if (!cache.csrMap || cache.csrMap->cooLength() != L) {
        std::vector<int> rows, cols;
        // The patterns are joined in slice order, the same order in which the values are copied
        // below; the map pairs them by position alone.
        for (auto const& slice : cache.slices) {
            rows.insert(rows.end(), slice.cooRows.begin(), slice.cooRows.end());
            cols.insert(cols.end(), slice.cooCols.begin(), slice.cooCols.end());
        }
        cache.csrMap = ceed::CooToCsrMap::build(n, n, rows, cols);
        ++counters.mapBuilds;
    }
    cache.cooValues.resize(L);
    for (std::size_t c = 0; c < N; ++c) std::copy(values[c].begin(), values[c].end(), cache.cooValues.begin() + off[c]);
    return cache.csrMap->apply(cache.cooValues);
}

} // namespace

// Initialization is checked first; the assembly then runs inside agreeOnFailureOf, and the matrix
// is returned once that call has come back.
std::unique_ptr<mfem::SparseMatrix> assembleCeedForms(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                      std::vector<CeedFormSpec> const& forms, mfem::Vector const& x1,
                                                      mfem::Vector& y1, mfem::Vector const& x2, mfem::Vector& y2)
{
    bool const g_initialized = isInitialized();
    MFEM_VERIFY(g_initialized, "FastIntegrators::initialize must be called before assembleCeedForms.");
    std::unique_ptr<mfem::SparseMatrix> result;
    internal::agreeOnFailureOf(fes, "assembleCeedForms",
                               [&] { result = assembleCeedFormsImpl(fes, stamp, forms, x1, y1, x2, y2); });
    return result;
}

} // namespace vornel::Core::WeakForms::FastIntegrators
