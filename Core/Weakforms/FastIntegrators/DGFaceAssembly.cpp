/*
 * Assembles the face terms of an interior-penalty discontinuous Galerkin diffusion matrix, and the
 * matching weak Dirichlet load, on 3D scalar spaces. Faces are grouped so that the members of a
 * group share one set of reference tables; geometry, coefficient and quadrature weight are then
 * folded into flat arrays per face and point. The groups are dealt out to the libCEED contexts,
 * each adding into matrices or vectors of its own, which are summed at the end. A group's tables
 * come from its first member, so the grouping key has to separate everything those tables depend
 * on.
 */
#include "Core/Weakforms/FastIntegrators/FaceAssembly.hpp"

#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/SpaceCache.hpp"
#include "Core/Weakforms/FastIntegrators/FaceAssemblySupport.hpp"
#include "Core/Weakforms/FastIntegrators/Backend.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/dgface_qf.h"

#include <map>
#include <stdexcept>
#include <compare>

#include <fem/fespace.hpp>
#include <linalg/sparsemat.hpp>

namespace vornel::Core::WeakForms::FastIntegrators {

namespace {

// Faces whose members see the same reference configuration on each side: face shape, local
// face number and orientation in each element, and each element's shape and order, so that
// one set of shape tables serves the whole group also on mixed meshes and variable order.
struct FaceGroupKey
{
    // Shape of the face itself, which selects the quadrature rule together with the element
    // orders.
    int geometry = 0;
    // 64 * local face id + orientation: face 2 with orientation 3 gives 131. The code stays unique
    // as long as orientations lie within 0 to 63.
    int side1Code = 0;
    // -1 marks a missing second side; a real side gives a non-negative code.
    int side2Code = -1;
    bool interior = false;
    int geometry1 = 0;
    int order1 = 0;
    int geometry2 = -1;
    int order2 = -1;
    // Compares the fields in declaration order, as std::map needs. A field added to the struct
    // takes part in the grouping without further code.
    auto operator<=>(FaceGroupKey const&) const = default;
};

using GroupMap = std::map<FaceGroupKey, std::vector<int>>;

// Key of a boundary element, taken from the face it lies on. The initializer list stops after
// order1, so geometry2 and order2 keep their default of -1.
FaceGroupKey boundaryKey(mfem::FiniteElementSpace& fes, int b)
{
    auto& mesh = *fes.GetMesh();
    int const f = mesh.GetBdrElementFaceIndex(b);
    auto const info = mesh.GetFaceInformation(f);
    int const e1 = info.element[0].index;
    return {static_cast<int>(mesh.GetFaceGeometry(f)),
            64 * info.element[0].local_face_id + info.element[0].orientation,
            -1,
            false,
            static_cast<int>(mesh.GetElementGeometry(e1)),
            fes.GetElementOrder(e1)};
}

// Marked boundary elements grouped by key; a marked element on an internal boundary (a face
// with two neighbours) is refused rather than given a one-sided term.
GroupMap boundaryGroups(mfem::FiniteElementSpace& fes, mfem::Array<int> const& marker, char const* who)
{
    auto& mesh = *fes.GetMesh();
    GroupMap groups;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        if (!faces::marks(marker, mesh.GetBdrAttribute(b))) continue;
        auto const info = mesh.GetFaceInformation(mesh.GetBdrElementFaceIndex(b));
        if (!info.IsBoundary())
            throw std::invalid_argument(std::string(who) + ": boundary element " + std::to_string(b) +
                                        " of a marked attribute lies on an interior face.");
        // Members are boundary element numbers here, whereas interior groups hold face numbers;
        // the two must not be mixed, because faceTransformation looks them up in different ways.
        groups[boundaryKey(fes, b)].push_back(b);
    }
    return groups;
}

// Shape values and reference derivatives of fe at point k, into row k of tables with `stride`
// columns starting at column `offset`; negated when `sign` is -1.
void tabulate(mfem::FiniteElement const& fe, mfem::IntegrationPoint const& ip, int k, int nq, int stride, int offset,
              double sign, std::vector<double>& interp, std::vector<double>* grad)
{
    int const nd = fe.GetDof();
    mfem::Vector shape(nd);
    fe.CalcShape(ip, shape);
    // With stride 8 and offset 4, shape function 0 at point 2 lands at 2 * 8 + 4 = 20. The offset
    // lets two elements share a row without overlapping.
    for (int j = 0; j < nd; ++j) interp[static_cast<std::size_t>(k) * stride + offset + j] = sign * shape(j);
    if (grad == nullptr) return;
    mfem::DenseMatrix dshape(nd, 3);
    fe.CalcDShape(ip, dshape);
    // The derivative direction is the slowest index, as libCEED expects of a gradient table: with
    // nq = 3 and stride 4, direction 1 at point 2 starts at (1 * 3 + 2) * 4 = 20.
    for (int d = 0; d < 3; ++d)
        for (int j = 0; j < nd; ++j)
            (*grad)[(static_cast<std::size_t>(d) * nq + k) * stride + offset + j] = sign * dshape(j, d);
}

// adj(J) n with n = scale * nu, written at [(m*3 + d)*nq + k]; returns n . nu.
double fluxVector(mfem::ElementTransformation& T, mfem::Vector const& nu, double scale, int m, int k, int nq,
                  std::vector<double>& out)
{
    // Since the inverse of J is adj(J) / det(J), a normal derivative in physical space is the
    // reference gradient dotted with adj(J) n / det(J). The division by det(J) is not done here:
    // callers put it into scale through Weight(). They must also have set the integration point on
    // T, which decides the Jacobian used.
    mfem::DenseMatrix adj(3);
    mfem::CalcAdjugate(T.Jacobian(), adj);
    mfem::Vector n(nu), a(3);
    n *= scale;
    adj.Mult(n, a);
    for (int d = 0; d < 3; ++d) out[(static_cast<std::size_t>(m) * 3 + d) * nq + k] = a(d);
    // This is scale * |nu|^2. Apart from weight and coefficient it behaves as area times 1/h: a
    // cube of side h has |nu| = h^2 and det(J) = h^3, so |nu|^2 / det(J) = h = h^2 * (1/h). That
    // is the mesh scaling the penalty needs.
    return n * nu;
}

// The input of assembleConfig for one group, copied out of the mesh so that no transformation is
// needed during the libCEED calls. Shape tables exist once per group; flux, penalty and dof arrays
// have one block per face.
struct ConfigData
{
    bool interior = false;
    int ndof1 = 0, ndof2 = 0, ndofJump = 0, nq = 0, nfaces = 0;
    std::vector<double> jumpInterp, jumpGrad, interp1, grad1, interp2, grad2;
    // Flux values sit at [(face * 3 + d) * nq + point] and penalty values at [face * nq + point]:
    // with nq = 6, face 2, direction 1, point 4 is entry 46.
    std::vector<double> flux1, flux2, penalty;
    // For each face jumpDofs lists the dofs of side 1 and then those of side 2, matching the
    // column order of jumpInterp.
    std::vector<int> jumpDofs, dofs1, dofs2;
};

// The returned object belongs to the mesh and is overwritten by the next request, so a caller must
// be done with one result before asking for another.
mfem::FaceElementTransformations* faceTransformation(mfem::Mesh& mesh, int member, bool interior)
{
    return interior ? mesh.GetInteriorFaceTransformations(member) : mesh.GetBdrFaceTransformations(member);
}

// Tabulates the shape functions once from the first member, then walks all members for their dofs
// and point data. The members must not be empty, which holds for groups filled by push_back.
ConfigData buildConfigData(mfem::FiniteElementSpace& fes, mfem::Coefficient& Q, std::vector<int> const& members,
                           bool interior, double kappa)
{
    auto& mesh = *fes.GetMesh();
    ConfigData c;
    c.interior = interior;
    c.nfaces = static_cast<int>(members.size());
    auto* T0 = faceTransformation(mesh, members.front(), interior);
    auto const& fe1 = *fes.GetFE(T0->Elem1No);
    c.ndof1 = fe1.GetDof();
    int p = fe1.GetOrder();
    mfem::FiniteElement const* fe2 = nullptr;
    if (interior) {
        fe2 = fes.GetFE(T0->Elem2No);
        c.ndof2 = fe2->GetDof();
        p = std::max(p, fe2->GetOrder());
    }
    c.ndofJump = c.ndof1 + c.ndof2;
    // The rule follows the higher of the two orders: elements of order 2 and 3 give a rule of
    // degree 6. Both sides must use the same points, since the jump combines their values point by
    // point.
    auto const& ir = mfem::IntRules.Get(T0->GetGeometryType(), 2 * p);
    int const nq = c.nq = ir.GetNPoints();
    // A boundary group has no second side, yet its side 2 arrays get one zero column instead of
    // being empty. In an interior group n2 equals ndof2, so the offsets computed with ndof2 below
    // fit.
    int const n2 = std::max(c.ndof2, 1);
    std::size_t const F = static_cast<std::size_t>(c.nfaces);
    c.jumpInterp.assign(static_cast<std::size_t>(nq) * c.ndofJump, 0.0);
    // This table keeps its zeros: the jump enters by value, and tabulate is given no gradient
    // table for it.
    c.jumpGrad.assign(3 * static_cast<std::size_t>(nq) * c.ndofJump, 0.0);
    c.interp1.assign(static_cast<std::size_t>(nq) * c.ndof1, 0.0);
    c.grad1.assign(3 * static_cast<std::size_t>(nq) * c.ndof1, 0.0);
    c.interp2.assign(static_cast<std::size_t>(nq) * n2, 0.0);
    c.grad2.assign(3 * static_cast<std::size_t>(nq) * n2, 0.0);
    c.flux1.assign(F * 3 * nq, 0.0);
    c.flux2.assign(F * 3 * nq, 0.0);
    c.penalty.assign(F * nq, 0.0);
    c.jumpDofs.assign(F * c.ndofJump, 0);
    c.dofs1.assign(F * c.ndof1, 0);
    c.dofs2.assign(F * n2, 0);

    // This loop has to finish before the member loop, whose first transformation request
    // overwrites the object T0 points to.
    for (int k = 0; k < nq; ++k) {
        // Maps the face point into the adjacent elements as well; the element points read below
        // are valid after this call.
        T0->SetAllIntPoints(&ir.IntPoint(k));
        tabulate(fe1, T0->GetElement1IntPoint(), k, nq, c.ndof1, 0, 1.0, c.interp1, &c.grad1);
        tabulate(fe1, T0->GetElement1IntPoint(), k, nq, c.ndofJump, 0, 1.0, c.jumpInterp, nullptr);
        if (!interior) continue;
        tabulate(*fe2, T0->GetElement2IntPoint(), k, nq, c.ndof2, 0, 1.0, c.interp2, &c.grad2);
        // The jump is side 1 minus side 2. With 4 dofs per side, columns 0 to 3 hold the shapes of
        // element 1 and columns 4 to 7 the negated shapes of element 2. On a boundary face the
        // jump is just the trace of element 1.
        tabulate(*fe2, T0->GetElement2IntPoint(), k, nq, c.ndofJump, c.ndof1, -1.0, c.jumpInterp, nullptr);
    }

    mfem::Array<int> dofs;
    mfem::Vector nu(3);
    for (int m = 0; m < c.nfaces; ++m) {
        auto* T = faceTransformation(mesh, members[m], interior);
        fes.GetElementDofs(T->Elem1No, dofs);
        std::copy(dofs.begin(), dofs.end(), c.dofs1.begin() + static_cast<std::size_t>(m) * c.ndof1);
        std::copy(dofs.begin(), dofs.end(), c.jumpDofs.begin() + static_cast<std::size_t>(m) * c.ndofJump);
        if (interior) {
            fes.GetElementDofs(T->Elem2No, dofs);
            std::copy(dofs.begin(), dofs.end(), c.dofs2.begin() + static_cast<std::size_t>(m) * c.ndof2);
            std::copy(dofs.begin(), dofs.end(),
                      c.jumpDofs.begin() + static_cast<std::size_t>(m) * c.ndofJump + c.ndof1);
        }
        for (int k = 0; k < nq; ++k) {
            auto const& ip = ir.IntPoint(k);
            T->SetAllIntPoints(&ip);
            // nu is not normalized: its length is the surface element, so the area measure is
            // already in it and must not be multiplied in again.
            mfem::CalcOrtho(T->Jacobian(), nu);
            double const w = ip.weight;
            // The factor 0.5 averages the flux over the two sides; a boundary face has one side,
            // which counts in full.
            double const s1 = interior ? (w / T->Elem1->Weight()) * 0.5 : w / T->Elem1->Weight();
            // Q is evaluated inside each element at that element's image of the face point, so a
            // coefficient that jumps across the face contributes both of its values.
            double const q1 = Q.Eval(*T->Elem1, T->GetElement1IntPoint());
            double pi = fluxVector(*T->Elem1, nu, s1 * q1, m, k, nq, c.flux1);
            if (interior) {
                double const s2 = (w * 0.5) / T->Elem2->Weight();
                double const q2 = Q.Eval(*T->Elem2, T->GetElement2IntPoint());
                // Side 2 uses the same nu, so both fluxes are taken along one direction. The
                // penalty sums the two halves: equal elements with equal Q give the same value as
                // a one-sided face.
                pi += fluxVector(*T->Elem2, nu, s2 * q2, m, k, nq, c.flux2);
            }
            c.penalty[static_cast<std::size_t>(m) * nq + k] = pi * kappa;
        }
    }
    return c;
}

// Wraps ready-made tables as a scalar libCEED basis. The tetrahedron topology supplies the three
// reference directions; the actual values come from the tables, whatever the element shape.
// Reference points and weights are zero because the quadrature weights are already multiplied into
// the point data, so nothing may take weights from this basis.
CeedBasis makeExplicitBasis(Ceed ceed, int P, int Q, std::vector<double> const& interp, std::vector<double> const& grad)
{
    std::vector<double> ref(3 * static_cast<std::size_t>(Q), 0.0), weights(Q, 0.0);
    CeedBasis basis = nullptr;
    VORNEL_CEED_CALL(ceed, CeedBasisCreateH1(ceed, CEED_TOPOLOGY_TET, 1, P, Q, interp.data(), grad.data(), ref.data(),
                                             weights.data(), &basis));
    return basis;
}


// Adds one group to the two matrices: a flux block pairing the gradient tables of side 1 with the
// jump, the same for side 2 on interior faces, and a penalty block pairing the jump with itself.
// The flux goes into a matrix of its own because the caller also needs its transpose.
void assembleConfig(Ceed ceed, int n, ConfigData const& c, mfem::SparseMatrix& flux, mfem::SparseMatrix& penalty)
{
    faces::Handles h;
    auto const BJ = h.add(makeExplicitBasis(ceed, c.ndofJump, c.nq, c.jumpInterp, c.jumpGrad));
    auto const B1 = h.add(makeExplicitBasis(ceed, c.ndof1, c.nq, c.interp1, c.grad1));
    auto const RJ = h.add(faces::makeDofRestriction(ceed, c.nfaces, c.ndofJump, n, c.jumpDofs.data()));
    auto const R1 = h.add(faces::makeDofRestriction(ceed, c.nfaces, c.ndof1, n, c.dofs1.data()));
    char const* fluxSource = "qfunctions/33/dgface_qf.h:f_apply_dgflux";
    {
        faces::QData D1(ceed, c.nfaces, c.nq, 3, c.flux1.data());
        faces::assembleBlock(ceed, n, f_apply_dgflux, fluxSource, 3, true, R1, B1, RJ, BJ, D1, flux);
    }
    if (c.interior) {
        // Side 2 has its own tables and dofs but shares the jump basis and restriction, so its
        // block lands in the same jump rows or columns as that of side 1.
        auto const B2 = h.add(makeExplicitBasis(ceed, c.ndof2, c.nq, c.interp2, c.grad2));
        auto const R2 = h.add(faces::makeDofRestriction(ceed, c.nfaces, c.ndof2, n, c.dofs2.data()));
        faces::QData D2(ceed, c.nfaces, c.nq, 3, c.flux2.data());
        faces::assembleBlock(ceed, n, f_apply_dgflux, fluxSource, 3, true, R2, B2, RJ, BJ, D2, flux);
    }
    // One value per point suffices here, since weight, coefficient, 1/h scaling and kappa are
    // already multiplied together.
    faces::QData DP(ceed, c.nfaces, c.nq, 1, c.penalty.data());
    faces::assembleBlock(ceed, n, f_apply_dgpen, "qfunctions/33/dgface_qf.h:f_apply_dgpen", 1, false, RJ, BJ, RJ, BJ, DP,
                  penalty);
}

void check3D(mfem::FiniteElementSpace& fes, char const* who)
{
    ensureInitialized();
    auto const* mesh = fes.GetMesh();
    // The adjugate, the gradient tables and the flux layout are written for exactly three
    // directions.
    MFEM_VERIFY(mesh->Dimension() == 3, who << ": only 3D supported.");
    faces::checkScalarSpace(fes, who);
}

// Groups dealt out to the contexts in turn (group g to context g mod N).
template <typename Work>
void dealGroups(std::size_t G, Work&& work)
{
    // With 4 contexts and 10 groups, context 1 gets groups 1, 5 and 9. No group goes to two
    // contexts, and work can keep its results apart by indexing them with c.
    std::size_t const N = ceed::internal::numCeeds();
    faces::forEachContext([&](std::size_t c, Ceed ceed) {
        for (std::size_t g = c; g < G; g += N) work(c, ceed, g);
    });
}

// Load counterpart of ConfigData: one set of element tables, and per face the point data for the
// gradient and the value term.
struct DirichletGroup
{
    int ndof = 0, nq = 0, nfaces = 0;
    std::vector<double> interp, grad, gradData, valueData;
    std::vector<int> dofs;
};

// Builds the data of sigma * <g, Q grad v . n> and of the penalty term with g. These mirror the
// transposed flux and the penalty of the matrix, so both assemblies need the same Q, sigma and
// kappa to be consistent. As in buildConfigData, the tables are finished before the member loop
// requests another transformation.
DirichletGroup buildDirichletGroup(mfem::FiniteElementSpace& fes, mfem::Coefficient& g, mfem::Coefficient& Q,
                                   std::vector<int> const& members, double sigma, double kappa)
{
    auto& mesh = *fes.GetMesh();
    DirichletGroup d;
    auto* T0 = mesh.GetBdrFaceTransformations(members.front());
    auto const& fe = *fes.GetFE(T0->Elem1No);
    d.ndof = fe.GetDof();
    auto const& ir = mfem::IntRules.Get(T0->GetGeometryType(), 2 * fe.GetOrder());
    int const nq = d.nq = ir.GetNPoints();
    d.nfaces = static_cast<int>(members.size());
    std::size_t const F = static_cast<std::size_t>(d.nfaces);
    d.interp.assign(static_cast<std::size_t>(nq) * d.ndof, 0.0);
    d.grad.assign(3 * static_cast<std::size_t>(nq) * d.ndof, 0.0);
    d.gradData.assign(F * 3 * nq, 0.0);
    d.valueData.assign(F * nq, 0.0);
    d.dofs.assign(F * d.ndof, 0);
    for (int k = 0; k < nq; ++k) {
        T0->SetAllIntPoints(&ir.IntPoint(k));
        tabulate(fe, T0->GetElement1IntPoint(), k, nq, d.ndof, 0, 1.0, d.interp, &d.grad);
    }
    mfem::Array<int> dofs;
    mfem::Vector nu(3);
    for (int m = 0; m < d.nfaces; ++m) {
        auto* T = mesh.GetBdrFaceTransformations(members[m]);
        fes.GetElementDofs(T->Elem1No, dofs);
        std::copy(dofs.begin(), dofs.end(), d.dofs.begin() + static_cast<std::size_t>(m) * d.ndof);
        for (int k = 0; k < nq; ++k) {
            auto const& ip = ir.IntPoint(k);
            T->SetAllIntPoints(&ip);
            mfem::CalcOrtho(T->Jacobian(), nu);
            double const gk = g.Eval(*T, ip);
            double const qk = Q.Eval(*T->Elem1, T->GetElement1IntPoint());
            // The boundary value is folded into the scale, so it reaches the gradient data and,
            // through the returned product, the penalty data as well.
            double const scale = ((gk * ip.weight) / T->Elem1->Weight()) * qk;
            double const pi = fluxVector(*T->Elem1, nu, scale, m, k, nq, d.gradData);
            // sigma is applied after fluxVector has returned, which keeps it out of the penalty
            // value pi.
            for (int dd = 0; dd < 3; ++dd) d.gradData[(static_cast<std::size_t>(m) * 3 + dd) * nq + k] *= sigma;
            d.valueData[static_cast<std::size_t>(m) * nq + k] = pi * kappa;
        }
    }
    return d;
}

} // namespace

