#include "Numerics/Cohomology/Cohomology.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/GlobalEntityNumbers.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>

namespace vornel::Numerics::Cohomology {

namespace {

// Orientation of `edge` in the face's list, 0 when the face does not hold it.
int orientation(EdgeTopology const& topology, int edge, int face)
{
    for (auto const& [e, o] : topology.faceEdges[face])
        if (e == edge) return o;
    return 0;
}

long roundHalfAway(double value)
{
    return std::lround(value);
}

// Breadth-first search from `start` over the graph that `neighbours(v)` lists. `through(v,
// entry)` names the node an entry leads to, or -1 when the search may not use it;
// `reached(v, entry, next)` records the step to a node seen for the first time.
template <typename Neighbours, typename Through, typename Reached>
void breadthFirst(int start, std::vector<bool>& visited, Neighbours const& neighbours, Through const& through,
                  Reached const& reached)
{
    if (visited[start]) return;
    visited[start] = true;
    std::deque<int> queue{start};
    while (!queue.empty())
    {
        int const v = queue.front();
        queue.pop_front();
        for (auto const& entry : neighbours(v))
        {
            int const next = through(v, entry);
            if (next < 0 || visited[next]) continue;
            visited[next] = true;
            reached(v, entry, next);
            queue.push_back(next);
        }
    }
}

std::string const stalledMessage = "DS ESTT stalled on all attempted spanning trees; the linking-number extended step "
                                   "is not implemented. This is not expected for physical coil geometries.";

// The cells, faces, edges and vertices the computation works on. A conforming mesh gives
// them as they are. A nonconforming one gives its finest complex: the faces that no face of
// a finer neighbour subdivides, each a cycle through the hanging vertices on its sides and
// lying between the cells on its two sides (a slave face between its own cell and the
// coarse cell whose face it lies in), so that every cell is closed by faces of the complex
// and the interface between conductor and insulator has no gaps where the refinement
// changes.
struct Complex
{
    int numVertices = 0;
    // Per edge: its first and second vertex, which orient it.
    std::vector<std::pair<int, int>> edgeEnds;
    EdgeTopology topology;
    // Per face: the cells on its two sides, -1 where there is none.
    std::vector<std::array<int, 2>> faceCells;
    std::vector<int> cellAttributes;
    // Per cell: its faces, in increasing order.
    std::vector<std::vector<int>> cellFaces;
};

EdgeTopology topologyOf(int numVertices, std::vector<std::pair<int, int>> const& edgeEnds,
                        std::vector<std::vector<int>> const& faceCycles)
{
    EdgeTopology topology;
    topology.numEdges = static_cast<int>(edgeEnds.size());
    topology.vertexEdges.assign(numVertices, {});
    for (int edge = 0; edge < topology.numEdges; ++edge)
    {
        auto const [a, b] = edgeEnds[edge];
        topology.edgeOfVertexPair[{std::min(a, b), std::max(a, b)}] = edge;
        topology.vertexEdges[a].emplace_back(edge, b);
        topology.vertexEdges[b].emplace_back(edge, a);
    }
    topology.faceEdges.assign(faceCycles.size(), {});
    topology.edgeFaces.assign(topology.numEdges, {});
    for (std::size_t face = 0; face < faceCycles.size(); ++face)
    {
        auto const& cycle = faceCycles[face];
        std::size_t const m = cycle.size();
        for (std::size_t i = 0; i < m; ++i)
        {
            int const w0 = cycle[i];
            int const w1 = cycle[(i + 1) % m];
            int const edge = topology.edgeOfVertexPair.at({std::min(w0, w1), std::max(w0, w1)});
            int const sign = edgeEnds[edge].first == w0 ? 1 : -1;
            topology.faceEdges[face].emplace_back(edge, sign);
            topology.edgeFaces[edge].push_back(static_cast<int>(face));
        }
    }
    return topology;
}

std::vector<std::pair<int, int>> meshEdgeEnds(mfem::Mesh const& mesh)
{
    std::vector<std::pair<int, int>> ends(mesh.GetNEdges());
    mfem::Array<int> v;
    for (int edge = 0; edge < mesh.GetNEdges(); ++edge)
    {
        mesh.GetEdgeVertices(edge, v);
        ends[edge] = {v[0], v[1]};
    }
    return ends;
}

std::vector<std::vector<int>> meshFaceCycles(mfem::Mesh const& mesh)
{
    std::vector<std::vector<int>> cycles(mesh.GetNumFaces());
    mfem::Array<int> v;
    for (int face = 0; face < mesh.GetNumFaces(); ++face)
    {
        mesh.GetFaceVertices(face, v);
        cycles[face].assign(v.begin(), v.end());
    }
    return cycles;
}

// The complex of a conforming mesh, in the mesh's own numbers.
Complex complexOf(mfem::Mesh const& mesh)
{
    Complex c;
    c.numVertices = mesh.GetNV();
    c.edgeEnds = meshEdgeEnds(mesh);
    c.topology = topologyOf(c.numVertices, c.edgeEnds, meshFaceCycles(mesh));
    c.cellAttributes.resize(mesh.GetNE());
    for (int e = 0; e < mesh.GetNE(); ++e) c.cellAttributes[e] = mesh.GetAttribute(e);
    c.cellFaces.assign(mesh.GetNE(), {});
    c.faceCells.assign(mesh.GetNumFaces(), {-1, -1});
    for (int f = 0; f < mesh.GetNumFaces(); ++f)
    {
        int e1 = -1;
        int e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        auto& cells = c.faceCells[f];
        int k = 0;
        for (int e : {e1, e2})
            if (e >= 0 && e < mesh.GetNE())
            {
                cells[k++] = e;
                c.cellFaces[e].push_back(f);
            }
    }
    return c;
}

std::vector<bool> spanningForest(int n, EdgeTopology const& topology, int root)
{
    std::vector<bool> forest(topology.numEdges, false);
    if (n == 0) return forest;
    std::vector<bool> visited(n, false);
    auto grow = [&](int start) {
        breadthFirst(
            start, visited, [&](int v) -> auto const& { return topology.vertexEdges[v]; },
            [](int, std::pair<int, int> const& entry) { return entry.second; },
            [&](int, std::pair<int, int> const& entry, int) { forest[entry.first] = true; });
    };
    grow(((root % n) + n) % n);
    for (int v = 1; v < n; ++v) grow(v);
    return forest;
}

bool propagate(EdgeTopology const& topology, std::map<int, int> const& target, std::vector<bool> const& forest,
               std::vector<double>& h)
{
    int const numFaces = static_cast<int>(topology.faceEdges.size());
    h.assign(topology.numEdges, 0.0);
    std::vector<bool> settled(forest.begin(), forest.end());
    settled.resize(topology.numEdges, false);
    auto targetOf = [&](int face) {
        auto const found = target.find(face);
        return found == target.end() ? 0.0 : static_cast<double>(found->second);
    };
    std::vector<int> open(numFaces, 0);
    std::vector<int> queue;
    for (int f = 0; f < numFaces; ++f)
    {
        for (auto const& [edge, o] : topology.faceEdges[f])
            if (!settled[edge]) ++open[f];
        if (open[f] == 1) queue.push_back(f);
    }
    for (std::size_t next = 0; next < queue.size(); ++next)
    {
        int const f = queue[next];
        if (open[f] != 1) continue;
        double s = 0.0;
        int u = -1;
        int ou = 0;
        for (auto const& [edge, o] : topology.faceEdges[f])
        {
            if (settled[edge])
                s += o * h[edge];
            else
                u = edge, ou = o;
        }
        h[u] = (targetOf(f) - s) * ou;
        settled[u] = true;
        for (int g : topology.edgeFaces[u])
        {
            --open[g];
            if (open[g] == 1) queue.push_back(g);
        }
    }
    if (std::find(settled.begin(), settled.end(), false) != settled.end()) return false;
    for (int f = 0; f < numFaces; ++f)
    {
        double sum = 0.0;
        for (auto const& [edge, o] : topology.faceEdges[f])
            sum += o * h[edge];
        if (std::abs(sum - targetOf(f)) > 1e-9)
            throw std::runtime_error("DS ESTT: delta h != t (orientation/cocycle bug).");
    }
    return true;
}

int period(int n, std::vector<std::pair<int, int>> const& edgeEnds, EdgeTopology const& topology,
           std::vector<double> const& h, std::vector<bool> const& insulatorEdges)
{
    std::vector<double> phi(n, 0.0);
    std::vector<bool> visited(n, false);
    for (int start = 0; start < n; ++start)
        breadthFirst(
            start, visited, [&](int v) -> auto const& { return topology.vertexEdges[v]; },
            [&](int, std::pair<int, int> const& entry) {
                return insulatorEdges[entry.first] ? entry.second : -1;
            },
            [&](int v, std::pair<int, int> const& entry, int other) {
                int const edge = entry.first;
                phi[other] =
                    edgeEnds[edge].first == v ? phi[v] + h[edge]
                                              : phi[v] - h[edge];
            });
    long p = 0;
    for (int edge = 0; edge < topology.numEdges; ++edge)
    {
        if (!insulatorEdges[edge]) continue;
        auto const [a, b] = edgeEnds[edge];
        long const r = roundHalfAway(phi[a] + h[edge] -
                                     phi[b]);
        if (r != 0) p = std::gcd(p, std::labs(r));
    }
    return static_cast<int>(p);
}

std::vector<std::vector<ds::InterfaceEdgeTerm>> interfaceGenerators(Complex const& c, std::set<int> const& conductors)
{
    EdgeTopology const& topology = c.topology;
    std::vector<int> interfaceFaces;
    for (std::size_t f = 0; f < c.faceCells.size(); ++f)
    {
        auto const [e1, e2] = c.faceCells[f];
        if (e1 < 0 || e2 < 0 || conductors.empty()) continue;
        bool const c1 = conductors.count(c.cellAttributes[e1]) > 0;
        bool const c2 = conductors.count(c.cellAttributes[e2]) > 0;
        if (c1 != c2) interfaceFaces.push_back(static_cast<int>(f));
    }
    int const numInterface = static_cast<int>(interfaceFaces.size());
    // Interface edge -> positions of its interface faces.
    std::map<int, std::vector<int>> interfaceEdges;
    for (int pos = 0; pos < numInterface; ++pos)
        for (auto const& [edge, o] : topology.faceEdges[interfaceFaces[pos]])
        {
            auto& faces = interfaceEdges[edge];
            if (faces.empty() || faces.back() != pos) faces.push_back(pos);
        }

    // Primal spanning forest of the surface graph.
    std::vector<int> parent(c.numVertices);
    std::iota(parent.begin(), parent.end(), 0);
    auto find = [&](int v) {
        while (parent[v] != v)
        {
            parent[v] = parent[parent[v]];
            v = parent[v];
        }
        return v;
    };
    std::set<int> tree;
    for (auto const& [edge, faces] : interfaceEdges)
    {
        auto const [a, b] = c.edgeEnds[edge];
        int const ra = find(a);
        int const rb = find(b);
        if (ra != rb)
        {
            parent[ra] = rb;
            tree.insert(edge);
        }
    }

    // Dual co-tree over the faces, across the edges that are not in the primal tree.
    std::vector<std::vector<std::pair<int, int>>> adjacency(numInterface);
    for (auto const& [edge, faces] : interfaceEdges)
    {
        if (tree.count(edge) > 0 || faces.size() != 2) continue;
        adjacency[faces[0]].emplace_back(faces[1], edge);
        adjacency[faces[1]].emplace_back(faces[0], edge);
    }
    std::vector<bool> visited(numInterface, false);
    std::vector<int> parentFace(numInterface, -1);
    std::vector<int> parentEdge(numInterface, -1);
    std::set<int> cotree;
    for (int start = 0; start < numInterface; ++start)
        breadthFirst(
            start, visited, [&](int face) -> auto const& { return adjacency[face]; },
            [](int, std::pair<int, int> const& entry) { return entry.first; },
            [&](int face, std::pair<int, int> const& entry, int neighbour) {
                parentFace[neighbour] = face;
                parentEdge[neighbour] = entry.second;
                cotree.insert(entry.second);
            });

    std::vector<std::vector<ds::InterfaceEdgeTerm>> generators;
    for (auto const& [leftover, faces] : interfaceEdges)
    {
        if (tree.count(leftover) > 0 || cotree.count(leftover) > 0) continue;
        // A border or non-manifold edge has no closed dual walk through exactly two faces.
        if (faces.size() != 2) continue;
        int const a = faces[0];
        int const b = faces[1];
        std::vector<int> chainA;
        for (int f = a; f >= 0; f = parentFace[f]) chainA.push_back(f);
        std::vector<int> chainB;
        int meeting = -1;
        for (int f = b; f >= 0; f = parentFace[f])
        {
            chainB.push_back(f);
            if (std::find(chainA.begin(), chainA.end(), f) != chainA.end())
            {
                meeting = f;
                break;
            }
        }
        // The two faces lie in different co-tree components: no closed walk either.
        if (meeting < 0) continue;
        std::vector<int> walk;
        for (int f : chainA)
        {
            walk.push_back(f);
            if (f == meeting) break;
        }
        for (int k = static_cast<int>(chainB.size()) - 2; k >= 0; --k) walk.push_back(chainB[k]);
        std::vector<int> walkEdges;
        for (std::size_t k = 0; k + 1 < walk.size(); ++k)
        {
            int const x = walk[k];
            int const y = walk[k + 1];
            walkEdges.push_back(parentFace[x] == y ? parentEdge[x]
                                                                             : parentEdge[y]);
        }
        walkEdges.push_back(leftover);
        std::map<int, int> sums;
        int coefficient = 1;
        sums[walkEdges[0]] += coefficient;
        for (std::size_t k = 1; k < walkEdges.size(); ++k)
        {
            int const face = interfaceFaces[walk[k]];
            int const u = walkEdges[k - 1];
            int const w = walkEdges[k];
            coefficient = -coefficient * orientation(topology, u, face) * orientation(topology, w, face);
            sums[w] += coefficient;
        }
        std::vector<ds::InterfaceEdgeTerm> generator;
        for (auto const& [edge, value] : sums)
            if (value != 0) generator.push_back({edge, value});
        generators.push_back(std::move(generator));
    }
    return generators;
}

// What the extensions need of one complex.
struct Preparation
{
    std::vector<bool> conductorFaces;
    std::vector<bool> insulatorEdges;
    std::vector<std::vector<ds::InterfaceEdgeTerm>> interfaceGenerators;
    std::vector<int> roots;
    std::vector<std::map<int, int>> targets;
};

Preparation prepare(Complex const& c, std::set<int> const& conductors)
{
    Preparation p;
    auto isConductor = [&](int cell) {
        return cell >= 0 && conductors.count(c.cellAttributes[cell]) > 0;
    };
    p.conductorFaces.assign(c.faceCells.size(), false);
    for (std::size_t f = 0; f < c.faceCells.size(); ++f)
        p.conductorFaces[f] = isConductor(c.faceCells[f][0]) || isConductor(c.faceCells[f][1]);
    p.insulatorEdges.assign(c.topology.numEdges, false);
    for (std::size_t cell = 0; cell < c.cellFaces.size(); ++cell)
    {
        if (isConductor(static_cast<int>(cell))) continue;
        for (int face : c.cellFaces[cell])
            for (auto const& [edge, o] : c.topology.faceEdges[face])
                p.insulatorEdges[edge] = true;
    }
    p.interfaceGenerators = interfaceGenerators(c, conductors);
    p.roots = ds::spanningTreeRoots(c.numVertices);
    for (auto const& generator : p.interfaceGenerators)
    {
        std::map<int, int> target;
        for (auto const& term : generator)
            for (int face : c.topology.edgeFaces[term.edge])
                if (p.conductorFaces[face])
                    target[face] += term.coefficient * orientation(c.topology, term.edge, face);
        p.targets.push_back(std::move(target));
    }
    return p;
}

// An accepted extension: an integer edge cochain closed on the insulator, and its period.
struct Accepted
{
    std::vector<double> h;
    int period;
};

// The extensions of the interface generators that are neither exact on the insulator nor
// dependent on earlier ones, each the smallest of those the roots give.
std::vector<Accepted> acceptedExtensions(Complex const& c, Preparation const& p)
{
    std::vector<Accepted> accepted;
    for (auto const& target : p.targets)
    {
        std::vector<double> best;
        double bestSize = 0.0;
        bool found = false;
        std::vector<double> h;
        for (int root : p.roots)
        {
            if (!propagate(c.topology, target, spanningForest(c.numVertices, c.topology, root), h)) continue;
            double size = 0.0;
            for (int edge = 0; edge < c.topology.numEdges; ++edge)
                if (p.insulatorEdges[edge]) size += std::abs(h[edge]);
            if (!found || size < bestSize)
            {
                best = h;
                bestSize = size;
                found = true;
            }
        }
        if (!found) throw std::runtime_error(stalledMessage);
        int const periodOfBest = period(c.numVertices, c.edgeEnds, c.topology, best, p.insulatorEdges);
        if (periodOfBest == 0) continue;
        // Circulations proportional to an accepted generator's, with either sign, add
        // nothing new.
        bool independent = true;
        std::vector<double> combination(best.size());
        for (auto const& earlier : accepted)
        {
            for (double sign : {-1.0, 1.0})
            {
                for (std::size_t e = 0; e < best.size(); ++e)
                    combination[e] = earlier.period * best[e] + sign * periodOfBest * earlier.h[e];
                if (period(c.numVertices, c.edgeEnds, c.topology, combination, p.insulatorEdges) == 0)
                    independent = false;
            }
            if (!independent) break;
        }
        if (independent) accepted.push_back({std::move(best), periodOfBest});
    }
    return accepted;
}

// What one process knows of the mesh, in global numbers: each vertex with its position and,
// for a hanging vertex, the weights with which the lowest-order continuous space takes its
// value from the vertices that are not hanging (a row of the prolongation); each edge with
// its ends and whether it carries a degree of freedom of its own; each face with its corners,
// the face it lies in when it is a slave face, and the cells on its sides.
struct Records
{
    struct Vertex
    {
        long id;
        std::array<double, 3> x;
        std::vector<std::pair<long, double>> row;
    };
    struct Edge
    {
        long a;
        long b;
        bool own;
    };
    struct Face
    {
        std::vector<long> corners;
        // Its own number where it carries a degree of freedom, else -1; for a slave face,
        // the number of the face it lies in, else -1.
        long number;
        long master;
        std::vector<int> cells;
    };
    std::vector<Vertex> vertices;
    std::vector<Edge> edges;
    std::vector<Face> faces;
    std::vector<int> cellAttributes;

