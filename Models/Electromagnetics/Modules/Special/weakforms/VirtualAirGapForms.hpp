#pragma once
// The stiffness of an unmeshed air gap of length g on a set of mesh faces, the reluctance
// g / mu0 per unit area that the flux crossing the face meets:
//   a(u, v) += int_Gamma nu0 g (n . curl u)(n . curl v) dS,
// read in the element on side 1 of each face (the normal flux is the same on either side).
// The faces may lie on the outer boundary or inside the mesh (an interface between two
// regions, shared between processes or not): the library attaches boundary-face terms to the
// outer boundary only, so the integrator is assembled as an element term instead, each
// element adding the marked faces whose first side it is. A shared face is added by the one
// process that holds its boundary element.
#include "Core/Weakforms/WeakForm.hpp"

#include <fem/bilininteg.hpp>

#include <memory>
#include <unordered_map>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::TimeDomainMagnetic {

// Part of the operator whose residual the model's Newton step drives to zero, like every
// stiffness term: marked for the Newton-residual channel, so that a step from a converged
// state changes nothing.
class VirtualAirGapVolumeCurlIntegrator : public mfem::BilinearFormIntegrator, public SolutionChannelMarks
{
  public:
    // Local element -> the local faces of `attributes` whose first side it is.
    using FaceMap = std::unordered_map<int, std::vector<int>>;

    // `q` is kept alive by the form that owns it.
    VirtualAirGapVolumeCurlIntegrator(mfem::Coefficient& q, mfem::ParMesh const& mesh, FaceMap faces);

    void AssembleElementMatrix(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                               mfem::DenseMatrix& elmat) override;
    // The face matrix of side 1 alone (n1 x n1); the second element is not used, the normal
    // flux being continuous.
    void AssembleFaceMatrix(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                            mfem::FaceElementTransformations& T, mfem::DenseMatrix& elmat) override;
    using mfem::BilinearFormIntegrator::AssembleFaceMatrix;

    // The faces of the boundary elements with one of `attributes`, by their first side.
    static FaceMap markedFaces(mfem::ParMesh const& mesh, mfem::Array<int> const& attributes);

  private:
    mfem::Coefficient* q_;
    mfem::ParMesh const* mesh_;
    FaceMap faces_;
};

class VirtualAirGapForms
{
  public:
    class LhsForm : public BilinearFormTrait
    {
      public:
        // `marker` selects boundary attributes; the form covers the volume elements beside them.
        LhsForm(Marker const& marker, std::shared_ptr<mfem::Coefficient const> gapLength, mfem::ParMesh const& mesh);
        ~LhsForm() override;
        // The integrator always takes part in the residual; the request is ignored.
        void enableNewtonResidualContribution(bool) override {}
        mfem::BilinearFormIntegrator* getIntegrator() override { return integrator_.release(); }
        Marker const& getFaceMarker() const { return face_marker_; }

      private:
        Marker face_marker_;
        std::shared_ptr<mfem::Coefficient const> q_;
        std::unique_ptr<VirtualAirGapVolumeCurlIntegrator> integrator_;
    };
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
