#include "Models/Electromagnetics/Electrostatics/L2ZienkiewiczZhuEstimator.hpp"

#include <mfem.hpp>

namespace vornel::Refinement {

L2ZienkiewiczZhuEstimator::L2ZienkiewiczZhuEstimator(mfem::BilinearFormIntegrator& integrator,
                                                     mfem::ParGridFunction& solution,
                                                     mfem::ParFiniteElementSpace& discontinuousFluxSpace,
                                                     mfem::ParFiniteElementSpace& smoothFluxSpace)
    : integrator_(integrator), solution_(solution), discontinuousFluxSpace_(discontinuousFluxSpace),
      smoothFluxSpace_(smoothFluxSpace)
{
}

mfem::Vector const& L2ZienkiewiczZhuEstimator::GetLocalErrors()
{
    long const sequence = solution_.FESpace()->GetMesh()->GetSequence();
    if (sequence > currentSequence_)
    {
        currentSequence_ = sequence;
        compute();
    }
    return localErrors_;
}

void L2ZienkiewiczZhuEstimator::compute()
{
    // The element-wise flux ∇φ_h, without the integrator's coefficient: the estimate measures
    // the recovery error of the gradient, whatever the material.
    mfem::ParGridFunction elementFlux(&discontinuousFluxSpace_);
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
        integrator_.ComputeElementFlux(*space.GetFE(i), *T, values, *discontinuousFluxSpace_.GetFE(i), flux, false);
        discontinuousFluxSpace_.GetElementVDofs(i, fluxDofs);
        elementFlux.SetSubVector(fluxDofs, flux);
    }

    // Global L2 projection σ* of σ_h: M σ* = ∫ σ_h · τ over the smooth space.
    mfem::VectorGridFunctionCoefficient fluxCoefficient(&elementFlux);
    mfem::ParLinearForm load(&smoothFluxSpace_);
    mfem::ParBilinearForm mass(&smoothFluxSpace_);
    if (smoothFluxSpace_.FEColl()->GetRangeType(smoothFluxSpace_.GetMesh()->Dimension()) ==
        mfem::FiniteElement::VECTOR)
    {
        load.AddDomainIntegrator(new mfem::VectorFEDomainLFIntegrator(fluxCoefficient));
        mass.AddDomainIntegrator(new mfem::VectorFEMassIntegrator());
    }
    else
    {
        load.AddDomainIntegrator(new mfem::VectorDomainLFIntegrator(fluxCoefficient));
        auto* vectorMass = new mfem::VectorMassIntegrator();
        vectorMass->SetVDim(smoothFluxSpace_.GetVDim());
        mass.AddDomainIntegrator(vectorMass);
    }
    load.Assemble();
    mass.Assemble();

    mfem::ParGridFunction smoothFlux(&smoothFluxSpace_);
    smoothFlux = 0.0;
    mfem::Array<int> const noEssentialDofs;
    mfem::OperatorPtr A;
    mfem::Vector X;
    mfem::Vector B;
    mass.FormLinearSystem(noEssentialDofs, smoothFlux, load, A, X, B);

    // A Jacobi-preconditioned mass matrix is well conditioned at every mesh size, so no
    // multigrid is needed for the projection.
    mfem::OperatorJacobiSmoother jacobi(mass, noEssentialDofs, 1.0);
    mfem::CGSolver cg(smoothFluxSpace_.GetComm());
    cg.SetRelTol(1e-12);
    cg.SetMaxIter(5000);
    cg.SetPrintLevel(0);
    cg.SetPreconditioner(jacobi);
    cg.SetOperator(*A);
    cg.Mult(B, X);
    mass.RecoverFEMSolution(X, load, smoothFlux);

    totalError_ = 0.0;
    localErrors_.SetSize(space.GetNE());
    for (int i = 0; i < space.GetNE(); ++i)
    {
        localErrors_(i) = mfem::ComputeElementLpDistance(1.0, i, smoothFlux, elementFlux);
        totalError_ += localErrors_(i);
    }
}

} // namespace vornel::Refinement
