/*
 * Builds a Delaunay triangulation of the loop points by inserting them one at a time, forces the
 * loop edges into it, and keeps the triangles that the loops enclose. One object serves one call:
 * mesh() fills the point and segment lists, triangulateConstrained() builds the triangle list from
 * them, and refine() adds interior points and repeats that build from scratch. Triangles and
 * segments refer to points by index, so points are appended and not reordered; three temporary
 * helper points sit at the end of the list during a build. Loop edges are not split, which keeps
 * the boundary compatible with the surrounding surface.
 */
#include "Core/Mesh/PartialRemeshing/PlanarMesher.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

namespace vornel {

namespace {

using Triangle = std::array<int, 3>;
using Edge = std::pair<int, int>;

Edge undirected(int a, int b)
{
    return a < b ? Edge{a, b} : Edge{b, a};
}

// State of one meshing run. The triangle list holds counter-clockwise triples, which the in-circle
// test and the cavity border in insert() rely on, so code that adds a triangle must keep that
// order.
class PlanarMesher
{
  public:
    void addLoop(std::vector<LoopPoint> const& loop)
    {
        if (loop.empty()) return;
        std::vector<int> local;
        for (auto const& p : loop)
        {
            // The first occurrence of a surface vertex fixes its coordinates; a repeat reuses that
            // index, so loops that touch share one point instead of two coincident ones.
            auto const [entry, added] = index_.try_emplace(p.vertex, static_cast<int>(points_.size()));
            if (added) points_.push_back(p);
            local.push_back(entry->second);
        }
        // The modulo closes the loop: indices 4, 5, 6 give (4, 5), (5, 6) and (6, 4). A loop of
        // one point gives a segment from the point to itself, which edge recovery and labelling
        // skip.
        for (std::size_t i = 0; i < local.size(); ++i) segments_.emplace_back(local[i], local[(i + 1) % local.size()]);
    }

    PlanarTriangulation mesh(std::vector<LoopPoint> const& outer, std::vector<std::vector<LoopPoint>> const& holes)
    {
        outer_ = &outer;
        holes_ = &holes;
        addLoop(outer);
        for (auto const& hole : holes) addLoop(hole);
        if (points_.size() <= 2) return {points_, {}};

        double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
        for (auto const& p : points_)
        {
            lo[0] = std::min(lo[0], p.s);
            lo[1] = std::min(lo[1], p.t);
            hi[0] = std::max(hi[0], p.s);
            hi[1] = std::max(hi[1], p.t);
        }
        double const L = std::max(hi[0] - lo[0], hi[1] - lo[1]);
        size_ = L + 1e-12;
        cs_ = (lo[0] + hi[0]) / 2;
        ct_ = (lo[1] + hi[1]) / 2;
        triangulateConstrained();

        std::vector<double> lengths;
        for (auto const& [a, b] : segments_) lengths.push_back(distance(a, b));
        std::sort(lengths.begin(), lengths.end());
        double const median = lengths.empty() ? L / 20 : lengths[lengths.size() / 2];
        // The target edge length follows the upper median loop edge but stays between a fortieth
        // and an eighth of the larger box side. A unit square given by its four corners has L = 1
        // and median 1, so h = min(0.125, max(0.025, 1)) = 0.125; with loop edges of 0.05, h is
        // 0.05.
        double const h = std::min(L / 8, std::max(L / 40, median));
        refine(h);

        PlanarTriangulation result{points_, {}};
        for (int t : collectInsideTriangles()) result.triangles.push_back(triangles_[t]);
        return result;
    }

