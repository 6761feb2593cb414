/*
 * Assembles boundary mass matrices and load vectors through libCEED. Marked boundary elements are
 * grouped by shape and order, and their coefficients are evaluated at the quadrature points up
 * front, so the operators afterwards work on plain arrays. Each group is then split over the
 * libCEED contexts, each context fills a matrix or vector of its own, and the parts are summed at
 * the end.
 */
#include "Core/Weakforms/FastIntegrators/FaceAssembly.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/SpaceCache.hpp"
#include "Core/Weakforms/FastIntegrators/FaceAssemblySupport.hpp"
#include "Core/Weakforms/FastIntegrators/Backend.hpp"
// This unit uses two of the face kernels that share the header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/dgface_qf.h"
#pragma GCC diagnostic pop

#include <map>
#include <stdexcept>
#include <utility>

#include <fem/fespace.hpp>
#include <linalg/sparsemat.hpp>

namespace vornel::Core::WeakForms::FastIntegrators {

namespace {

// Boundary elements of one shape and order.
struct BdrData
{
    mfem::Geometry::Type geom = mfem::Geometry::INVALID;
    int ndof = 0;
    int nq = 0;
    int ne = 0;
    std::vector<double> basis; // nq x ndof, point-major
    std::vector<double> qdata; // ne x nq: weighted coefficient values
    std::vector<int> dofs;     // ne x ndof
};

std::vector<BdrData> buildBdrData(mfem::FiniteElementSpace& fes, mfem::Array<int> const& marker,
                                  mfem::Coefficient* massCoef, mfem::Coefficient* loadCoef,
                                  mfem::VectorCoefficient* vcoef)
{
    auto& mesh = *fes.GetMesh();
    // Elements in one list share a shape table, which is why both shape and order form the key:
    // order 2 triangles and order 2 quadrilaterals become two groups. The ordered map also keeps
    // the sequence of groups the same from run to run.
    std::map<std::pair<int, int>, std::vector<int>> lists;
    for (int j = 0; j < mesh.GetNBE(); ++j)
        if (faces::marks(marker, mesh.GetBdrAttribute(j)))
            lists[{mesh.GetBdrElementGeometry(j), fes.GetBE(j)->GetOrder()}].push_back(j);
    // The vector coefficient takes precedence, then the mass coefficient, then the load
    // coefficient. At least one must be given, because the last is dereferenced without a test.
    if (vcoef != nullptr)
        require_reentrant(*vcoef, "CEED boundary assembly");
    else
        require_reentrant(massCoef != nullptr ? *massCoef : *loadCoef, "CEED boundary assembly");
    mfem::Coefficient* coef = massCoef != nullptr ? massCoef : loadCoef;

    std::vector<BdrData> groups;
    mfem::Vector shape, f(mesh.SpaceDimension()), nJ(mesh.SpaceDimension());
    mfem::Array<int> dofs;
    for (auto const& [key, list] : lists) {
        BdrData g;
        g.geom = static_cast<mfem::Geometry::Type>(key.first);
        auto const& fe = *fes.GetBE(list.front());
        g.ndof = fe.GetDof();
        // A mass integrand multiplies two shape functions and a load integrand has one, so
        // elements of order 2 use a rule of order 4 for mass and 3 for load. Nothing is added for
        // a coefficient that varies within an element.
        int const order = massCoef != nullptr ? 2 * key.second : key.second + 1;
        auto const& ir = mfem::IntRules.Get(g.geom, order);
        g.nq = ir.GetNPoints();
        g.ne = static_cast<int>(list.size());
        g.basis.resize(static_cast<std::size_t>(g.nq) * g.ndof);
        shape.SetSize(g.ndof);
        // Row q starts at q * ndof: with 4 dofs, point 2 fills entries 8 to 11. This is the layout
        // makeValueBasis passes on to libCEED.
        for (int q = 0; q < g.nq; ++q) {
            fe.CalcShape(ir.IntPoint(q), shape);
            std::copy(shape.begin(), shape.end(), g.basis.begin() + q * g.ndof);
        }
        g.qdata.resize(static_cast<std::size_t>(g.ne) * g.nq);
        g.dofs.resize(static_cast<std::size_t>(g.ne) * g.ndof);
        for (int e = 0; e < g.ne; ++e) {
            // The mesh owns this transformation and reuses it on the next request, so the pointer
            // serves the current element only and this loop must not run concurrently on one mesh.
            auto* T = mesh.GetBdrElementTransformation(list[e]);
            fes.GetBdrElementDofs(list[e], dofs);
            std::copy(dofs.begin(), dofs.end(), g.dofs.begin() + e * g.ndof);
            for (int q = 0; q < g.nq; ++q) {
                auto const& ip = ir.IntPoint(q);
                // The point must be set before the Jacobian and weight are read, as both refer to
                // the point set last.
                T->SetIntPoint(&ip);
                double value = 0.0;
                if (vcoef != nullptr) {
                    // The vector from CalcOrtho is normal to the face and its length is the
                    // surface measure, so Weight() must not be applied again. For a flat 2 x 3
                    // rectangle mapped from the unit square the length is 6; a normal component of
                    // 0.5 at a point of weight 0.25 gives 6 * 0.5 * 0.25 = 0.75.
                    mfem::CalcOrtho(T->Jacobian(), nJ);
                    vcoef->Eval(f, *T, ip);
                    value = (f * nJ) * ip.weight;
                } else {
                    value = (T->Weight() * ip.weight) * coef->Eval(*T, ip);
                }
                g.qdata[static_cast<std::size_t>(e) * g.nq + q] = value;
            }
        }
        groups.push_back(std::move(g));
    }
    return groups;
}

CeedBasis makeValueBasis(Ceed ceed, mfem::Geometry::Type geom, int ndof, int nq, std::vector<double> const& basis)
{
    int const dim = mfem::Geometry::Dimension[geom];
    // Creating the basis requires these arrays, but just the values carry data. Quadrature weights
    // are already multiplied into qdata, so a kernel must not ask this basis for gradients or
    // weights.
    std::vector<double> grad(static_cast<std::size_t>(nq) * dim * ndof, 0.0), ref(static_cast<std::size_t>(nq) * dim),
        weights(nq, 0.0);
    CeedBasis b = nullptr;
    VORNEL_CEED_CALL(ceed, CeedBasisCreateH1(ceed, ceed::getCeedTopology(geom), 1, ndof, nq, basis.data(), grad.data(),
                                             ref.data(), weights.data(), &b));
    return b;
}

// Elements begin .. end-1 of group g on one context, into A (mass) or b (load).
void assembleChunk(Ceed ceed, int n, BdrData const& g, int begin, int end, bool isMass, mfem::SparseMatrix* A,
                   mfem::Vector* b)
{
    int const m = end - begin;
    // A range is empty when a group has fewer elements than there are contexts.
    if (m <= 0) return;
    faces::Handles h;
    auto const basis = h.add(makeValueBasis(ceed, g.geom, g.ndof, g.nq, g.basis));
    // The arrays are flat by element: with begin = 10, 4 dofs and 9 points, the dofs start at 40
    // and the data at 90.
    int const* offsets = g.dofs.data() + static_cast<std::size_t>(begin) * g.ndof;
    double const* data = g.qdata.data() + static_cast<std::size_t>(begin) * g.nq;
    if (isMass) {
        auto const dofs = h.add(faces::makeDofRestriction(ceed, m, g.ndof, n, offsets));
        faces::QData coeff(ceed, m, g.nq, 1, data);
        // One restriction and one basis serve both trial and test sides, since rows and columns
        // belong to the same space.
        faces::assembleBlock(ceed, n, f_apply_dgpen, "qfunctions/33/dgface_qf.h:f_apply_dgpen", 1, false, dofs, basis,
                             dofs, basis, coeff, *A);
    } else {
        faces::applyLoadOp(ceed, n, m, g.ndof, g.nq, basis, 1, data, offsets, f_apply_bdrload,
                           "qfunctions/33/dgface_qf.h:f_apply_bdrload", false, "wf", *b);
    }
}

std::vector<BdrData> prepare(mfem::FiniteElementSpace& fes, mfem::Array<int> const& marker, char const* who,
                             mfem::Coefficient* massCoef, mfem::Coefficient* loadCoef, mfem::VectorCoefficient* vcoef)
{
    // The start comes first because the callers ask for the number of contexts as soon as this
    // function returns.
    ensureInitialized();
    faces::checkScalarSpace(fes, who);
    faces::checkMarker(*fes.GetMesh(), marker, who);
    return buildBdrData(fes, marker, massCoef, loadCoef, vcoef);
}

} // namespace

std::unique_ptr<mfem::SparseMatrix> assembleBoundaryMass(mfem::FiniteElementSpace& fes, mfem::Coefficient& coef,
                                                         mfem::Array<int> const& marker)
{
    std::unique_ptr<mfem::SparseMatrix> result;
    internal::agreeOnFailureOf(fes, "assembleBoundaryMass", [&] {
        auto const groups = prepare(fes, marker, "assembleBoundaryMass", &coef, nullptr, nullptr);
        // This counts the rank's own dofs, so on a parallel space the result is not yet reduced to
        // true dofs.
        int const n = fes.GetVSize();
        std::size_t const N = ceed::internal::numCeeds();
        std::vector<std::unique_ptr<mfem::SparseMatrix>> slots(N);
        faces::forEachContext([&](std::size_t i, Ceed ceed) {
            mfem::SparseMatrix local(n, n);
            bool any = false;
            for (auto const& g : groups) {
                // The end for context i is the begin for i + 1, so the ranges meet without gap or
                // overlap. Ten elements on four contexts split into 0-2, 2-5, 5-7 and 7-10, ends
                // excluded. Because i is a std::size_t, the product is not formed in int.
                int const begin = static_cast<int>(i * g.ne / N), end = static_cast<int>((i + 1) * g.ne / N);
                any = any || begin < end;
                assembleChunk(ceed, n, g, begin, end, true, &local, nullptr);
            }
            // A context without elements leaves its slot null. If no boundary element is marked,
            // all slots are null and n is the only source of the result's size.
            if (!any) return;
            local.Finalize(1);
            slots[i] = std::make_unique<mfem::SparseMatrix>(local);
        });
        result = faces::sumPairwise(std::move(slots), n);
        result->Finalize(1);
    });
    return result;
}

std::unique_ptr<mfem::Vector> assembleBoundaryLoad(mfem::FiniteElementSpace& fes, mfem::Coefficient* coef,
                                                   mfem::VectorCoefficient* vcoef, mfem::Array<int> const& marker)
{
    std::unique_ptr<mfem::Vector> result;
    internal::agreeOnFailureOf(fes, "assembleBoundaryLoad", [&] {
        // The checks sit inside the lambda so that their exceptions pass through agreeOnFailureOf.
        // If both coefficients are given, the vector one is used and the scalar one is ignored.
        if (coef == nullptr && vcoef == nullptr)
            throw std::invalid_argument("assembleBoundaryLoad: neither a scalar nor a vector coefficient is given.");
        // buildBdrData takes the dot product of the value with a normal of space dimension, so the
        // lengths have to agree.
        if (vcoef != nullptr && vcoef->GetVDim() != fes.GetMesh()->SpaceDimension())
            throw std::invalid_argument("assembleBoundaryLoad: the vector coefficient must have as many components "
                                        "as the mesh's space dimension.");
        auto const groups = prepare(fes, marker, "assembleBoundaryLoad", nullptr, coef, vcoef);
        int const n = fes.GetVSize();
        std::size_t const N = ceed::internal::numCeeds();
        result = std::make_unique<mfem::Vector>(n);
        *result = 0.0;
        // Parts start with size 0 and keep it when their context had no elements, which the size
        // test in the final sum relies on.
        std::vector<mfem::Vector> parts(N);
        faces::forEachContext([&](std::size_t i, Ceed ceed) {
            mfem::Vector local(n);
            local = 0.0;
            bool any = false;
            for (auto const& g : groups) {
                int const begin = static_cast<int>(i * g.ne / N), end = static_cast<int>((i + 1) * g.ne / N);
                any = any || begin < end;
                assembleChunk(ceed, n, g, begin, end, false, nullptr, &local);
            }
            if (any) parts[i] = local;
        });
        // Adding in context order, rather than inside the contexts, avoids shared writes to the
        // result and fixes the order of summation for a given number of contexts.
        for (auto const& part : parts)
            if (part.Size() == n) *result += part;
    });
    return result;
}

} // namespace vornel::Core::WeakForms::FastIntegrators
