#include "Models/Electromagnetics/Electrostatics/L2ZienkiewiczZhuEstimator.hpp"

#include <mfem.hpp>

namespace vornel::Refinement {

L2ZienkiewiczZhuEstimator::L2ZienkiewiczZhuEstimator(mfem::BilinearFormIntegrator& integrator,
                                                     mfem::ParGridFunction& solution,
                                                     mfem::ParFiniteElementSpace& discontinuousFluxSpace,
                                                     mfem::ParFiniteElementSpace& smoothFluxSpace)
    : integrator_(integrator), solution_(solution), discontinuous_flux_space_(discontinuousFluxSpace),
      smooth_flux_space_(smoothFluxSpace)
{
}

mfem::Vector const& L2ZienkiewiczZhuEstimator::GetLocalErrors()
{
    long const sequence = solution_.FESpace()->GetMesh()->GetSequence();
    if (sequence > current_sequence_)
    {
        current_sequence_ = sequence;
        compute();
    }
    return local_errors_;
}

void L2ZienkiewiczZhuEstimator::compute()
{
    // The element-wise flux ∇φ_h, without the integrator's coefficient: the estimate measures
    // the recovery error of the gradient, whatever the material.
    mfem::ParGridFunction elementFlux(&discontinuous_flux_space_);
    elementFlux = 0.0;
    mfem::ParFiniteElementSpace& space = *solution_.ParFESpace();
    mfem::Array<int> dofs;
    mfem::Array<int> fluxDofs;
    mfem::Vector values;
    mfem::Vector flux;
    for (int i = 0; i < space.GetNE(); ++i)
    {
        // The solution is scalar H1 or L2: its element dofs need no transformation.
        space.GetElementVDofs(i, dofs);
        solution_.GetSubVector(dofs, values);
        mfem::ElementTransformation* T = space.GetElementTransformation(i);
        integrator_.ComputeElementFlux(*space.GetFE(i), *T, values, *discontinuous_flux_space_.GetFE(i), flux, false);
        discontinuous_flux_space_.GetElementVDofs(i, fluxDofs);
        elementFlux.SetSubVector(fluxDofs, flux);
    }

    // Global L2 projection σ* of σ_h: M σ* = ∫ σ_h · τ over the smooth space.
    mfem::VectorGridFunctionCoefficient fluxCoefficient(&elementFlux);
    mfem::ParLinearForm load(&smooth_flux_space_);
    mfem::ParBilinearForm mass(&smooth_flux_space_);
    if (smooth_flux_space_.FEColl()->GetRangeType(smooth_flux_space_.GetMesh()->Dimension()) ==
        mfem::FiniteElement::VECTOR)
    {
        load.AddDomainIntegrator(new mfem::VectorFEDomainLFIntegrator(fluxCoefficient));
        mass.AddDomainIntegrator(new mfem::VectorFEMassIntegrator());
    }
    else
    {
        load.AddDomainIntegrator(new mfem::VectorDomainLFIntegrator(fluxCoefficient));
        auto* vectorMass = new mfem::VectorMassIntegrator();
        vectorMass->SetVDim(smooth_flux_space_.GetVDim());
        mass.AddDomainIntegrator(vectorMass);
    }
    load.Assemble();
    mass.Assemble();

    mfem::ParGridFunction smoothFlux(&smooth_flux_space_);
    smoothFlux = 0.0;
    mfem::Array<int> const noEssentialDofs;
    mfem::OperatorPtr A;
    mfem::Vector X;
    mfem::Vector B;
    mass.FormLinearSystem(noEssentialDofs, smoothFlux, load, A, X, B);

    // A Jacobi-preconditioned mass matrix is well conditioned at every mesh size, so no
    // multigrid is needed for the projection.
    mfem::OperatorJacobiSmoother jacobi(mass, noEssentialDofs, 1.0);
    mfem::CGSolver cg(smooth_flux_space_.GetComm());
    cg.SetRelTol(1e-12);
    cg.SetMaxIter(5000);
    cg.SetPrintLevel(0);
    cg.SetPreconditioner(jacobi);
    cg.SetOperator(*A);
    cg.Mult(B, X);
    mass.RecoverFEMSolution(X, load, smoothFlux);

    total_error_ = 0.0;
    local_errors_.SetSize(space.GetNE());
    for (int i = 0; i < space.GetNE(); ++i)
    {
        local_errors_(i) = mfem::ComputeElementLpDistance(1.0, i, smoothFlux, elementFlux);
        total_error_ += local_errors_(i);
    }
}

} // namespace vornel::Refinement
