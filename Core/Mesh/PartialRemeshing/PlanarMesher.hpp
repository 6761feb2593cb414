#pragma once
// Triangulation of one planar region, given in its own plane coordinates as an outer loop
// and hole loops of existing surface vertices: a constrained Delaunay triangulation whose
// boundary is exactly the loop edges, refined inside by circumcentre insertion to a size
// taken from the loop edge lengths. Plain geometry with fixed absolute tolerances.
#include <array>
#include <vector>

namespace vornel {

struct LoopPoint
{
    int vertex = -1; // the surface vertex the point stands for; -1 for a point the mesher made
    double s = 0.0;
    double t = 0.0;
};

struct PlanarTriangulation
{
    std::vector<LoopPoint> points;
    std::vector<std::array<int, 3>> triangles; // counter-clockwise in (s, t)
};

// A surface vertex met in several loops, or twice in one, becomes one point.
PlanarTriangulation meshPlanarRegion(std::vector<LoopPoint> const& outer,
                                     std::vector<std::vector<LoopPoint>> const& holes);

} // namespace vornel
