/*
 * Prepares and applies face operators for the DG Maxwell integrators. PAJumpSetupCommon fixes the
 * rule, the face count and the sizes per direction; the sampling and mask functions then fill
 * per-face data, and the kernels interpolate both sides' dofs to the face points, mix them there
 * and project back. All of this relies on one face order, that of the library's face restriction,
 * which is why counts are checked before data is written. PAJumpGroupApply3D handles several
 * operators in one sweep and picks between scalar and wide kernels, a choice governed by the
 * processor flag at the end.
 */
#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Core/Weakforms/BlockKernelsWide.hpp"
#include "Core/Weakforms/DGMaxwellFaceKernel.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <vector>
#include <general/forall.hpp>

namespace vornel::Core::WeakForms::dgmaxwell {

namespace {

// The mesh face numbers of the faces of `type`, in the order of the library's face
// restriction and face factors.
std::vector<int> facesOfType(mfem::Mesh const& mesh, mfem::FaceType type)
{
    std::vector<int> faces;
    for (int j = 0; j < mesh.GetNumFacesWithGhost(); ++j)
    {
        mfem::Mesh::FaceInformation const info = mesh.GetFaceInformation(j);
        // A coarse nonconforming face is skipped because its finer faces are entries of their own.
        // The position in the list, not the mesh number, indexes per-face data: if the faces of
        // this type are 1, 4 and 6, face 4 owns block 1.
        if (!info.IsNonconformingCoarse() && info.IsOfFaceType(type)) faces.push_back(j);
    }
    return faces;
}

} // namespace

mfem::IntegrationRule const& DefaultFaceRule(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                                             mfem::FaceElementTransformations& Tr)
{
    // On a boundary face el2 is ignored, as there is no second element. Orders 2 and 3 give p = 3,
    // hence OrderW() + 6, or OrderW() + 7 when el1 is a Pk element.
    int const p = Tr.Elem2No >= 0 ? std::max(el1.GetOrder(), el2.GetOrder()) : el1.GetOrder();
    int const order = Tr.Elem1->OrderW() + 2 * p + (el1.Space() == mfem::FunctionSpace::Pk ? 1 : 0);
    return mfem::IntRules.Get(Tr.GetGeometryType(), order);
}

// Mesh numbers in ascending order; the index in the result is the face's boundary ordinal.
std::vector<int> BoundaryFaceNumbers(mfem::Mesh const& mesh)
{
    std::vector<int> boundary;
    for (int f = 0; f < mesh.GetNumFacesWithGhost(); ++f)
        if (mesh.GetFaceInformation(f).IsBoundary()) boundary.push_back(f);
    return boundary;
}

// A null result means there are no faces: nf is 0 while geom, maps, d1d and q1d keep their old
// values, so callers must test the result before using them. On success the rule, factors and maps
// stay owned by the library and must not be deleted.
mfem::IntegrationRule const* PAJumpSetupCommon(mfem::FiniteElementSpace const& fes, mfem::FaceType type,
                                               mfem::MemoryType const mt, int& nf,
                                               mfem::FaceGeometricFactors const*& geom,
                                               mfem::DofToQuad const*& maps, int& d1d, int& q1d, int const flags)
{
    mfem::Mesh* mesh = fes.GetMesh();
    MFEM_VERIFY(mesh->Dimension() == 3, "Maxwell DG PA integrators require a 3D mesh.");
    // The library's face restriction hands the dofs on a face to the kernels as the trace
    // there, which holds only for a basis with nodes on the element boundary; an open basis
    // (Gauss-Legendre, the L2 default) would give a wrong operator without any sign.
    if (auto const* l2 = dynamic_cast<mfem::L2_FECollection const*>(fes.FEColl()))
    {
        int const basis = l2->GetBasisType();
        MFEM_VERIFY(mfem::FiniteElement::IsClosedType(basis),
                    "Maxwell DG PA face integrators require an L2 basis with nodes on the element boundary "
                    "(Gauss-Lobatto or positive); the space's basis is "
                        << mfem::BasisType::Name(basis) << ".");
    }
    if (mesh->GetNE() == 0)
    {
        // A process without elements has no faces; its rule would have no element to ask.
        nf = 0;
        return nullptr;
    }

    // MFEM 4.7 has no typical trace element or transformation: every element of the DG
    // spaces here has the same geometry and order, so face 0 and its first element stand in.
    mfem::FiniteElement const& trace = *fes.GetTraceElement(0, mesh->GetFaceGeometry(0));
    mfem::FaceElementTransformations& T0 = *mesh->GetFaceElementTransformations(0);
    mfem::IntegrationRule const* rule = &mfem::DGTraceIntegrator::GetRule(trace.GetGeomType(), trace.GetOrder(), T0);

    {
        mfem::FaceQuadratureSpace faces(*mesh, *rule, type);
        nf = faces.GetNumFaces();
    }
    if (nf == 0) return nullptr;

    geom = mesh->GetFaceGeometricFactors(*rule, flags, type, mt);
    maps = &trace.GetDofToQuad(*rule, mfem::DofToQuad::TENSOR);
    // The maps are one-dimensional tensor factors, so these are counts per direction: a trace of
    // order 2 has d1d = 3 and nine dofs per face.
    d1d = maps->ndof;
    q1d = maps->nqpt;
    return rule;
}

void EvaluateBetaAtFaceQPoints(mfem::Coefficient& beta, mfem::Mesh* mesh, mfem::IntegrationRule const* ir,
                               mfem::FaceType type, int nf, int q1d, mfem::Vector& out)
{
    // A constant comes back as a single value, other coefficients as nq * nf samples, so a reader
    // must tell the two apart by the size of out.
    if (auto* constant = dynamic_cast<mfem::ConstantCoefficient*>(&beta))
    {
        out.SetSize(1);
        out(0) = constant->constant;
        return;
    }

    // Counted before anything is written: a face beyond nf would write past the samples.
    std::vector<int> const faces = facesOfType(*mesh, type);
    int f_ind = static_cast<int>(faces.size());
    MFEM_VERIFY(f_ind == nf, "EvaluateBetaAtFaceQPoints: incorrect face count.");

    int const nq = q1d * q1d;
    out.SetSize(nq * nf);
    double* samples = out.HostWrite();
    // A face cut by the partition averages both sides as it does on one process; the
    // neighbour's side comes from the exchanged face-neighbour elements.
    auto* const parallel = dynamic_cast<mfem::ParMesh*>(mesh);
    for (f_ind = 0; f_ind < nf; ++f_ind)
    {
        int const j = faces[f_ind];
        mfem::Mesh::FaceInformation const info = mesh->GetFaceInformation(j);
        bool const shared = parallel && info.IsShared();
        mfem::FaceElementTransformations& Tr = shared ? *parallel->GetSharedFaceTransformationsByLocalIndex(j, true)
                                                      : *mesh->GetFaceElementTransformations(j, 31);
        bool const both = !info.IsBoundary();
        int const face_id = info.element[0].local_face_id;
        for (int p = 0; p < nq; ++p)
        {
            // The rule numbers points in the face's own orientation, while the samples are stored
            // in lexicographic order as seen from the first element's local face. Without this
            // mapping they would land on the wrong points. It is a permutation, so each entry is
            // written once.
            int const position = mfem::ToLexOrdering(3, face_id, q1d, p);
            Tr.SetAllIntPoints(&ir->IntPoint(p));
            double const beta1 = beta.Eval(*Tr.Elem1, Tr.GetElement1IntPoint());
            // A boundary face has no Elem2; taking beta1 twice makes the mean equal beta1. Across
            // an interior face, values 2 and 4 give 3.
            double const beta2 = both ? beta.Eval(*Tr.Elem2, Tr.GetElement2IntPoint()) : beta1;
            samples[position + nq * f_ind] = (beta1 + beta2) * 0.5;
        }
    }
}

// Gives one weight per face, in the same order as the sampled data: 1 for a face in the override's
// set, 0 otherwise. A null set selects no face.
void BuildFaceMask(FaceCouplingOverride const& override, mfem::Mesh const* mesh, mfem::FaceType type, int nf,
                   mfem::Vector& mask)
{
    std::vector<int> const faces = facesOfType(*mesh, type);
    int const f_ind = static_cast<int>(faces.size());
    MFEM_VERIFY(f_ind == nf, "BuildFaceMask: incorrect face count.");
    mask.SetSize(nf);
    double* values = mask.HostWrite();
    for (int f = 0; f < nf; ++f)
        values[f] = override.faces && override.faces->contains(faces[f]) ? 1.0 : 0.0;
}

} // namespace vornel::Core::WeakForms::dgmaxwell

