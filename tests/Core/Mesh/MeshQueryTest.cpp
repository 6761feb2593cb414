/*
 * Checks geometric queries on meshes against values that can be worked out by hand: areas,
 * bounding boxes, point and plane tests, the sorting of boundary faces and the labelling of
 * connected regions. Some tests write a serial mfem mesh to a temporary file and load it through
 * Mesh; the others build a ParMesh directly. The MeshProperties calls take no mesh argument, so a
 * CurrentMeshScope must be alive around them. Face counts and label extremes are reduced over the
 * processes before they are compared, because each process sees only its own part of the mesh.
 */
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/ConnectedComponents.hpp"
#include "Core/Mesh/CurrentMesh.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "Core/Mesh/MeshQuery.hpp"
#include "MeshTestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <array>
#include <cmath>
#include <set>

using namespace vornel;

namespace {

// Makes `mesh` the current mesh while it lives.
struct CurrentMeshScope
{
    explicit CurrentMeshScope(Mesh const& mesh)
    {
        // The provider captures the mesh by reference, so the scope must be declared after its
        // mesh: it is then destroyed first, and the provider never outlives what it points to.
        setCurrentMeshProvider([&mesh] { return &mesh; });
    }
    // Clears the provider rather than restoring an earlier one, so after a nested scope ends the
    // outer one no longer has a current mesh.
    ~CurrentMeshScope() { setCurrentMeshProvider({}); }
};

// The n^3 hexahedral cube with order-2 nodes pulled radially onto the unit sphere (the
// standard cube-to-sphere map), written for a Mesh to load.
mfem::Mesh sphere(int n)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, 2.0, 2.0, 2.0);
    mesh.SetCurvature(2);
    // The projection evaluates toSphere at points computed from the mesh's current nodes. Writing
    // straight into those nodes would map the ones shared between elements again from moved
    // positions, so the result is built in a copy and assigned afterwards.
    mfem::GridFunction mapped(*mesh.GetNodes());
    mfem::VectorFunctionCoefficient toSphere(3, [](mfem::Vector const& x, mfem::Vector& y) {
        // Shifts the cube from [0, 2] to [-1, 1]. Its corner (1, 1, 1) then maps to 1 * sqrt(1 -
        // 1/2 - 1/2 + 1/3) = 1/sqrt(3) in each component, which has length 1.
        double const a = x(0) - 1.0, b = x(1) - 1.0, c = x(2) - 1.0;
        y.SetSize(3);
        y(0) = a * std::sqrt(1.0 - b * b / 2 - c * c / 2 + b * b * c * c / 3);
        y(1) = b * std::sqrt(1.0 - c * c / 2 - a * a / 2 + c * c * a * a / 3);
        y(2) = c * std::sqrt(1.0 - a * a / 2 - b * b / 2 + a * a * b * b / 3);
    });
    mapped.ProjectCoefficient(toSphere);
    *mesh.GetNodes() = mapped;
    return mesh;
}

} // namespace

TEST(MeshQuery, UnitCubeAreasAndBoundingBox)
{
    auto cube = test::makeCube(4);
    test::TempMeshFile file(cube, "areas");
    Mesh mesh(file.path(), {}, {});
    CurrentMeshScope current(mesh);
    auto const areas = MeshProperties::calculateSurfaceArea();
    ASSERT_EQ(areas.size(), 6u);
    for (auto const& [attribute, area] : areas) EXPECT_NEAR(area, 1.0, 1e-12) << attribute;
    EXPECT_NEAR(MeshProperties::getBoundaryArea(Marker(Where::Boundary, {2, 4})), 2.0, 1e-12);
    EXPECT_EQ(MeshProperties::getBoundaryArea(Marker(Where::Boundary, {17})), 0.0);

    auto const [lo, hi] = MeshQuery::boundingBox(*mesh.getParMesh());
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_NEAR(lo(i), 0.0, 1e-14);
        EXPECT_NEAR(hi(i), 1.0, 1e-14);
    }
}

