#include "Models/Electromagnetics/Modules/Special/weakforms/VirtualAirGapForms.hpp"

#include "Base/Coefficients/CompositeOperands.hpp"
#include "Models/Electromagnetics/Modules/VacuumConstants.hpp"

#include <mfem.hpp>

#include <algorithm>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

VirtualAirGapVolumeCurlIntegrator::VirtualAirGapVolumeCurlIntegrator(mfem::Coefficient& q, mfem::ParMesh const& mesh,
                                                                     FaceMap faces)
    : q_(&q), mesh_(&mesh), faces_(std::move(faces))
{
    setNewtonResidualMark(true);
}

VirtualAirGapVolumeCurlIntegrator::FaceMap VirtualAirGapVolumeCurlIntegrator::markedFaces(mfem::ParMesh const& mesh,
                                                                                           mfem::Array<int> const& attributes)
{
    FaceMap faces;
    for (int be = 0; be < mesh.GetNBE(); ++be)
    {
        if (attributes.Find(mesh.GetBdrAttribute(be)) < 0) continue;
        int const face = mesh.GetBdrElementFaceIndex(be);
        int first = -1;
        int second = -1;
        mesh.GetFaceElements(face, &first, &second);
        auto& list = faces[first];
        if (std::find(list.begin(), list.end(), face) == list.end()) list.push_back(face);
    }
    return faces;
}

void VirtualAirGapVolumeCurlIntegrator::AssembleElementMatrix(mfem::FiniteElement const& el,
                                                              mfem::ElementTransformation& T, mfem::DenseMatrix& elmat)
{
    int const n = el.GetDof();
    elmat.SetSize(n);
    elmat = 0.0;
    auto found = faces_.find(T.ElementNo);
    if (found == faces_.end()) return;
    // Our own transformations: the caller's element transformation stays as it was.
    mfem::FaceElementTransformations face;
    mfem::IsoparametricTransformation first;
    mfem::IsoparametricTransformation second;
    mfem::DenseMatrix faceMatrix;
    int const mask = mfem::FaceElementTransformations::HAVE_ELEM1 | mfem::FaceElementTransformations::HAVE_LOC1 |
                     mfem::FaceElementTransformations::HAVE_FACE;
    for (int f : found->second)
    {
        mesh_->GetFaceElementTransformations(f, face, first, second, mask);
        AssembleFaceMatrix(el, el, face, faceMatrix);
        elmat += faceMatrix;
    }
}

// The flux crossing the face, n . curl u, is the surface curl of u's tangential trace: the
// same from either side's element, and blind to the element's interior (bubble) functions.
// The curl's tangential part would differ between sides with different materials (so the
// answer would follow the face numbering and the partition), and would give the interior
// functions of a high-permeability element a stiffness nu0 g / h^2 that its own stiffness
// and regularisation do not balance: at order 2 and above the system then lost its
// definiteness in floating point and the solve failed.
void VirtualAirGapVolumeCurlIntegrator::AssembleFaceMatrix(mfem::FiniteElement const& el1, mfem::FiniteElement const&,
                                                           mfem::FaceElementTransformations& T, mfem::DenseMatrix& elmat)
{
    int const n = el1.GetDof();
    elmat.SetSize(n);
    elmat = 0.0;
    mfem::IntegrationRule const& rule =
        IntRule ? *IntRule : mfem::IntRules.Get(T.GetGeometryType(), 2 * el1.GetOrder());
    mfem::DenseMatrix curls(n, 3);
    mfem::Vector normal(3);
    mfem::Vector flux(n);
    for (int k = 0; k < rule.GetNPoints(); ++k)
    {
        mfem::IntegrationPoint const& ip = rule.IntPoint(k);
        T.SetAllIntPoints(&ip);
        el1.CalcPhysCurlShape(*T.Elem1, curls);
        // The face normal scaled by the face's area element |J_Gamma|.
        mfem::CalcOrtho(T.Jacobian(), normal);
        double const area = normal.Norml2();
        if (area <= 0.0) continue;
        curls.Mult(normal, flux);
        // (n . curl)^2 |J_Gamma| = (normal . curl)^2 / |J_Gamma|.
        mfem::AddMult_a_VVt(ip.weight * q_->Eval(T, ip) / area, flux, elmat);
    }
}

VirtualAirGapForms::LhsForm::LhsForm(Marker const& marker, std::shared_ptr<mfem::Coefficient const> gapLength,
                                     mfem::ParMesh const& mesh)
    : BilinearFormTrait(Marker(Where::Volume, true)), face_marker_(marker),
      q_(std::make_shared<CffCompositeScalar::CffEngine<vornel::Common::Functors::MultiplyByScalar,
                                                        std::shared_ptr<mfem::Coefficient const>>>(
          vornel::Common::Functors::MultiplyByScalar{Modules::nu0}, std::move(gapLength))),
      integrator_(std::make_unique<VirtualAirGapVolumeCurlIntegrator>(
          const_cast<mfem::Coefficient&>(*q_), mesh,
          VirtualAirGapVolumeCurlIntegrator::markedFaces(mesh, face_marker_.getAssociatedAttributes())))
{
}

VirtualAirGapForms::LhsForm::~LhsForm() = default;

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
