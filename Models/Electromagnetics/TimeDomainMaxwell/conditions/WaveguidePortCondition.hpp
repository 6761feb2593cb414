#pragma once
// A port on a waveguide cross-section. With a frequency it solves the cross-section's modes
// there and terminates the port faces with the wave impedance of its mode (omega mu / beta
// for a TE mode), which absorbs that mode without reflection at that frequency; without one
// each face takes the impedance of the medium behind it, which matches a TEM line. When a
// waveform drives it, it launches the mode: the real part of the mode's field, normalised to
// unit modal power, times w(t) in sqrt(W). One impedance relates the tangential E and H of a
// TE or TEM mode all over the section; those of a hybrid mode (an inhomogeneous fill) keep no
// one ratio, so a port carrying one is matched only approximately and reflects a little.
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PortConditionBase.hpp"

#include <memory>
#include <optional>
#include <string>

namespace vornel {
class FeSpaceHCurl;
class FastVectorGridFunctionCoefficient;
} // namespace vornel

namespace vornel::Electromagnetics::TimeDomainMaxwell {

class WaveguidePortCondition : public PortConditionBase, public SerializableObject
{
  public:
    static constexpr std::string_view ClassKey = "electromagnetics.TimeDomainMaxwell.WaveguidePortCondition";
    static constexpr auto Admits =
        admits(Range::whole("mode_index", "ModeIndex", 0, 2147483647.0), Range::positive("frequency", "Frequency"));

    // Refuses a negative mode index and a frequency that is not positive and finite.
    WaveguidePortCondition(std::string const& name, Marker const& marker, int modeIndex = 0,
                           std::optional<double> frequency = std::nullopt,
                           std::optional<std::shared_ptr<CffScalarVariableTrait>> waveform = std::nullopt);
    // What save wrote; a record of an earlier version holds the name and the marker only and
    // restores a passive port of mode 0.
    explicit WaveguidePortCondition(Properties const& properties);
    ~WaveguidePortCondition() override;

    std::string_view getClassName() const override { return ClassKey; }
    std::string_view getName() const override { return name_; }
    Marker const& getMarker() const override { return marker_; }
    void save(Properties& properties) const override;

    // Collective: Z_T is the mode's wave impedance at the frequency, or without a frequency
    // the medium's behind the port faces (NaN where they border several media). A port with
    // a frequency at which its mode is cut off is refused.
    void initialize(TimeDomainMaxwellModel const& model) override;
    // (1/Z_T, Z_T) with a frequency; without one, each face's own medium's pair.
    Coefficients absorbingCoefficients(TimeDomainMaxwellModel const& model) const override;

    double terminationImpedance() const override { return termination_impedance_; }
    std::shared_ptr<mfem::VectorCoefficient> incidentProfile() const override;
    std::optional<std::shared_ptr<CffScalarVariableTrait>> const& portWaveform() const override { return waveform_; }
    std::unique_ptr<CompactVector>& cachedSource() const override { return source_; }

    int getModeIndex() const { return mode_index_; }
    std::optional<double> getFrequency() const { return frequency_; }
    // The profile's field on the port's own H(curl) space; null before a driven initialise.
    mfem::ParGridFunction const* getProfileField() const { return profile_field_.get(); }

  private:
    // The mode index and the frequency, refused naming the port where impossible.
    void checkArguments() const;

    Marker marker_;
    std::string name_;
    std::optional<std::shared_ptr<CffScalarVariableTrait>> waveform_;
    mutable std::unique_ptr<CompactVector> source_;
    int mode_index_ = 0;
    std::optional<double> frequency_;
    std::shared_ptr<FeSpaceHCurl> space_;
    std::shared_ptr<mfem::ParGridFunction> profile_field_;
    std::shared_ptr<FastVectorGridFunctionCoefficient> profile_;
    double termination_impedance_ = 0.0;
};

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
