#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/GlobalEntityNumbers.hpp"
#include "Numerics/Cohomology/Cohomology.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

using namespace vornel::Numerics::Cohomology;

namespace {

constexpr int air = 1;
constexpr int copper = 2;

// A box of unit hexahedra; cells for which `isConductor(i, j, k)` holds get the
// conductor attribute.
mfem::Mesh box(int nx, int ny, int nz, std::function<bool(int, int, int)> const& isConductor)
{
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(nx, ny, nz, mfem::Element::HEXAHEDRON, nx, ny, nz);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mfem::Vector c(3);
        mesh.GetElementCenter(e, c);
        bool const conductor = isConductor(static_cast<int>(c(0)), static_cast<int>(c(1)), static_cast<int>(c(2)));
        mesh.SetAttribute(e, conductor ? copper : air);
    }
    mesh.SetAttributes();
    return mesh;
}

// A square ring of cells around the column (cx, cy), in the layer k = 1.
bool ring(int i, int j, int k, int cx, int cy)
{
    return k == 1 && std::abs(i - cx) <= 1 && std::abs(j - cy) <= 1 && !(i == cx && j == cy);
}

mfem::Mesh oneRing()
{
    return box(5, 5, 3, [](int i, int j, int k) { return ring(i, j, k, 2, 2); });
}

mfem::Mesh twoRings()
{
    return box(9, 5, 3, [](int i, int j, int k) { return ring(i, j, k, 2, 2) || ring(i, j, k, 6, 2); });
}

TEST(Cohomology, InterfaceGeneratorsCountTwiceTheGenus)
{
    std::set<int> const conductor{copper};
    EXPECT_EQ(ds::interfaceH1Generators(oneRing(), conductor).size(), 2u);
    EXPECT_EQ(ds::interfaceH1Generators(twoRings(), conductor).size(), 4u);
    mfem::Mesh ball = box(3, 3, 3, [](int i, int j, int k) { return i == 1 && j == 1 && k == 1; });
    EXPECT_TRUE(ds::interfaceH1Generators(ball, conductor).empty());
    EXPECT_TRUE(ds::interfaceH1Generators(oneRing(), {}).empty());
    // A column from the bottom to the top face, as the lead of an open coil: its surface is a
    // tube whose rims lie on the outer boundary, so every leftover edge is a rim edge with one
    // face and no closed walk, although the air around it has a loop.
    mfem::Mesh column = box(5, 5, 3, [](int i, int j, int) { return i == 2 && j == 2; });
    EXPECT_TRUE(ds::interfaceH1Generators(column, conductor).empty());
    // Each interface generator is a cocycle of the surface: it sums to zero around every
    // interface face.
    mfem::Mesh mesh = oneRing();
    EdgeTopology const topology = buildEdgeTopology(mesh);
    for (auto const& generator : ds::interfaceH1Generators(mesh, conductor))
    {
        std::map<int, int> value;
        for (auto const& term : generator) value[term.edge] = term.coefficient;
        for (int f = 0; f < mesh.GetNumFaces(); ++f)
        {
            int e1 = -1;
            int e2 = -1;
            mesh.GetFaceElements(f, &e1, &e2);
            if (e1 < 0 || e2 < 0 || (mesh.GetAttribute(e1) == copper) == (mesh.GetAttribute(e2) == copper)) continue;
            int sum = 0;
            for (auto const& [edge, o] : topology.faceEdges[f]) sum += o * (value.count(edge) ? value[edge] : 0);
            EXPECT_EQ(sum, 0) << "face " << f;
        }
    }
    EXPECT_EQ(ds::spanningTreeRoots(12), (std::vector<int>{0, 2, 4, 7, 9, 7}));
}

