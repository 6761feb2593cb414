#pragma once
// Perfect electric and magnetic conductors on outer walls or on interior sheets. Both are
// the absorbing flux with the local wave admittance and impedance, grouped by the field
// that drives each term, and with side-coupling factors that make the tangential E (PEC)
// or H (PMC) vanish on the faces.
#include "Core/Serialization/Name.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellTraits.hpp"

#include <memory>
#include <string>
#include <unordered_set>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

class PerfectConductorFluxes
{
  public:
    struct CouplingDelta
    {
        double electricSameSide;
        double electricOtherSide;
        double magneticSameSide;
        double magneticOtherSide;
    };

    // Splits the marker's faces into interior sheets and outer walls. Every process takes
    // the same decision for each kind, from the global face counts, so that the forms whose
    // application exchanges face-neighbour data exist everywhere.
    static void attachFlux(CouplingDelta const& delta, Marker const& marker, BlockWeakFormManager& manager,
                           FieldBlock e, FieldBlock h, TimeDomainMaxwellModel const& model);
    static void attachFlux(CouplingDelta const& delta, std::shared_ptr<std::unordered_set<int> const> const& interiorFaces,
                           std::shared_ptr<std::unordered_set<int> const> const& boundaryFaces,
                           BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                           TimeDomainMaxwellModel const& model);
};

class PerfectConductorConditionBase : public TimeDomainMaxwellConditionTrait, public SerializableObject
{
  public:
    PerfectConductorConditionBase(std::string const& name, Marker const& marker);
    explicit PerfectConductorConditionBase(Properties const& properties);

    std::string_view getName() const override { return name_; }
    Where supportedEntities() const override { return Where::Boundary; }
    Marker const& getMarker() const override { return marker_; }
    bool prescribesValues() const override { return true; }
    bool closesOuterFaces() const override { return true; }
    void attachFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                    TimeDomainMaxwellModel const& model) const override;
    void load(Properties const&) override {}
    // The name and the marker, which is all a restored condition needs.
    void save(Properties& properties) const override;

  protected:
    virtual PerfectConductorFluxes::CouplingDelta delta() const = 0;

  private:
    Marker marker_;
    std::string name_;
};

class PerfectElectricConductorCondition : public PerfectConductorConditionBase
{
  public:
    static constexpr std::string_view ClassKey = "electromagnetics.TimeDomainMaxwell.PerfectElectricConductorCondition";
    using PerfectConductorConditionBase::PerfectConductorConditionBase;
    std::string_view getClassName() const override { return ClassKey; }

  protected:
    PerfectConductorFluxes::CouplingDelta delta() const override { return {1.0, 1.0, -1.0, 1.0}; }
};

class PerfectMagneticConductorCondition : public PerfectConductorConditionBase
{
  public:
    static constexpr std::string_view ClassKey = "electromagnetics.TimeDomainMaxwell.PerfectMagneticConductorCondition";
    using PerfectConductorConditionBase::PerfectConductorConditionBase;
    std::string_view getClassName() const override { return ClassKey; }

  protected:
    PerfectConductorFluxes::CouplingDelta delta() const override { return {-1.0, 1.0, 1.0, 1.0}; }
};

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
