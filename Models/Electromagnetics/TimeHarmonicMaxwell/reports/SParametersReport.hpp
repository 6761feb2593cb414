#pragma once
// The scattering parameters at one waveguide port: the solved field on the port surface
// projected onto each of the port's first N modes, one row of complex amplitudes. For the
// input port the launched unit amplitude is taken off its mode (reflection); every column
// is moved to a reference plane shifted by d with exp(-2 i gamma d). Each evaluation solves
// the port modes anew at the model's present frequency.
#include "Core/Serialization/Serialization.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Simulation/ReportTrait.hpp"

#include <string>

namespace vornel::Electromagnetics::TimeHarmonicMaxwell {

class WaveguideInputPortCondition;
class WaveguideOutputPortCondition;

class SParametersReport : public ReportTrait, public SerializableObject
{
  public:
    static constexpr auto Admits = admits(Range::whole("nmodes", "NumberOfModes", 1, 2147483647.0),
                                          Range::finite("shift_distance", "ShiftDistance"));
    VORNEL_CLASS_KEY("SParametersReport")

    // Both refuse fewer than one mode, naming the report.
    SParametersReport(std::string const& name, WaveguideInputPortCondition const& condition, int numberOfModes,
                      double shiftDistance);
    SParametersReport(std::string const& name, WaveguideOutputPortCondition const& condition, int numberOfModes,
                      double shiftDistance);
    explicit SParametersReport(Properties const& properties);

    std::string_view getName() const override { return name_; }
    // Collective. A 1 x N complex matrix, column k for mode k in the port solver's order.
    // Fails, naming the report, when the marker selects no boundary face.
    Value evaluate() const override;
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    int getNumberOfModes() const { return number_of_modes_; }
    int getInputModeIndex() const { return input_mode_index_; }
    double getShiftDistance() const { return shift_distance_; }
    Marker const& getMarker() const { return marker_; }

  private:
    void requireModes() const;

    std::string name_;
    Marker marker_;
    int number_of_modes_ = 0;
    int input_mode_index_ = -1;
    double shift_distance_ = 0.0;
};

} // namespace vornel::Electromagnetics::TimeHarmonicMaxwell
