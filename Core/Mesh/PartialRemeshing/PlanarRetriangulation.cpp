/*
 * Replaces the triangles of selected flat patches of a surface with freshly meshed ones while
 * keeping each patch's rim, so that it still fits its neighbours. The entry point first merges
 * stray axis vertices and makes the winding consistent, which the rim tracing depends on, then
 * treats the triangles of one attribute as one patch. A patch is flattened, its rim traced into
 * loops, projected to plane coordinates, meshed and checked before it is accepted. Triangle
 * indices stay valid meanwhile, because the surface's list is rebuilt after the last patch. A
 * final check may restore the input copy.
 */
#include "Core/Machine/Logger.hpp"
#include "Core/Mesh/PartialRemeshing/PartialRemeshing.hpp"
#include "Core/Mesh/PartialRemeshing/PlanarMesher.hpp"
#include "Core/Mesh/PartialRemeshing/SurfaceGeometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace vornel {

namespace {

using Surface = PartialRemeshing::SurfaceMeshData;
using namespace SurfaceGeometry;

Point triangleNormal(Surface const& s, Surface::Triangle const& t)
{
    Point const p = at(s, t.corners[0]);
    return cross(minus(at(s, t.corners[1]), p), minus(at(s, t.corners[2]), p));
}

// Shoelace sum; positive for a counter-clockwise loop, so the unit square gives 1 or -1 by
// direction. An empty loop gives 0.
double signedArea(std::vector<LoopPoint> const& loop)
{
    double area = 0.0;
    for (std::size_t i = 0; i < loop.size(); ++i)
    {
        auto const& p = loop[i];
        auto const& q = loop[(i + 1) % loop.size()];
        area += p.s * q.t - q.s * p.t;
    }
    return area / 2;
}

double orient(LoopPoint const& a, LoopPoint const& b, LoopPoint const& c)
{
    return (b.s - a.s) * (c.t - a.t) - (b.t - a.t) * (c.s - a.s);
}

// Vertices near the y axis that no kept triangle uses are merged into a kept axis vertex
// close by in y, so a cut plane's axis points agree with those of the neighbouring faces.
void snapToAxis(Surface& surface, std::unordered_set<int> const& attributes)
{
    std::vector<char> kept(surface.vertices.size(), 0);
    // A vertex shared by a remeshed and a kept triangle counts as kept, so snapping does not move
    // the neighbouring faces.
    for (auto const& t : surface.triangles)
        if (!attributes.contains(t.attribute))
            for (int c : t.corners) kept[c] = 1;
    auto onAxis = [&](int v) { return std::hypot(surface.vertices[v].x, surface.vertices[v].z) < 1e-4; };
    std::vector<int> anchors;
    for (std::size_t v = 0; v < surface.vertices.size(); ++v)
        if (kept[v] && onAxis(static_cast<int>(v))) anchors.push_back(static_cast<int>(v));
    if (anchors.empty()) return;
    std::vector<int> target(surface.vertices.size());
    bool mapped = false;
    for (std::size_t v = 0; v < surface.vertices.size(); ++v)
    {
        target[v] = static_cast<int>(v);
        if (kept[v] || !onAxis(static_cast<int>(v))) continue;
        int best = -1;
        double bestGap = 0.0;
        for (int a : anchors)
        {
            double const gap = std::abs(surface.vertices[a].y - surface.vertices[v].y);
            if (best < 0 || gap < bestGap)
            {
                best = a;
                bestGap = gap;
            }
        }
        // Distances are absolute, in mesh units. With an anchor at y = 0.500, an axis vertex at
        // 0.503 is merged and one at 0.505 stays; of two equally near anchors, the lower-numbered
        // wins.
        if (bestGap < 0.004)
        {
            target[v] = best;
            mapped = true;
        }
    }
    if (!mapped) return;
    std::vector<Surface::Triangle> triangles;
    for (auto t : surface.triangles)
    {
        for (int& c : t.corners) c = target[c];
        // A triangle with two corners merged into one has no area left; keeping it would leave a
        // degenerate face in the surface.
        if (t.corners[0] != t.corners[1] && t.corners[1] != t.corners[2] && t.corners[0] != t.corners[2])
            triangles.push_back(t);
    }
    surface.triangles = std::move(triangles);
    IndexMap map;
    // Mesh vertices whose surface vertex was merged away lose their entry rather than point to the
    // anchor. The merged vertices themselves stay in the list until dropUnusedVertices() runs.
    for (auto const& [meshVertex, surfaceVertex] : surface.vertexMap)
        if (target[surfaceVertex] == surfaceVertex) map.emplace(meshVertex, surfaceVertex);
    surface.vertexMap = std::move(map);
}

// Two well-shaped neighbours of one remesh attribute that meet at an angle mean that the
// attribute spans more than one plane.
void checkCreases(Surface const& surface, std::vector<std::vector<int>> const& patches)
{
    std::map<std::pair<int, int>, std::vector<int>> firstTwo;
    for (auto const& patch : patches)
        for (int i : patch)
            for (int k = 0; k < 3; ++k)
            {
                auto& list = firstTwo[edgeKey(surface.triangles[i].corners[k],
                                                     surface.triangles[i].corners[(k + 1) % 3])];
                if (list.size() < 2) list.push_back(i);
            }
    auto quality = [&](int i, double& squares) {
        auto const& c = surface.triangles[i].corners;
        Point const p = at(surface, c[0]), q = at(surface, c[1]), r = at(surface, c[2]);
        squares = dot(minus(q, p), minus(q, p)) + dot(minus(r, q), minus(r, q)) + dot(minus(p, r), minus(p, r));
        double const area = 0.5 * norm(triangleNormal(surface, surface.triangles[i]));
        // Scaled to 1 for an equilateral triangle: with side 1 the area is 0.433 and the squares
        // sum to 3, so 6.928 * 0.433 / 3 = 1. It falls towards 0 for slivers.
        return squares > 0.0 ? 4.0 * std::sqrt(3.0) * area / squares : 0.0;
    };
    for (auto const& [edge, list] : firstTwo)
    {
        if (list.size() != 2 || surface.triangles[list[0]].attribute != surface.triangles[list[1]].attribute) continue;
        double s0 = 0.0, s1 = 0.0;
        double const q0 = quality(list[0], s0), q1 = quality(list[1], s1);
        // Slivers are skipped, since rounding can turn their normals and report a crease that is
        // not there.
        if (!(s0 > 0.0 && s1 > 0.0 && q0 >= 0.1 && q1 >= 0.1)) continue;
        Point const n0 = unit(triangleNormal(surface, surface.triangles[list[0]]));
        Point const n1 = unit(triangleNormal(surface, surface.triangles[list[1]]));
        // The absolute value ignores winding. The limit is about 20 degrees: a 10 degree fold has
        // cosine 0.985 and passes, one of 30 degrees has 0.866 and raises. The negated comparison
        // also raises on NaN.
        if (!(std::abs(dot(n0, n1)) > 0.94))
            throw std::runtime_error(
                "retriangulatePlanarSurfaces: sharp crease inside a single remesh attribute - a cut-plane attribute is "
                "spanning a non-planar face; give each planar face its own boundary attribute");
    }
}

// The closed rim loops of a patch, from its edges used by one of its triangles.
std::vector<std::vector<int>> rimLoops(Surface const& surface, std::vector<int> const& patch)
{
    std::map<std::pair<int, int>, int> count;
    for (int i : patch)
        for (int k = 0; k < 3; ++k)
            ++count[edgeKey(surface.triangles[i].corners[k], surface.triangles[i].corners[(k + 1) % 3])];
    // For each rim vertex, the vertices that follow it in the winding of the patch's own
    // triangles. Mixed winding would break these chains, so orientTrianglesConsistently() has to
    // run first.
    std::map<int, std::vector<int>> rim;
    for (int i : patch)
        for (int k = 0; k < 3; ++k)
        {
            int const a = surface.triangles[i].corners[k], b = surface.triangles[i].corners[(k + 1) % 3];
            if (count[edgeKey(a, b)] == 1) rim[a].push_back(b);
        }
    std::map<int, std::size_t> used;
    std::vector<std::vector<int>> loops;
    // A vertex where loops touch has several successors; the counter records how many were taken,
    // so further walks start there until they are used up. A walk that does not return to its
    // start is discarded.
    for (auto const& [start, ends] : rim)
        while (used[start] < ends.size())
        {
            std::vector<int> loop{start};
            int current = start;
            while (true)
            {
                auto const found = rim.find(current);
                if (found == rim.end() || used[current] >= found->second.size()) break;
                int const next = found->second[used[current]++];
                if (next == start)
                {
                    if (loop.size() >= 3) loops.push_back(loop);
                    break;
                }
                if (loop.size() > rim.size() + 2) break;
                loop.push_back(next);
                current = next;
            }
        }
    return loops;
}

// Compares edges pairwise, within a loop as well as between loops, because the mesher needs
// segments that do not cross.
bool loopsCross(std::vector<std::vector<LoopPoint>> const& loops)
{
    std::vector<std::pair<LoopPoint, LoopPoint>> edges;
    for (auto const& loop : loops)
        for (std::size_t i = 0; i < loop.size(); ++i) edges.emplace_back(loop[i], loop[(i + 1) % loop.size()]);
    for (std::size_t i = 0; i < edges.size(); ++i)
        for (std::size_t j = i + 1; j < edges.size(); ++j)
        {
            auto const& [a, b] = edges[i];
            auto const& [c, d] = edges[j];
            if (a.vertex == c.vertex || a.vertex == d.vertex || b.vertex == c.vertex || b.vertex == d.vertex) continue;
            if ((orient(a, b, c) > 0.0) != (orient(a, b, d) > 0.0) && (orient(c, d, a) > 0.0) != (orient(c, d, b) > 0.0))
                return true;
        }
    return false;
}

} // namespace