  private:
    // Twice the signed area of the triangle: positive when a, b, c turn counter-clockwise, zero
    // when they lie on a line. For (0, 0), (1, 0), (0, 1) it is 1.
    double orientation(int a, int b, int c) const
    {
        auto const& A = points_[a];
        auto const& B = points_[b];
        auto const& C = points_[c];
        return (B.s - A.s) * (C.t - A.t) - (B.t - A.t) * (C.s - A.s);
    }
    bool left(int a, int b, int c) const { return orientation(a, b, c) > 0.0; }
    double distance(int a, int b) const { return std::hypot(points_[a].s - points_[b].s, points_[a].t - points_[b].t); }
    Triangle counterClockwise(int a, int b, int c) const
    {
        return orientation(a, b, c) < 0.0 ? Triangle{a, c, b} : Triangle{a, b, c};
    }
    bool present(int a, int b) const
    {
        for (auto const& t : triangles_)
            if (std::find(t.begin(), t.end(), a) != t.end() && std::find(t.begin(), t.end(), b) != t.end()) return true;
        return false;
    }
    // Whether the edge (w, x) properly crosses the segment (a, b).
    bool crosses(int w, int x, int a, int b) const
    {
        if (w == a || w == b || x == a || x == b) return false;
        return left(a, b, w) != left(a, b, x) && left(w, x, b) != left(w, x, a);
    }

    // Adds one point by the cavity method: triangles whose circumcircle contains p are removed,
    // and the border of the hole is joined to p. Triangles must be counter-clockwise, otherwise
    // the sign of the determinant is reversed.
    void insert(int p)
    {
        std::vector<Triangle> kept;
        std::set<Edge> edges;
        for (auto const& tri : triangles_)
        {
            double a[2], b[2], c[2];
            for (int k = 0; k < 2; ++k)
            {
                a[k] = (k == 0 ? points_[tri[0]].s - points_[p].s : points_[tri[0]].t - points_[p].t);
                b[k] = (k == 0 ? points_[tri[1]].s - points_[p].s : points_[tri[1]].t - points_[p].t);
                c[k] = (k == 0 ? points_[tri[2]].s - points_[p].s : points_[tri[2]].t - points_[p].t);
            }
            auto cross = [](double const* u, double const* v) { return u[0] * v[1] - u[1] * v[0]; };
            // In-circle determinant with p moved to the origin, positive when p is inside. For (0,
            // 0), (1, 0), (0, 1) and p = (1, 1) the terms are -2 + 1 + 1 = 0: p lies on the
            // circle, and the threshold leaves that triangle in place.
            double const value = (a[0] * a[0] + a[1] * a[1]) * cross(b, c) + (b[0] * b[0] + b[1] * b[1]) * cross(c, a) +
                                 (c[0] * c[0] + c[1] * c[1]) * cross(a, b);
            if (value > 1e-14)
            {
                edges.emplace(tri[0], tri[1]);
                edges.emplace(tri[1], tri[2]);
                edges.emplace(tri[2], tri[0]);
            }
            else
                kept.push_back(tri);
        }
        // An edge between two removed triangles appears once in each direction and vanishes; one
        // without its reverse is on the border. Keeping its direction makes the new triangle
        // counter-clockwise.
        for (auto const& [u, v] : edges)
            if (!edges.contains({v, u})) kept.push_back({u, v, p});
        triangles_ = std::move(kept);
    }

    void triangulateConstrained()
    {
        triangles_.clear();
        int const n = static_cast<int>(points_.size());
        points_.push_back({-1, cs_ - 20 * size_, ct_ - size_});
        points_.push_back({-1, cs_, ct_ + 20 * size_});
        points_.push_back({-1, cs_ + 20 * size_, ct_ - size_});
        triangles_.push_back(counterClockwise(n, n + 1, n + 2));
        for (int p = 0; p < n; ++p) insert(p);
        // Helper triangles go before edge recovery, so flips and cavities work on real points
        // alone and no triangle refers to the indices that the resize below removes.
        std::erase_if(triangles_, [n](Triangle const& t) { return t[0] >= n || t[1] >= n || t[2] >= n; });

        for (auto const& [a, b] : segments_)
            if (a != b) recoverByFlips(a, b);
        for (auto const& [a, b] : segments_)
            if (a != b && !present(a, b)) recoverByCavity(a, b);
        points_.resize(n);
    }