TEST(Cohomology, ExtensionAndPeriod)
{
    mfem::Mesh mesh = oneRing();
    EdgeTopology const topology = buildEdgeTopology(mesh);
    std::vector<bool> const everyEdge(topology.numEdges, true);
    // A root beyond the vertex count wraps around.
    EXPECT_EQ(buildSpanningForest(mesh, topology, mesh.GetNV() + 3), buildSpanningForest(mesh, topology, 3));
    std::vector<double> h;
    ASSERT_TRUE(propagateCochain(mesh, topology, {}, buildSpanningForest(mesh, topology, 0), h));
    EXPECT_EQ(*std::max_element(h.begin(), h.end()), 0.0);
    EXPECT_EQ(*std::min_element(h.begin(), h.end()), 0.0);
    // The difference of a vertex potential is exact; a cochain with one unit circulation
    // doubled has period 2.
    for (int edge = 0; edge < topology.numEdges; ++edge)
    {
        mfem::Array<int> v;
        mesh.GetEdgeVertices(edge, v);
        h[edge] = 3.0 * v[1] - 3.0 * v[0];
    }
    EXPECT_EQ(cochainPeriod(mesh, topology, h, everyEdge), 0);
    std::set<int> const conductor{copper};
    auto const generators = ds::computeUnitPeriodGenerators(mesh, conductor);
    ASSERT_EQ(generators.size(), 1u);
    std::vector<double> doubled(topology.numEdges, 0.0);
    for (auto const& edge : generators[0])
    {
        int const index = topology.edgeOfVertexPair.at({std::min(edge.fromVertex, edge.toVertex),
                                                        std::max(edge.fromVertex, edge.toVertex)});
        mfem::Array<int> v;
        mesh.GetEdgeVertices(index, v);
        doubled[index] = 2.0 * (v[0] == edge.fromVertex ? edge.value : -edge.value);
    }
    std::vector<bool> insulator(topology.numEdges, false);
    mfem::Array<int> edges;
    mfem::Array<int> orientations;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        if (mesh.GetAttribute(e) == copper) continue;
        mesh.GetElementEdges(e, edges, orientations);
        for (int edge : edges) insulator[edge] = true;
    }
    EXPECT_EQ(cochainPeriod(mesh, topology, doubled, insulator), 2);
}

// The generators on the local meshes: their count, closure on every face of every local
// insulator element, and the circulation around a loop linking the first ring, all
// independent of the process count.
TEST(Cohomology, GeneratorsOfRingsInAnAirBox)
{
    struct Case
    {
        char const* name;
        mfem::Mesh (*mesh)();
        std::size_t generators;
    };
    for (Case const& c : {Case{"one ring", oneRing, 1}, Case{"two rings", twoRings, 2}})
    {
        SCOPED_TRACE(c.name);
        mfem::Mesh serial = c.mesh();
        mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
        auto const generators = computeFirstCohomologyGenerators(mesh, {copper});
        ASSERT_EQ(generators.size(), c.generators);
        EdgeTopology const topology = buildEdgeTopology(mesh);
        std::vector<std::map<int, double>> values(generators.size());
        for (std::size_t g = 0; g < generators.size(); ++g)
            for (auto const& edge : generators[g])
            {
                int const index = topology.edgeOfVertexPair.at({std::min(edge.fromVertex, edge.toVertex),
                                                                std::max(edge.fromVertex, edge.toVertex)});
                mfem::Array<int> v;
                mesh.GetEdgeVertices(index, v);
                values[g][index] = v[0] == edge.fromVertex ? edge.sign : -edge.sign;
            }
        mfem::Array<int> faces;
        mfem::Array<int> orientations;
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            if (mesh.GetAttribute(e) == copper) continue;
            mesh.GetElementFaces(e, faces, orientations);
            for (int f : faces)
                for (auto const& value : values)
                {
                    double sum = 0.0;
                    for (auto const& [edge, o] : topology.faceEdges[f])
                        sum += o * (value.count(edge) ? value.at(edge) : 0.0);
                    EXPECT_EQ(sum, 0.0) << "element " << e << ", face " << f;
                }
        }

        // The loop in the plane x = 2 around (y, z) in [0, 2] x [0, 3] links the tube of
        // the first ring once. Each edge is reported by whichever processes hold it.
        std::vector<std::array<double, 3>> corners;
        for (int y = 0; y < 2; ++y) corners.push_back({2, double(y), 0});
        for (int z = 0; z < 3; ++z) corners.push_back({2, 2, double(z)});
        for (int y = 2; y > 0; --y) corners.push_back({2, double(y), 3});
        for (int z = 3; z > 0; --z) corners.push_back({2, 0, double(z)});
        auto vertexAt = [&](std::array<double, 3> const& x) {
            for (int v = 0; v < mesh.GetNV(); ++v)
            {
                double const* p = mesh.GetVertex(v);
                if (std::abs(p[0] - x[0]) + std::abs(p[1] - x[1]) + std::abs(p[2] - x[2]) < 1e-9) return v;
            }
            return -1;
        };
        std::vector<double> loop(corners.size() * generators.size(), -std::numeric_limits<double>::infinity());
        for (std::size_t k = 0; k < corners.size(); ++k)
        {
            int const a = vertexAt(corners[k]);
            int const b = vertexAt(corners[(k + 1) % corners.size()]);
            if (a < 0 || b < 0) continue;
            auto const found = topology.edgeOfVertexPair.find({std::min(a, b), std::max(a, b)});
            if (found == topology.edgeOfVertexPair.end()) continue;
            mfem::Array<int> v;
            mesh.GetEdgeVertices(found->second, v);
            for (std::size_t g = 0; g < generators.size(); ++g)
            {
                double const value = values[g].count(found->second) ? values[g].at(found->second) : 0.0;
                loop[g * corners.size() + k] = v[0] == a ? value : -value;
            }
        }
        MPI_Allreduce(MPI_IN_PLACE, loop.data(), static_cast<int>(loop.size()), MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        double linked = 0.0;
        for (std::size_t g = 0; g < generators.size(); ++g)
        {
            double circulation = 0.0;
            for (std::size_t k = 0; k < corners.size(); ++k) circulation += loop[g * corners.size() + k];
            linked += std::abs(circulation);
            EXPECT_TRUE(circulation == 0.0 || std::abs(circulation) == 1.0) << circulation;
        }
        // Exactly one generator sees the first ring.
        EXPECT_EQ(linked, 1.0);
    }
}