    std::vector<double> encode() const
    {
        std::vector<double> out;
        out.push_back(static_cast<double>(vertices.size()));
        for (auto const& v : vertices)
        {
            out.insert(out.end(), {static_cast<double>(v.id), v.x[0], v.x[1], v.x[2], static_cast<double>(v.row.size())});
            for (auto const& [column, weight] : v.row) out.insert(out.end(), {static_cast<double>(column), weight});
        }
        out.push_back(static_cast<double>(edges.size()));
        for (auto const& e : edges)
            out.insert(out.end(), {static_cast<double>(e.a), static_cast<double>(e.b), e.own ? 1.0 : 0.0});
        out.push_back(static_cast<double>(faces.size()));
        for (auto const& f : faces)
        {
            out.insert(out.end(), {static_cast<double>(f.number), static_cast<double>(f.master),
                                   static_cast<double>(f.corners.size())});
            for (long v : f.corners) out.push_back(static_cast<double>(v));
            out.push_back(static_cast<double>(f.cells.size()));
            for (int cell : f.cells) out.push_back(cell);
        }
        out.push_back(static_cast<double>(cellAttributes.size()));
        for (int a : cellAttributes) out.push_back(a);
        return out;
    }

    // Appends the records encoded in `data` from position i on, their cells numbered after
    // ours.
    void append(std::vector<double> const& data, std::size_t i)
    {
        auto next = [&]() { return data.at(i++); };
        auto nextLong = [&]() { return std::lround(next()); };
        int const firstCell = static_cast<int>(cellAttributes.size());
        for (long n = nextLong(); n > 0; --n)
        {
            Vertex v{nextLong(), {}, {}};
            for (double& x : v.x) x = next();
            for (long k = nextLong(); k > 0; --k)
            {
                long const column = nextLong();
                v.row.emplace_back(column, next());
            }
            vertices.push_back(std::move(v));
        }
        for (long n = nextLong(); n > 0; --n)
        {
            long const a = nextLong();
            long const b = nextLong();
            edges.push_back({a, b, next() != 0.0});
        }
        for (long n = nextLong(); n > 0; --n)
        {
            Face f{{}, nextLong(), nextLong(), {}};
            for (long k = nextLong(); k > 0; --k) f.corners.push_back(nextLong());
            for (long k = nextLong(); k > 0; --k) f.cells.push_back(firstCell + static_cast<int>(nextLong()));
            faces.push_back(std::move(f));
        }
        for (long n = nextLong(); n > 0; --n) cellAttributes.push_back(static_cast<int>(nextLong()));
    }
};

// The cells on either side of face f that this process holds, not a neighbour's.
void addCellsOfFace(mfem::Mesh const& mesh, int f, std::vector<int>& cells)
{
    int e1 = -1;
    int e2 = -1;
    mesh.GetFaceElements(f, &e1, &e2);
    for (int e : {e1, e2})
        if (e >= 0 && e < mesh.GetNE()) cells.push_back(e);
}

void addCellAttributes(mfem::Mesh const& mesh, Records& r)
{
    for (int e = 0; e < mesh.GetNE(); ++e) r.cellAttributes.push_back(mesh.GetAttribute(e));
}

// The records of a serial conforming mesh, in its own numbers.
Records recordsOf(mfem::Mesh const& mesh)
{
    Records r;
    for (int v = 0; v < mesh.GetNV(); ++v)
    {
        double const* x = mesh.GetVertex(v);
        std::array<double, 3> position{};
        for (int d = 0; d < std::min(3, mesh.SpaceDimension()); ++d) position[d] = x[d];
        r.vertices.push_back({v, position, {}});
    }
    for (auto const& [a, b] : meshEdgeEnds(mesh)) r.edges.push_back({a, b, true});
    mfem::Array<int> corners;
    for (int f = 0; f < mesh.GetNumFaces(); ++f)
    {
        mesh.GetFaceVertices(f, corners);
        Records::Face face{{corners.begin(), corners.end()}, -1, -1, {}};
        addCellsOfFace(mesh, f, face.cells);
        r.faces.push_back(std::move(face));
    }
    addCellAttributes(mesh, r);
    return r;
}

// The rows of a space's dof-to-true-dof matrix: (global true dof, weight), zeros left out,
// sorted.
class ProlongationRows
{
  public:
    explicit ProlongationRows(mfem::ParFiniteElementSpace& space)
        : P_(*space.Dof_TrueDof_Matrix()), first_(space.GetMyTDofOffset())
    {
        P_.GetDiag(diag_);
        P_.GetOffd(offd_, columns_);
    }
    std::vector<std::pair<long, double>> operator()(int dof) const
    {
        std::vector<std::pair<long, double>> row;
        for (int k = diag_.GetI()[dof]; k < diag_.GetI()[dof + 1]; ++k)
            if (diag_.GetData()[k] != 0.0) row.emplace_back(static_cast<long>(first_ + diag_.GetJ()[k]), diag_.GetData()[k]);
        for (int k = offd_.GetI()[dof]; k < offd_.GetI()[dof + 1]; ++k)
            if (offd_.GetData()[k] != 0.0) row.emplace_back(static_cast<long>(columns_[offd_.GetJ()[k]]), offd_.GetData()[k]);
        std::ranges::sort(row);
        return row;
    }

