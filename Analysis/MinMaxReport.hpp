#pragma once
// The largest or smallest value of one named coefficient function over the elements a
// marker selects, the same on every process. Scalars compare by value; vectors (and one
// half of a complex vector, named "<function>-Real" or "<function>-Imag") by their
// length, and the whole vector found is returned.
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation/ReportTrait.hpp"

#include <cstdint>
#include <string>

namespace vornel {

class MinMaxReport : public ReportTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("MinMaxReport")

    enum class Mode : std::uint8_t
    {
        Maximum = 0,
        Minimum = 1,
    };

    MinMaxReport(std::string name, Marker marker, std::string cffFunctionName, Mode mode);
    // A record without "Mode" restores a maximum.
    explicit MinMaxReport(Properties const& properties);

    std::string_view getName() const override { return name_; }
    Marker const& getMarker() const { return marker_; }
    std::string const& getCffFunctionName() const { return cff_function_name_; }
    Mode getMode() const { return mode_; }

    // Collective, except when the function is not registered: then a warning, printed once
    // per report, and an error value on every call.
    Value evaluate() const override;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    std::string name_;
    Marker marker_;
    std::string cff_function_name_;
    Mode mode_ = Mode::Maximum;
    // Whether the missing function was warned of; not saved.
    mutable bool warned_ = false;
};

} // namespace vornel
