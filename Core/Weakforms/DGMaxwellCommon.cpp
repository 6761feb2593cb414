#include "Core/Weakforms/DGMaxwellCommon.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <vector>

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
        if (!info.IsNonconformingCoarse() && info.IsOfFaceType(type)) faces.push_back(j);
    }
    return faces;
}

} // namespace

mfem::IntegrationRule const& DefaultFaceRule(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                                             mfem::FaceElementTransformations& Tr)
{
    int const p = Tr.Elem2No >= 0 ? std::max(el1.GetOrder(), el2.GetOrder()) : el1.GetOrder();
    int const order = Tr.Elem1->OrderW() + 2 * p + (el1.Space() == mfem::FunctionSpace::Pk ? 1 : 0);
    return mfem::IntRules.Get(Tr.GetGeometryType(), order);
}

std::vector<int> BoundaryFaceNumbers(mfem::Mesh const& mesh)
{
    std::vector<int> boundary;
    for (int f = 0; f < mesh.GetNumFacesWithGhost(); ++f)
        if (mesh.GetFaceInformation(f).IsBoundary()) boundary.push_back(f);
    return boundary;
}

mfem::IntegrationRule const* PAJumpSetupCommon(mfem::FiniteElementSpace const& fes, mfem::FaceType type,
                                               mfem::MemoryType const mt, int& nf,
                                               mfem::FaceGeometricFactors const*& geom,
                                               mfem::DofToQuad const*& maps, int& d1d, int& q1d, int const flags,
                                               mfem::IntegrationRule const* chosen)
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
    mfem::IntegrationRule const* rule =
        chosen ? chosen : &mfem::DGTraceIntegrator::GetRule(trace.GetGeomType(), trace.GetOrder(), T0);

    {
        mfem::FaceQuadratureSpace faces(*mesh, *rule, type);
        nf = faces.GetNumFaces();
    }
    if (nf == 0) return nullptr;

    geom = mesh->GetFaceGeometricFactors(*rule, flags, type, mt);
    maps = &trace.GetDofToQuad(*rule, mfem::DofToQuad::TENSOR);
    d1d = maps->ndof;
    q1d = maps->nqpt;
    return rule;
}

void EvaluateBetaAtFaceQPoints(mfem::Coefficient& beta, mfem::Mesh* mesh, mfem::IntegrationRule const* ir,
                               mfem::FaceType type, int nf, int q1d, mfem::Vector& out)
{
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
            int const position = mfem::ToLexOrdering(3, face_id, q1d, p);
            Tr.SetAllIntPoints(&ir->IntPoint(p));
            double const beta1 = beta.Eval(*Tr.Elem1, Tr.GetElement1IntPoint());
            double const beta2 = both ? beta.Eval(*Tr.Elem2, Tr.GetElement2IntPoint()) : beta1;
            samples[position + nq * f_ind] = (beta1 + beta2) * 0.5;
        }
    }
}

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