TEST(MeshQuery, SphereAreaConvergesToFourPi)
{
    // With this start value the coarsest mesh, n = 2, must already have an error below 1/6.
    double previous = 1.0;
    for (int n : {2, 4, 8})
    {
        auto serial = sphere(n);
        test::TempMeshFile file(serial, "sphere");
        Mesh mesh(file.path(), {}, {});
        CurrentMeshScope current(mesh);
        double total = 0.0;
        for (auto const& [attribute, area] : MeshProperties::calculateSurfaceArea()) total += area;
        double const error = std::abs(total - 4.0 * M_PI);
        EXPECT_LT(error, previous / 6.0) << n; // order 2 geometry: the error falls by about 2^3-2^4
        previous = error;
    }
    EXPECT_LT(previous, 1e-3);
}

TEST(MeshQuery, PointAndPlaneTestsOnATetrahedron)
{
    VORNEL_SERIAL_ONLY();
    auto serial = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    // Element 0's vertices and a point on one of its faces.
    mfem::Array<int> vertices;
    mesh.GetElementVertices(0, vertices);
    FixedVector corner[4];
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 3; ++i) corner[k](i) = mesh.GetVertex(vertices[k])[i];
    FixedVector onFace, centre, beyond;
    for (int i = 0; i < 3; ++i)
    {
        onFace(i) = (corner[0](i) + corner[1](i) + corner[2](i)) / 3.0;
        centre(i) = (corner[0](i) + corner[1](i) + corner[2](i) + corner[3](i)) / 4.0;
        // Steps from the face away from the centroid by a millionth of their distance, so the
        // inside test's tolerance has to be tighter than that.
        beyond(i) = onFace(i) + 1e-6 * (onFace(i) - centre(i));
    }
    EXPECT_TRUE(MeshQuery::isPointInsideElement(mesh, 0, centre));
    EXPECT_TRUE(MeshQuery::isPointInsideElement(mesh, 0, onFace));
    EXPECT_FALSE(MeshQuery::isPointInsideElement(mesh, 0, beyond));

    // A plane through vertex 3 parallel to the opposite face touches but does not cut.
    FixedVector normal;
    // Equals (corner[3] - onFace) / 4, pointing from the face's centroid to vertex 3; it is passed
    // on without being scaled to unit length.
    for (int i = 0; i < 3; ++i) normal(i) = centre(i) - onFace(i);
    EXPECT_FALSE(MeshQuery::isElementCutByPlane(mesh, 0, corner[3], normal));
    EXPECT_TRUE(MeshQuery::isElementCutByPlane(mesh, 0, centre, normal));
    // Only z counts for this normal: 3 - 1 = 2.
    EXPECT_NEAR(MeshQuery::distanceToPlane(FixedVector(1, 2, 3), FixedVector(0, 0, 1), FixedVector(0, 0, 1)), 2.0,
                1e-15);

    mfem::Vector a(3), b(3), c(3);
    a = 0.0;
    // The vectors are (0, 0, 0), (3, 0, 0) and (0, 3, 3), so every component sums to 3 and
    // averages to 1.
    b = 0.0, b(0) = 3.0;
    c = 3.0, c(0) = 0.0;
    auto const average = MeshQuery::calculateAverage(a, b, c);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(average(i), 1.0);
}