  private:
    mfem::HypreParMatrix& P_;
    HYPRE_BigInt first_;
    mfem::SparseMatrix diag_;
    mfem::SparseMatrix offd_;
    HYPRE_BigInt* columns_ = nullptr;
};

bool ownsItsDof(std::vector<std::pair<long, double>> const& row)
{
    return row.size() == 1 && std::abs(row.front().second) == 1.0;
}

// The records of this process's part of a distributed mesh. The numbers of vertices, edges
// and faces that carry a degree of freedom are those of the lowest-order spaces, which the
// rows of hanging entities refer to. Collective.
Records recordsOf(mfem::ParMesh const& mesh)
{
    auto& pmesh = const_cast<mfem::ParMesh&>(mesh);
    mfem::Array<HYPRE_BigInt> vertexIds;
    GlobalEntityNumbers::vertices(mesh, vertexIds);
    bool const nonconforming = mesh.Nonconforming();
    int const dim = mesh.Dimension();
    std::unique_ptr<mfem::FiniteElementCollection> nodes, edges, faces;
    std::unique_ptr<mfem::ParFiniteElementSpace> nodeSpace, edgeSpace, faceSpace;
    std::unique_ptr<ProlongationRows> nodeRows, edgeRows, faceRows;
    if (nonconforming)
    {
        nodes = std::make_unique<mfem::H1_FECollection>(1, dim);
        edges = std::make_unique<mfem::ND_FECollection>(1, dim);
        faces = std::make_unique<mfem::RT_FECollection>(0, dim);
        nodeSpace = std::make_unique<mfem::ParFiniteElementSpace>(&pmesh, nodes.get());
        edgeSpace = std::make_unique<mfem::ParFiniteElementSpace>(&pmesh, edges.get());
        faceSpace = std::make_unique<mfem::ParFiniteElementSpace>(&pmesh, faces.get());
        nodeRows = std::make_unique<ProlongationRows>(*nodeSpace);
        edgeRows = std::make_unique<ProlongationRows>(*edgeSpace);
        faceRows = std::make_unique<ProlongationRows>(*faceSpace);
    }
    Records r;
    Parallel::agreeOnFailure("", [&] {
        mfem::Array<int> dofs;
        for (int v = 0; v < mesh.GetNV(); ++v)
        {
            double const* x = mesh.GetVertex(v);
            std::array<double, 3> position{};
            for (int d = 0; d < std::min(3, mesh.SpaceDimension()); ++d) position[d] = x[d];
            Records::Vertex vertex{static_cast<long>(vertexIds[v]), position, {}};
            if (nonconforming)
            {
                nodeSpace->GetVertexDofs(v, dofs);
                auto row = (*nodeRows)(mfem::FiniteElementSpace::DecodeDof(dofs[0]));
                if (!ownsItsDof(row)) vertex.row = std::move(row);
            }
            r.vertices.push_back(std::move(vertex));
        }
        mfem::Array<int> ends;
        for (int e = 0; e < mesh.GetNEdges(); ++e)
        {
            mesh.GetEdgeVertices(e, ends);
            bool own = true;
            if (nonconforming)
            {
                edgeSpace->GetEdgeDofs(e, dofs);
                own = ownsItsDof((*edgeRows)(mfem::FiniteElementSpace::DecodeDof(dofs[0])));
            }
            r.edges.push_back({static_cast<long>(vertexIds[ends[0]]), static_cast<long>(vertexIds[ends[1]]), own});
        }
        mfem::Array<int> corners;
        for (int f = 0; f < mesh.GetNumFaces(); ++f)
        {
            mesh.GetFaceVertices(f, corners);
            Records::Face face{{}, -1, -1, {}};
            for (int v : corners) face.corners.push_back(static_cast<long>(vertexIds[v]));
            if (nonconforming)
            {
                faceSpace->GetFaceDofs(f, dofs);
                auto const row = (*faceRows)(mfem::FiniteElementSpace::DecodeDof(dofs[0]));
                if (ownsItsDof(row))
                    face.number = row.front().first;
                else if (row.size() == 1)
                    face.master = row.front().first;
            }
            addCellsOfFace(mesh, f, face.cells);
            r.faces.push_back(std::move(face));
        }
        addCellAttributes(mesh, r);
    });
    return r;
}

// The complex of the records, numbered the same whatever the partition or the numbering of
// the mesh: vertices by position, faces by their vertices, edges by their ends. With it, the
// vertices' global numbers, the rows of the hanging vertices, and the edges that carry a
// degree of freedom of their own, each as the chain of the complex's vertices along it.
struct Canonical
{
    Complex complex;
    std::vector<long> ids;
    std::unordered_map<long, int> indexOf;
    std::vector<std::vector<std::pair<long, double>>> rows;
    std::vector<int> hanging;
    std::vector<std::vector<int>> ownEdges;
};

Canonical canonicalOf(Records const& records)
{
    Canonical k;
    // Vertices, each once, in the order of their positions. The processes that hold a vertex
    // place it by their own cells' nodes, which may round apart: each vertex is taken once by
    // its number, and positions are compared on a grid far finer than any cell and far coarser
    // than rounding, so that neither the copy taken nor the partition changes the order.
    std::vector<Records::Vertex const*> vertices;
    vertices.reserve(records.vertices.size());
    double extent = 0.0;
    for (auto const& v : records.vertices)
    {
        vertices.push_back(&v);
        for (double x : v.x) extent = std::max(extent, std::abs(x));
    }
    double const quantum = std::ldexp(extent > 0.0 ? extent : 1.0, -36);
    auto const place = [quantum](Records::Vertex const* v) {
        return std::tuple(std::llround(v->x[0] / quantum), std::llround(v->x[1] / quantum),
                          std::llround(v->x[2] / quantum), v->id);
    };
    std::ranges::sort(vertices, {}, [](auto const* v) { return v->id; });
    vertices.erase(std::unique(vertices.begin(), vertices.end(), [](auto const* a, auto const* b) { return a->id == b->id; }),
                   vertices.end());
    std::ranges::sort(vertices, {}, place);
    int const n = static_cast<int>(vertices.size());
    k.ids.resize(n);
    k.rows.resize(n);
    k.indexOf.reserve(n);
    // The hanging vertices by the first vertex of their rows' support.
    std::unordered_map<long, std::vector<int>> hangingFrom;
    for (int v = 0; v < n; ++v)
    {
        auto const& vertex = *vertices[v];
        k.ids[v] = vertex.id;
        k.indexOf.emplace(vertex.id, v);
        if (vertex.row.empty())
        {
            k.rows[v] = {{vertex.id, 1.0}};
            continue;
        }
        k.rows[v] = vertex.row;
        k.hanging.push_back(v);
        hangingFrom[vertex.row.front().first].push_back(v);
    }

    // The vertices strictly between u and w, in order: those whose row lies on the segment
    // between the rows of u and w, as the hanging vertices of an edge split by refinement do.
    auto along = [&](int u, int w) {
        if (hangingFrom.empty()) return std::vector<int>{u, w};
        std::vector<int> candidates;
        for (int end : {u, w})
            for (auto const& entry : k.rows[end])
                if (auto const found = hangingFrom.find(entry.first); found != hangingFrom.end())
                    candidates.insert(candidates.end(), found->second.begin(), found->second.end());
        std::vector<std::pair<double, int>> inside;
        if (candidates.empty()) return std::vector<int>{u, w};
        std::ranges::sort(candidates);
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        // The union of the two rows' columns, with the weight of each end there.
        std::vector<std::tuple<long, double, double>> ends;
        for (auto const& [column, weight] : k.rows[u]) ends.emplace_back(column, weight, 0.0);
        for (auto const& [column, weight] : k.rows[w])
        {
            auto found = std::ranges::find(ends, column, [](auto const& end) { return std::get<0>(end); });
            if (found == ends.end())
                ends.emplace_back(column, 0.0, weight);
            else
                std::get<2>(*found) = weight;
        }
        for (int m : candidates)
        {
            if (m == u || m == w) continue;
            auto const& row = k.rows[m];
            auto weightOf = [&](long column) {
                auto const found = std::ranges::find(row, column, [](auto const& entry) { return entry.first; });
                return found == row.end() ? 0.0 : found->second;
            };
            if (!std::ranges::all_of(row, [&](auto const& entry) {
                    return std::ranges::find(ends, entry.first, [](auto const& end) { return std::get<0>(end); }) !=
                           ends.end();
                }))
                continue;
            double t = -1.0;
            for (auto const& [column, atU, atW] : ends)
                if (std::abs(atW - atU) > 1e-12)
                {
                    t = (weightOf(column) - atU) / (atW - atU);
                    break;
                }
            if (!(t > 1e-12 && t < 1.0 - 1e-12)) continue;
            bool onSegment = true;
            for (auto const& [column, atU, atW] : ends)
                onSegment = onSegment && std::abs(weightOf(column) - ((1.0 - t) * atU + t * atW)) < 1e-9;
            if (onSegment) inside.emplace_back(t, m);
        }
        std::ranges::sort(inside);
        std::vector<int> chain{u};
        for (auto const& [t, m] : inside) chain.push_back(m);
        chain.push_back(w);
        return chain;
    };

    // Faces, each once with all the cells that hold it; a face that slave faces lie in is
    // replaced by them, and its cell lies on their other side.
    // A face is known by its sorted corners; no cell of the meshes taken has more than four.
    using Key = std::array<int, 4>;
    struct FaceEntry
    {
        Key key;
        std::vector<int> corners;
        long number = -1;
        long master = -1;
        std::vector<int> cells;
    };
    std::vector<FaceEntry> entries;
    entries.reserve(records.faces.size());
    for (auto const& f : records.faces)
    {
        FaceEntry entry;
        entry.key.fill(-1);
        if (f.corners.size() > entry.key.size())
            throw std::runtime_error("Cohomology: a face with more than four corners.");
        for (long v : f.corners) entry.corners.push_back(k.indexOf.at(v));
        std::ranges::copy(entry.corners, entry.key.begin());
        std::sort(entry.key.begin(), entry.key.begin() + static_cast<std::ptrdiff_t>(entry.corners.size()));
        entry.number = f.number;
        entry.master = f.master;
        entry.cells = f.cells;
        entries.push_back(std::move(entry));
    }
    std::ranges::sort(entries, [](FaceEntry const& a, FaceEntry const& b) { return a.key < b.key; });
    // Each face once, with the cells of all its records.
    std::vector<FaceEntry> faces;
    for (auto& entry : entries)
    {
        if (faces.empty() || faces.back().key != entry.key)
        {
            faces.push_back(std::move(entry));
            continue;
        }
        auto& face = faces.back();
        if (entry.number >= 0) face.number = entry.number;
        if (entry.master >= 0) face.master = entry.master;
        face.cells.insert(face.cells.end(), entry.cells.begin(), entry.cells.end());
    }
    // A face that slave faces lie in is replaced by them, and its cell lies on their other side.
    std::unordered_map<long, std::size_t> faceOfNumber;
    for (std::size_t f = 0; f < faces.size(); ++f)
        if (faces[f].number >= 0) faceOfNumber.emplace(faces[f].number, f);
    std::vector<bool> isMaster(faces.size(), false);
    for (auto& face : faces)
    {
        if (face.master < 0) continue;
        auto const found = faceOfNumber.find(face.master);
        if (found == faceOfNumber.end()) continue;
        isMaster[found->second] = true;
        auto const& cells = faces[found->second].cells;
        face.cells.insert(face.cells.end(), cells.begin(), cells.end());
    }

    std::vector<std::vector<int>> cycles;
    std::vector<std::vector<int>> cellsOfFace;
    for (std::size_t f = 0; f < faces.size(); ++f)
    {
        if (isMaster[f]) continue;
        auto const& corners = faces[f].corners;
        std::vector<int> cycle;
        std::size_t const m = corners.size();
        for (std::size_t i = 0; i < m; ++i)
        {
            auto const chain = along(corners[i], corners[(i + 1) % m]);
            cycle.insert(cycle.end(), chain.begin(), chain.end() - 1);
        }
        // From its least vertex, towards the lesser of that vertex's two neighbours.
        auto const least = std::ranges::min_element(cycle) - cycle.begin();
        std::ranges::rotate(cycle, cycle.begin() + least);
        if (cycle.size() > 2 && cycle.back() < cycle[1]) std::reverse(cycle.begin() + 1, cycle.end());
        cycles.push_back(std::move(cycle));
        auto cells = std::move(faces[f].cells);
        std::ranges::sort(cells);
        cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
        cellsOfFace.push_back(std::move(cells));
    }

    // The mesh's edges, split where vertices hang on them; those with a degree of freedom of
    // their own are kept as chains.
    std::vector<std::tuple<int, int, bool>> edges;
    edges.reserve(records.edges.size());
    for (auto const& e : records.edges)
    {
        int const a = k.indexOf.at(e.a);
        int const b = k.indexOf.at(e.b);
        edges.emplace_back(std::min(a, b), std::max(a, b), !e.own);
    }
    // Each edge once, first as one that carries a degree of freedom where any record says so.
    std::ranges::sort(edges);
    std::vector<std::pair<int, int>> pieces;
    for (std::size_t i = 0; i < edges.size(); ++i)
    {
        auto const [a, b, constrained] = edges[i];
        if (i > 0 && std::get<0>(edges[i - 1]) == a && std::get<1>(edges[i - 1]) == b) continue;
        auto const chain = along(a, b);
        for (std::size_t j = 0; j + 1 < chain.size(); ++j)
            pieces.emplace_back(std::min(chain[j], chain[j + 1]), std::max(chain[j], chain[j + 1]));
        if (!constrained) k.ownEdges.push_back(chain);
    }
    std::ranges::sort(pieces);
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    Complex& c = k.complex;
    c.numVertices = n;
    c.edgeEnds = std::move(pieces);
    c.topology = topologyOf(n, c.edgeEnds, cycles);
    c.cellAttributes = records.cellAttributes;
    c.cellFaces.assign(records.cellAttributes.size(), {});
    c.faceCells.assign(cycles.size(), {-1, -1});
    for (std::size_t f = 0; f < cycles.size(); ++f)
    {
        int side = 0;
        for (int cell : cellsOfFace[f])
        {
            if (side < 2) c.faceCells[f][side++] = cell;
            c.cellFaces[cell].push_back(static_cast<int>(f));
        }
    }
    return k;
}

// The generators on the edges that carry degrees of freedom, as (first vertex, second vertex,
// value / period) in global numbers. A generator h of the complex lives on its finest edges; on
// a nonconforming mesh it is first made conforming by subtracting the gradient of a potential
// q on the hanging vertices: with u a potential of h around a hanging vertex m, on the edge or
// face that m hangs from, q(m) = u(m) - sum_w P(m, w) u(w) over the vertices w of m's row, so
// that h - grad q is the gradient of the continuous interpolant of u there and its values on
// the hanging edges are those their rows give. It stays closed and in its class, and its value
// on an edge with a degree of freedom is its sum over the chain of finest edges along it.
std::vector<std::vector<ds::UnitPeriodEdge>> unitPeriodEdges(Canonical const& k, Preparation const& p,
                                                             std::vector<Accepted> const& accepted)
{
    Complex const& c = k.complex;
    auto patchHolds = [&](std::set<long> const& support, int v) {
        return std::ranges::all_of(k.rows[v],
                                   [&](auto const& entry) { return support.contains(entry.first); });
    };
    auto edgeBetween = [&](int a, int b) { return c.topology.edgeOfVertexPair.at({std::min(a, b), std::max(a, b)}); };
    std::vector<std::vector<ds::UnitPeriodEdge>> generators;
    for (auto const& generator : accepted)
    {
        auto const& h = generator.h;
        std::vector<double> q(c.numVertices, 0.0);
        std::vector<bool> visited(c.numVertices, false);
        std::vector<double> u(c.numVertices, 0.0);
        for (int m : k.hanging)
        {
            auto const& row = k.rows[m];
            std::set<long> support;
            for (auto const& [column, weight] : row) support.insert(column);
            std::vector<int> seen;
            visited[m] = true;
            u[m] = 0.0;
            seen.push_back(m);
            for (std::size_t i = 0; i < seen.size(); ++i)
            {
                int const v = seen[i];
                for (auto const& [edge, other] : c.topology.vertexEdges[v])
                {
                    if (visited[other] || !patchHolds(support, other)) continue;
                    visited[other] = true;
                    double const step = c.edgeEnds[edge].first == v
                                            ? h[edge]
                                            : -h[edge];
                    u[other] = u[v] + step;
                    seen.push_back(other);
                }
            }
            double value = 0.0;
            bool reached = true;
            for (auto const& [column, weight] : row)
            {
                auto const w = k.indexOf.find(column);
                reached = reached && w != k.indexOf.end() && visited[w->second];
                if (reached) value -= weight * u[w->second];
            }
            q[m] = reached ? value : 0.0;
            for (int v : seen) visited[v] = false;
        }
        std::vector<ds::UnitPeriodEdge> edges;
        for (auto const& chain : k.ownEdges)
        {
            double value = q[chain.front()] - q[chain.back()];
            bool insulator = false;
            for (std::size_t i = 0; i + 1 < chain.size(); ++i)
            {
                int const edge = edgeBetween(chain[i], chain[i + 1]);
                insulator = insulator || p.insulatorEdges[edge];
                value += c.edgeEnds[edge].first == chain[i] ? h[edge]
                                                                                      : -h[edge];
            }
            if (!insulator || std::abs(value) < 1e-9) continue;
            edges.push_back({static_cast<int>(k.ids[chain.front()]),
                             static_cast<int>(k.ids[chain.back()]),
                             value / generator.period});
        }
        if (!edges.empty()) generators.push_back(std::move(edges));
    }
    return generators;
}

std::vector<std::vector<ds::UnitPeriodEdge>> canonicalGenerators(Records const& records,
                                                                 std::set<int> const& conductorAttributes)
{
    Canonical const k = canonicalOf(records);
    Preparation const p = prepare(k.complex, conductorAttributes);
    return unitPeriodEdges(k, p, acceptedExtensions(k.complex, p));
}

void encode(std::vector<std::vector<ds::UnitPeriodEdge>> const& generators, std::vector<double>& buffer)
{
    buffer.clear();
    buffer.push_back(static_cast<double>(generators.size()));
    for (auto const& generator : generators)
    {
        buffer.push_back(static_cast<double>(generator.size()));
        for (auto const& edge : generator)
        {
            buffer.push_back(edge.fromVertex);
            buffer.push_back(edge.toVertex);
            buffer.push_back(edge.value);
        }
    }
}

std::vector<std::vector<ds::UnitPeriodEdge>> decode(std::vector<double> const& buffer)
{
    std::vector<std::vector<ds::UnitPeriodEdge>> generators;
    std::size_t i = 0;
    long const count = std::lround(buffer.at(i++));
    for (long g = 0; g < count; ++g)
    {
        long const edges = std::lround(buffer.at(i++));
        std::vector<ds::UnitPeriodEdge> generator;
        for (long k = 0; k < edges; ++k, i += 3)
            generator.push_back({static_cast<int>(std::lround(buffer.at(i))),
                                 static_cast<int>(std::lround(buffer.at(i + 1))), buffer.at(i + 2)});
        generators.push_back(std::move(generator));
    }
    return generators;
}

} // namespace

EdgeTopology buildEdgeTopology(mfem::Mesh const& mesh)
{
    return topologyOf(mesh.GetNV(), meshEdgeEnds(mesh), meshFaceCycles(mesh));
}

std::vector<bool> buildSpanningForest(mfem::Mesh const& mesh, EdgeTopology const& topology, int root)
{
    return spanningForest(mesh.GetNV(), topology, root);
}

bool propagateCochain(mfem::Mesh const& /*mesh*/, EdgeTopology const& topology, std::map<int, int> const& target,
                      std::vector<bool> const& forest, std::vector<double>& h)
{
    return propagate(topology, target, forest, h);
}

int cochainPeriod(mfem::Mesh const& mesh, EdgeTopology const& topology, std::vector<double> const& h,
                  std::vector<bool> const& insulatorEdges)
{
    return period(mesh.GetNV(), meshEdgeEnds(mesh), topology, h, insulatorEdges);
}

namespace ds {

std::vector<int> spanningTreeRoots(int n)
{
    return {0, n / 5, (2 * n) / 5, (3 * n) / 5, (4 * n) / 5, n / 2 + 1};
}

std::vector<std::vector<InterfaceEdgeTerm>> interfaceH1Generators(mfem::Mesh const& mesh,
                                                                  std::set<int> const& conductorAttributes)
{
    return interfaceGenerators(complexOf(mesh), conductorAttributes);
}

std::vector<std::vector<UnitPeriodEdge>> computeUnitPeriodGenerators(mfem::Mesh const& mesh,
                                                                     std::set<int> const& conductorAttributes)
{
    Complex const c = complexOf(mesh);
    Preparation const p = prepare(c, conductorAttributes);
    std::vector<std::vector<UnitPeriodEdge>> generators;
    for (auto const& generator : acceptedExtensions(c, p))
    {
        std::vector<UnitPeriodEdge> edges;
        for (int edge = 0; edge < c.topology.numEdges; ++edge)
        {
            int const e = edge;
            if (!p.insulatorEdges[e] || std::abs(generator.h[e]) < 0.5) continue;
            edges.push_back({c.edgeEnds[e].first, c.edgeEnds[e].second, generator.h[e] / generator.period});
        }
        if (!edges.empty()) generators.push_back(std::move(edges));
    }
    return generators;
}

std::vector<std::vector<GeneratorEdge>> computeFirstCohomologyGeneratorsDs(mfem::Mesh const& mesh,
                                                                           std::set<int> const& conductorAttributes)
{
    std::vector<std::vector<GeneratorEdge>> result;
    for (auto const& generator : canonicalGenerators(recordsOf(mesh), conductorAttributes))
    {
        std::vector<GeneratorEdge> edges;
        for (auto const& edge : generator)
            edges.push_back({edge.fromVertex, edge.toVertex, edge.value >= 0.0 ? 1 : -1});
        result.push_back(std::move(edges));
    }
    return result;
}

std::vector<std::vector<UnitPeriodEdge>> computeFirstCohomologyGeneratorsGatheredDs(
    mfem::ParMesh const& mesh, std::set<int> const& conductorAttributes)
{
    MPI_Comm const comm = mesh.GetComm();
    int rank = 0;
    int size = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &size);
    std::vector<double> const payload = recordsOf(mesh).encode();
    int const count = static_cast<int>(payload.size());
    std::vector<int> counts(rank == 0 ? size : 0);
    MPI_Gather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, comm);
    std::vector<int> offsets(counts.size(), 0);
    for (std::size_t r = 1; r < counts.size(); ++r) offsets[r] = offsets[r - 1] + counts[r - 1];
    std::vector<double> all(rank == 0 ? static_cast<std::size_t>(offsets.back() + counts.back()) : 0);
    MPI_Gatherv(payload.data(), count, MPI_DOUBLE, all.data(), counts.data(), offsets.data(), MPI_DOUBLE, 0, comm);

