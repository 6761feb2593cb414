#pragma once
// Generators of the first cohomology of the insulator (the elements outside a set of
// conductor attributes): integer edge cochains that are closed in the insulator but not
// exact there. Magnetic formulations with a scalar potential in the insulator need one
// per independent loop of a multiply connected conductor, as a loop-current degree of
// freedom or as the cut of a source field.
//
// The method: the first cohomology generators of the conductor-insulator interface
// surface (from a primal spanning tree and a dual co-tree of the surface), each extended
// face by face from a spanning forest of the whole mesh into an edge cochain whose
// coboundary is the surface generator's coboundary on the conductor faces and zero on
// every insulator face. Extensions that are exact on the insulator or dependent on
// earlier ones are dropped; the rest are divided by their period, the greatest common
// divisor of their circulations.
//
// The whole mesh is numbered by its geometry before any of this (vertices by position, faces
// by their vertices, edges by their ends), so that the generators are the same whatever the
// numbering of the mesh and its partition over the processes. On a nonconforming mesh the
// computation runs on its finest complex, whose faces are those no finer face subdivides,
// with the hanging vertices on their sides; a generator there is made a field of the
// continuous lowest-order edge space and given on the edges that carry its degrees of freedom.
//
// Edges travel as vertex pairs because edge numbers and orientations differ between the
// gathered mesh and each local mesh; a caller whose edge runs against (fromVertex,
// toVertex) takes the negative value.
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Numerics::Cohomology {

// Edge and face incidence of a three-dimensional mesh. Edges are oriented from their
// first to their second vertex in the mesh's edge-vertex table.
struct EdgeTopology
{
    std::map<std::pair<int, int>, int> edgeOfVertexPair;
    int numEdges = 0;
    // Per vertex: (edge, other vertex), in increasing edge order.
    std::vector<std::vector<std::pair<int, int>>> vertexEdges;
    // Per face: (edge, +1 or -1) for the cyclic vertex pairs of the face in the mesh's
    // order, +1 when the edge runs along the pair.
    std::vector<std::vector<std::pair<int, int>>> faceEdges;
    // Per edge: the faces listing it, in increasing order.
    std::vector<std::vector<int>> edgeFaces;
};

// Fails with std::out_of_range ("map::at") when a face side is not a mesh edge.
EdgeTopology buildEdgeTopology(mfem::Mesh const& mesh);

// Breadth-first spanning forest of the mesh graph from `root` (taken modulo the vertex
// count); one bit per edge, set for forest edges.
std::vector<bool> buildSpanningForest(mfem::Mesh const& mesh, EdgeTopology const& topology, int root);

// Extends the face target (absent faces: 0) into an edge cochain h with coboundary t,
// zero on the forest, solving face by face. Returns false when the elimination stalls;
// raises a runtime error when the result fails the coboundary check.
bool propagateCochain(mfem::Mesh const& mesh, EdgeTopology const& topology, std::map<int, int> const& target,
                      std::vector<bool> const& forest, std::vector<double>& h);

// 0 when h is exact on the insulator edges, else the greatest common divisor of its
// integer circulations around the insulator's cycles.
int cochainPeriod(mfem::Mesh const& mesh, EdgeTopology const& topology, std::vector<double> const& h,
                  std::vector<bool> const& insulatorEdges);

// One oriented edge of a generator on a local mesh.
struct GeneratorEdge
{
    int fromVertex = 0;
    int toVertex = 0;
    // The generator's value from fromVertex to toVertex: +1 or -1.
    int sign = 1;
};

// Collective over the mesh's communicator; every process returns equally many generators,
// holding the edges whose two vertices are local, the same edges on any number of processes.
std::vector<std::vector<GeneratorEdge>> computeFirstCohomologyGenerators(mfem::ParMesh& mesh,
                                                                         std::set<int> const& conductorAttributes);

namespace ds {

struct InterfaceEdgeTerm
{
    int edge = 0;
    int coefficient = 0;
};

// The first cohomology generators of the interface surface, each a cocycle of the
// surface in increasing edge order; a closed interface of genus g has 2g.
std::vector<std::vector<InterfaceEdgeTerm>> interfaceH1Generators(mfem::Mesh const& mesh,
                                                                  std::set<int> const& conductorAttributes);

// The six start vertices tried for the spanning forest of a mesh with n vertices.
std::vector<int> spanningTreeRoots(int n);

// One oriented edge of a gathered generator, in global vertex numbers.
struct UnitPeriodEdge
{
    int fromVertex = 0;
    int toVertex = 0;
    // The generator's value along the edge divided by its period.
    double value = 0.0;
};

// The generators of one whole mesh, in its own vertex numbers.
std::vector<std::vector<UnitPeriodEdge>> computeUnitPeriodGenerators(mfem::Mesh const& mesh,
                                                                     std::set<int> const& conductorAttributes);

// The generators of a conforming mesh held by one process, with its own vertex numbers.
std::vector<std::vector<GeneratorEdge>> computeFirstCohomologyGeneratorsDs(mfem::Mesh const& mesh,
                                                                           std::set<int> const& conductorAttributes);

// The generators of the whole distributed mesh in global vertex numbers, computed on
// process 0 and identical on every process; on a nonconforming mesh the values of the edges
// round a hanging vertex may be fractions. Collective; a failure on process 0 raises the
// same runtime error on every process.
std::vector<std::vector<UnitPeriodEdge>> computeFirstCohomologyGeneratorsGatheredDs(
    mfem::ParMesh const& mesh, std::set<int> const& conductorAttributes);

} // namespace ds

} // namespace vornel::Numerics::Cohomology
