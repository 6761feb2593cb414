#pragma once
// A live simulation on the unit cube for the report and monitor tests: 5 x 5 x 5
// hexahedra, attribute 1 for x < 0.6 and 2 beyond, the six faces as boundary attributes
// 1 to 6, and functions whose integrals and extrema are known in closed form.
#include "ExportFixtures.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CffExpressionScalar.hpp"
#include "Base/Coefficients/CffExpressionVector.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Simulation/Managers.hpp"
#include "Core/Types/Value.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <string>

namespace vornel::test {

// Boundary attributes of the library's Cartesian box.
inline constexpr int faceZ0 = 1, faceY0 = 2, faceX1 = 3, faceY1 = 4, faceX0 = 5, faceZ1 = 6;

inline mfem::Mesh makeUnitCube(int n = 5)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON);
    mfem::Vector center(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementCenter(e, center);
        mesh.SetAttribute(e, center(0) < 0.6 ? 1 : 2);
    }
    mesh.SetAttributes();
    return mesh;
}

class CubeFixture : public ::testing::Test
{
  protected:
    void SetUp() override { start(makeUnitCube()); }

    void start(mfem::Mesh mesh)
    {
        // The path is the same for every mesh: the old file goes before the new one is written.
        simulation.reset();
        meshFile.reset();
        meshFile = std::make_unique<TempMeshFile>(mesh, "reports");
        simulation = Simulation::New("report-test", meshFile->path(), false, Verbosity::WARNING, MeshOrdering::NONE);
        simulation->setRunner(std::make_shared<FixedRunner>());
        registerFunctions();
    }

    // What a script registers; a restored simulation needs it again.
    void registerFunctions()
    {
        auto& functions = *simulation->getCoefficientManager();
        functions.registerUserCff("one", std::make_shared<CffConstantScalar>(1.0));
        functions.registerUserCff("x", std::make_shared<CffExpressionScalar>("{Position}.x"));
        functions.registerUserCff("x2y", std::make_shared<CffExpressionScalar>("{Position}.x^2 * {Position}.y"));
        functions.registerUserCff("vec",
                                  std::make_shared<CffExpressionVector>("[2 * {Position}.x, 1 - {Position}.x, 0]"));
        functions.registerCff(std::make_shared<WaveFunction>("wave", FieldSupport::Continuous));
        functions.registerCff(std::make_shared<IndexMatrixFunction>("tensor"));
    }

    void TearDown() override
    {
        simulation.reset();
        meshFile.reset();
    }

    // A scalar function of the position whose engine throws on the last process only.
    void registerFailingOnLastProcess(std::string const& name)
    {
        simulation->getCoefficientManager()->registerCff(std::make_shared<ScalarFunction>(
            name, FieldSupport::Continuous, [](mfem::Vector const& x, auto const&) -> double {
                if (worldRank() == worldSize() - 1) throw std::runtime_error("engine failed here");
                return x(0);
            }));
    }

    static Marker volume(std::vector<int> attributes) { return Marker(Where::Volume, attributes); }
    static Marker boundary(std::vector<int> attributes) { return Marker(Where::Boundary, attributes); }

    std::unique_ptr<TempMeshFile> meshFile;
    std::shared_ptr<Simulation> simulation;
};

// What an error value holds, read through its record: its accessors refuse it.
inline nlohmann::json held(Value const& value)
{
    return valueToJson(value)["Value"];
}

inline void expectScalar(Value const& value, double expected, std::string const& what, double tolerance = 1e-12)
{
    ASSERT_TRUE(value.isValid()) << what;
    ASSERT_EQ(value.getType(), ValueType::Scalar) << what;
    EXPECT_NEAR(value.Scalar(), expected, tolerance) << what;
}

inline void expectVector(Value const& value, FixedVector const& expected, std::string const& what,
                         double tolerance = 1e-12)
{
    ASSERT_TRUE(value.isValid()) << what;
    ASSERT_EQ(value.getType(), ValueType::Vector) << what;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(value.Vector()(i), expected(i), tolerance) << what << " component " << i;
}

// The same numbers on every process, bit for bit.
inline void expectSameEverywhere(double number, std::string const& what)
{
    double lowest = number, highest = number;
    MPI_Allreduce(MPI_IN_PLACE, &lowest, 1, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
    MPI_Allreduce(MPI_IN_PLACE, &highest, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    EXPECT_EQ(lowest, highest) << what;
}

} // namespace vornel::test