// Returns -F + sigma * F^T + P over the local dofs, with F the flux and P the penalty matrix. The
// interior faces are optional, and a null or empty marker leaves out the boundary terms.
std::unique_ptr<mfem::SparseMatrix> assembleDGDiffusionFaces(mfem::FiniteElementSpace& fes, mfem::Coefficient& Q,
                                                             double sigma, double kappa, bool interiorFaces,
                                                             mfem::Array<int> const* boundaryMarker)
{
    char const* who = "assembleDGDiffusionFaces";
    // Collective on a parallel mesh, so it runs before anything can fail on one process only.
    bool const shared = interiorFaces && hasSharedFaces(fes);
    std::unique_ptr<mfem::SparseMatrix> result;
    internal::agreeOnFailureOf(fes, who, [&] {
        check3D(fes, who);
        // Dropping the faces between processes would silently decouple the parts.
        if (shared)
            throw std::runtime_error("assembleDGDiffusionFaces: the mesh has interior faces shared between "
                                     "processes; assemble the interior faces through the library's parallel path.");
        auto& mesh = *fes.GetMesh();
        GroupMap interior, boundary;
        if (interiorFaces) {
            if (mesh.Nonconforming())
                throw std::runtime_error("assembleDGDiffusionFaces: interior faces of non-conforming meshes are not "
                                         "supported.");
            for (int f = 0; f < mesh.GetNumFaces(); ++f) {
                auto const info = mesh.GetFaceInformation(f);
                // Boundary faces are skipped here and enter through the marker. Shared faces were
                // already refused above, so this filter drops no coupling between processes.
                if (!info.IsInterior() || !info.IsLocal()) continue;
                int const e1 = info.element[0].index, e2 = info.element[1].index;
                FaceGroupKey const key{static_cast<int>(mesh.GetFaceGeometry(f)),
                                       64 * info.element[0].local_face_id + info.element[0].orientation,
                                       64 * info.element[1].local_face_id + info.element[1].orientation,
                                       true,
                                       static_cast<int>(mesh.GetElementGeometry(e1)),
                                       fes.GetElementOrder(e1),
                                       static_cast<int>(mesh.GetElementGeometry(e2)),
                                       fes.GetElementOrder(e2)};
                interior[key].push_back(f);
            }
        }
        if (boundaryMarker != nullptr && boundaryMarker->Size() > 0) {
            faces::checkMarker(mesh, *boundaryMarker, who);
            boundary = boundaryGroups(fes, *boundaryMarker, who);
        }
        std::vector<ConfigData> configs;
        for (auto const& [key, members] : interior) configs.push_back(buildConfigData(fes, Q, members, true, kappa));
        for (auto const& [key, members] : boundary) configs.push_back(buildConfigData(fes, Q, members, false, kappa));

        // Each context gets its own pair of n x n matrices, created with its first group, so
        // contexts never add into the same matrix. A context without a group leaves its slot null.
        int const n = fes.GetVSize();
        std::size_t const N = ceed::internal::numCeeds();
        std::vector<std::unique_ptr<mfem::SparseMatrix>> fluxSlots(N), penaltySlots(N);
        std::vector<std::unique_ptr<mfem::SparseMatrix>> F(N), P(N);
        dealGroups(configs.size(), [&](std::size_t c, Ceed ceed, std::size_t g) {
            if (!F[c]) {
                F[c] = std::make_unique<mfem::SparseMatrix>(n, n);
                P[c] = std::make_unique<mfem::SparseMatrix>(n, n);
            }
            assembleConfig(ceed, n, configs[g], *F[c], *P[c]);
        });
        for (std::size_t c = 0; c < N; ++c) {
            if (!F[c]) continue;
            // Finalizing turns the matrices into compressed rows, which the transpose and the sums
            // below work on.
            F[c]->Finalize(1);
            P[c]->Finalize(1);
            fluxSlots[c] = std::move(F[c]);
            penaltySlots[c] = std::move(P[c]);
        }
        auto const flux = faces::sumPairwise(std::move(fluxSlots), n);
        auto const penalty = faces::sumPairwise(std::move(penaltySlots), n);
        std::unique_ptr<mfem::SparseMatrix> fluxT(mfem::Transpose(*flux));
        // With sigma = -1 this is -(F + F^T), the symmetric variant; sigma = 1 gives the
        // antisymmetric combination F^T - F.
        std::unique_ptr<mfem::SparseMatrix> fluxes(mfem::Add(-1.0, *flux, sigma, *fluxT));
        result.reset(mfem::Add(*fluxes, *penalty));
        result->Finalize(1);
    });
    return result;
}

