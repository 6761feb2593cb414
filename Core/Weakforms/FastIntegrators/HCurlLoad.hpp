#pragma once
// Load vectors of 3-D H(curl) spaces from vector sources, assembled through libCEED.
#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class TimeStamp;
}

namespace vornel::Core::WeakForms::FastIntegrators {

// Entry i is the integral of f·φ_i over the elements whose attribute the marker selects (all
// of them for an empty marker), with the rule of order 2p; in the space's local dofs, so
// shared dofs are not summed across processes here.
std::unique_ptr<mfem::Vector> assembleCeedHcurlLoad(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                    mfem::VectorCoefficient const& f, mfem::Array<int> const& marker);

} // namespace vornel::Core::WeakForms::FastIntegrators
