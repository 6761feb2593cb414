#pragma once
// A sheet of surface currents (J, M) on faces as right-hand sides of the DG E/H system: with
// n out of the receiving element, Z the impedance coefficient and beta the weight,
//
//   E rows:  -J/2 - beta/(2Z) n x M          H rows:  -M/2 + beta Z/2 n x J
//
// on boundary faces for the one element, on interior faces for each element with its own
// outward normal. Assembled once per condition on the host; no partial-assembly path.
#include "Core/Weakforms/SurfaceCurrentModels.hpp"

#include <fem/lininteg.hpp>

#include <array>
#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms {

class DGMaxwellSurfaceSourceIntegrator : public mfem::LinearFormIntegrator
{
  public:
    DGMaxwellSurfaceSourceIntegrator(std::shared_ptr<SurfaceCurrentModel> model,
                                     std::shared_ptr<mfem::Coefficient> impedance, double beta);
    ~DGMaxwellSurfaceSourceIntegrator() override;

    void AssembleRHSElementVect(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                                mfem::Vector& elvect) override;
    void AssembleRHSElementVect(mfem::FiniteElement const& el, mfem::FaceElementTransformations& Tr,
                                mfem::Vector& elvect) override;
    void AssembleRHSElementVect(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                                mfem::FaceElementTransformations& Tr, mfem::Vector& elvect) override;

  private:
    mfem::IntegrationRule const& rule(mfem::FiniteElement const& el1, int order_p,
                                      mfem::FaceElementTransformations& Tr) const;
    // Z at the face point on the first element; refused when not positive and finite.
    double impedanceAt(mfem::FaceElementTransformations& Tr) const;

    std::shared_ptr<SurfaceCurrentModel> model_;
    std::shared_ptr<mfem::Coefficient> impedance_;
    double beta_;
};

// The six point values (E part, then H part) of the currents J, M seen with the unit normal
// n, the impedance Z and the weight beta. The cross terms are left out for beta = 0.
std::array<double, 6> evaluateSurfaceSourceFlux(mfem::Vector const& n, mfem::Vector const& J, mfem::Vector const& M,
                                                double Z, double beta);

} // namespace vornel::Core::WeakForms
