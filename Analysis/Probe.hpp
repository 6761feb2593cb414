#pragma once
// Sampling one named coefficient function at fixed points of the domain. The points are
// located once per mesh (the locator's build number says when the mesh changed) and the
// cached element hits are reused by every later evaluation, so a probe monitored each
// time step costs one engine evaluation per hit and one reduction.
#include "Analysis/Point.hpp"
#include "Core/Mesh/PointLocator.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation/ReportTrait.hpp"
#include "Core/Types/Value.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vornel {

class Probe : public SerializationTrait
{
  public:
    Probe() = default;
    explicit Probe(std::vector<Point> points) : points_(std::move(points)) {}
    ~Probe() override = default;

    Probe(Probe const&) = default;
    Probe(Probe&&) = default;
    Probe& operator=(Probe const&) = default;
    Probe& operator=(Probe&&) = default;

    static Probe PointProbe(double x, double y, double z);
    // n equally spaced points from a to b, both included; n must be at least 2.
    static Probe LineProbe(Point const& a, Point const& b, unsigned n);

    std::vector<Point> const& getPoints() const { return points_; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    std::vector<Point> points_;
};

class ProbeReport : public ReportTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("ProbeReport")
    // The count is whatever an unsigned 32-bit integer holds.
    static constexpr auto Admits =
        admits(Range::finite("x"), Range::finite("y"), Range::finite("z"), Range::finite("start"), Range::finite("end"),
               Range::whole("number_points", {}, 2, 4294967295.0));

    using PointValue = std::pair<Point, Value>;

    ProbeReport(std::string name, Probe probe, std::string cffFunctionName);
    explicit ProbeReport(Properties const& properties);

    static ProbeReport SinglePoint(std::string const& name, std::string const& cffFunctionName, double x, double y,
                                   double z);
    static ProbeReport Line(std::string const& name, std::string const& cffFunctionName,
                            std::array<double, 3> const& a, std::array<double, 3> const& b, unsigned n);

    std::string_view getName() const override { return name_; }
    std::string const& getCffFunctionName() const { return cff_function_name_; }
    Probe const& getProbe() const { return probe_; }

    // One (point, value) pair per probe point, in probe order, the same on every process:
    // the mean of the function over every element that holds the point, or an error value
    // for a point outside the mesh. Collective once the function is found and there are
    // points; a function not registered gives error values and a single warning.
    std::vector<PointValue> evaluateAll() const;
    // The value at the probe's only point; a probe of several points is refused.
    Value evaluate() const override;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    // Locates the points again when the locator was rebuilt since the last evaluation.
    void relocate(PointLocator& locator, std::uint64_t build) const;

    Probe probe_;
    std::string name_;
    std::string cff_function_name_;
    mutable std::uint64_t locator_build_ = 0; // 0: not located yet
    mutable std::vector<PointLocator::Location> cached_locations_;
    // Whether the missing function was warned of; not saved.
    mutable bool warned_ = false;
};

} // namespace vornel