// One second-order tetrahedron whose face x + y + z = 1 bulges outwards: the midpoints of
// that face's edges lie 0.1 beyond it, its centre 4/3 of that. The plane tests must follow
// the curved face, not the straight one between the corners.
TEST(MeshQuery, PointAndPlaneTestsFollowACurvedFace)
{
    // The mesh has a single element, so only one process could own the element 0 that the queries
    // use.
    VORNEL_SERIAL_ONLY();
    mfem::Mesh serial(3, 4, 1, 0, 3);
    for (auto const& x : {std::array{0.0, 0.0, 0.0}, std::array{1.0, 0.0, 0.0}, std::array{0.0, 1.0, 0.0},
                          std::array{0.0, 0.0, 1.0}})
        serial.AddVertex(x.data());
    serial.AddTet(0, 1, 2, 3);
    serial.FinalizeTopology();
    serial.Finalize(false, true);
    serial.SetCurvature(2, false, 3, mfem::Ordering::byVDIM);
    double const bulge = 0.1, n = 1.0 / std::sqrt(3.0);
    auto& nodes = *serial.GetNodes();
    mfem::Array<int> ends, vdofs;
    for (int e = 0; e < serial.GetNEdges(); ++e)
    {
        serial.GetEdgeVertices(e, ends);
        // Vertex 0 is the origin. Of the six edges, the three that avoid it bound the slanted
        // face.
        if (ends[0] == 0 || ends[1] == 0) continue;
        serial.GetNodes()->FESpace()->GetEdgeInteriorVDofs(e, vdofs);
        // Adding 0.1 / sqrt(3) to each of the three components moves the midpoint by 0.1 along the
        // face's unit normal.
        for (int i = 0; i < 3; ++i) nodes(vdofs[i]) += bulge * n;
    }
    // Built only after the nodes have moved, since ParMesh takes its own copy of them.
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    auto beyondFace = [&](double d) { return FixedVector(1.0 / 3.0 + d * n, 1.0 / 3.0 + d * n, 1.0 / 3.0 + d * n); };
    // Inside the bulge, and beyond it.
    EXPECT_TRUE(MeshQuery::isPointInsideElement(mesh, 0, beyondFace(0.1)));
    // At the face's centre each edge node has weight 4 * (1/3) * (1/3) = 4/9, so the three
    // together lift the surface by 0.1 * 4/3 = 0.133. That puts 0.1 inside the element and 0.2
    // outside.
    EXPECT_FALSE(MeshQuery::isPointInsideElement(mesh, 0, beyondFace(0.2)));
    EXPECT_TRUE(MeshQuery::isPointInsideElement(mesh, 0, FixedVector(0.1, 0.1, 0.1)));
    EXPECT_FALSE(MeshQuery::isPointInsideElement(mesh, 0, FixedVector(-0.01, 0.1, 0.1)));
    // A plane parallel to the face that every corner lies below still cuts the bulge.
    FixedVector const normal(1.0, 1.0, 1.0);
    EXPECT_TRUE(MeshQuery::isElementCutByPlane(mesh, 0, beyondFace(0.1), normal));
    EXPECT_FALSE(MeshQuery::isElementCutByPlane(mesh, 0, beyondFace(0.2), normal));
}

TEST(MeshQuery, BoundaryFacesSplitIntoSheetAndOuterWall)
{
    // The cube with an internal sheet of boundary elements (attribute 7) at x = 0.5.
    auto serial = test::makeCube(2);
    for (auto& face : test::attributeInterfaceFaces(serial)) serial.AddBdrQuad(face.GetData(), 7);
    serial.FinalizeTopology();
    serial.Finalize();
    serial.SetAttributes();
    test::TempMeshFile file(serial, "sheet");
    Mesh owner(file.path(), {}, {});
    CurrentMeshScope current(owner);
    auto const& mesh = *owner.getParMesh();

    // 42 is no attribute of the mesh: it has no flag and must not be read.
    auto const [inner, outer] = split_boundary_faces(mesh, Marker(Where::Boundary, {7, 3, 42}));
    mfem::Vector centre(3);
    for (int f : inner)
    {
        // GetFaceTransformation is a non-const member that fills an object owned by the mesh,
        // hence the cast; the result holds only until the next such call.
        auto* T = const_cast<mfem::ParMesh&>(mesh).GetFaceTransformation(f);
        T->Transform(mfem::Geometries.GetCenter(mfem::Geometry::SQUARE), centre);
        EXPECT_NEAR(centre(0), 0.5, 1e-14);
    }
    // The sheet has 2 x 2 faces. The sum must stay 4 even where the sheet lies on a process
    // border, so a shared face may be listed by one process only.
    EXPECT_EQ(vornel::Parallel::GetSum(static_cast<int>(inner.size())), 4);
    EXPECT_EQ(vornel::Parallel::GetSum(static_cast<int>(outer.size())), 4);

    std::vector<int> const outerFaces(outer.begin(), outer.end());
    EXPECT_TRUE(does_every_face_have_attribute(mesh, outerFaces, {3}));
    EXPECT_TRUE(does_every_face_have_attribute(mesh, {}, {}));
    // A process may own none of these faces, and an empty list counts as true, as checked above.
    if (!outerFaces.empty())
    {
        EXPECT_FALSE(does_every_face_have_attribute(mesh, outerFaces, {1}));
    }

    // The outer faces of the right half: its x = 1 side and half of four others.
    auto const right = compute_outer_faces(mesh, [](int attribute) { return attribute == 2; });
    // That is 4 faces at x = 1 plus 2 on each of four sides. The sheet at x = 0.5 also borders
    // these cells but is not counted.
    EXPECT_EQ(vornel::Parallel::GetSum(static_cast<int>(right.size())), 12);
    EXPECT_THROW(compute_outer_faces(mesh, {}), std::bad_function_call);
}