void PartialRemeshing::retriangulatePlanarSurfaces(Surface& surface, std::unordered_set<int> const& attributes)
{
    if (attributes.empty()) return;
    // Taken before snapping, so a rollback also undoes merged vertices, moved vertices and vertex
    // map changes.
    Surface const backup = surface;
    snapToAxis(surface, attributes);
    orientTrianglesConsistently(surface);
    if (surface.triangles.empty()) return;

    std::vector<std::vector<int>> patches;
    std::vector<int> patchAttribute;
    std::unordered_map<int, std::size_t> patchOf;
    for (std::size_t i = 0; i < surface.triangles.size(); ++i)
    {
        int const a = surface.triangles[i].attribute;
        if (!attributes.contains(a)) continue;
        // One patch per attribute, even when its triangles form separate pieces; patchAttribute
        // runs parallel to patches.
        auto const [entry, added] = patchOf.try_emplace(a, patches.size());
        if (added)
        {
            patches.emplace_back();
            patchAttribute.push_back(a);
        }
        patches[entry->second].push_back(static_cast<int>(i));
    }
    // On every call, not once per process: a process runs one simulation after another (a
    // script, a test run), and a crease in a later one would otherwise go unchecked and its
    // patch be flattened onto one plane.
    if (!patches.empty()) checkCreases(surface, patches);

    std::vector<char> removed(surface.triangles.size(), 0);
    std::vector<Surface::Triangle> added;
    for (std::size_t p = 0; p < patches.size(); ++p)
    {
        auto const& patch = patches[p];
        Point normal{0.0, 0.0, 0.0};
        std::set<int> patchVertices;
        for (int i : patch)
        {
            Point const n = unit(triangleNormal(surface, surface.triangles[i]));
            for (int d = 0; d < 3; ++d) normal[d] += n[d];
            patchVertices.insert(surface.triangles[i].corners.begin(), surface.triangles[i].corners.end());
        }
        normal = unit(normal);

        // The cut planes contain the y axis; projecting onto such a plane removes the drift
        // that motion leaves. A patch in another plane would be moved onto a plane it does
        // not lie in: it is left as it is. One whose normal is the y axis has no such plane,
        // and keeps its triangles too.
        double const length = std::hypot(normal[0], normal[2]);
        if (!(length > 0.0)) continue;
        double low[3] = {1e300, 1e300, 1e300}, high[3] = {-1e300, -1e300, -1e300};
        for (int v : patchVertices)
        {
            Point const x = at(surface, v);
            for (int d = 0; d < 3; ++d)
            {
                low[d] = std::min(low[d], x[d]);
                high[d] = std::max(high[d], x[d]);
            }
        }
        double const extent = std::hypot(high[0] - low[0], high[1] - low[1], high[2] - low[2]);
        // Dropping the y component gives a unit normal whose plane contains the y axis, and hx * x
        // + hz * z is then a vertex's signed distance from that plane.
        double const hx = normal[0] / length, hz = normal[2] / length;
        double farthest = 0.0;
        for (int v : patchVertices)
            farthest = std::max(farthest, std::abs(hx * surface.vertices[v].x + hz * surface.vertices[v].z));
        // The tolerance scales with the patch: for a bounding box diagonal of 2, a vertex may lie
        // up to 2e-6 off the plane.
        if (farthest > 1e-6 * extent)
        {
            Logger::log(Verbosity::WARNING,
                        "retriangulatePlanarSurfaces: boundary attribute {} is not a plane through the y axis (a "
                        "vertex lies {:.3e} from it); its triangles are kept as they are.",
                        patchAttribute[p], farthest);
            continue;
        }
        // Rim vertices are shared, so this also shifts them for the neighbouring faces, by at most
        // the tolerance just checked.
        for (int v : patchVertices)
        {
            auto& x = surface.vertices[v];
            double const d = hx * x.x + hz * x.z;
            x.x -= d * hx;
            x.z -= d * hz;
        }
        Point const n{hx, 0.0, hz};

        auto const loops = rimLoops(surface, patch);
        if (loops.empty()) continue;
        // A start direction well away from n. With |n[0]| below 0.9 the x axis keeps a part of
        // length over 0.43 in the plane; otherwise the y axis is used, which is perpendicular to n
        // because n[1] is 0.
        Point const r = std::abs(n[0]) < 0.9 ? Point{1.0, 0.0, 0.0} : Point{0.0, 1.0, 0.0};
        double const rn = dot(r, n);
        Point const u = unit(Point{r[0] - rn * n[0], r[1] - rn * n[1], r[2] - rn * n[2]});
        // Because u × v = n, counter-clockwise in (s, t) means facing along n, so the new
        // triangles take the patch's averaged direction.
        Point const v = cross(n, u);
        Point const o = at(surface, loops.front().front());
        std::vector<std::vector<LoopPoint>> plane;
        for (auto const& loop : loops)
        {
            auto& points = plane.emplace_back();
            for (int vertex : loop)
            {
                Point const d = minus(at(surface, vertex), o);
                points.push_back({vertex, dot(d, u), dot(d, v)});
            }
        }
        std::size_t outerIndex = 0;
        for (std::size_t i = 1; i < plane.size(); ++i)
            if (std::abs(signedArea(plane[i])) > std::abs(signedArea(plane[outerIndex]))) outerIndex = i;
        std::vector<LoopPoint> outer = plane[outerIndex];
        if (outer.size() > 1 && signedArea(outer) < 0.0) std::reverse(outer.begin(), outer.end());
        std::vector<std::vector<LoopPoint>> holes;
        for (std::size_t i = 0; i < plane.size(); ++i)
        {
            if (i == outerIndex) continue;
            auto hole = plane[i];
            if (hole.size() > 1 && signedArea(hole) > 0.0) std::reverse(hole.begin(), hole.end());
            holes.push_back(std::move(hole));
        }
        std::vector<std::vector<LoopPoint>> all{outer};
        all.insert(all.end(), holes.begin(), holes.end());
        if (loopsCross(all)) continue;

        auto const triangulation = meshPlanarRegion(outer, holes);
        std::vector<int> surfaceVertex;
        for (auto const& point : triangulation.points)
        {
            // Rim points go back to their existing surface vertices, which keeps the patch joined
            // to its neighbours; points made by the mesher are appended. If the patch is refused
            // later, the appended ones stay unused until dropUnusedVertices().
            if (point.vertex >= 0)
            {
                surfaceVertex.push_back(point.vertex);
                continue;
            }
            surfaceVertex.push_back(static_cast<int>(surface.vertices.size()));
            surface.vertices.push_back({o[0] + point.s * u[0] + point.t * v[0], o[1] + point.s * u[1] + point.t * v[1],
                                        o[2] + point.s * u[2] + point.t * v[2]});
        }
        std::vector<Surface::Triangle> fresh;
        for (auto const& [a, b, c] : triangulation.triangles)
        {
            int const A = surfaceVertex[a], B = surfaceVertex[b], C = surfaceVertex[c];
            if (A == B || B == C || A == C) continue;
            double const doubled = orient(triangulation.points[a], triangulation.points[b], triangulation.points[c]);
            if (std::abs(doubled) < 1e-20) continue;
            fresh.push_back(doubled > 0.0 ? Surface::Triangle{{A, B, C}, patchAttribute[p]}
                                          : Surface::Triangle{{A, C, B}, patchAttribute[p]});
        }

        // The new triangles must tile exactly the region the rim loops bound.
        bool accepted = !fresh.empty();
        std::set<std::pair<int, int>> directed;
        std::map<std::pair<int, int>, int> uses;
        double area = 0.0;
        for (auto const& t : fresh)
        {
            area += 0.5 * norm(triangleNormal(surface, t));
            for (int k = 0; k < 3; ++k)
            {
                int const a = t.corners[k], b = t.corners[(k + 1) % 3];
                // A directed edge met twice means overlapping triangles or inconsistent winding.
                accepted = accepted && directed.emplace(a, b).second;
                ++uses[edgeKey(a, b)];
            }
        }
        std::set<std::pair<int, int>> loopEdges;
        for (auto const& loop : loops)
            for (std::size_t i = 0; i < loop.size(); ++i)
                loopEdges.insert(edgeKey(loop[i], loop[(i + 1) % loop.size()]));
        // An edge may have two triangles at most, and an edge with one must be on a loop. The loop
        // after this checks the converse: a loop edge must be present and used once, so the patch
        // leaves no gap along its rim.
        for (auto const& [edge, count] : uses)
        {
            accepted = accepted && count <= 2;
            if (count == 1) accepted = accepted && loopEdges.contains(edge);
        }
        for (auto const& edge : loopEdges)
        {
            auto const found = uses.find(edge);
            accepted = accepted && found != uses.end() && found->second == 1;
        }
        // The area test catches overlaps that the edge counts miss. An outer loop of area 4 with a
        // hole of 1 gives 3, and the sum may differ by 0.003.
        double loopArea = std::abs(signedArea(outer));
        for (auto const& hole : holes) loopArea -= std::abs(signedArea(hole));
        accepted = accepted && std::abs(area - loopArea) <= 1e-3 * std::max(loopArea, 1e-30);
        // A refused patch keeps its old triangles, though its vertices stay projected.
        if (!accepted) continue;
        added.insert(added.end(), fresh.begin(), fresh.end());
        for (int i : patch) removed[i] = 1;
    }

    std::vector<Surface::Triangle> triangles;
    for (std::size_t i = 0; i < surface.triangles.size(); ++i)
        if (!removed[i]) triangles.push_back(surface.triangles[i]);
    // Kept triangles go first, so the lowest-numbered triangle of a connected set is an old one
    // where there is one, and new triangles take over its orientation.
    triangles.insert(triangles.end(), added.begin(), added.end());
    surface.triangles = std::move(triangles);
    orientTrianglesConsistently(surface);

    // Interior vertices of replaced patches have no triangle left by now; the check below thus
    // sees the final numbering.
    dropUnusedVertices(surface);

    if (!checkSurfaceValidity(surface, attributes)) surface = backup;
}

void PartialRemeshing::dropUnusedVertices(Surface& surface)
{
    // -1 marks an unused vertex and 0 a used one until the second loop overwrites the 0 with the
    // new index. With four vertices of which the second is unused, the table ends as 0, -1, 1, 2.
    std::vector<int> renumbered(surface.vertices.size(), -1);
    for (auto const& t : surface.triangles)
        for (int c : t.corners) renumbered[c] = 0;
    std::vector<Surface::Vertex> vertices;
    for (std::size_t i = 0; i < surface.vertices.size(); ++i)
        if (renumbered[i] == 0)
        {
            renumbered[i] = static_cast<int>(vertices.size());
            vertices.push_back(surface.vertices[i]);
        }
    surface.vertices = std::move(vertices);
    for (auto& t : surface.triangles)
        for (int& c : t.corners) c = renumbered[c];
    IndexMap map;
    for (auto const& [meshVertex, surfaceVertex] : surface.vertexMap)
        if (renumbered[surfaceVertex] >= 0) map.emplace(meshVertex, renumbered[surfaceVertex]);
    surface.vertexMap = std::move(map);
}

} // namespace vornel
