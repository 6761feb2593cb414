/*
 * Gives a triangle surface one consistent winding and decides whether it is usable. The
 * orientation pass spreads the winding of a starting triangle across shared edges, swapping
 * corners in place. The validity check changes nothing: it tests areas, then edge use, then
 * triangles cutting through each other, and the last step is by far the most work. Its edge test
 * wants the two users of an edge to walk it in opposite directions, so mixed winding fails unless
 * the orientation pass ran first.
 */
#include "Core/Mesh/PartialRemeshing/PartialRemeshing.hpp"
#include "Core/Mesh/PartialRemeshing/SurfaceGeometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace vornel {

namespace {

using Surface = PartialRemeshing::SurfaceMeshData;
using namespace SurfaceGeometry;

// Whether the edge from O to O + D passes through the inside of triangle (V0, V1, V2).
bool edgeHitsTriangle(Point const& O, Point const& D, Point const& V0, Point const& V1, Point const& V2)
{
    // Solves O + s·D = V0 + u·e1 + v·e2 by Cramer's rule. With the triangle (0,0,0), (1,0,0),
    // (0,1,0), O = (0.25,0.25,-1) and D = (0,0,2), det is -2, u = v = 0.25 and s = 0.5: a hit.
    Point const e1 = minus(V1, V0), e2 = minus(V2, V0);
    Point const P = cross(D, e2);
    double const det = dot(e1, P);
    // The determinant vanishes for an edge parallel to the triangle's plane or a triangle without
    // area; both count as no hit, before anything is divided by it.
    if (std::abs(det) < 1e-16) return false;
    Point const T = minus(O, V0);
    double const u = dot(T, P) / det;
    // The margins here and below leave out the triangle's rim and the edge's ends, so mere contact
    // there is no hit.
    if (u < 1e-9 || u > 0.999999999) return false;
    Point const Q = cross(T, e1);
    double const v = dot(D, Q) / det;
    if (v < 1e-9 || u + v > 0.999999999) return false;
    double const s = dot(e2, Q) / det;
    return s > 1e-9 && s < 0.999999999;
}

} // namespace

void PartialRemeshing::orientTrianglesConsistently(Surface& surface)
{
    auto& triangles = surface.triangles;
    // The keys ignore direction, so the map stays valid while corners are swapped below.
    std::map<std::pair<int, int>, std::vector<int>> users;
    for (std::size_t i = 0; i < triangles.size(); ++i)
        for (int k = 0; k < 3; ++k)
            users[edgeKey(triangles[i].corners[k], triangles[i].corners[(k + 1) % 3])].push_back(static_cast<int>(i));
    std::vector<char> visited(triangles.size(), 0);
    // Each patch connected through two-user edges keeps the winding of its lowest-numbered
    // triangle; whether that faces outward is not decided here.
    for (std::size_t start = 0; start < triangles.size(); ++start)
    {
        if (visited[start]) continue;
        visited[start] = 1;
        std::deque<int> queue{static_cast<int>(start)};
        while (!queue.empty())
        {
            int const c = queue.front();
            queue.pop_front();
            for (int k = 0; k < 3; ++k)
            {
                int const d = triangles[c].corners[k], e = triangles[c].corners[(k + 1) % 3];
                auto const& list = users[edgeKey(d, e)];
                if (list.size() != 2) continue;
                for (int h : list)
                {
                    if (h == c || visited[h]) continue;
                    // Neighbours agree when they walk the shared edge in opposite directions. If c
                    // is (0,1,2) and h is (0,1,3), both go from 0 to 1; the swap makes h (0,3,1),
                    // which goes from 1 to 0.
                    auto& corners = triangles[h].corners;
                    for (int j = 0; j < 3; ++j)
                        if (corners[j] == d && corners[(j + 1) % 3] == e)
                        {
                            std::swap(corners[1], corners[2]);
                            break;
                        }
                    // Marked when queued, not when taken out, so a triangle is turned at most
                    // once.
                    visited[h] = 1;
                    queue.push_back(h);
                }
            }
        }
    }
}

