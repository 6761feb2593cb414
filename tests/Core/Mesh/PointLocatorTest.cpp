#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "Core/Mesh/PointLocator.hpp"
#include "MeshTestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <limits>
#include <random>

using namespace vornel;

namespace {

double linear(mfem::Vector const& x)
{
    return 1.0 + 2.0 * x(0) - 3.0 * x(1) + 0.5 * x(2);
}

struct Probe
{
    std::string kind;
    std::vector<double> x;
    int count; // elements of the whole mesh holding the point
};

// Points with known counts on the serial mesh that every process holds alike.
std::vector<Probe> probes(mfem::Mesh& serial)
{
    std::vector<Probe> result;
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int k = 0; k < 40; ++k) result.push_back({"random", {unit(gen), unit(gen), unit(gen)}, 1});

    mfem::Table* vertexToElement = serial.GetVertexToElementTable();
    for (int v = 0; v < serial.GetNV(); v += 7)
    {
        auto const* x = serial.GetVertex(v);
        result.push_back({"vertex", {x[0], x[1], x[2]}, vertexToElement->RowSize(v)});
    }
    delete vertexToElement;

    mfem::Vector centre(3);
    for (int f = 0; f < serial.GetNumFaces(); f += 11)
    {
        int e1, e2;
        serial.GetFaceElements(f, &e1, &e2);
        serial.GetFaceTransformation(f)->Transform(mfem::Geometries.GetCenter(serial.GetFaceGeometry(f)), centre);
        result.push_back({"face", {centre(0), centre(1), centre(2)}, e2 >= 0 ? 2 : 1});
    }
    for (auto const& x : std::vector<std::vector<double>>{{1.5, 0.5, 0.5}, {-0.1, 0.2, 0.3}, {0.5, 0.5, 1.0 + 1e-3}})
        result.push_back({"outside", x, 0});
    // Just beyond the surface, well within the element's tolerance: found through the near samples.
    result.push_back({"near", {0.3, 0.6, 1.0 + 1e-9}, -1});
    return result;
}

mfem::DenseMatrix columns(std::vector<Probe> const& list)
{
    mfem::DenseMatrix points(3, static_cast<int>(list.size()));
    for (int i = 0; i < points.Width(); ++i)
        for (int c = 0; c < 3; ++c) points(c, i) = list[i].x[c];
    return points;
}

} // namespace

