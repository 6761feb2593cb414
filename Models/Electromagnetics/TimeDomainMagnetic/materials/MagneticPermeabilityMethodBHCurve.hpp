#pragma once
// A soft-magnetic material given by its magnetization curve: the secant reluctivity of the
// flux density for the A formulation with the Newton correction that makes the step exact,
// and the curve's stored energy.
#include "Base/Methods/BHTableEvaluation.hpp"
#include "Core/Types/Table.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PropertyMethodTraits.hpp"

#include <memory>
#include <vector>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

class MagneticPermeabilityMethodBHCurve : public MagneticPermeabilityMethodTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("MagneticPermeabilityMethodBHCurve")
    static constexpr auto Admits = admits(Range::finite("magnetic_field_strength"),
                                          Range::finite("magnetic_flux_density"));

    // Field strengths H in A/m and flux densities B in T. Below the first point a table says
    // nothing: a curve that starts above B = 0 fails where it is evaluated there.
    MagneticPermeabilityMethodBHCurve(std::vector<double> H, std::vector<double> B);
    explicit MagneticPermeabilityMethodBHCurve(Properties const& properties);

    ScalarOrTensorEngine getMethod(TimeDomainMagneticModel const& model) const override;
    void registerWeakForms(WeakFormManager& manager, Marker const& marker) const override;
    int coefficientOrder() const override { return 1; }
    std::shared_ptr<mfem::MatrixCoefficient const> getPermeability() const override;
    std::shared_ptr<mfem::MatrixCoefficient const> getNewtonLinearization(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<mfem::MatrixCoefficient const> getPermeabilityNewtonTangent() const override;
    std::shared_ptr<mfem::VectorCoefficient const> getPermeabilityNewtonRhsCorrection() const override;
    bool isFerromagnetic() const override { return true; }
    std::shared_ptr<mfem::Coefficient const> getStoredEnergy(TimeDomainMagneticModel const& model) const override;
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    Table const& getTable() const { return table_; }
    BHTableEvaluation const& getEvaluation() const { return *evaluation_; }

  private:
    void build();

    Table table_;
    // Shared with the engines, so that an engine never outlives the curve it reads.
    std::shared_ptr<BHTableEvaluation const> evaluation_;
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
