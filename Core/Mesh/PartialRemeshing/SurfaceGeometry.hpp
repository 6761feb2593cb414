#pragma once
// Point arithmetic on the vertices of a region's surface, shared by the surface checks and
// the planar re-triangulation.
#include "Core/Mesh/PartialRemeshing/PartialRemeshing.hpp"

#include <array>
#include <cmath>
#include <utility>

namespace vornel::SurfaceGeometry {

using Point = std::array<double, 3>;

inline Point at(PartialRemeshing::SurfaceMeshData const& s, int v)
{
    return {s.vertices[v].x, s.vertices[v].y, s.vertices[v].z};
}

inline Point minus(Point const& a, Point const& b)
{
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

inline Point cross(Point const& a, Point const& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

inline double dot(Point const& a, Point const& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

inline double norm(Point const& a)
{
    return std::sqrt(dot(a, a));
}

// The zero vector stays as it is.
inline Point unit(Point const& a)
{
    double const n = norm(a);
    return n > 0.0 ? Point{a[0] / n, a[1] / n, a[2] / n} : a;
}

// The key of an edge whichever way it is walked.
inline std::pair<int, int> edgeKey(int a, int b)
{
    return a < b ? std::pair{a, b} : std::pair{b, a};
}

} // namespace vornel::SurfaceGeometry
