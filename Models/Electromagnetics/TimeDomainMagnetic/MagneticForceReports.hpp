#pragma once
// The magnetic force on a rigid body and the torque on it about the origin, from the
// Maxwell stress S of the time-domain magnetic model integrated against the gradient of
// the body's hat function: F = -int S grad(phi), torque = -int x x (S grad(phi)), over the
// layer of cells around the body. Collective: the sums end in a reduction.
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation/ReportTrait.hpp"

#include <string>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

class MagneticBodyReport : public ReportTrait, public SerializableObject
{
  public:
    std::string_view getName() const override { return name_; }
    Marker const& getMarker() const { return marker_; }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

  protected:
    MagneticBodyReport(std::string name, Marker const& marker) : name_(std::move(name)), marker_(marker) {}
    explicit MagneticBodyReport(Properties const& properties);
    // The force density -S grad(phi), or its moment about the origin. Refuses, on every
    // process, a body with a side that has no cells around it.
    Value integrate(bool moment) const;

  private:
    std::string name_;
    Marker marker_;
};

class MagneticForceReport : public MagneticBodyReport
{
  public:
    VORNEL_CLASS_KEY("MagneticForceReport")

    MagneticForceReport(std::string name, Marker const& marker) : MagneticBodyReport(std::move(name), marker) {}
    explicit MagneticForceReport(Properties const& properties) : MagneticBodyReport(properties) {}
    Value evaluate() const override;
};

class MagneticTorqueReport : public MagneticBodyReport
{
  public:
    VORNEL_CLASS_KEY("MagneticTorqueReport")

    MagneticTorqueReport(std::string name, Marker const& marker) : MagneticBodyReport(std::move(name), marker) {}
    explicit MagneticTorqueReport(Properties const& properties) : MagneticBodyReport(properties) {}
    Value evaluate() const override;
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
