#include "Numerics/Cohomology/Cohomology.hpp"

#include "Core/Mesh/GlobalEntityNumbers.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace vornel::Numerics::Cohomology {

namespace {

std::pair<int, int> edgeVertices(mfem::Mesh const& mesh, int edge)
{
    mfem::Array<int> v;
    mesh.GetEdgeVertices(edge, v);
    return {v[0], v[1]};
}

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

// What both drivers need of one mesh before extending.
struct Preparation
{
    EdgeTopology topology;
    std::vector<bool> conductorFaces;
    std::vector<bool> insulatorEdges;
    std::vector<std::vector<ds::InterfaceEdgeTerm>> interfaceGenerators;
    std::vector<int> roots;
    std::vector<std::map<int, int>> targets;
};

Preparation prepare(mfem::Mesh const& mesh, std::set<int> const& conductors)
{
    Preparation p;
    p.topology = buildEdgeTopology(mesh);
    auto isConductor = [&](int element) { return element >= 0 && conductors.count(mesh.GetAttribute(element)) > 0; };
    p.conductorFaces.assign(mesh.GetNumFaces(), false);
    for (int f = 0; f < mesh.GetNumFaces(); ++f)
    {
        int e1 = -1;
        int e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        p.conductorFaces[f] = isConductor(e1) || isConductor(e2);
    }
    p.insulatorEdges.assign(p.topology.numEdges, false);
    mfem::Array<int> edges;
    mfem::Array<int> orientations;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        if (isConductor(e)) continue;
        mesh.GetElementEdges(e, edges, orientations);
        for (int edge : edges) p.insulatorEdges[edge] = true;
    }
    p.interfaceGenerators = ds::interfaceH1Generators(mesh, conductors);
    p.roots = ds::spanningTreeRoots(mesh.GetNV());
    for (auto const& generator : p.interfaceGenerators)
    {
        std::map<int, int> target;
        for (auto const& term : generator)
            for (int face : p.topology.edgeFaces[term.edge])
                if (p.conductorFaces[face])
                    target[face] += term.coefficient * orientation(p.topology, term.edge, face);
        p.targets.push_back(std::move(target));
    }
    return p;
}

// Everything a process sends to build the whole mesh on process 0, as doubles: per local
// vertex (global number, x, y, z), then per element (attribute, geometry, vertex count,
// global vertex numbers).
std::vector<double> meshPayload(mfem::ParMesh const& mesh, mfem::Array<HYPRE_BigInt> const& global)
{
    std::vector<double> payload;
    payload.push_back(mesh.GetNV());
    for (int v = 0; v < mesh.GetNV(); ++v)
    {
        double const* x = mesh.GetVertex(v);
        payload.push_back(static_cast<double>(global[v]));
        for (int d = 0; d < 3; ++d) payload.push_back(d < mesh.SpaceDimension() ? x[d] : 0.0);
    }
    payload.push_back(mesh.GetNE());
    mfem::Array<int> vertices;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementVertices(e, vertices);
        payload.push_back(mesh.GetAttribute(e));
        payload.push_back(mesh.GetElementGeometry(e));
        payload.push_back(vertices.Size());
        for (int v : vertices) payload.push_back(static_cast<double>(global[v]));
    }
    return payload;
}