    // Process 0 computes; a failure there travels as a negative length followed by its
    // message, so that no process waits for a buffer that never comes.
    std::vector<double> buffer;
    std::string failure;
    if (rank == 0)
    {
        try
        {
            Records whole;
            for (std::size_t r = 0; r < counts.size(); ++r) whole.append(all, static_cast<std::size_t>(offsets[r]));
            encode(canonicalGenerators(whole, conductorAttributes), buffer);
        }
        catch (std::exception const& error)
        {
            failure = error.what();
        }
    }
    int length = failure.empty() ? static_cast<int>(buffer.size()) : -static_cast<int>(failure.size()) - 1;
    MPI_Bcast(&length, 1, MPI_INT, 0, comm);
    if (length < 0)
    {
        failure.resize(-length - 1);
        MPI_Bcast(failure.data(), -length - 1, MPI_CHAR, 0, comm);
        throw std::runtime_error(failure);
    }
    buffer.resize(length, 0.0);
    MPI_Bcast(buffer.data(), length, MPI_DOUBLE, 0, comm);
    return decode(buffer);
}

} // namespace ds

std::vector<std::vector<GeneratorEdge>> computeFirstCohomologyGenerators(mfem::ParMesh& mesh,
                                                                         std::set<int> const& conductorAttributes)
{
    // One process computes as several do, on the whole mesh numbered by its geometry: the cut
    // is the same whatever the partition.
    auto const gathered = ds::computeFirstCohomologyGeneratorsGatheredDs(mesh, conductorAttributes);
    mfem::Array<HYPRE_BigInt> global;
    GlobalEntityNumbers::vertices(mesh, global);
    std::unordered_map<long, int> localOf;
    for (int v = 0; v < global.Size(); ++v) localOf[static_cast<long>(global[v])] = v;
    std::vector<std::vector<GeneratorEdge>> result;
    for (auto const& generator : gathered)
    {
        std::vector<GeneratorEdge> local;
        for (auto const& edge : generator)
        {
            auto const from = localOf.find(edge.fromVertex);
            auto const to = localOf.find(edge.toVertex);
            if (from == localOf.end() || to == localOf.end()) continue;
            local.push_back({from->second, to->second, edge.value >= 0.0 ? 1 : -1});
        }
        result.push_back(std::move(local));
    }
    return result;
}

} // namespace vornel::Numerics::Cohomology