TEST(ConnectedComponents, DisjointSetsGiveConsecutiveLabels)
{
    using Map = std::unordered_map<int, int>;
    // Labels follow the smallest member of each set. A pair with a negative member is dropped
    // whole, so {-1, 3} does not even introduce 3, while numbers skipped below the highest one get
    // sets of their own: {3, 0} also yields 1 and 2.
    std::vector<std::pair<std::vector<std::pair<int, int>>, Map>> const cases{
        {{}, {{0, 0}}},
        {{{-1, 3}}, {{0, 0}}},
        {{{0, 0}, {1, 1}, {2, 2}, {1, 2}}, {{0, 0}, {1, 1}, {2, 1}}},
        {{{3, 0}}, {{0, 0}, {1, 1}, {2, 2}, {3, 0}}},
        {{{4, 2}, {2, 0}, {1, 3}}, {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 0}}},
    };
    for (auto const& [pairs, expected] : cases) EXPECT_EQ(calculate_disjoint_sets(pairs), expected);
}

TEST(ConnectedComponents, RegionsKeepOneLabelAcrossProcesses)
{
    auto serial = mfem::Mesh::MakeCartesian3D(4, 4, 4, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    // Order 0 gives one value per element, which lets field(e) be indexed by the element number.
    mfem::L2_FECollection collection(0, 3);
    mfem::ParFiniteElementSpace space(&mesh, &collection);
    mfem::ParGridFunction field(&space);
    // Region 0: an 8-cell slab; region 1: a column in one corner; region 2: one cell that
    // touches the column only along an edge.
    auto regionOf = [&](int e) {
        mfem::Vector c(3);
        mesh.GetElementCenter(e, c);
        // Cell centres scale to 0.5, 1.5, 2.5 and 3.5, so truncation yields the cell index with no
        // rounding risk.
        int const i = static_cast<int>(c(0) * 4), j = static_cast<int>(c(1) * 4), k = static_cast<int>(c(2) * 4);
        if (i < 2 && k == 0) return 0;
        if (i == 3 && j == 3) return 1;
        if (i == 2 && j == 2 && k == 3) return 2;
        return -1;
    };
    // The input is a mask, 1 in a region and 0 elsewhere; the call overwrites it with labels, and
    // -1 where it was 0.
    for (int e = 0; e < mesh.GetNE(); ++e) field(e) = regionOf(e) >= 0 ? 1.0 : 0.0;
    assign_connected_components(field);

    // Starting beyond any label keeps a process that holds no cell of a region from affecting the
    // reduction.
    double lowest[3] = {1e9, 1e9, 1e9}, highest[3] = {-1e9, -1e9, -1e9};
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        int const r = regionOf(e);
        if (r < 0)
        {
            EXPECT_EQ(field(e), -1.0);
            continue;
        }
        lowest[r] = std::min(lowest[r], field(e));
        highest[r] = std::max(highest[r], field(e));
    }
    vornel::Parallel::AllReduceMin(lowest, 3);
    vornel::Parallel::AllReduceMax(highest, 3);
    std::set<double> labels;
    for (int r = 0; r < 3; ++r)
    {
        // Equal extremes over all processes mean that the region carries a single label, even when
        // it is split between them.
        EXPECT_EQ(lowest[r], highest[r]) << r;
        labels.insert(lowest[r]);
    }
    // Which region gets which label is left open. Had the edge contact joined regions 1 and 2,
    // only two labels would remain.
    EXPECT_EQ(labels, (std::set<double>{0.0, 1.0, 2.0}));
}
