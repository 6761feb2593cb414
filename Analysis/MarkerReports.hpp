#pragma once
// Integrals and averages of one named coefficient function over the volume or boundary
// elements that a marker selects. Evaluation is collective: it ends in sums over all
// processes, so every process evaluates the same report at the same point of the run.
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation/ReportTrait.hpp"

#include <string>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class Value;

// The layout the four marker reports share; each adds only its evaluation.
class MarkerReport : public ReportTrait, public SerializableObject
{
  public:
    std::string_view getName() const override { return name_; }
    Marker const& getMarker() const { return marker_; }
    std::string const& getCffFunctionName() const { return cff_function_name_; }

    // Everything is read when the report is built from its record.
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  protected:
    MarkerReport(std::string name, Marker marker, std::string cffFunctionName);
    MarkerReport(Properties const& properties);
    // Fails naming the function when the marker is not of the report's location: a `volume`
    // one, or any other for a surface report.
    void requireLocation(bool volume) const;

  private:
    std::string name_;
    Marker marker_;
    std::string cff_function_name_;
};

class VolumeIntegralReport : public MarkerReport
{
  public:
    VORNEL_CLASS_KEY("VolumeIntegralReport")

    VolumeIntegralReport(std::string name, Marker marker, std::string cffFunctionName);
    explicit VolumeIntegralReport(Properties const& properties);
    Value evaluate() const override;
};

class VolumeAverageReport : public MarkerReport
{
  public:
    VORNEL_CLASS_KEY("VolumeAverageReport")

    VolumeAverageReport(std::string name, Marker marker, std::string cffFunctionName);
    explicit VolumeAverageReport(Properties const& properties);
    Value evaluate() const override;
};

class SurfaceIntegralReport : public MarkerReport
{
  public:
    VORNEL_CLASS_KEY("SurfaceIntegralReport")

    SurfaceIntegralReport(std::string name, Marker marker, std::string cffFunctionName);
    explicit SurfaceIntegralReport(Properties const& properties);
    Value evaluate() const override;
};

class SurfaceAverageReport : public MarkerReport
{
  public:
    VORNEL_CLASS_KEY("SurfaceAverageReport")

    SurfaceAverageReport(std::string name, Marker marker, std::string cffFunctionName);
    explicit SurfaceAverageReport(Properties const& properties);
    Value evaluate() const override;
};

// Collective. A real scalar for a scalar function, a FixedVector for a vector function.
// An average over a selection of zero measure is an error value of zero.
Value evaluate_volume_report(Marker const& marker, std::string const& cffFunctionName, bool average);
Value evaluate_surface_report(Marker const& marker, std::string const& cffFunctionName, bool average);

// Collective: the integral or average of the engine over the marker's local volume elements
// (with `complement`, over the others), with the quadrature order `order` added to each
// element's weight order.
Value volume_integral(mfem::ParMesh& mesh, Marker const& marker, mfem::Coefficient& engine, int order,
                      bool complement, bool average);

// Collective: the integral or average of the engine over the marker's local boundary
// elements, with the quadrature order `order` added to each element's weight order.
Value surface_average(mfem::ParMesh& mesh, Marker const& marker, mfem::Coefficient& engine, int order, bool average);
Value surface_average(mfem::ParMesh& mesh, Marker const& marker, mfem::VectorCoefficient& engine, int order,
                      bool average);

} // namespace vornel
