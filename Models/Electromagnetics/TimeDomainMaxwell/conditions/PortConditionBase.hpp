#pragma once
// The base of ports that terminate a boundary with a matched impedance Z_T and, when driven,
// launch an incident field through it: the absorbing flux with (1/Z_T, Z_T), and the load of
// the unit incident field E_inc with H_inc = (E_inc x n) / Z_T, the wave the port matches,
// assembled once and added scaled by the waveform at every evaluation. The subclass supplies
// the impedance, the profile, the waveform and the slot of the assembled source.
#include "Core/MFEM/CompactSparseMatrix.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/AbsorbingBoundary.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace vornel {
class CffScalarVariableTrait;
}

namespace vornel::Electromagnetics::TimeDomainMaxwell {

// Calls `evaluate` on the volume element behind a face (its first element) when T is a face
// transformation, else on T itself. A face transformation carries the boundary attribute,
// which numbers faces, not materials or fields.
void on_volume_side(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip,
                    std::function<void(mfem::ElementTransformation&, mfem::IntegrationPoint const&)> const& evaluate);

class PortConditionBase : public TimeDomainMaxwellConditionTrait, public AbsorbingBoundaryTrait
{
  public:
    Where supportedEntities() const override { return Where::Boundary; }
    // It terminates the domain: on faces inside the mesh the field would pass on beyond it.
    bool needsExteriorFaces() const override { return true; }
    bool closesOuterFaces() const override { return true; }
    void load(Properties const&) override {}

    void attachFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                    TimeDomainMaxwellModel const& model) const override;
    void addSource(mfem::Vector& rate, mfem::Vector const& state) const override;
    // Refused naming the port unless Z_T is positive and finite.
    Coefficients absorbingCoefficients(TimeDomainMaxwellModel const& model) const override;
    void attachSource(TimeDomainMaxwellModel const& model) const override;

    virtual double terminationImpedance() const = 0;
    // The incident electric field for waveform value 1; a reentrant engine.
    virtual std::shared_ptr<mfem::VectorCoefficient> incidentProfile() const = 0;
    virtual std::optional<std::shared_ptr<CffScalarVariableTrait>> const& portWaveform() const = 0;
    virtual std::unique_ptr<CompactVector>& cachedSource() const = 0;

  private:
    // Z_T, refused naming the port unless positive and finite.
    double checkedImpedance() const;
};

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
