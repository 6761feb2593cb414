#pragma once
// What a material adds to its model's "Ohmic Heating" output beyond sigma |E|^2: losses
// that the model's own field does not resolve (eddy currents inside the sheets of a
// laminated core). The model adds a non-null contribution on the material's attributes.
#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::Common {

template <typename Model>
class OhmicHeatingContributionProvider
{
  public:
    virtual ~OhmicHeatingContributionProvider() = default;
    // Null: nothing to add.
    virtual std::shared_ptr<mfem::Coefficient const> getOhmicHeatingContribution(Model const& model) const = 0;
};

} // namespace vornel::Electromagnetics::Common
