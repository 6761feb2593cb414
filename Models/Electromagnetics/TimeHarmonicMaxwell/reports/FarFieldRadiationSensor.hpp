#pragma once
// The radiated far field of a solved time-harmonic problem on a grid of directions: the
// Stratton-Chu representation of the solved E and H integrated over the model's absorbing
// boundaries, without the spherical factor exp(-i k r) / r. The grid is evaluated on the
// first request and again whenever the model's frequency or its field has changed.
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Types/ComplexFixedVector.hpp"
#include "Models/Electromagnetics/Common/FarField.hpp"

#include <array>
#include <string>
#include <vector>

namespace vornel::Electromagnetics::TimeHarmonicMaxwell {

class FarFieldRadiationSensor : public SerializableObject, public SerializationTrait
{
  public:
    VORNEL_CLASS_KEY("FarFieldRadiationSensor")

    // Angles in degrees. Needs the simulation's time-harmonic Maxwell model and at least one
    // absorbing boundary condition in it.
    FarFieldRadiationSensor(std::string const& name, double polarStart, double polarStop, double polarStep,
                            double azimuthalStart, double azimuthalStop, double azimuthalStep);
    explicit FarFieldRadiationSensor(Properties const& properties);

    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    std::string const& getName() const { return name_; }
    Marker const& getMarker() const { return marker_; }
    std::vector<double> getPolarAngles() const { return far_field_.getX(); }
    std::vector<double> getAzimuthalAngles() const { return far_field_.getY(); }

    // All collective.
    Common::AngularGrid<ComplexFixedVector> const& getEfar() const;
    Common::AngularGrid<double> getRadiationPattern() const;
    Common::AngularGrid<double> getRadiationIntensity() const;
    void evaluate() const;
    void evaluateIfNeeded() const;

    // The union of the markers of the model's absorbing boundary conditions.
    static Marker getComputationalDomainBoundaryMarker();

  private:
    std::string name_;
    Marker marker_;
    mutable Common::AngularGrid<ComplexFixedVector> far_field_;
    mutable double evaluated_frequency_ = 0.0;
    // Sums over the solved field's values, so that a new solve at the same frequency is seen.
    mutable std::array<double, 2> evaluated_fingerprint_{0.0, 0.0};
    mutable bool evaluated_ = false;
};

} // namespace vornel::Electromagnetics::TimeHarmonicMaxwell
