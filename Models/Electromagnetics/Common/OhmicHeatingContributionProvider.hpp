#pragma once
// Heat that a material or another model adds to a magnetic model's "Ohmic Heating": the
// losses of laminations or of stranded coils, which the model's own eddy currents do not
// carry. Each magnetic model asks its materials (on their own attributes) and the other
// models of the simulation (everywhere) when it builds its heating engine.
#include "Core/MFEM/Forward.hpp"

#include <memory>

namespace vornel::Electromagnetics::Common {

template <typename Model>
class OhmicHeatingContributionProvider
{
  public:
    virtual ~OhmicHeatingContributionProvider() = default;
    // A power density in W/m^3, or empty for none.
    virtual std::shared_ptr<mfem::Coefficient const> getOhmicHeatingContribution(Model const& model) const = 0;
};

} // namespace vornel::Electromagnetics::Common
