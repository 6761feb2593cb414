/*
 * Applies the absorbing flux on boundary faces in two forms that must agree term by term: dense
 * matrices from AssembleFaceMatrix, or AssemblePABoundaryFaces followed by AddMultPA. Both take a
 * face's coefficients from findRegion, and a face without a region contributes nothing. The
 * partial assembly stores six values per face point and lists the ordinals of faces that have a
 * region; the apply walks that list, interpolates the field components to the points, forms the
 * flux and adds its projection to the output. Components 0 to 2 are E and 3 to 5 are H in both
 * forms.
 */
#include "Core/Weakforms/DGMaxwellAbsorbingBoundaryIntegrator.hpp"

#include "Core/Types/FixedVector.hpp"
#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Core/Weakforms/DGMaxwellCommonBoundary.hpp"

#include <mfem.hpp>

#include <vector>

namespace vornel::Core::WeakForms {

namespace {

// Edge of the apply's work arrays: the host's limit of nodes and points per direction.
constexpr int absorbing_max_1d = 24;

} // namespace

DGMaxwellAbsorbingBoundaryIntegrator::DGMaxwellAbsorbingBoundaryIntegrator(std::vector<Region> regions, double scale)
    : regions_(std::move(regions)), scale_(scale)
{
}

DGMaxwellAbsorbingBoundaryIntegrator::~DGMaxwellAbsorbingBoundaryIntegrator() = default;

// Regions are tried in the order given, so where face sets overlap the earlier region wins, and a
// region with a null set hides those after it. If region 0 holds {4, 7} and region 1 has no set,
// face 7 gets region 0 and face 9 gets region 1.
DGMaxwellAbsorbingBoundaryIntegrator::Region const* DGMaxwellAbsorbingBoundaryIntegrator::findRegion(int face) const
{
    for (Region const& region : regions_)
        if (!region.faces || region.faces->contains(face)) return &region;
    return nullptr;
}

void DGMaxwellAbsorbingBoundaryIntegrator::AssembleFaceMatrix(mfem::FiniteElement const& el1,
                                                              mfem::FiniteElement const&,
                                                              mfem::FaceElementTransformations& Tr,
                                                              mfem::DenseMatrix& elmat)
{
    int const ndof = el1.GetDof();
    // Component r of dof i sits at r * ndof + i. The matrix is sized and zeroed before the region
    // lookup because a face without a region must still hand back a valid zero block.
    elmat.SetSize(6 * ndof);
    elmat = 0.0;
    // The library hands boundary faces over as the transformation of their boundary element.
    int const face = Tr.ElementType == mfem::ElementTransformation::BDR_FACE
                         ? Tr.mesh->GetBdrElementFaceIndex(Tr.ElementNo)
                         : Tr.ElementNo;
    Region const* region = findRegion(face);
    if (region == nullptr) return;

    mfem::IntegrationRule const& rule =
        IntRule ? *IntRule : mfem::IntRules.Get(Tr.GetGeometryType(), Tr.Elem1->OrderW() + 2 * el1.GetOrder());
    mfem::Vector phi(ndof);
    FixedVector n;
    for (int p = 0; p < rule.GetNPoints(); ++p)
    {
        mfem::IntegrationPoint const& ip = rule.IntPoint(p);
        Tr.SetAllIntPoints(&ip);
        el1.CalcShape(Tr.GetElement1IntPoint(), phi);
        // CalcOrtho gives a vector whose length is the surface factor, so it is normalised here;
        // Tr.Weight() brings that factor back in a.
        mfem::CalcOrtho(Tr.Jacobian(), n);
        n /= n.Norml2();
        double const Y = region->admittance->Eval(*Tr.Elem1, Tr.GetElement1IntPoint());
        double const Z = region->impedance->Eval(*Tr.Elem1, Tr.GetElement1IntPoint());
        double const a = 0.5 * ip.weight * Tr.Weight();
        // N times v is n x v: for n = (0, 0, 1) and v = (0, 1, 0) it gives (-1, 0, 0). As N is
        // antisymmetric and S symmetric in i and j, the two coupling blocks below are transposes
        // of each other.
        double const N[3][3] = {{0.0, -n(2), n(1)}, {n(2), 0.0, -n(0)}, {-n(1), n(0), 0.0}};
        for (int j = 0; j < ndof; ++j)
            for (int i = 0; i < ndof; ++i)
            {
                double const S = a * phi(i) * phi(j);
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c)
                    {
                        // Entry of I - n n^T, which removes the normal component: n = (0, 0, 1)
                        // leaves the diagonal (1, 1, 0).
                        double const tangential = (r == c ? 1.0 : 0.0) - n(r) * n(c);
                        elmat(r * ndof + i, c * ndof + j) -= scale_ * Y * S * tangential;
                        elmat((3 + r) * ndof + i, (3 + c) * ndof + j) -= scale_ * Z * S * tangential;
                        // E rows: -n x H; H rows: +n x E.
                        elmat(r * ndof + i, (3 + c) * ndof + j) -= S * N[r][c];
                        elmat((3 + r) * ndof + i, c * ndof + j) += S * N[r][c];
                    }
            }
    }
}

void DGMaxwellAbsorbingBoundaryIntegrator::AssemblePAInteriorFaces(mfem::FiniteElementSpace const&) {}

