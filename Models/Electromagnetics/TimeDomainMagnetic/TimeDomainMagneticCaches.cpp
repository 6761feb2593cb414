#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticCaches.hpp"

#include "Core/Mesh/FeSpace.hpp"

#include <mfem.hpp>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

std::shared_ptr<mfem::Solver> AmsPreconditionerCacheBase::reuseOrBuild(
    bool forceRebuild, bool reuse, mfem::Operator& A, std::function<std::shared_ptr<mfem::Solver>()> const& builder)
{
    if (reuse && !forceRebuild && cached_)
        cached_->SetOperator(A);
    else
        cached_ = builder();
    auto result = cached_;
    if (!reuse) cached_.reset();
    return result;
}

CurlMeasure::CurlMeasure() = default;
CurlMeasure::~CurlMeasure() = default;

double CurlMeasure::localSquaredCurl(mfem::ParFiniteElementSpace& space, mfem::Vector const& trueDofs)
{
    if (!curl_)
    {
        auto& mesh = *space.GetParMesh();
        fluxes_ = std::make_unique<FeSpaceHDiv>(&mesh, space.GetMaxElementOrder() - 1, mesh.Dimension(), 1,
                                                mfem::Ordering::byNODES);
        mfem::ParDiscreteLinearOperator curl(&space, fluxes_.get());
        curl.AddDomainInterpolator(new mfem::CurlInterpolator);
        curl.Assemble();
        curl.Finalize();
        curl_.reset(curl.ParallelAssemble());
    }
    mfem::Vector flux(curl_->Height());
    curl_->Mult(trueDofs, flux);
    return flux * flux;
}

void CurlMeasure::clear()
{
    curl_.reset();
    fluxes_.reset();
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
