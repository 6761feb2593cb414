/*
 * Measures a vector of H(curl) true dofs by the squared fluxes of its curl, with a discrete curl
 * matrix that is assembled on the first call and kept until clear().
 */
#include "Models/Electromagnetics/Common/CurlMeasure.hpp"

#include "Core/MFEM/ReferenceInterpolator.hpp"
#include "Core/Mesh/FeSpace.hpp"

#include <mfem.hpp>

namespace vornel::Electromagnetics::Common {

CurlMeasure::CurlMeasure() = default;
CurlMeasure::~CurlMeasure() = default;

double CurlMeasure::localSquaredCurl(mfem::ParFiniteElementSpace& space, mfem::Vector const& trueDofs)
{
    // The kept matrix belongs to the space of the call that built it: another space or a changed
    // mesh needs clear() first.
    if (!curl_)
    {
        auto& mesh = *space.GetParMesh();
        // The curl of an order p edge space lies in the Raviart-Thomas space of order p - 1.
        fluxes_ = std::make_unique<FeSpaceHDiv>(&mesh, space.GetMaxElementOrder() - 1, mesh.Dimension(), 1,
                                                mfem::Ordering::byNODES);
        mfem::ParDiscreteLinearOperator curl(&space, fluxes_.get());
        curl.AddDomainInterpolator(new ReferenceInterpolator(ReferenceInterpolator::Kind::Curl));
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

} // namespace vornel::Electromagnetics::Common
