#pragma once
// The interior-face terms of the symmetric interior-penalty method, one-sided on the
// surface of a floating conductor.
//
// The averaged flux {ε∇φ}·n assumes that the normal displacement is continuous across a
// face. On a conductor's surface it is not: the induced surface charge makes it jump from
// zero inside to ε∇φ·n outside, so the average takes half the true flux, and the tied
// conductor's charge balance and its neighbours' rows are inconsistent with the exact
// potential, which then converges only at first order even when it lies in the space.
// On such a face the flux, its symmetric counterpart and the penalty are taken from the
// dielectric side alone (weighted averages with weights 0 and 1), as on a Dirichlet face
// whose value is the conductor's potential. Elsewhere the terms are the library's own.
#include <fem/bilininteg.hpp>

#include <memory>
#include <vector>

namespace vornel::Electromagnetics::Electrostatics {

class DGDiffusionConductorFaces : public mfem::DGDiffusionIntegrator
{
  public:
    // `conductors` holds the volume attributes of the floating conductors.
    DGDiffusionConductorFaces(mfem::Coefficient& permittivity, double sigma, double kappa,
                              std::vector<int> const& conductors);
    ~DGDiffusionConductorFaces() override;

    using mfem::DGDiffusionIntegrator::AssembleFaceMatrix;
    void AssembleFaceMatrix(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                            mfem::FaceElementTransformations& T, mfem::DenseMatrix& elmat) override;

  private:
    // 2ε outside the conductors and 0 inside: the library's average of it is the
    // dielectric side's ε∇φ·n.
    std::unique_ptr<mfem::Coefficient> one_sided_permittivity_;
    std::unique_ptr<mfem::DGDiffusionIntegrator> one_sided_;
    std::vector<bool> conductor_; // by volume attribute
};

} // namespace vornel::Electromagnetics::Electrostatics