    // Replaces edges that cross (a, b) by the other diagonal of their two triangles, one per
    // sweep, until (a, b) exists or no crossing edge can be flipped. The new diagonal may cross
    // the segment again, so the sweep count is capped: 100 triangles allow 464 sweeps.
    void recoverByFlips(int a, int b)
    {
        std::size_t const limit = 4 * triangles_.size() + 64;
        for (std::size_t sweep = 0; sweep < limit && !present(a, b); ++sweep)
        {
            bool flipped = false;
            for (std::size_t i = 0; i < triangles_.size() && !flipped; ++i)
                for (int k = 0; k < 3 && !flipped; ++k)
                {
                    int const w = triangles_[i][k], x = triangles_[i][(k + 1) % 3];
                    if (!crosses(w, x, a, b)) continue;
                    int first = -1, second = -1;
                    for (std::size_t j = 0; j < triangles_.size(); ++j)
                    {
                        auto const& t = triangles_[j];
                        if (std::find(t.begin(), t.end(), w) == t.end() || std::find(t.begin(), t.end(), x) == t.end())
                            continue;
                        (first < 0 ? first : second) = static_cast<int>(j);
                        if (second >= 0) break;
                    }
                    if (first < 0 || second < 0) continue;
                    auto opposite = [&](Triangle const& t) {
                        for (int c : t)
                            if (c != w && c != x) return c;
                        return -1;
                    };
                    int const p = opposite(triangles_[first]), q = opposite(triangles_[second]);
                    // The diagonals w-x and p-q must each separate the ends of the other. In a
                    // non-convex quadrilateral the two new triangles would overlap.
                    if (!(orientation(w, x, p) * orientation(w, x, q) < 0.0 &&
                          orientation(p, q, w) * orientation(p, q, x) < 0.0))
                        continue;
                    // Erasing the higher index first keeps the lower one valid. The list changes
                    // under the loops here, so setting flipped ends them and the next sweep starts
                    // over.
                    triangles_.erase(triangles_.begin() + std::max(first, second));
                    triangles_.erase(triangles_.begin() + std::min(first, second));
                    triangles_.push_back(counterClockwise(w, p, q));
                    triangles_.push_back(counterClockwise(p, x, q));
                    flipped = true;
                }
            if (!flipped) break;
        }
    }

    // Removes the triangles that (a, b) passes through and fills the two polygons on either side
    // of it, which both have (a, b) as an edge. The early returns come before the first erase, so
    // giving up leaves the triangulation as it was.
    void recoverByCavity(int a, int b)
    {
        std::vector<int> collected;
        for (std::size_t i = 0; i < triangles_.size(); ++i)
            for (int k = 0; k < 3; ++k)
                if (crosses(triangles_[i][k], triangles_[i][(k + 1) % 3], a, b))
                {
                    collected.push_back(static_cast<int>(i));
                    break;
                }
        std::map<Edge, int> uses;
        for (int i : collected)
            for (int k = 0; k < 3; ++k) ++uses[undirected(triangles_[i][k], triangles_[i][(k + 1) % 3])];
        std::map<int, std::vector<int>> adjacency;
        for (auto const& [edge, count] : uses)
            if (count == 1)
            {
                adjacency[edge.first].push_back(edge.second);
                adjacency[edge.second].push_back(edge.first);
            }
        if (!adjacency.contains(a) || !adjacency.contains(b)) return;
        std::vector<int> walk{a};
        std::set<Edge> walked;
        int previous = -1, current = a;
        bool closed = false;
        while (true)
        {
            int next = -1;
            for (int candidate : adjacency[current])
                if (candidate != previous && !walked.contains(undirected(current, candidate)))
                {
                    next = candidate;
                    break;
                }
            if (next < 0) return;
            walked.insert(undirected(current, next));
            if (next == a)
            {
                closed = true;
                break;
            }
            walk.push_back(next);
            if (walk.size() > adjacency.size() + 2) return;
            previous = current;
            current = next;
        }
        if (!closed) return;
        auto const at = std::find(walk.begin(), walk.end(), b);
        if (at == walk.end()) return;
        // For a walk a, p, b, q the first polygon is a, p, b and the second b, q, a; the closing
        // edge of each is the segment itself.
        std::vector<int> first(walk.begin(), at + 1);
        std::vector<int> second(at, walk.end());
        second.push_back(a);
        std::sort(collected.rbegin(), collected.rend());
        for (int i : collected) triangles_.erase(triangles_.begin() + i);
        clipEars(first);
        clipEars(second);
    }

