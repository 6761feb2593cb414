#pragma once
// A location in three-dimensional space, stored wherever a point is saved or passed
// (probes, mesh queries).
#include "Core/Serialization/Admitted.hpp"
#include "Core/Serialization/Properties.hpp"

#include <iosfwd>

namespace vornel {

class Point : public SerializationTrait
{
  public:
    static constexpr auto Admits = admits(Range::finite("x", "X"), Range::finite("y", "Y"), Range::finite("z", "Z"));

    Point(double x, double y, double z);
    // Starts at the origin, then reads "X", "Y" and "Z".
    explicit Point(Properties const& properties);
    ~Point() override = default;

    Point(Point const&) = default;
    Point& operator=(Point const&) = default;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// "(x, y, z)" in the stream's current number format.
std::ostream& operator<<(std::ostream& os, Point const& point);

} // namespace vornel