// Returns the local load vector of size GetVSize(). If the marker selects no boundary element, no
// group arises and the result is zero.
std::unique_ptr<mfem::Vector> assembleDGDirichletLoad(mfem::FiniteElementSpace& fes, mfem::Coefficient& g,
                                                      mfem::Coefficient& Q, double sigma, double kappa,
                                                      mfem::Array<int> const& marker)
{
    char const* who = "assembleDGDirichletLoad";
    std::unique_ptr<mfem::Vector> result;
    internal::agreeOnFailureOf(fes, who, [&] {
        check3D(fes, who);
        faces::checkMarker(*fes.GetMesh(), marker, who);
        std::vector<DirichletGroup> groups;
        for (auto const& [key, members] : boundaryGroups(fes, marker, who))
            groups.push_back(buildDirichletGroup(fes, g, Q, members, sigma, kappa));
        int const n = fes.GetVSize();
        std::size_t const N = ceed::internal::numCeeds();
        std::vector<mfem::Vector> parts(N);
        dealGroups(groups.size(), [&](std::size_t c, Ceed ceed, std::size_t i) {
            auto const& d = groups[i];
            // Sized and zeroed at the context's first group only, so later groups add to what is
            // there. The size also tells the final sum which contexts did any work.
            if (parts[c].Size() != n) {
                parts[c].SetSize(n);
                parts[c] = 0.0;
            }
            faces::Handles h;
            auto const B = h.add(makeExplicitBasis(ceed, d.ndof, d.nq, d.interp, d.grad));
            // Two passes over the same basis and dofs add into one vector: first the
            // three-component data against the gradient of the test function, then the scalar data
            // against its value.
            faces::applyLoadOp(ceed, n, d.nfaces, d.ndof, d.nq, B, 3, d.gradData.data(), d.dofs.data(),
                               f_apply_dgdir_grad, "qfunctions/33/dgface_qf.h:f_apply_dgdir_grad", true, "q", parts[c]);
            faces::applyLoadOp(ceed, n, d.nfaces, d.ndof, d.nq, B, 1, d.valueData.data(), d.dofs.data(),
                               f_apply_bdrload, "qfunctions/33/dgface_qf.h:f_apply_bdrload", false, "q", parts[c]);
        });
        result = std::make_unique<mfem::Vector>(n);
        *result = 0.0;
        for (auto const& part : parts)
            if (part.Size() == n) *result += part;
    });
    return result;
}

} // namespace vornel::Core::WeakForms::FastIntegrators