namespace {

// The ring box refined where x < 3, across the ring with its hole, and the hole once more:
// faces of the ring, of the air in its hole and around it hang from coarse ones, some two
// levels deep.
mfem::Mesh refinedRing()
{
    mfem::Mesh mesh = oneRing();
    mesh.EnsureNCMesh();
    using Region = std::function<bool(mfem::Vector const&)>;
    for (Region const& inside : {Region([](auto const& c) { return c(0) < 3.0; }),
                                 Region([](auto const& c) { return c(0) > 2.0 && c(0) < 3.0 && c(1) > 2.0 && c(1) < 3.0; })})
    {
        mfem::Array<int> marked;
        mfem::Vector c(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, c);
            if (inside(c)) marked.Append(e);
        }
        mesh.GeneralRefinement(marked, 1, 0);
    }
    return mesh;
}

// The value of the field's degree of freedom on the local edge from a to b, along a to b.
double along(mfem::ParGridFunction const& field, mfem::ParMesh& mesh, int a, int b)
{
    mfem::Array<int> v;
    for (int e = 0; e < mesh.GetNEdges(); ++e)
    {
        mesh.GetEdgeVertices(e, v);
        if (!((v[0] == a && v[1] == b) || (v[0] == b && v[1] == a))) continue;
        mfem::Array<int> dofs;
        field.ParFESpace()->GetEdgeDofs(e, dofs);
        double sign = 1.0;
        int const d = mfem::FiniteElementSpace::DecodeDof(dofs[0], sign);
        return (v[0] == a ? 1.0 : -1.0) * sign * field(d);
    }
    return -std::numeric_limits<double>::infinity();
}

int vertexAt(mfem::Mesh const& mesh, std::array<double, 3> const& x)
{
    for (int v = 0; v < mesh.GetNV(); ++v)
    {
        double const* p = mesh.GetVertex(v);
        if (std::abs(p[0] - x[0]) + std::abs(p[1] - x[1]) + std::abs(p[2] - x[2]) < 1e-9) return v;
    }
    return -1;
}

