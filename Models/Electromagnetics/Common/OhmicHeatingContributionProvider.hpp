#pragma once
// A material or a model that adds a heating density of its own (W/m^3) to the ohmic
// heating of a magnetic model: the coils' stranded windings, laminated cores.
#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::Common {

template <typename Model>
class OhmicHeatingContributionProvider
{
  public:
    virtual ~OhmicHeatingContributionProvider() = default;
    // Empty: no contribution.
    virtual std::shared_ptr<mfem::Coefficient const> getOhmicHeatingContribution(Model const& model) const = 0;
};

} // namespace vornel::Electromagnetics::Common
