#pragma once
// Far-field patterns over a band of frequencies from one transient run: on every event the
// sensor samples n x E and n x H on a Huygens surface into running Fourier transforms, and
// on request integrates the Stratton-Chu representation over the surface for every
// frequency and direction (exp(+i w t), the factor exp(-ikr)/r removed: volts).
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation/MonitorTrait.hpp"
#include "Models/Electromagnetics/Common/FarField.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/reports/HuygensSurface.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

class FarFieldRadiationSensor : public MonitorTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("TimeDomainMaxwellFarFieldRadiationSensor")
    // The sweeps' order, signs and steps are checked by the sweeps themselves, in their own
    // words; here only what no sweep could hold.
    static constexpr auto Admits = admits(Range::whole("frequency_index", {}, 0));

    // Frequencies in Hz, angles in degrees.
    FarFieldRadiationSensor(std::string name, Marker const& marker, double frequency_start, double frequency_stop,
                            double frequency_step, double polar_start, double polar_stop, double polar_step,
                            double azimuthal_start, double azimuthal_stop, double azimuthal_step,
                            std::optional<Marker> image_plane = std::nullopt);
    // Always fails: the running transforms are not saved, so a continued run would report the
    // transform of the window after the restart alone.
    explicit FarFieldRadiationSensor(Properties const& properties);

    std::string_view getName() const override { return name_; }
    void evaluate(double time) const override;

    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    std::vector<double> getFrequencies() const { return frequencies_; }
    std::vector<double> getPolarAngles() const { return grids_.front().getX(); }
    std::vector<double> getAzimuthalAngles() const { return grids_.front().getY(); }
    // Collective while samples are pending.
    Common::AngularGrid<ComplexFixedVector> const& getEfar(std::size_t frequency_index) const;
    Common::AngularGrid<double> getRadiationPattern(std::size_t frequency_index) const;

  private:
    void clearSamples() override;
    void checkFrequencyIndex(std::size_t index) const;
    void transformIfPending() const;
    void transform() const;
    HuygensSurface& buildSurface() const;
    void warnIfUndersampled() const;

    std::string name_;
    Marker marker_;
    std::optional<Marker> image_plane_;
    std::vector<double> frequencies_;
    mutable std::vector<Common::AngularGrid<ComplexFixedVector>> grids_;
    mutable bool pending_ = false;
    mutable bool warned_ = false;
    mutable std::optional<HuygensSurface> surface_;
};

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
