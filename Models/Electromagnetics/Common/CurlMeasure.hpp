#pragma once
#include "Core/MFEM/Forward.hpp"

#include <memory>

namespace vornel::Electromagnetics::Common {

// The discrete curl of the A space onto the matching Raviart-Thomas space: the flux of a
// correction through each face, blind to the gradients that the gauge of a magnetostatic
// system leaves to rounding.
class CurlMeasure
{
  public:
    CurlMeasure();
    ~CurlMeasure();
    CurlMeasure(CurlMeasure const&) = delete;
    CurlMeasure& operator=(CurlMeasure const&) = delete;

    // The local part of the squared dof norm of curl x, for true dofs x of `space`.
    // Collective the first time after a clear.
    double localSquaredCurl(mfem::ParFiniteElementSpace& space, mfem::Vector const& trueDofs);
    void clear();

  private:
    std::unique_ptr<mfem::ParFiniteElementSpace> fluxes_;
    std::unique_ptr<mfem::HypreParMatrix> curl_;
};

} // namespace vornel::Electromagnetics::Common