// The whole mesh from the payloads of all processes, vertices numbered by their global
// numbers.
mfem::Mesh meshFromPayloads(std::vector<double> const& all, std::vector<int> const& counts, int dim)
{
    std::map<long, std::array<double, 3>> coordinates;
    struct ElementRecord
    {
        int attribute;
        int geometry;
        std::vector<int> vertices;
    };
    std::vector<ElementRecord> elements;
    std::size_t offset = 0;
    for (int count : counts)
    {
        std::size_t const end = offset + static_cast<std::size_t>(count);
        std::size_t i = offset;
        int const nv = static_cast<int>(all[i++]);
        for (int v = 0; v < nv; ++v, i += 4) coordinates[std::lround(all[i])] = {all[i + 1], all[i + 2], all[i + 3]};
        int const ne = static_cast<int>(all[i++]);
        for (int e = 0; e < ne; ++e)
        {
            ElementRecord record{static_cast<int>(all[i]), static_cast<int>(all[i + 1]), {}};
            int const n = static_cast<int>(all[i + 2]);
            i += 3;
            for (int k = 0; k < n; ++k) record.vertices.push_back(static_cast<int>(std::lround(all[i++])));
            elements.push_back(std::move(record));
        }
        offset = end;
    }
    int const numVertices = coordinates.empty() ? 0 : static_cast<int>(coordinates.rbegin()->first) + 1;
    mfem::Mesh mesh(dim, numVertices, static_cast<int>(elements.size()), 0, 3);
    for (int v = 0; v < numVertices; ++v)
    {
        auto const found = coordinates.find(v);
        std::array<double, 3> const x = found == coordinates.end() ? std::array<double, 3>{} : found->second;
        mesh.AddVertex(x[0], x[1], x[2]);
    }
    for (auto const& record : elements)
    {
        mfem::Element* element = mesh.NewElement(record.geometry);
        element->SetVertices(record.vertices.data());
        element->SetAttribute(record.attribute);
        mesh.AddElement(element);
    }
    mesh.FinalizeTopology(false);
    return mesh;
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
    EdgeTopology topology;
    topology.numEdges = mesh.GetNEdges();
    topology.vertexEdges.assign(mesh.GetNV(), {});
    for (int edge = 0; edge < topology.numEdges; ++edge)
    {
        auto const [a, b] = edgeVertices(mesh, edge);
        topology.edgeOfVertexPair[{std::min(a, b), std::max(a, b)}] = edge;
        topology.vertexEdges[a].emplace_back(edge, b);
        topology.vertexEdges[b].emplace_back(edge, a);
    }
    topology.faceEdges.assign(mesh.GetNumFaces(), {});
    topology.edgeFaces.assign(topology.numEdges, {});
    mfem::Array<int> vertices;
    for (int face = 0; face < mesh.GetNumFaces(); ++face)
    {
        mesh.GetFaceVertices(face, vertices);
        int const m = vertices.Size();
        for (int i = 0; i < m; ++i)
        {
            int const w0 = vertices[i];
            int const w1 = vertices[(i + 1) % m];
            int const edge = topology.edgeOfVertexPair.at({std::min(w0, w1), std::max(w0, w1)});
            int const sign = edgeVertices(mesh, edge).first == w0 ? 1 : -1;
            topology.faceEdges[face].emplace_back(edge, sign);
            topology.edgeFaces[edge].push_back(face);
        }
    }
    return topology;
}

std::vector<bool> buildSpanningForest(mfem::Mesh const& mesh, EdgeTopology const& topology, int root)
{
    int const n = mesh.GetNV();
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

bool propagateCochain(mfem::Mesh const& /*mesh*/, EdgeTopology const& topology, std::map<int, int> const& target,
                      std::vector<bool> const& forest, std::vector<double>& h)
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
        for (auto const& [edge, o] : topology.faceEdges[f]) sum += o * h[edge];
        if (std::abs(sum - targetOf(f)) > 1e-9)
            throw std::runtime_error("DS ESTT: delta h != t (orientation/cocycle bug).");
    }
    return true;
}

int cochainPeriod(mfem::Mesh const& mesh, EdgeTopology const& topology, std::vector<double> const& h,
                  std::vector<bool> const& insulatorEdges)
{
    int const n = mesh.GetNV();
    std::vector<double> phi(n, 0.0);
    std::vector<bool> visited(n, false);
    for (int start = 0; start < n; ++start)
        breadthFirst(
            start, visited, [&](int v) -> auto const& { return topology.vertexEdges[v]; },
            [&](int, std::pair<int, int> const& entry) { return insulatorEdges[entry.first] ? entry.second : -1; },
            [&](int v, std::pair<int, int> const& entry, int other) {
                int const edge = entry.first;
                phi[other] = edgeVertices(mesh, edge).first == v ? phi[v] + h[edge] : phi[v] - h[edge];
            });
    long p = 0;
    for (int edge = 0; edge < topology.numEdges; ++edge)
    {
        if (!insulatorEdges[edge]) continue;
        auto const [a, b] = edgeVertices(mesh, edge);
        long const r = roundHalfAway(phi[a] + h[edge] - phi[b]);
        if (r != 0) p = std::gcd(p, std::labs(r));
    }
    return static_cast<int>(p);
}