bool PartialRemeshing::checkSurfaceValidity(Surface const& surface, std::unordered_set<int> const& attributes)
{
    auto const& triangles = surface.triangles;
    auto area = [&](Surface::Triangle const& t) {
        return 0.5 * norm(cross(minus(at(surface, t.corners[1]), at(surface, t.corners[0])),
                                  minus(at(surface, t.corners[2]), at(surface, t.corners[0]))));
    };
    std::vector<double> areas;
    for (auto const& t : triangles)
        if (attributes.contains(t.attribute)) areas.push_back(area(t));
    if (!areas.empty())
    {
        std::sort(areas.begin(), areas.end());
        // Relative to the median, so units do not matter: areas 0.0001, 1, 1, 2 have median 1, and
        // 0.0001 < 0.001 fails. Only triangles with a listed attribute take part.
        if (areas.front() < 1e-3 * areas[areas.size() / 2]) return false;
    }

    bool valid = true;
    std::map<std::pair<int, int>, int> uses;
    std::set<std::pair<int, int>> directed;
    for (auto const& t : triangles)
        for (int k = 0; k < 3; ++k)
        {
            int const a = t.corners[k], b = t.corners[(k + 1) % 3];
            ++uses[edgeKey(a, b)];
            // A second walk in the same direction means two users of the edge disagree in winding.
            if (!directed.emplace(a, b).second) valid = false;
        }
    // One user means a hole, three or more a branching surface; exactly two everywhere makes it
    // closed.
    for (auto const& [edge, count] : uses)
        if (count != 2) valid = false;
    if (!valid) return false;

    // Candidates from a uniform grid whose cells are as large as a typical triangle, so
    // that the grid's size follows the mesh and not the units the mesh is written in.
    std::vector<double> sizes;
    for (auto const& t : triangles)
    {
        Point const p = at(surface, t.corners[0]), q = at(surface, t.corners[1]), r = at(surface, t.corners[2]);
        sizes.push_back(std::max({norm(minus(q, p)), norm(minus(r, q)), norm(minus(p, r))}));
    }
    if (sizes.empty()) return true;
    std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2), sizes.end());
    // The lower bound keeps the divisions by the cell size defined when the typical triangle has
    // shrunk to a point.
    double const cell = std::max(sizes[sizes.size() / 2], 1e-12);

    using Cell = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
    std::map<Cell, std::vector<int>> grid;
    std::vector<std::array<Point, 2>> boxes(triangles.size());
    for (std::size_t i = 0; i < triangles.size(); ++i)
    {
        Point low{1e300, 1e300, 1e300}, high{-1e300, -1e300, -1e300};
        for (int c : triangles[i].corners)
        {
            Point const p = at(surface, c);
            for (int d = 0; d < 3; ++d)
            {
                low[d] = std::min(low[d], p[d]);
                high[d] = std::max(high[d], p[d]);
            }
        }
        boxes[i] = {low, high};
        // A triangle enters every cell its box touches: with cell 2, a span from -1 to 3 covers
        // cells -1, 0 and 1. Two triangles that cross have a point in common, so they meet in at
        // least one list.
        std::int64_t lo[3], hi[3];
        for (int d = 0; d < 3; ++d)
        {
            lo[d] = static_cast<std::int64_t>(std::floor(low[d] / cell));
            hi[d] = static_cast<std::int64_t>(std::floor(high[d] / cell));
        }
        for (auto x = lo[0]; x <= hi[0]; ++x)
            for (auto y = lo[1]; y <= hi[1]; ++y)
                for (auto z = lo[2]; z <= hi[2]; ++z) grid[{x, y, z}].push_back(static_cast<int>(i));
    }
    // Large neighbours share several cells; the ordered pair is remembered so that it is tested
    // once.
    std::set<std::pair<int, int>> tested;
    for (auto const& [key, list] : grid)
        for (std::size_t i = 0; i < list.size(); ++i)
            for (std::size_t j = i + 1; j < list.size(); ++j)
            {
                int const a = std::min(list[i], list[j]), b = std::max(list[i], list[j]);
                if (!tested.emplace(a, b).second) continue;
                auto const& A = triangles[a].corners;
                auto const& B = triangles[b].corners;
                bool shared = false;
                for (int u : A)
                    for (int v : B) shared = shared || u == v;
                // Triangles with a common corner touch there anyway and are not tested against
                // each other.
                if (shared) continue;
                bool separated = false;
                for (int d = 0; d < 3; ++d)
                    separated = separated || boxes[a][0][d] > boxes[b][1][d] || boxes[b][0][d] > boxes[a][1][d];
                if (separated) continue;
                // Both directions are needed, since a small triangle can pierce a large one
                // without any edge of the large one hitting it.
                for (int k = 0; k < 3; ++k)
                {
                    Point const o1 = at(surface, A[k]), d1 = minus(at(surface, A[(k + 1) % 3]), o1);
                    if (edgeHitsTriangle(o1, d1, at(surface, B[0]), at(surface, B[1]), at(surface, B[2]))) return false;
                    Point const o2 = at(surface, B[k]), d2 = minus(at(surface, B[(k + 1) % 3]), o2);
                    if (edgeHitsTriangle(o2, d2, at(surface, A[0]), at(surface, A[1]), at(surface, A[2]))) return false;
                }
            }
    return true;
}

} // namespace vornel
