#include "Models/Electromagnetics/Electrostatics/ElectrostaticsMeshRefiner.hpp"

#include "Core/Mesh/FeSpace.hpp"
#include "Models/Electromagnetics/Electrostatics/L2ZienkiewiczZhuEstimator.hpp"

#include <mfem.hpp>

#include <memory>
#include <stdexcept>

using vornel::Properties;

ElectrostaticsMeshRefiner::ElectrostaticsMeshRefiner(RefinementStrategy strategy, double fraction, bool smoothRT)
    : strategy_(strategy), fraction_(fraction), smooth_rt_(smoothRT)
{
    if (!(fraction > 0.0 && fraction < 1.0))
        throw std::runtime_error("Refinement fraction should be a positive number less than 1.");
}

ElectrostaticsMeshRefiner::ElectrostaticsMeshRefiner(Properties const& properties) : SerializableObject(properties)
{
    properties.load(strategy_, "RefinementStrategy");
    properties.load(fraction_, "RefinementFraction");
    properties.load(smooth_rt_, "SmoothRT");
}

void ElectrostaticsMeshRefiner::setRefinementFraction(double fraction)
{
    fraction_ = vornel::admitted(Admits, "ElectrostaticsMeshRefiner", "refinement_fraction", fraction);
}

void ElectrostaticsMeshRefiner::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("RefinementFraction", fraction_);
    properties.save("RefinementStrategy", strategy_);
    // True: the recovered flux is smoothed in H(div) (Raviart-Thomas), false: in vector H1. Saved files carry the key.
    properties.save("SmoothRT", smooth_rt_);
}

namespace {

// Appends the cells whose local error exceeds `fraction` times the largest local error of all
// processes; with every error zero nothing is marked.
void markAboveFractionOfLargest(mfem::ErrorEstimator& estimator, mfem::ParMesh& mesh, double fraction,
                                mfem::Array<mfem::Refinement>& marks)
{
    mfem::Vector const& errors = estimator.GetLocalErrors();
    double largest = errors.Size() > 0 ? errors.Max() : 0.0;
    MPI_Allreduce(MPI_IN_PLACE, &largest, 1, MPI_DOUBLE, MPI_MAX, mesh.GetComm());
    if (largest <= 0.0) return;
    double const threshold = fraction * largest;
    for (int cell = 0; cell < errors.Size(); ++cell)
        if (errors(cell) > threshold) marks.Append(mfem::Refinement(cell));
}

} // namespace

void ElectrostaticsMeshRefiner::markElements(mfem::Array<mfem::Refinement>& marks, mfem::ParMesh& mesh,
                                             mfem::BilinearFormIntegrator& integrator,
                                             mfem::ParGridFunction& solution, int order) const
{
    if (strategy_ == RefinementStrategy::NoRefinement) return;
    int const dim = mesh.Dimension();
    int const spaceDim = mesh.SpaceDimension();
    vornel::FeSpaceLTwo discontinuousFluxSpace(&mesh, order, spaceDim, dim, mfem::Ordering::byNODES);

    std::unique_ptr<mfem::ParFiniteElementSpace> smoothFluxSpace;
    std::unique_ptr<mfem::ErrorEstimator> estimator;
    mfem::Array<int> const everyAttribute; // the Kelly estimator keeps a reference
    switch (strategy_)
    {
    case RefinementStrategy::Kelly:
        // The library's estimator reads the solution's elements on the faces, which a
        // discontinuous space does not have: it would stop the process on the first face.
        if (solution.FESpace()->FEColl()->GetContType() != mfem::FiniteElementCollection::CONTINUOUS)
            throw std::runtime_error(kellyNeedsContinuous);
        estimator = std::make_unique<mfem::KellyErrorEstimator>(integrator, solution, discontinuousFluxSpace,
                                                                everyAttribute);
        break;
    case RefinementStrategy::LSZienkiewiczZhu:
        // The library's patch recovery reads its neighbours through local faces only: on a mesh
        // split over processes its own error ends the marking on every process.
        estimator = std::make_unique<mfem::LSZienkiewiczZhuEstimator>(integrator, solution);
        break;
    case RefinementStrategy::L2ZienkiewiczZhu:
        if (dim >= 2 && smooth_rt_)
            smoothFluxSpace =
                std::make_unique<vornel::FeSpaceHDiv>(&mesh, order - 1, spaceDim, 1, mfem::Ordering::byNODES);
        else
            smoothFluxSpace = std::make_unique<vornel::FeSpaceHOne>(&mesh, order, dim, dim,
                                                                    mfem::BasisType::GaussLobatto,
                                                                    mfem::Ordering::byNODES);
        estimator = std::make_unique<vornel::Refinement::L2ZienkiewiczZhuEstimator>(
            integrator, solution, discontinuousFluxSpace, *smoothFluxSpace);
        break;
    default:
        throw std::runtime_error("Unknown error estimator type");
    }
    markAboveFractionOfLargest(*estimator, mesh, fraction_, marks);
}

VORNEL_REGISTER_CLASS(ElectrostaticsMeshRefiner)