void DGMaxwellAbsorbingBoundaryIntegrator::AssemblePABoundaryFaces(mfem::FiniteElementSpace const& fes)
{
    mfem::FaceGeometricFactors const* geom = nullptr;
    mfem::IntegrationRule const* rule =
        dgmaxwell::PAJumpSetupCommon(fes, mfem::FaceType::Boundary, mfem::Device::GetDeviceMemoryType(), nf_, geom,
                                     maps_, d1d_, q1d_, 12);
    // Cleared before the early return: after a setup that finds no faces, AddMultPA sees an empty
    // list and returns before it touches maps_, which may still be null.
    active_faces_.DeleteAll();
    if (rule == nullptr) return;

    // Counted before anything is written: a face beyond nf_ would write past the data.
    mfem::Mesh* mesh = fes.GetMesh();
    std::vector<int> const boundary = dgmaxwell::BoundaryFaceNumbers(*mesh);
    int const f_ind = static_cast<int>(boundary.size());
    MFEM_VERIFY(f_ind == nf_, "DGMaxwellAbsorbingBoundaryIntegrator: incorrect boundary face count.");

    int const nq = q1d_ * q1d_;
    dgmaxwell::FillBoundaryFacePoints(
        *mesh, boundary, *rule, q1d_, 6, pa_data_,
        [this](int ordinal, int f) {
            // The region lookup needs the mesh face number f, while the list keeps the ordinal,
            // which indexes pa_data_ and the face vectors.
            Region const* region = findRegion(f);
            if (region) active_faces_.Append(ordinal);
            return region;
        },
        [this, nq](Region const* region, mfem::FaceElementTransformations& Tr, mfem::IntegrationPoint const& ip,
                   mfem::Vector const& n, double* point) {
            if (region == nullptr)
            {
                for (int k = 0; k < 6; ++k) point[nq * k] = 0.0;
                return;
            }
            for (int k = 0; k < 3; ++k) point[nq * k] = n(k);
            // The penalty scale is folded in here, so AddMultPA must not apply it again.
            point[nq * 3] = scale_ * region->admittance->Eval(*Tr.Elem1, Tr.GetElement1IntPoint());
            point[nq * 4] = scale_ * region->impedance->Eval(*Tr.Elem1, Tr.GetElement1IntPoint());
            point[nq * 5] = 0.5 * ip.weight * Tr.Weight();
        });
    active_faces_.GetMemory().UseDevice(true);
}

void DGMaxwellAbsorbingBoundaryIntegrator::AddMultPA(mfem::Vector const& x, mfem::Vector& y) const
{
    if (active_faces_.Size() == 0) return;
    int const D = d1d_, Q = q1d_;
    // The work arrays hold one face at the host's limit; larger sizes must stop, not overflow.
    MFEM_VERIFY(D <= absorbing_max_1d && Q <= absorbing_max_1d,
                "DGMaxwellAbsorbingBoundaryIntegrator: the face apply holds at most "
                    << absorbing_max_1d << " nodes and points per direction, the space has (" << D << ", " << Q
                    << ").");
    double const* B = maps_->B.Read();
    double const* Bt = maps_->Bt.Read();
    double const* data = pa_data_.Read();
    double const* X = x.Read();
    int const* faces = active_faces_.Read();
    double* Y = y.ReadWrite();
    int const nd = D * D, nq = Q * Q;

    for (int k = 0; k < active_faces_.Size(); ++k)
    {
        int const b = faces[k];
        double U[6][absorbing_max_1d][absorbing_max_1d];
        double A[absorbing_max_1d][absorbing_max_1d];
        for (int m = 0; m < 6; ++m)
        {
            // Face vectors are laid out as (D * D, 6, 2, faces), and a boundary face uses only
            // side 0, hence 0 + 2 * b.
            dgmaxwell::FaceInterpolateHost(B, X + nd * (m + 6 * (0 + 2 * b)), D, Q, A, U[m]);
        }
        double const* point = data + 6 * nq * b;
        for (int m = 0; m < 6; ++m)
        {
            bool const e_row = m < 3;
            // The indices run cyclically so that one formula gives each cross product component: m
            // = 4 has a = 1, a1 = 2, a2 = 0, that is n[2] * V[0] - n[0] * V[2].
            int const a = m % 3, a1 = (a + 1) % 3, a2 = (a + 2) % 3;
            int const own = e_row ? 0 : 3, other = e_row ? 3 : 0;
            double const g = e_row ? -1.0 : 1.0;
            double R[absorbing_max_1d][absorbing_max_1d];
            for (int qy = 0; qy < Q; ++qy)
                for (int qx = 0; qx < Q; ++qx)
                {
                    int const q = qx + Q * qy;
                    double const n[3] = {point[q], point[q + nq], point[q + 2 * nq]};
                    double const penalty = e_row ? point[q + 3 * nq] : point[q + 4 * nq];
                    double const W = point[q + 5 * nq];
                    double const O[3] = {U[own][qy][qx], U[own + 1][qy][qx], U[own + 2][qy][qx]};
                    double const V[3] = {U[other][qy][qx], U[other + 1][qy][qx], U[other + 2][qy][qx]};
                    double const nO = n[0] * O[0] + n[1] * O[1] + n[2] * O[2];
                    R[qy][qx] = W * (g * (n[a1] * V[a2] - n[a2] * V[a1]) - penalty * (O[a] - n[a] * nO));
                }
            dgmaxwell::FaceProjectAddHost(Bt, R, D, Q, A, Y + nd * (m + 6 * (0 + 2 * b)));
        }
    }
}

void DGMaxwellAbsorbingBoundaryIntegrator::AddMultTransposePA(mfem::Vector const&, mfem::Vector&) const
{
    MFEM_ABORT("DGMaxwellAbsorbingBoundaryIntegrator::AddMultTransposePA is not implemented (only Mult is used).");
}

} // namespace vornel::Core::WeakForms