// The generators' edges as the positions of their ends, lower first, with each value
// along the edge from the lower end, as every process together holds them.
std::set<std::vector<double>> placed(mfem::ParMesh& mesh)
{
    auto const generators = ds::computeFirstCohomologyGeneratorsGatheredDs(mesh, {copper});
    mfem::Array<HYPRE_BigInt> global;
    vornel::GlobalEntityNumbers::vertices(mesh, global);
    std::map<long, int> localOf;
    for (int v = 0; v < global.Size(); ++v) localOf[static_cast<long>(global[v])] = v;
    std::vector<double> flat;
    for (std::size_t g = 0; g < generators.size(); ++g)
        for (auto const& edge : generators[g])
        {
            if (!localOf.contains(edge.fromVertex) || !localOf.contains(edge.toVertex)) continue;
            double const* a = mesh.GetVertex(localOf.at(edge.fromVertex));
            double const* b = mesh.GetVertex(localOf.at(edge.toVertex));
            bool const forward = std::lexicographical_compare(a, a + 3, b, b + 3);
            double const* first = forward ? a : b;
            double const* second = forward ? b : a;
            flat.insert(flat.end(), {double(g), first[0], first[1], first[2], second[0], second[1], second[2],
                                     forward ? edge.value : -edge.value});
        }
    vornel::Parallel::AllGather(flat);
    std::set<std::vector<double>> result;
    for (std::size_t i = 0; i < flat.size(); i += 8) result.emplace(flat.begin() + i, flat.begin() + i + 8);
    return result;
}

} // namespace

// One process computes on the gathered mesh; when it fails, every process raises its
// message instead of waiting for generators. A one-dimensional mesh, whose faces are
// single vertices, has no edge topology to build.
TEST(Cohomology, AFailedComputationReachesEveryProcessWithItsMessage)
{
    mfem::Mesh serial = mfem::Mesh::MakeCartesian1D(6);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    std::string message;
    try
    {
        computeFirstCohomologyGenerators(mesh, {copper});
        ADD_FAILURE() << "generators of a one-dimensional mesh";
    }
    catch (std::exception const& e)
    {
        message = e.what();
    }
    EXPECT_FALSE(message.empty());
    int length = static_cast<int>(message.size());
    MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::string first(static_cast<std::size_t>(length), ' ');
    if (vornel::test::worldRank() == 0) first = message;
    MPI_Bcast(first.data(), length, MPI_CHAR, 0, MPI_COMM_WORLD);
    EXPECT_EQ(message, first);
}

} // namespace

// The cut is computed on the whole mesh numbered by its geometry: the mesh split over the
// processes and the mesh held whole by each of them give the same edges and values, on a
// conforming mesh and on one whose faces hang from coarser ones.
TEST(Cohomology, TheGeneratorsDoNotDependOnThePartition)
{
    for (bool refined : {false, true})
    {
        SCOPED_TRACE(refined ? "refined" : "conforming");
        mfem::Mesh serial = refined ? refinedRing() : oneRing();
        mfem::ParMesh split(MPI_COMM_WORLD, serial);
        mfem::ParMesh whole(MPI_COMM_SELF, serial);
        auto const onSplit = placed(split);
        auto const onWhole = placed(whole);
        EXPECT_FALSE(onWhole.empty());
        EXPECT_EQ(onSplit, onWhole);
    }
}

