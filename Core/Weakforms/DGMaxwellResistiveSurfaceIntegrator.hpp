#pragma once
// The face term of a resistive sheet (the termination of a lumped port) in the first-order
// E/H DG system: per element side with outward unit normal nu, sheet conductance 1/R and
// wave impedance Z,
//
//   E rows:  -1/(2R) int (E - (nu.E) nu) . v dS      H rows:  +Z beta/(2R) int (nu x E) . psi dS
//
// each element seeing only its own trace. Face matrices only: the port assembles them once
// into a sparse matrix that the time stepper applies.
#include <fem/bilininteg.hpp>

#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms {

class DGMaxwellResistiveSurfaceIntegrator : public mfem::BilinearFormIntegrator
{
  public:
    // `impedance` Z (the wave impedance), R the surface impedance in ohms, which must be
    // positive and finite, and beta the weight of the magnetic rows.
    DGMaxwellResistiveSurfaceIntegrator(std::shared_ptr<mfem::Coefficient> impedance, double R, double beta);
    ~DGMaxwellResistiveSurfaceIntegrator() override;

    void AssembleFaceMatrix(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                            mfem::FaceElementTransformations& T, mfem::DenseMatrix& M) override;
    using mfem::BilinearFormIntegrator::AssembleFaceMatrix;

  private:
    std::shared_ptr<mfem::Coefficient> impedance_;
    double conductance_; // 1/R
    double beta_;        // weight of the cross term in the magnetic rows
};

} // namespace vornel::Core::WeakForms