namespace ds {

std::vector<int> spanningTreeRoots(int n)
{
    return {0, n / 5, (2 * n) / 5, (3 * n) / 5, (4 * n) / 5, n / 2 + 1};
}

std::vector<std::vector<InterfaceEdgeTerm>> interfaceH1Generators(mfem::Mesh const& mesh,
                                                                  std::set<int> const& conductorAttributes)
{
    EdgeTopology const topology = buildEdgeTopology(mesh);
    std::vector<int> interfaceFaces;
    for (int f = 0; f < mesh.GetNumFaces(); ++f)
    {
        int e1 = -1;
        int e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        if (e1 < 0 || e2 < 0 || conductorAttributes.empty()) continue;
        bool const c1 = conductorAttributes.count(mesh.GetAttribute(e1)) > 0;
        bool const c2 = conductorAttributes.count(mesh.GetAttribute(e2)) > 0;
        if (c1 != c2) interfaceFaces.push_back(f);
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
    std::vector<int> parent(mesh.GetNV());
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
        auto const [a, b] = edgeVertices(mesh, edge);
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

    std::vector<std::vector<InterfaceEdgeTerm>> generators;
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
            walkEdges.push_back(parentFace[x] == y ? parentEdge[x] : parentEdge[y]);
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
        std::vector<InterfaceEdgeTerm> generator;
        for (auto const& [edge, value] : sums)
            if (value != 0) generator.push_back({edge, value});
        generators.push_back(std::move(generator));
    }
    return generators;
}

std::vector<std::vector<UnitPeriodEdge>> computeUnitPeriodGenerators(mfem::Mesh const& mesh,
                                                                     std::set<int> const& conductorAttributes)
{
    Preparation const p = prepare(mesh, conductorAttributes);
    struct Accepted
    {
        std::vector<double> h;
        int period;
    };
    std::vector<Accepted> accepted;
    for (auto const& target : p.targets)
    {
        std::vector<double> best;
        double bestSize = 0.0;
        bool found = false;
        std::vector<double> h;
        for (int root : p.roots)
        {
            if (!propagateCochain(mesh, p.topology, target, buildSpanningForest(mesh, p.topology, root), h)) continue;
            double size = 0.0;
            for (int edge = 0; edge < p.topology.numEdges; ++edge)
                if (p.insulatorEdges[edge]) size += std::abs(h[edge]);
            if (!found || size < bestSize)
            {
                best = h;
                bestSize = size;
                found = true;
            }
        }
        if (!found) throw std::runtime_error(stalledMessage);
        int const period = cochainPeriod(mesh, p.topology, best, p.insulatorEdges);
        if (period == 0) continue;
        // Circulations proportional to an accepted generator's, with either sign, add
        // nothing new.
        bool independent = true;
        std::vector<double> combination(best.size());
        for (auto const& earlier : accepted)
        {
            for (double sign : {-1.0, 1.0})
            {
                for (std::size_t e = 0; e < best.size(); ++e)
                    combination[e] = earlier.period * best[e] + sign * period * earlier.h[e];
                if (cochainPeriod(mesh, p.topology, combination, p.insulatorEdges) == 0) independent = false;
            }
            if (!independent) break;
        }
        if (independent) accepted.push_back({std::move(best), period});
    }
    std::vector<std::vector<UnitPeriodEdge>> generators;
    for (auto const& generator : accepted)
    {
        std::vector<UnitPeriodEdge> edges;
        for (int edge = 0; edge < p.topology.numEdges; ++edge)
        {
            if (!p.insulatorEdges[edge] || std::abs(generator.h[edge]) < 0.5) continue;
            auto const [a, b] = edgeVertices(mesh, edge);
            edges.push_back({a, b, generator.h[edge] / generator.period});
        }
        if (!edges.empty()) generators.push_back(std::move(edges));
    }
    return generators;
}

std::vector<std::vector<GeneratorEdge>> computeFirstCohomologyGeneratorsDs(mfem::Mesh const& mesh,
                                                                           std::set<int> const& conductorAttributes)
{
    std::vector<std::vector<GeneratorEdge>> result;
    for (auto const& generator : computeUnitPeriodGenerators(mesh, conductorAttributes))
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
    mfem::Array<HYPRE_BigInt> global;
    GlobalEntityNumbers::vertices(mesh, global);
    std::vector<double> const payload = meshPayload(mesh, global);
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
            mfem::Mesh const whole = meshFromPayloads(all, counts, mesh.Dimension());
            encode(computeUnitPeriodGenerators(whole, conductorAttributes), buffer);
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
        failure.resize(static_cast<std::size_t>(-length - 1));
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
    int size = 1;
    if (MPI_Comm_size(mesh.GetComm(), &size) != MPI_SUCCESS) size = 1;
    if (size < 2) return ds::computeFirstCohomologyGeneratorsDs(mesh, conductorAttributes);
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
