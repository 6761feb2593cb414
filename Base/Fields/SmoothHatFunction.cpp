/*
 * Solves a Laplace problem between fixed values 0 and 1 and derives a continuous gradient from the
 * solution. The constructor does all the work in a fixed order: mark the fixed nodes, solve, check
 * the range, then average the gradient, which is only meaningful once the potential is accepted.
 * The accessors afterwards wrap the two stored fields in coefficients. Solving, range reduction
 * and averaging involve every process, so all of them must construct the object together.
 */
#include "Base/Fields/SmoothHatFunction.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <limits>

namespace vornel {

namespace {

// Normalises the gradient after interpolating it to the point, so the result has unit length
// between nodes too, which interpolated unit vectors would not have.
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
    // Mutable because evaluate is const while the wrapped coefficient's Eval is not.
    mutable FastVectorGridFunctionCoefficient gradient_;
};

} // namespace

SmoothHatFunction::SmoothHatFunction(mfem::ParMesh& mesh, Marker const& layer, Marker const& exterior,
                                     std::vector<int> const& wallBoundaryElements, std::string const& name,
                                     int order)
{
    int const dim = mesh.Dimension();
    space_ = std::make_unique<FeSpaceHOne>(&mesh, order, dim, 1, mfem::BasisType::GaussLobatto,
                                           mfem::Ordering::byNODES);
    potential_ = std::make_unique<GfPotential>(*space_);
    mfem::ParGridFunction& phi = potential_->getGridFunction();
    phi = 0.0;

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
    // A process can hold a wall node without holding any wall element that touches it. Combining
    // the marks across processes makes every copy of the node count as wall.
    space_->Synchronize(wall);
    for (int d = 0; d < wall.Size(); ++d)
        if (wall[d])
        {
            // Each local copy takes the value 1, but only the process that owns the node has a
            // true dof for it; the others get a negative number and leave the list alone.
            phi(d) = 1.0;
            int const t = space_->GetLocalTDofNumber(d);
            if (t >= 0) essential.Append(t);
        }
    // A wall node may already be listed through the exterior. Unique drops only neighbouring
    // repeats, so the list must be sorted first. Such a node keeps the value 1 written above.
    essential.Sort();
    essential.Unique();

    using Laplacian = Core::WeakForms::GeneralBilinearForm<Core::WeakForms::detail::DiffusionIntegratorFA, 2>;
    using Pin = Core::WeakForms::GeneralBilinearForm<Core::WeakForms::detail::MassIntegratorFA, 0>;
    std::shared_ptr<mfem::Coefficient const> one = std::make_shared<CffConstantScalar::CffEngine>(1.0);
    {
        WeakFormManager manager(*space_, AssemblyType::Legacy, false, MatrixType::General, false);
        manager.addForm<Laplacian>("SmoothHatFunction::Laplacian", layer, 0, one);
        // The exterior is all essential; its mass keeps that block regular.
        manager.addForm<Pin>("SmoothHatFunction::ExteriorPin", layer.complement(mesh), 0, one);
        manager.field(0).assembleAndFinalize();
        SolverAmg::Settings settings;
        settings.name = name;
        settings.relativeTolerance = 1e-10;
        settings.absoluteTolerance = 0.0;
        settings.maxIterations = 2000;
        // Non-convergence is reported, not fatal: the range check below catches a solution
        // that left [0, 1].
        SolverAmg::solveDiagonal(manager, *potential_, essential, settings);
    }

    // A process without nodes contributes infinities that cannot win the reduction: bounds of 0
    // and 1 elsewhere stay 0 and 1.
    double lo = phi.Size() ? phi.Min() : std::numeric_limits<double>::infinity();
    double hi = phi.Size() ? phi.Max() : -std::numeric_limits<double>::infinity();
    Parallel::GlobalMin(lo);
    Parallel::GlobalMax(hi);
    // Written as a negated condition so that a NaN bound is refused as well. A minimum of -5e-7
    // passes as solver error, while a maximum of 1.00001 throws. The bounds are global by now, so
    // every process takes the same branch.
    if (!(lo >= -1e-6 && hi <= 1.000001))
        throw ApplicationException("SmoothHatFunction '{}': the potential lies in [{}, {}], outside [0, 1] - the "
                                   "potential solve failed.",
                                   name, lo, hi);

    gradient_space_ =
        std::make_unique<FeSpaceHOne>(&mesh, order, dim, dim, mfem::BasisType::GaussLobatto, mfem::Ordering::byNODES);
    gradient_ = std::make_unique<mfem::ParGridFunction>(gradient_space_.get());
    *gradient_ = 0.0;
    FastGradientGridFunctionCoefficient grad(&phi);
    // The gradient jumps between elements: the mean of the adjacent elements' values at a
    // node, taken across processes too, does not depend on the partition as the last
    // writer's value would.
    gradient_->ProjectDiscCoefficient(grad, mfem::GridFunction::ARITHMETIC);
    // The round trip through the true dofs gives all copies of a shared node the owner's value.
    std::unique_ptr<mfem::HypreParVector> tdofs(gradient_->GetTrueDofs());
    gradient_->SetFromTrueDofs(*tdofs);
    gradient_->HostRead();
}

SmoothHatFunction::GfPotential::~GfPotential() = default;

SmoothHatFunction::~SmoothHatFunction()
{
    // Reverse order of construction: each field is released before the space it refers to.
    gradient_.reset();
    gradient_space_.reset();
    potential_.reset();
    space_.reset();
}

std::shared_ptr<mfem::Coefficient> SmoothHatFunction::getPotentialCoefficient() const
{
    return std::make_shared<FastGridFunctionCoefficient>(&potential_->getGridFunction());
}

std::shared_ptr<mfem::VectorCoefficient> SmoothHatFunction::getNormalCoefficient() const
{
    // Like the potential's coefficient, this one refers to a field owned here and must not be used
    // after this object is gone.
    return std::make_shared<SmoothHatNormal>(gradient_.get());
}

} // namespace vornel
