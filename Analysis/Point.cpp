#include "Analysis/Point.hpp"

#include <ostream>

namespace vornel {

Point::Point(double x, double y, double z) : x(x), y(y), z(z)
{
    Admission(Admits, "Point").number("x", x).number("y", y).number("z", z);
}

Point::Point(Properties const& properties)
{
    load(properties);
}

void Point::load(Properties const& properties)
{
    // Read all three before changing any, so a bad record leaves the point as it was.
    double newX = 0.0, newY = 0.0, newZ = 0.0;
    properties.load(newX, "X");
    properties.load(newY, "Y");
    properties.load(newZ, "Z");
    admitRecord(Admits, "Point", properties);
    x = newX;
    y = newY;
    z = newZ;
}

void Point::save(Properties& properties) const
{
    properties.save("X", x);
    properties.save("Y", y);
    properties.save("Z", z);
}

std::ostream& operator<<(std::ostream& os, Point const& point)
{
    return os << '(' << point.x << ", " << point.y << ", " << point.z << ')';
}

} // namespace vornel