// On a mesh whose faces hang from coarser ones, the generator is a field of the continuous
// lowest-order edge space: its values on the edges that carry their own degree of freedom,
// taken to the hanging edges as the space takes them, give a field without curl in every
// insulator cell and a unit circulation around the ring's tube.
TEST(Cohomology, AGeneratorOnAMeshWithHangingFacesIsAClosedContinuousField)
{
    mfem::Mesh serial = refinedRing();
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    auto const generators = ds::computeFirstCohomologyGeneratorsGatheredDs(mesh, {copper});
    ASSERT_EQ(generators.size(), 1u);
    mfem::ND_FECollection collection(1, 3);
    mfem::ParFiniteElementSpace space(&mesh, &collection);
    mfem::ParGridFunction field(&space);
    field = 0.0;
    mfem::Array<HYPRE_BigInt> global;
    vornel::GlobalEntityNumbers::vertices(mesh, global);
    std::map<long, int> localOf;
    for (int v = 0; v < global.Size(); ++v) localOf[static_cast<long>(global[v])] = v;
    std::map<std::pair<int, int>, int> edgeOf;
    mfem::Array<int> v;
    for (int e = 0; e < mesh.GetNEdges(); ++e)
    {
        mesh.GetEdgeVertices(e, v);
        edgeOf[{std::min(v[0], v[1]), std::max(v[0], v[1])}] = e;
    }
    for (auto const& edge : generators.front())
    {
        if (!localOf.contains(edge.fromVertex) || !localOf.contains(edge.toVertex)) continue;
        int const a = localOf.at(edge.fromVertex);
        int const b = localOf.at(edge.toVertex);
        // A coarse edge whose ends lie on this process's fine cells need not be one of its edges.
        auto const found = edgeOf.find({std::min(a, b), std::max(a, b)});
        if (found == edgeOf.end()) continue;
        mesh.GetEdgeVertices(found->second, v);
        mfem::Array<int> dofs;
        space.GetEdgeDofs(found->second, dofs);
        double sign = 1.0;
        int const d = mfem::FiniteElementSpace::DecodeDof(dofs[0], sign);
        field(d) = sign * (v[0] == a ? edge.value : -edge.value);
    }
    mfem::Vector owned;
    field.GetTrueDofs(owned);
    field.SetFromTrueDofs(owned);

    double largest = 0.0;
    mfem::Vector curl(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        if (mesh.GetAttribute(e) == copper) continue;
        auto& T = *mesh.GetElementTransformation(e);
        auto const& rule = mfem::IntRules.Get(mesh.GetElementGeometry(e), 3);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            T.SetIntPoint(&rule.IntPoint(q));
            field.GetCurl(T, curl);
            largest = std::max(largest, curl.Normlinf());
        }
    }
    vornel::Parallel::GlobalMax(largest);
    EXPECT_LT(largest, 1e-10);

    // The loop in the plane x = 3, on coarse cells, around (y, z) in [0, 2] x [0, 3] links
    // the ring's tube once.
    std::vector<std::array<double, 3>> corners;
    for (int y = 0; y < 2; ++y) corners.push_back({3, double(y), 0});
    for (int z = 0; z < 3; ++z) corners.push_back({3, 2, double(z)});
    for (int y = 2; y > 0; --y) corners.push_back({3, double(y), 3});
    for (int z = 3; z > 0; --z) corners.push_back({3, 0, double(z)});
    std::vector<double> steps(corners.size(), -std::numeric_limits<double>::infinity());
    for (std::size_t k = 0; k < corners.size(); ++k)
    {
        int const a = vertexAt(mesh, corners[k]);
        int const b = vertexAt(mesh, corners[(k + 1) % corners.size()]);
        if (a >= 0 && b >= 0) steps[k] = along(field, mesh, a, b);
    }
    MPI_Allreduce(MPI_IN_PLACE, steps.data(), static_cast<int>(steps.size()), MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    double circulation = 0.0;
    for (double step : steps) circulation += step;
    EXPECT_NEAR(std::abs(circulation), 1.0, 1e-12);
}

// A tetrahedral ring box whose cells' widths no binary fraction holds, refined nonconforming
// over the processes where x is below 3 cells: each process that holds a vertex places it by
// its own cells' nodes, which round apart, and vertices of the same x and y then lie between
// the copies of one in the order of positions. The copies are one vertex.
TEST(Cohomology, AVertexPlacedApartByRoundingOnTwoProcessesIsOneVertex)
{
    for (double width : {0.7, 0.3, 1.1})
    {
        SCOPED_TRACE(width);
        mfem::Mesh serial =
            mfem::Mesh::MakeCartesian3D(5, 5, 3, mfem::Element::TETRAHEDRON, 5 * width, 5 * width, 3 * width);
        mfem::Vector c(3);
        for (int e = 0; e < serial.GetNE(); ++e)
        {
            serial.GetElementCenter(e, c);
            c /= width;
            bool const conductor = ring(static_cast<int>(c(0)), static_cast<int>(c(1)), static_cast<int>(c(2)), 2, 2);
            serial.SetAttribute(e, conductor ? copper : air);
        }
        serial.SetAttributes();
        serial.EnsureNCMesh(true);
        serial.EnsureNodes();
        mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
        mfem::Array<mfem::Refinement> marked;
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, c);
            if (c(0) < 3 * width) marked.Append(mfem::Refinement(e));
        }
        mesh.GeneralRefinement(marked, 1, 0);
        std::size_t count = 0;
        EXPECT_NO_THROW(count = ds::computeFirstCohomologyGeneratorsGatheredDs(mesh, {copper}).size());
        EXPECT_EQ(count, 1u);
    }
}