    // Triangulates a simple polygon by cutting off one convex corner at a time; five points give
    // three triangles. It stops when two points remain or no corner qualifies.
    void clipEars(std::vector<int> polygon)
    {
        std::size_t const m0 = polygon.size();
        double area = 0.0;
        for (std::size_t i = 0; i < m0; ++i)
        {
            auto const& p = points_[polygon[i]];
            auto const& q = points_[polygon[(i + 1) % m0]];
            area += p.s * q.t - q.s * p.t;
        }
        if (area < 0.0) std::reverse(polygon.begin(), polygon.end());
        std::size_t cuts = 0;
        while (polygon.size() >= 3 && cuts < m0 * m0 + 16)
        {
            bool found = false;
            std::size_t const m = polygon.size();
            for (std::size_t j = 0; j < m && !found; ++j)
            {
                int const prev = polygon[(j + m - 1) % m], cur = polygon[j], next = polygon[(j + 1) % m];
                if (!(orientation(prev, cur, next) > 0.0)) continue;
                bool empty = true;
                for (int other : polygon)
                {
                    if (other == prev || other == cur || other == next) continue;
                    if (orientation(prev, cur, other) >= 0.0 && orientation(cur, next, other) >= 0.0 &&
                        orientation(next, prev, other) >= 0.0)
                    {
                        empty = false;
                        break;
                    }
                }
                if (!empty) continue;
                triangles_.push_back({prev, cur, next});
                polygon.erase(polygon.begin() + static_cast<std::ptrdiff_t>(j));
                ++cuts;
                found = true;
            }
            if (!found) break;
        }
    }

    // Labels triangles 1 for inside and 0 for outside by flooding inwards from the hull and
    // changing the label at each segment. A triangle at an outer loop edge starts with 1, and one
    // reached across a hole's rim gets 1 - 1 = 0.
    std::vector<int> collectInsideTriangles() const
    {
        std::set<Edge> segments;
        for (auto const& [a, b] : segments_)
            if (a != b) segments.insert(undirected(a, b));
        std::map<Edge, std::vector<int>> users;
        for (std::size_t i = 0; i < triangles_.size(); ++i)
            for (int k = 0; k < 3; ++k)
                users[undirected(triangles_[i][k], triangles_[i][(k + 1) % 3])].push_back(static_cast<int>(i));
        std::vector<int> label(triangles_.size(), -1);
        std::deque<int> queue;
        for (std::size_t i = 0; i < triangles_.size(); ++i)
            for (int k = 0; k < 3; ++k)
            {
                auto const edge = undirected(triangles_[i][k], triangles_[i][(k + 1) % 3]);
                // An edge with one user is on the hull: if it is a segment the region begins right
                // there, otherwise the triangle fills a concave bay outside the outer loop.
                if (users[edge].size() != 1) continue;
                label[i] = segments.contains(edge) ? 1 : 0;
                queue.push_back(static_cast<int>(i));
                break;
            }
        while (!queue.empty())
        {
            int const i = queue.front();
            queue.pop_front();
            for (int k = 0; k < 3; ++k)
            {
                auto const edge = undirected(triangles_[i][k], triangles_[i][(k + 1) % 3]);
                for (int j : users[edge])
                    if (j != i && label[j] < 0)
                    {
                        label[j] = segments.contains(edge) ? 1 - label[i] : label[i];
                        queue.push_back(j);
                    }
            }
        }
        std::vector<int> inside;
        for (std::size_t i = 0; i < triangles_.size(); ++i)
            if (label[i] == 1 && std::abs(orientation(triangles_[i][0], triangles_[i][1], triangles_[i][2])) >= 1e-16)
                inside.push_back(static_cast<int>(i));
        return inside;
    }

    // Even-odd rule over one loop.
    static bool insideLoop(std::vector<LoopPoint> const& loop, double s, double t)
    {
        bool inside = false;
        for (std::size_t i = 0; i < loop.size(); ++i)
        {
            auto const& p = loop[i];
            auto const& q = loop[(i + 1) % loop.size()];
            double const low = std::min(p.t, q.t), high = std::max(p.t, q.t);
            // The half-open range counts a vertex between two rising edges once, and excludes
            // level edges, for which the division below would be by zero.
            if (!(t >= low && t < high)) continue;
            double const sAt = p.s + (t - p.t) * (q.s - p.s) / (q.t - p.t);
            if (sAt > s) inside = !inside;
        }
        return inside;
    }