TEST(PointLocator, MeanOfSamplesReproducesALinearFieldEverywhere)
{
    auto serial = mfem::Mesh::MakeCartesian3D(4, 4, 4, mfem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
    auto list = probes(serial);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    mfem::H1_FECollection collection(1, 3);
    mfem::ParFiniteElementSpace space(&mesh, &collection);
    mfem::ParGridFunction u(&space);
    mfem::FunctionCoefficient exact(linear);
    u.ProjectCoefficient(exact);

    PointLocator locator;
    locator.update(mesh, TimeStamp::next());
    auto const located = locator.locate(columns(list));
    ASSERT_EQ(located.size(), list.size());

    std::vector<double> mean(list.size(), 0.0);
    for (std::size_t i = 0; i < list.size(); ++i)
        for (auto const& s : located[i].samples) mean[i] += u.GetValue(s.element, s.ip) / located[i].count;
    vornel::Parallel::AllReduce(mean.data(), static_cast<int>(mean.size()));

    for (std::size_t i = 0; i < list.size(); ++i)
    {
        auto const& [kind, x, count] = list[i];
        if (count == -1)
            EXPECT_GE(located[i].count, 1) << kind;
        else
            EXPECT_EQ(located[i].count, count) << kind << " " << i;
        if (located[i].count == 0)
        {
            EXPECT_TRUE(located[i].samples.empty()) << kind;
            continue;
        }
        mfem::Vector point(const_cast<double*>(x.data()), 3);
        EXPECT_NEAR(mean[i], linear(point), kind == "near" ? 1e-8 : 1e-12) << kind << " " << i;
    }
}

TEST(PointLocator, FollowsTheMeshStampAndRequiresAnUpdate)
{
    auto cube = vornel::test::makeCube(2);
    vornel::test::TempMeshFile file(cube, "locator");
    Mesh mesh(file.path(), {}, {});
    auto& locator = mesh.getPointLocator();
    EXPECT_EQ(&locator, &mesh.getPointLocator());
    EXPECT_THROW_MSG(locator.locate(mfem::DenseMatrix(3, 1)), std::logic_error,
                     "PointLocator::locate(): update() must be called first.");

    auto const first = locator.update(*mesh.getParMesh(), mesh.getTimeStamp());
    EXPECT_NE(first, 0u);
    EXPECT_EQ(locator.update(*mesh.getParMesh(), mesh.getTimeStamp()), first);

    // Scaling moves the elements: the rebuilt locator sees them at their new place.
    mesh.scale(2.0);
    auto const second = locator.update(*mesh.getParMesh(), mesh.getTimeStamp());
    EXPECT_GT(second, first);
    mfem::DenseMatrix point(3, 1);
    point(0, 0) = 1.9, point(1, 0) = 1.9, point(2, 0) = 1.9;
    EXPECT_EQ(locator.locate(point)[0].count, 1);

    // No points: nothing located, and every process still takes part.
    EXPECT_TRUE(locator.locate(mfem::DenseMatrix(3, 0)).empty());
}

TEST(PointLocator, LocatesOnPlanarAndCurvedMeshes)
{
    // A planar mesh: the third query component is 0 and the boxes are flat.
    auto square = mfem::Mesh::MakeCartesian2D(3, 3, mfem::Element::TRIANGLE, true, 1.0, 1.0);
    mfem::ParMesh plane(MPI_COMM_WORLD, square);
    PointLocator planar;
    planar.update(plane, TimeStamp::next());
    mfem::DenseMatrix points(2, 3);
    points(0, 0) = 0.2, points(1, 0) = 0.7;   // inside one triangle
    points(0, 1) = 1.0 / 3, points(1, 1) = 0.5; // on a vertical grid line
    points(0, 2) = 1.2, points(1, 2) = 0.5;   // outside
    auto const found = planar.locate(points);
    EXPECT_EQ(found[0].count, 1);
    EXPECT_EQ(found[1].count, 2);
    EXPECT_EQ(found[2].count, 0);

    // A quadratic mesh bent in its interior: every located sample maps back onto its point.
    auto bent = mfem::Mesh::MakeCartesian3D(3, 3, 3, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    bent.SetCurvature(2);
    mfem::VectorFunctionCoefficient twist(3, [](mfem::Vector const& x, mfem::Vector& y) {
        y = x;
        y(0) += 0.1 * std::sin(M_PI * x(0)) * std::sin(M_PI * x(1)) * std::sin(M_PI * x(2));
    });
    // Projected into a copy: the element maps read the nodes while they are written.
    mfem::GridFunction moved(*bent.GetNodes());
    moved.ProjectCoefficient(twist);
    *bent.GetNodes() = moved;
    mfem::ParMesh curved(MPI_COMM_WORLD, bent);
    PointLocator locator;
    locator.update(curved, TimeStamp::next());
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> unit(0.02, 0.98);
    mfem::DenseMatrix random(3, 50);
    for (int i = 0; i < 50; ++i)
        for (int c = 0; c < 3; ++c) random(c, i) = unit(gen);
    auto const located = locator.locate(random);
    mfem::Vector mapped(3);
    for (int i = 0; i < 50; ++i)
    {
        EXPECT_EQ(located[i].count, 1) << i;
        for (auto const& s : located[i].samples)
        {
            auto* T = curved.GetElementTransformation(s.element);
            T->Transform(s.ip, mapped);
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(mapped(c), random(c, i), 1e-10);
        }
    }
}

// A NaN coordinate fails every comparison with a box bound, so it used to be "inside"
// every candidate box and reach the inverse mapping of each element.
// A point that is not finite lies in no element and near none: outside, on every process.
TEST(PointLocator, ANonFiniteQueryPointIsOutside)
{
    auto cube = vornel::test::makeCube(2);
    vornel::test::TempMeshFile file(cube, "locatornan");
    Mesh mesh(file.path(), {}, {});
    auto& locator = mesh.getPointLocator();
    locator.update(*mesh.getParMesh(), mesh.getTimeStamp());
    mfem::DenseMatrix points(3, 3);
    points = 0.3;
    points(2, 1) = std::numeric_limits<double>::quiet_NaN();
    points(0, 2) = std::numeric_limits<double>::infinity();
    auto const found = locator.locate(points);
    EXPECT_EQ(found[0].count, 1);
    for (int i : {1, 2})
    {
        EXPECT_EQ(found[i].count, 0) << i;
        EXPECT_TRUE(found[i].samples.empty()) << i;
    }
}

// A point computed a rounding error beyond a face: Newton's search, projected onto the
// reference element, starts at a node on that face and stops there at once, far from the
// point. The point must still be found, on every element kind, and a point beyond the
// tolerance must not.
TEST(PointLocator, FindsAPointARoundingErrorOutsideTheMesh)
{
    struct Case
    {
        char const* name;
        int dim;
        mfem::Element::Type type;
    };
    Case const cases[] = {{"hexahedra", 3, mfem::Element::HEXAHEDRON},
                          {"tetrahedra", 3, mfem::Element::TETRAHEDRON},
                          {"quadrilaterals", 2, mfem::Element::QUADRILATERAL},
                          {"triangles", 2, mfem::Element::TRIANGLE}};
    double const rounding = 1e-12;
    double const beyond = 1e-4; // well beyond 1e-6 of any element's diagonal here
    for (auto const& c : cases)
    {
        auto serial = c.dim == 3 ? mfem::Mesh::MakeCartesian3D(2, 2, 2, c.type, 1.0, 1.0, 1.0)
                                 : mfem::Mesh::MakeCartesian2D(2, 2, c.type, true, 1.0, 1.0);
        mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
        mfem::H1_FECollection collection(1, c.dim);
        mfem::ParFiniteElementSpace space(&mesh, &collection);
        mfem::ParGridFunction u(&space);
        mfem::FunctionCoefficient exact(linear);
        u.ProjectCoefficient(exact);
        PointLocator locator;
        locator.update(mesh, TimeStamp::next());

        // Beyond three sides, away from every node and off the faces' diagonals, then the
        // first of them too far out; a plane mesh reads x and y.
        std::vector<std::vector<double>> const points = {{0.3, 1.0 + rounding, 0.6},
                                                         {1.0 + rounding, 0.35, 0.8},
                                                         {0.8, -rounding, 0.15},
                                                         {0.3, 1.0 + beyond, 0.6}};
        std::vector<int> const counts = {1, 1, 1, 0};
        mfem::DenseMatrix columns(c.dim, static_cast<int>(points.size()));
        for (int i = 0; i < columns.Width(); ++i)
            for (int k = 0; k < c.dim; ++k) columns(k, i) = points[i][k];
        auto const located = locator.locate(columns);

        for (int i = 0; i < columns.Width(); ++i)
        {
            EXPECT_EQ(located[i].count, counts[i]) << c.name << " point " << i;
            double mean = 0.0;
            for (auto const& s : located[i].samples) mean += u.GetValue(s.element, s.ip) / located[i].count;
            vornel::Parallel::AllReduce(&mean, 1);
            if (counts[i] == 0) continue;
            mfem::Vector x(3);
            x = 0.0;
            for (int k = 0; k < c.dim; ++k) x(k) = columns(k, i);
            EXPECT_NEAR(mean, linear(x), 1e-9) << c.name << " point " << i;
        }
    }
}
