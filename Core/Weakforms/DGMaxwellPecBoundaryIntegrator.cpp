/*
 * Applies a boundary flux that depends only on the tangential part of E, on a space of six
 * components with E in 0 to 2 and H in 3 to 5. E test functions receive the coefficient times n x
 * (n x E), H test functions receive n x E, and the H input is never read. The flux is available as
 * a dense face matrix or through partial assembly. For the latter, AssemblePABoundaryFaces stores
 * five values per face point and lists the selected faces, and AddMultPA then visits just that
 * list on the host.
 */
#include "Core/Weakforms/DGMaxwellPecBoundaryIntegrator.hpp"

#include "Core/Types/FixedVector.hpp"
#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Core/Weakforms/DGMaxwellCommonBoundary.hpp"

#include <mfem.hpp>

#include <stdexcept>
#include <vector>

namespace vornel::Core::WeakForms {

namespace {

// Edge of the apply's work arrays: the host's limit of nodes and points per direction.
constexpr int pec_max_1d = 24;

} // namespace

// A null face set is allowed and selects all boundary faces in the partial assembly; a null
// coefficient is rejected because both assembly paths evaluate it.
DGMaxwellPecBoundaryIntegrator::DGMaxwellPecBoundaryIntegrator(std::shared_ptr<mfem::Coefficient> coef,
                                                               std::shared_ptr<std::unordered_set<int> const> faces)
    : coef_(std::move(coef)), faces_(std::move(faces))
{
    if (!coef_) throw std::invalid_argument("DGMaxwellPecBoundaryIntegrator: the coefficient is null.");
}

DGMaxwellPecBoundaryIntegrator::~DGMaxwellPecBoundaryIntegrator() = default;

void DGMaxwellPecBoundaryIntegrator::AssembleFaceMatrix(mfem::FiniteElement const& el1, mfem::FiniteElement const&,
                                                        mfem::FaceElementTransformations& Tr, mfem::DenseMatrix& elmat)
{
    int const ndof = el1.GetDof();
    elmat.SetSize(6 * ndof);
    elmat = 0.0;
    mfem::IntegrationRule const& rule =
        IntRule ? *IntRule : mfem::IntRules.Get(Tr.GetGeometryType(), Tr.Elem1->OrderW() + 2 * el1.GetOrder());
    mfem::Vector phi(ndof);
    FixedVector n;
    for (int p = 0; p < rule.GetNPoints(); ++p)
    {
        mfem::IntegrationPoint const& ip = rule.IntPoint(p);
        Tr.SetAllIntPoints(&ip);
        el1.CalcShape(Tr.GetElement1IntPoint(), phi);
        mfem::CalcOrtho(Tr.Jacobian(), n);
        n /= n.Norml2();
        double const w = ip.weight * Tr.Weight();
        double const c = coef_->Eval(*Tr.Elem1, Tr.GetElement1IntPoint());
        // Matrix of the cross product, so that N e = n x e. For n = (0, 0, 1) and e = (1, 0, 0) it
        // gives (0, 1, 0).
        double const N[3][3] = {{0.0, -n(2), n(1)}, {n(2), 0.0, -n(0)}, {-n(1), n(0), 0.0}};
        for (int j = 0; j < ndof; ++j)
            for (int i = 0; i < ndof; ++i)
            {
                double const a = w * phi(i) * phi(j);
                for (int r = 0; r < 3; ++r)
                    for (int s = 0; s < 3; ++s)
                    {
                        // Uses n x (n x e) = n (n . e) - e. For n = (0, 0, 1) the factor is
                        // diag(-1, -1, 0): the tangential parts are penalised and the normal part
                        // drops out. Dofs are numbered by component, dof i of component r being r
                        // * ndof + i.
                        elmat(r * ndof + i, s * ndof + j) += c * a * (n(r) * n(s) - (r == s ? 1.0 : 0.0));
                        elmat((3 + r) * ndof + i, s * ndof + j) += a * N[r][s];
                    }
            }
    }
}

void DGMaxwellPecBoundaryIntegrator::AssemblePAInteriorFaces(mfem::FiniteElementSpace const&) {}

void DGMaxwellPecBoundaryIntegrator::AssemblePABoundaryFaces(mfem::FiniteElementSpace const& fes)
{
    mfem::FaceGeometricFactors const* geom = nullptr;
    mfem::IntegrationRule const* rule =
        dgmaxwell::PAJumpSetupCommon(fes, mfem::FaceType::Boundary, mfem::Device::GetDeviceMemoryType(), nf_, geom,
                                     maps_, d1d_, q1d_, 12);
    // Cleared before the early return, so repeated assembly does not list faces twice and a null
    // rule leaves AddMultPA with nothing to do.
    active_faces_.DeleteAll();
    if (rule == nullptr) return;

    // Counted before anything is written: a face beyond nf_ would write past the data.
    mfem::Mesh* mesh = fes.GetMesh();
    std::vector<int> const boundary = dgmaxwell::BoundaryFaceNumbers(*mesh);
    int const f_ind = static_cast<int>(boundary.size());
    MFEM_VERIFY(f_ind == nf_, "DGMaxwellPecBoundaryIntegrator: incorrect boundary face count.");

    int const nq = q1d_ * q1d_;
    dgmaxwell::FillBoundaryFacePoints(
        *mesh, boundary, *rule, q1d_, 5, pa_data_,
        [this](int ordinal, int f) {
            // The set holds the mesh's face numbers, while active_faces_ stores the ordinal among
            // the boundary faces, which is what addresses pa_data_ and the face vectors.
            bool const selected = !faces_ || faces_->contains(f);
            if (selected) active_faces_.Append(ordinal);
            return selected;
        },
        [this, nq](bool selected, mfem::FaceElementTransformations& Tr, mfem::IntegrationPoint const& ip,
                   mfem::Vector const& n, double* point) {
            // The planes are nq entries apart: three for the normal, one for the coefficient and
            // one for the weight.
            for (int k = 0; k < 3; ++k) point[nq * k] = n(k);
            point[nq * 3] = coef_->Eval(*Tr.Elem1, Tr.GetElement1IntPoint());
            // An unselected face keeps its slot with zero weight, so ordinals still match the data
            // layout.
            point[nq * 4] = ip.weight * Tr.Weight() * (selected ? 1.0 : 0.0);
        });
    active_faces_.GetMemory().UseDevice(true);
}

void DGMaxwellPecBoundaryIntegrator::AddMultPA(mfem::Vector const& x, mfem::Vector& y) const
{
    if (active_faces_.Size() == 0) return;
    int const D = d1d_, Q = q1d_;
    // The work arrays hold one face at the host's limit; larger sizes must stop, not overflow.
    MFEM_VERIFY(D <= pec_max_1d && Q <= pec_max_1d,
                "DGMaxwellPecBoundaryIntegrator: the face apply holds at most "
                    << pec_max_1d << " nodes and points per direction, the space has (" << D << ", " << Q << ").");
    double const* B = maps_->B.Read();
    double const* Bt = maps_->Bt.Read();
    double const* data = pa_data_.Read();
    double const* X = x.Read();
    int const* faces = active_faces_.Read();
    // Read as well as written, because the result is added to what y already holds.
    double* Y = y.ReadWrite();
    int const nd = D * D, nq = Q * Q;

    for (int k = 0; k < active_faces_.Size(); ++k)
    {
        int const b = faces[k];
        double E[3][pec_max_1d][pec_max_1d];
        double A[pec_max_1d][pec_max_1d];
        for (int m = 0; m < 3; ++m)
        {
            // Face vectors are ordered by node, component, side and face, and only side 0 is used
            // on the boundary. With D = 3, component 1 of face 2 starts at 9 * (1 + 6 * 4) = 225.
            // Just the three E components are interpolated.
            dgmaxwell::FaceInterpolateHost(B, X + nd * (m + 6 * (0 + 2 * b)), D, Q, A, E[m]);
        }
        double const* point = data + 5 * nq * b;
        for (int m = 0; m < 6; ++m)
        {
            double V[pec_max_1d][pec_max_1d];
            for (int qy = 0; qy < Q; ++qy)
                for (int qx = 0; qx < Q; ++qx)
                {
                    int const q = qx + Q * qy;
                    double const n[3] = {point[q], point[q + nq], point[q + 2 * nq]};
                    double const c = point[q + 3 * nq], W = point[q + 4 * nq];
                    double const e[3] = {E[0][qy][qx], E[1][qy][qx], E[2][qy][qx]};
                    // Cyclic indices give component a of the cross product. For m = 4, a = 1, a1 =
                    // 2 and a2 = 0, so the value is W * (n[2] * e[0] - n[0] * e[2]), the same
                    // entry as row 1 of N in AssembleFaceMatrix.
                    int const a = m % 3, a1 = (a + 1) % 3, a2 = (a + 2) % 3;
                    V[qy][qx] = m < 3 ? W * c * (n[a] * (n[0] * e[0] + n[1] * e[1] + n[2] * e[2]) - e[a])
                                      : W * (n[a1] * e[a2] - n[a2] * e[a1]);
                }
            dgmaxwell::FaceProjectAddHost(Bt, V, D, Q, A, Y + nd * (m + 6 * (0 + 2 * b)));
        }
    }
}

// AddMultPA cannot stand in for the transpose: the H rows read E, but the E rows read no H, so the
// operator is not symmetric.
void DGMaxwellPecBoundaryIntegrator::AddMultTransposePA(mfem::Vector const&, mfem::Vector&) const
{
    MFEM_ABORT("DGMaxwellPecBoundaryIntegrator::AddMultTransposePA is not implemented (the operator only uses Mult).");
}

} // namespace vornel::Core::WeakForms