// The face-jump kernels of the normal-jump integrators: one compiled member per common
// (d1d, q1d) pair of the face spaces, and one with run-time sizes for the rest.
namespace vornel::Core::WeakForms::dgmaxwell {

// Couples the traces of both sides at each face point through a 2 by 2 block and adds the result
// to y. x and y are laid out as (D1D * D1D, 2, nf), op as (Q1D * Q1D, 4, nf). A template size of 0
// selects the run-time argument, with work arrays of face_max_1d per direction. A face writes only
// its own blocks, so faces can run in any order.
template <int T_D1D, int T_Q1D, int T_NBZ, bool T_TRANSPOSE>
void PAJumpApply3D(int const nf, mfem::Array<double> const& B, mfem::Array<double> const& Bt,
                   mfem::Vector const& op, mfem::Vector const& x, mfem::Vector& y, int const d1d, int const q1d)
{
    int const D1D = T_D1D ? T_D1D : d1d;
    int const Q1D = T_Q1D ? T_Q1D : q1d;
    VORNEL_DG_FACE_TILES_CHECK("face-jump", D1D, Q1D);
    auto const [b, bt, P, X, Y] = faceOperands(B, Bt, op, x, y);
    if (nf <= 0 || D1D <= 0 || Q1D <= 0) return;

    constexpr int MD = T_D1D ? T_D1D : face_max_1d;
    constexpr int MQ = T_Q1D ? T_Q1D : face_max_1d;
    int const nd = D1D * D1D;
    int const nq = Q1D * Q1D;

    mfem::forall(nf, [=] MFEM_HOST_DEVICE(int f) {
        double v[2][MQ][MQ];
        double const* block0 = P + 4 * nq * f;
        faceInterpolatePair<MD, MQ>(b, X + nd * (2 * f), X + nd * (1 + 2 * f), D1D, Q1D,
                                    [&](int const qy, int const qx, double const t0, double const t1) {
                                        double const* block = block0 + qx + Q1D * qy;
                                        // Plane i + 2j holds output side i from input side j.
                                        double const p00 = block[0], p10 = block[nq], p01 = block[2 * nq],
                                                     p11 = block[3 * nq];
                                        // Interpolation and projection are transposes of each
                                        // other, so swapping p01 and p10 transposes the whole
                                        // operator. With p00 = 1, p10 = -1, p01 = 2, p11 = 3 and
                                        // t0 = t1 = 1, the forward form gives (3, 2) and the
                                        // transposed one (0, 5).
                                        if constexpr (T_TRANSPOSE)
                                        {
                                            v[0][qy][qx] = p00 * t0 + p10 * t1;
                                            v[1][qy][qx] = p01 * t0 + p11 * t1;
                                        }
                                        else
                                        {
                                            v[0][qy][qx] = p00 * t0 + p01 * t1;
                                            v[1][qy][qx] = p10 * t0 + p11 * t1;
                                        }
                                    });
        for (int s = 0; s < 2; ++s) faceProjectAdd<MD, MQ>(bt, v[s], D1D, Q1D, Y + nd * (s + 2 * f));
    });
}

template <bool T_TRANSPOSE>
void PAJumpApplyDispatch3D(int const nf, mfem::Array<double> const& B, mfem::Array<double> const& Bt,
                           mfem::Vector const& op, mfem::Vector const& x, mfem::Vector& y, int const d1d,
                           int const q1d)
{
    // Packs both sizes into one key: d1d = 3 and q1d = 4 give 0x304. The two halves stay apart
    // only while q1d is below 256. Pairs without a case take the run-time sizes.
    switch ((d1d << 8) | q1d)
    {
        case 0x202: return PAJumpApply3D<2, 2, 8, T_TRANSPOSE>(nf, B, Bt, op, x, y, d1d, q1d);
        case 0x203: return PAJumpApply3D<2, 3, 8, T_TRANSPOSE>(nf, B, Bt, op, x, y, d1d, q1d);
        case 0x303: return PAJumpApply3D<3, 3, 8, T_TRANSPOSE>(nf, B, Bt, op, x, y, d1d, q1d);
        case 0x304: return PAJumpApply3D<3, 4, 8, T_TRANSPOSE>(nf, B, Bt, op, x, y, d1d, q1d);
        case 0x404: return PAJumpApply3D<4, 4, 8, T_TRANSPOSE>(nf, B, Bt, op, x, y, d1d, q1d);
        case 0x405: return PAJumpApply3D<4, 5, 8, T_TRANSPOSE>(nf, B, Bt, op, x, y, d1d, q1d);
        case 0x505: return PAJumpApply3D<5, 5, 8, T_TRANSPOSE>(nf, B, Bt, op, x, y, d1d, q1d);
        case 0x506: return PAJumpApply3D<5, 6, 8, T_TRANSPOSE>(nf, B, Bt, op, x, y, d1d, q1d);
        default: return PAJumpApply3D<0, 0, 1, T_TRANSPOSE>(nf, B, Bt, op, x, y, d1d, q1d);
    }
}

namespace {

// Applies several jump operators that share input columns: for each face the columns are
// interpolated once, then each row sums its weighted terms and projects the sum back. Unlike
// PAJumpApply3D it assigns the row values instead of adding to them.
template <int T_D1D, int T_Q1D>
void jumpGroup(int const nf, int const d1d, int const q1d, double const* B, double const* Bt,
               std::vector<double const*> const& columns, std::vector<JumpGroupRow> const& rows,
               std::vector<double>& scratch)
{
    int const D = T_D1D ? T_D1D : d1d;
    int const Q = T_Q1D ? T_Q1D : q1d;
    int const nd = D * D, nq = Q * Q;
    std::size_t const traces = 2 * columns.size() * static_cast<std::size_t>(nq);
    // One buffer holds three areas, and the pointers are taken after the resize because it may
    // move the storage. D = 3, Q = 4 and two columns need 64 + 32 + 12 = 108 values. Calls running
    // at the same time need separate buffers.
    scratch.resize(traces + 2 * static_cast<std::size_t>(nq) + static_cast<std::size_t>(D) * Q);
    double* const t = scratch.data();  // per column and side, [qy][qx]
    double* const v = t + traces;      // both sides of a row, [qy][qx]
    double* const a = v + 2 * nq;      // one direction contracted, [dy][qx]
    for (int f = 0; f < nf; ++f)
    {
        for (std::size_t k = 0; k < columns.size(); ++k)
            for (int s = 0; s < 2; ++s)
            {
                double const* x = columns[k] + static_cast<std::size_t>(nd) * (s + 2 * f);
                double* const u = t + (2 * k + s) * nq;
                // One direction is contracted at a time: for D = 3 and Q = 4 this takes 36 + 48 =
                // 84 products instead of 144.
                for (int dy = 0; dy < D; ++dy)
                    for (int qx = 0; qx < Q; ++qx)
                    {
                        double sum = 0.0;
                        for (int dx = 0; dx < D; ++dx) sum += B[qx + Q * dx] * x[dx + D * dy];
                        a[qx + Q * dy] = sum;
                    }
                for (int qy = 0; qy < Q; ++qy)
                    for (int qx = 0; qx < Q; ++qx)
                    {
                        double sum = 0.0;
                        for (int dy = 0; dy < D; ++dy) sum += B[qy + Q * dy] * a[qx + Q * dy];
                        u[qx + Q * qy] = sum;
                    }
            }
        for (auto const& row : rows)
        {
            // Cleared for each row, so a row whose terms all skip this face writes zeros and not
            // the previous row's sums.
            std::fill_n(v, 2 * nq, 0.0);
            for (auto const& term : row.terms)
            {
                // A null acts means that the term applies to every face.
                if (term.acts && !term.acts[f]) continue;
                double const* u = term.weights + static_cast<std::size_t>(nq) * f;
                double const* t0 = t + 2 * static_cast<std::size_t>(term.column) * nq;
                double const* t1 = t0 + nq;
                double const c = term.same, d = term.other, second = term.second;
                for (int q = 0; q < nq; ++q)
                {
                    // Side 1 sees the same pair with the sides exchanged, times second. With same
                    // = 1, other = -1, u = 2, t0 = 5 and t1 = 3, side 0 gets 4, and side 1 gets -4
                    // for second = 1 or 4 for second = -1.
                    v[q] += u[q] * (c * t0[q] + d * t1[q]);
                    v[nq + q] += second * u[q] * (d * t0[q] + c * t1[q]);
                }
            }
            for (int s = 0; s < 2; ++s)
            {
                double const* in = v + s * nq;
                for (int dy = 0; dy < D; ++dy)
                    for (int qx = 0; qx < Q; ++qx)
                    {
                        double sum = 0.0;
                        for (int qy = 0; qy < Q; ++qy) sum += Bt[dy + D * qy] * in[qx + Q * qy];
                        a[qx + Q * dy] = sum;
                    }
                double* const y = row.values + static_cast<std::size_t>(nd) * (s + 2 * f);
                for (int dy = 0; dy < D; ++dy)
                    for (int dx = 0; dx < D; ++dx)
                    {
                        double sum = 0.0;
                        for (int qx = 0; qx < Q; ++qx) sum += Bt[dx + D * qx] * a[qx + Q * dy];
                        y[dx + D * dy] = sum;
                    }
            }
        }
    }
}

} // namespace

// The wide kernel is tried only when the caller passes order and available() agrees. With no faces
// the row values are left untouched.
void PAJumpGroupApply3D(int const nf, int const d1d, int const q1d, double const* B, double const* Bt,
                        std::vector<double const*> const& columns, std::vector<JumpGroupRow> const& rows,
                        std::vector<double>& scratch, int const* order)
{
    if (nf <= 0) return;
    if (order && wide::available())
    {
        std::vector<wide::JumpTerm> terms;
        // The terms of all rows go into one flat list, where row r owns the entries from
        // rowStart[r] up to rowStart[r + 1]. Rows of two and three terms give {0, 2, 5}.
        std::vector<int> rowStart{0};
        std::vector<double*> rowValues;
        for (auto const& row : rows)
        {
            for (auto const& term : row.terms)
                terms.push_back(
                    {term.column, term.weights, term.acts, term.same, term.other, term.second, term.laneWeights});
            rowStart.push_back(static_cast<int>(terms.size()));
            rowValues.push_back(row.values);
        }
        int const columnCount = static_cast<int>(columns.size());
        scratch.resize(static_cast<std::size_t>(wide::jumpScratchSize(d1d, q1d, columnCount)));
        // On a false result control falls through to the scalar kernels, which resize scratch to
        // their own layout and assign every row value.
        if (wide::jumpGroup(nf, d1d, q1d, B, Bt, columns.data(), columnCount, terms.data(), rowStart.data(),
                            static_cast<int>(rows.size()), rowValues.data(), order, scratch.data()))
            return;
    }
    switch ((d1d << 8) | q1d)
    {
        case 0x202: return jumpGroup<2, 2>(nf, d1d, q1d, B, Bt, columns, rows, scratch);
        case 0x203: return jumpGroup<2, 3>(nf, d1d, q1d, B, Bt, columns, rows, scratch);
        case 0x303: return jumpGroup<3, 3>(nf, d1d, q1d, B, Bt, columns, rows, scratch);
        case 0x304: return jumpGroup<3, 4>(nf, d1d, q1d, B, Bt, columns, rows, scratch);
        case 0x404: return jumpGroup<4, 4>(nf, d1d, q1d, B, Bt, columns, rows, scratch);
        case 0x405: return jumpGroup<4, 5>(nf, d1d, q1d, B, Bt, columns, rows, scratch);
        case 0x505: return jumpGroup<5, 5>(nf, d1d, q1d, B, Bt, columns, rows, scratch);
        case 0x506: return jumpGroup<5, 6>(nf, d1d, q1d, B, Bt, columns, rows, scratch);
        default: return jumpGroup<0, 0>(nf, d1d, q1d, B, Bt, columns, rows, scratch);
    }
}

// The templates are defined in this source file, so other translation units must link against the
// forms instantiated explicitly here.
template void PAJumpApplyDispatch3D<false>(int, mfem::Array<double> const&, mfem::Array<double> const&,
                                           mfem::Vector const&, mfem::Vector const&, mfem::Vector&, int, int);
template void PAJumpApplyDispatch3D<true>(int, mfem::Array<double> const&, mfem::Array<double> const&,
                                          mfem::Vector const&, mfem::Vector const&, mfem::Vector&, int, int);
template void PAJumpApply3D<0, 0, 1, false>(int, mfem::Array<double> const&, mfem::Array<double> const&,
                                            mfem::Vector const&, mfem::Vector const&, mfem::Vector&, int, int);
template void PAJumpApply3D<0, 0, 1, true>(int, mfem::Array<double> const&, mfem::Array<double> const&,
                                           mfem::Vector const&, mfem::Vector const&, mfem::Vector&, int, int);

} // namespace vornel::Core::WeakForms::dgmaxwell

namespace vornel::Core::WeakForms::wide {

// The block kernels are bound by arithmetic, and four lanes take a quarter of the passes.
// Asked during static initialisation, where the processor data must be filled in first.
namespace {
// Not const, because use() rewrites it. It reads as false until this initialiser has run, so a
// static initialiser elsewhere that asks earlier gets the scalar path.
bool host_has_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}();
} // namespace

// An enabled device backend rules out the wide kernels, which run on the host.
bool available()
{
    return host_has_avx2 && !mfem::Device::Allows(mfem::Backend::DEVICE_MASK);
}

// Returns the previous setting so that a caller can restore it with a second call. use(true) on a
// processor without AVX2 still leaves the flag false. The flag is a plain bool, so change it only
// while no other thread reads it.
bool use(bool wanted)
{
    bool const before = host_has_avx2;
    host_has_avx2 = wanted && __builtin_cpu_supports("avx2");
    return before;
}

} // namespace vornel::Core::WeakForms::wide