    double distanceToSegments(double s, double t) const
    {
        double best = 1e150;
        for (auto const& [a, b] : segments_)
        {
            auto const& A = points_[a];
            auto const& B = points_[b];
            double const ds = B.s - A.s, dt = B.t - A.t;
            double const length2 = ds * ds + dt * dt;
            double u = length2 > 0.0 ? ((s - A.s) * ds + (t - A.t) * dt) / length2 : 0.0;
            u = std::clamp(u, 0.0, 1.0);
            best = std::min(best, std::hypot(A.s + u * ds - s, A.t + u * dt - t));
        }
        return best;
    }

    // Adds circumcentres of badly shaped or oversized triangles, rebuilding after each pass, until
    // nothing can be added or ten passes are done. Candidates are collected first, because the
    // rebuild replaces the triangles being read.
    void refine(double h)
    {
        for (int pass = 0; pass < 10; ++pass)
        {
            std::vector<LoopPoint> candidates;
            for (int i : collectInsideTriangles())
            {
                auto const& tri = triangles_[i];
                double const l1 = distance(tri[0], tri[1]), l2 = distance(tri[1], tri[2]), l3 = distance(tri[2], tri[0]);
                double const area2 = std::abs(orientation(tri[0], tri[1], tri[2]));
                if (area2 < 1e-18) continue;
                double const shortest = std::min({l1, l2, l3}), longest = std::max({l1, l2, l3});
                // With area2 as twice the area, the product over 2 * area2 is the circumradius. A
                // ratio to the shortest edge above 1.2 means a smallest angle below about 24.6
                // degrees; an equilateral triangle has 0.58 and is refined for size alone.
                bool const needs = (shortest > 0.0 && l1 * l2 * l3 / (2 * area2) / shortest > 1.2) || longest > h;
                if (!needs) continue;
                auto const& A = points_[tri[0]];
                double const bs = points_[tri[1]].s - A.s, bt = points_[tri[1]].t - A.t;
                double const qs = points_[tri[2]].s - A.s, qt = points_[tri[2]].t - A.t;
                double const d = 2 * (bs * qt - bt * qs);
                if (std::abs(d) < 1e-20 || outer_->empty()) continue;
                double const sc = A.s + (qt * (bs * bs + bt * bt) - bt * (qs * qs + qt * qt)) / d;
                double const tc = A.t + (bs * (qs * qs + qt * qt) - qs * (bs * bs + bt * bt)) / d;
                if (!insideLoop(*outer_, sc, tc)) continue;
                bool inHole = false;
                for (auto const& hole : *holes_) inHole = inHole || insideLoop(hole, sc, tc);
                if (inHole || distanceToSegments(sc, tc) < h / 2) continue;
                candidates.push_back({-1, sc, tc});
            }
            if (candidates.empty()) return;
            bool appended = false;
            for (auto const& c : candidates)
            {
                bool near = false;
                // The list already includes the candidates accepted in this pass, so two triangles
                // with the same circumcentre add it once.
                for (auto const& p : points_) near = near || std::hypot(p.s - c.s, p.t - c.t) < h / 4;
                if (near) continue;
                points_.push_back(c);
                appended = true;
            }
            if (!appended) return;
            triangulateConstrained();
        }
    }

    std::vector<LoopPoint> points_;
    std::vector<Edge> segments_;
    std::vector<Triangle> triangles_;
    std::unordered_map<int, int> index_; // surface vertex → point
    std::vector<LoopPoint> const* outer_ = nullptr;
    std::vector<std::vector<LoopPoint>> const* holes_ = nullptr;
    double cs_ = 0.0, ct_ = 0.0, size_ = 0.0;
};

} // namespace

PlanarTriangulation meshPlanarRegion(std::vector<LoopPoint> const& outer,
                                     std::vector<std::vector<LoopPoint>> const& holes)
{
    // A new object for each region, because points, segments and the vertex index accumulate in
    // it.
    PlanarMesher mesher;
    return mesher.mesh(outer, holes);
}

} // namespace vornel
