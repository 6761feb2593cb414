#pragma once
// An iron part described by a level set phi instead of by the mesh: on the support region,
// iron where phi > 0 and air where phi < 0, the interface free to cut through elements.
// The stiffness is nu0 curl-curl over the whole region plus the correction
// (nu0/mu_r - nu0) curl-curl over the iron part of each element, integrated with cut-cell
// rules, and a small mass term fixes the gauge. No eddy currents, no remanence, and no
// saved form: the level set is a function of the script.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Models/Electromagnetics/Common/MaterialBounds.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticTraits.hpp"

#include <format>
#include <memory>
#include <stdexcept>
#include <string>

namespace vornel::Electromagnetics::Modules::ImplicitGeometry {

using TimeDomainMagnetic::TimeDomainMagneticModel;

class TimeDomainMagneticImplicitGeometryMaterial : public TimeDomainMagnetic::TimeDomainMagneticMaterialTrait
{
  public:
    // kappa = 1e-5 nu0, the gauge mass.
    static constexpr double regularization = 7.9577471502627635;

    // A null level set is refused here, naming the material: no form could be cut without it.
    // The relative permeability is taken as given.
    TimeDomainMagneticImplicitGeometryMaterial(std::string name, Marker marker,
                                               std::shared_ptr<CffScalarVariableTrait> phi,
                                               double relative_permeability_iron);

    std::string_view getName() const override { return name_; }
    // nu0 I: the iron part is not reflected.
    std::shared_ptr<mfem::MatrixCoefficient const> getReluctivity(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<mfem::MatrixCoefficient const> getConductivity(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<mfem::VectorCoefficient const> getRemanence() const override;
    bool supportsFastAssembly() const override { return false; }
    std::shared_ptr<mfem::Coefficient const> getStoredEnergy(TimeDomainMagneticModel const& model) const override;
    bool hasEddyCurrents() const override { return false; }
    using TimeDomainMagneticMaterialTrait::registerWeakForms;
    void registerWeakForms(TimeDomainMagneticModel const& model, WeakFormManager& manager, bool) const override;
    mfem::Array<int> const& getAttributes() const override;
    Marker const& getMarker() const override { return marker_; }
    void load(Properties const&) override {}
    // A record without the material would load as a model missing its iron; the save is
    // refused whole, naming it, and the file already there is left as it was.
    void save(Properties&) const override
    {
        throw std::runtime_error(std::format("TimeDomainMagneticImplicitGeometryMaterial '{}' cannot be saved: its level "
                                             "set is a function of the script, which a record cannot hold. Build the "
                                             "simulation again from its script instead of from a record.",
                                             name_));
    }

    double getRelativePermeabilityIron() const { return relative_permeability_iron_; }

  private:
    std::string name_;
    Marker marker_;
    std::shared_ptr<CffScalarVariableTrait> phi_;
    double relative_permeability_iron_ = 1.0;
};

} // namespace vornel::Electromagnetics::Modules::ImplicitGeometry
