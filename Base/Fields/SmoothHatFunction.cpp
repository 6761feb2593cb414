#include "Base/Fields/SmoothHatFunction.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <limits>

namespace vornel {

namespace {

class SmoothHatNormal : public VectorEngine<SmoothHatNormal>
{
  public:
    explicit SmoothHatNormal(mfem::ParGridFunction const* gradient)
        : VectorEngine(gradient->ParFESpace()->GetVDim()), gradient_(gradient)
    {
    }
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        gradient_.Eval(V, T, ip);
        double const g = V.Norml2();
        if (g < 1e-15)
            V = 0.0;
        else
            V /= g;
    }

  private:
    mutable FastVectorGridFunctionCoefficient gradient_;
};

mfem::Array<int> attributeMarker(mfem::Mesh const& mesh, Marker const& marker)
{
    int const top = mesh.attributes.Size() ? mesh.attributes.Max() : 0;
    mfem::Array<int> result(top);
    for (int a = 1; a <= top; ++a) result[a - 1] = marker.contains(a, mesh) ? 1 : 0;
    return result;
}

} // namespace

SmoothHatFunction::SmoothHatFunction(mfem::ParMesh& mesh, Marker const& layer, Marker const& exterior,
                                     std::vector<int> const& wallBoundaryElements, std::string const& name,
                                     int order)
{
    int const dim = mesh.Dimension();
    space_ = std::make_unique<FeSpaceHOne>(&mesh, order, dim, 1, mfem::BasisType::GaussLobatto,
                                           mfem::Ordering::byNODES);
    potential_ = std::make_unique<mfem::ParGridFunction>(space_.get());
    *potential_ = 0.0;

    mfem::Array<int> essential;
    DofExtraction::getEssentialTrueDofsVolume(*space_, exterior, essential);
    mfem::Array<int> wall(space_->GetVSize());
    wall = 0;
    mfem::Array<int> dofs;
    for (int be : wallBoundaryElements)
    {
        space_->GetBdrElementDofs(be, dofs);
        for (int d : dofs) wall[d] = 1;
    }
    space_->Synchronize(wall);
    for (int d = 0; d < wall.Size(); ++d)
        if (wall[d])
        {
            (*potential_)(d) = 1.0;
            int const t = space_->GetLocalTDofNumber(d);
            if (t >= 0) essential.Append(t);
        }
    essential.Sort();
    essential.Unique();

    using Laplacian = Core::WeakForms::GeneralBilinearForm<Core::WeakForms::detail::DiffusionIntegratorFA, 2>;
    using Pin = Core::WeakForms::GeneralBilinearForm<Core::WeakForms::detail::MassIntegratorFA, 0>;
    std::shared_ptr<mfem::Coefficient const> one = std::make_shared<CffConstantScalar::CffEngine>(1.0);
    // The forms hold the coefficient their integrators read, so they outlive the assembly. The
    // attribute arrays come from this mesh, which need not be the simulation's.
    Marker const outside = layer.complement(mesh);
    Laplacian laplacian("SmoothHatFunction::Laplacian", layer, 0, one);
    // The exterior is all essential; its mass keeps that block regular.
    Pin pin("SmoothHatFunction::ExteriorPin", outside, 0, one);
    mfem::Array<int> inLayer = attributeMarker(mesh, layer);
    mfem::Array<int> outsideLayer = attributeMarker(mesh, outside);
    mfem::ParBilinearForm a(space_.get());
    a.AddDomainIntegrator(laplacian.getIntegrator(), inLayer);
    a.AddDomainIntegrator(pin.getIntegrator(), outsideLayer);
    a.Assemble();
    mfem::ParLinearForm b(space_.get());
    b = 0.0;
    mfem::OperatorPtr A;
    mfem::Vector X, B;
    a.FormLinearSystem(essential, *potential_, b, A, X, B);
    mfem::Vector diagonal;
    A.As<mfem::HypreParMatrix>()->GetDiag(diagonal);
    mfem::OperatorJacobiSmoother jacobi(diagonal, mfem::Array<int>());
    mfem::CGSolver cg(mesh.GetComm());
    cg.SetRelTol(1e-10);
    cg.SetAbsTol(0.0);
    cg.SetMaxIter(2000);
    cg.SetPreconditioner(jacobi);
    cg.SetOperator(*A);
    cg.Mult(B, X);
    // Reported, not fatal: the range check below catches a solution that left [0, 1].
    if (!cg.GetConverged())
        Logger::log(Verbosity::WARNING,
                    "SmoothHatFunction '{}': the potential solve did not converge in {} iterations.", name,
                    cg.GetNumIterations());
    a.RecoverFEMSolution(X, b, *potential_);

    double lo = potential_->Size() ? potential_->Min() : std::numeric_limits<double>::infinity();
    double hi = potential_->Size() ? potential_->Max() : -std::numeric_limits<double>::infinity();
    Parallel::GlobalMin(lo);
    Parallel::GlobalMax(hi);
    if (!(lo >= -1e-6 && hi <= 1.000001))
        throw ApplicationException("SmoothHatFunction '{}': the potential lies in [{}, {}], outside [0, 1] - the "
                                   "potential solve failed.",
                                   name, lo, hi);

    gradient_space_ =
        std::make_unique<FeSpaceHOne>(&mesh, order, dim, dim, mfem::BasisType::GaussLobatto, mfem::Ordering::byNODES);
    gradient_ = std::make_unique<mfem::ParGridFunction>(gradient_space_.get());
    *gradient_ = 0.0;
    FastGradientGridFunctionCoefficient grad(potential_.get());
    // The gradient jumps between elements: the mean of the adjacent elements' values at a
    // node, taken across processes too, does not depend on the partition as the last
    // writer's value would.
    gradient_->ProjectDiscCoefficient(grad, mfem::GridFunction::ARITHMETIC);
    std::unique_ptr<mfem::HypreParVector> tdofs(gradient_->GetTrueDofs());
    gradient_->SetFromTrueDofs(*tdofs);
    gradient_->HostRead();
}

SmoothHatFunction::~SmoothHatFunction()
{
    gradient_.reset();
    gradient_space_.reset();
    potential_.reset();
    space_.reset();
}

std::shared_ptr<mfem::Coefficient> SmoothHatFunction::getPotentialCoefficient() const
{
    return std::make_shared<FastGridFunctionCoefficient>(potential_.get());
}

std::shared_ptr<mfem::VectorCoefficient> SmoothHatFunction::getNormalCoefficient() const
{
    return std::make_shared<SmoothHatNormal>(gradient_.get());
}

} // namespace vornel
