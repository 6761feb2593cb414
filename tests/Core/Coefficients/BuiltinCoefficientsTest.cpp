/*
 * Evaluates the built-in coefficient functions on small meshes whose volumes, ratios, indices and
 * curvatures can be worked out by hand. Functions are fetched by name from a manager or
 * constructed directly, and their engines are evaluated element by element through the shared
 * helpers. On partitioned meshes the results are summed or gathered over the processes, so each
 * process must reach the same MPI calls even if it holds no cells. Global cell indices also need
 * offsets computed for the mesh beforehand, and again after it is refined.
 */
#include "Core/Coefficients/BuiltinCoefficients.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/GlobalCellOffsets.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "CoefficientTestUtils.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>

using namespace vornel;

namespace {

// Adds one evaluation per element, which gives the total volume when the coefficient is constant
// on a cell. A process without elements contributes 0 but must still call MPI_Allreduce, or the
// others would wait for it.
double sumOver(mfem::Coefficient const& c, mfem::Mesh const& mesh)
{
    double s = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e) s += test::evalScalar(c, mesh, e);
    double total = 0.0;
    MPI_Allreduce(&s, &total, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return total;
}

} // namespace

TEST(BuiltinCoefficients, VolumeAndAspectRatioOfStretchedCubes)
{
    CoefficientFunctionManager m;
    auto volume = m.getCffScalar("Cell Volume")->getEngine();
    auto ratio = m.getCffScalar("Cell Aspect Ratio")->getEngine();

    // Two cells along each side of length 2 are unit cubes, so volume and ratio are both 1.
    auto unit = test::parallelCube(2, 2.0, 2.0, 2.0);
    for (int e = 0; e < unit->GetNE(); ++e)
    {
        EXPECT_NEAR(test::evalScalar(*volume, *unit, e), 1.0, 1e-14);
        EXPECT_NEAR(test::evalScalar(*ratio, *unit, e), 1.0, 1e-14);
    }

    // A single cell of 4 x 1 x 1: volume 4, and longest over shortest side 4.
    auto stretched = test::parallelCube(1, 4.0);
    EXPECT_NEAR(sumOver(*volume, *stretched), 4.0, 1e-13);
    for (int e = 0; e < stretched->GetNE(); ++e) EXPECT_NEAR(test::evalScalar(*ratio, *stretched, e), 4.0, 1e-13);

    auto fine = test::parallelCube(3, 4.0);
    EXPECT_NEAR(sumOver(*volume, *fine), 4.0, 1e-13);
}

TEST(BuiltinCoefficients, FlatElementHasLargeFiniteAspectRatio)
{
    VORNEL_SERIAL_ONLY();
    // The cell is 1 wide and 0 high, so a plain ratio of its sides would divide by zero; the
    // coefficient must give the finite 1e7 instead.
    mfem::Mesh flat = mfem::Mesh::MakeCartesian2D(1, 1, mfem::Element::QUADRILATERAL, false, 1.0, 0.0);
    CffCellAspectRatio f;
    EXPECT_NEAR(test::evalScalar(*f.getEngine(), flat, 0), 1e7, 1e-6);
}

TEST(BuiltinCoefficients, EvaluationRestoresTheTransformation)
{
    VORNEL_SERIAL_ONLY();
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian2D(1, 1, mfem::Element::QUADRILATERAL);
    mesh.GetVertex(3)[0] = 2.5; // not a parallelogram: the Jacobian varies
    mfem::IntegrationPoint ip;
    ip.Set2(0.2, 0.7);
    mfem::IsoparametricTransformation fresh;
    mesh.GetElementTransformation(0, &fresh);
    fresh.SetIntPoint(&ip);
    // A copy, taken from a transformation that no engine has touched.
    mfem::DenseMatrix expected = fresh.Jacobian();

    for (char const* name : {"Cell Volume", "Cell Aspect Ratio"})
    {
        CoefficientFunctionManager m;
        auto engine = m.getCffScalar(name)->getEngine();
        test::ElementPoint p(mesh, 0, ip);
        (void)p.T.Jacobian(); // cached at ip before the call
        const_cast<mfem::Coefficient&>(*engine).Eval(p.T, p.ip);
        // Read without setting the point again. Had the engine moved the transformation to another
        // point and left it there, this Jacobian would belong to that point, and whatever is
        // evaluated next on the same transformation would be wrong.
        mfem::DenseMatrix const& after = p.T.Jacobian();
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) EXPECT_DOUBLE_EQ(after(i, j), expected(i, j)) << name;
    }
}

TEST(BuiltinCoefficients, PositionAttributeTypeOrderAndIndices)
{
    CoefficientFunctionManager m;
    auto mesh = test::parallelCube(2);
    auto position = m.getCffVector("Position")->getEngine();
    auto type = m.getCffScalar("Element Type")->getEngine();
    auto order = m.getCffScalar("Element Order")->getEngine();
    auto attribute = m.getCffScalar("Cell Attribute")->getEngine();
    auto local = m.getCffScalar("Local Cell Index")->getEngine();
    for (int e = 0; e < mesh->GetNE(); ++e)
    {
        // Without an explicit point this picks the same quadrature point as the eval helpers, so
        // the mapped position can be compared with theirs.
        test::ElementPoint p(*mesh, e);
        mfem::Vector expected;
        p.T.Transform(p.ip, expected);
        mfem::Vector x = test::evalVector(*position, *mesh, e);
        ASSERT_EQ(x.Size(), 3);
        for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(x(i), expected(i));
        EXPECT_EQ(test::evalScalar(*type, *mesh, e), mfem::Geometry::CUBE);
        EXPECT_EQ(test::evalScalar(*order, *mesh, e), 1.0);
        EXPECT_EQ(test::evalScalar(*attribute, *mesh, e), mesh->GetAttribute(e));
        EXPECT_EQ(test::evalScalar(*local, *mesh, e), e);
    }
}

TEST(BuiltinCoefficients, GlobalCellIndexIsAPermutation)
{
    CoefficientFunctionManager m;
    auto mesh = test::parallelCube(3);
    // The engine depends on these offsets, so they must exist before the first evaluation.
    computeGlobalCellOffsets(*mesh);
    auto global = m.getCffScalar("Global Cell Index")->getEngine();
    std::vector<int> mine;
    for (int e = 0; e < mesh->GetNE(); ++e) mine.push_back(static_cast<int>(test::evalScalar(*global, *mesh, e)));

    int const size = test::worldSize();
    int const count = static_cast<int>(mine.size());
    std::vector<int> counts(static_cast<std::size_t>(size)), displs(static_cast<std::size_t>(size));
    MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
    // Each process's place in the gathered list is the sum of the counts before it: counts 10, 9,
    // 8 give 0, 10, 19, and the list has 19 + 8 = 27 entries.
    std::exclusive_scan(counts.begin(), counts.end(), displs.begin(), 0);
    std::vector<int> all(static_cast<std::size_t>(displs.back() + counts.back()));
    MPI_Allgatherv(mine.data(), count, MPI_INT, all.data(), counts.data(), displs.data(), MPI_INT, MPI_COMM_WORLD);
    // Once sorted, equality with 0, 1, ..., 26 shows that no index is missing or given twice,
    // however the cells were distributed.
    std::sort(all.begin(), all.end());
    std::vector<int> expected(all.size());
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);
    EXPECT_EQ(all.size(), 27u);
}

TEST(BuiltinCoefficients, GlobalCellIndexRefusesStaleOffsetsWithoutCommunicating)
{
    auto mesh = test::parallelCube(2);
    computeGlobalCellOffsets(*mesh);
    // Each hexahedron becomes eight, so the offsets computed above no longer fit the mesh.
    mesh->UniformRefinement();
    CffGlobalCellIndex f;
    auto engine = f.getEngine();
    // A process without cells skips the evaluation. The engine must therefore detect the stale
    // offsets locally: a collective call inside it would hang when only some processes get here.
    if (mesh->GetNE() > 0)
    {
        EXPECT_THROW(test::evalScalar(*engine, *mesh, 0), std::runtime_error);
    }
    // The engine made before the refinement is kept; with the offsets renewed it must give the new
    // numbers.
    computeGlobalCellOffsets(*mesh);
    // The first local cell is numbered after every cell of the processes before this one.
    long long const local = mesh->GetNE();
    long long before = 0;
    MPI_Exscan(&local, &before, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
    // MPI_Exscan leaves the result on rank 0 undefined. With 32 cells on each of two processes,
    // rank 1 gets 32 and rank 0 needs 0.
    if (test::worldRank() == 0) before = 0;
    if (mesh->GetNE() > 0)
    {
        EXPECT_EQ(test::evalScalar(*engine, *mesh, 0), static_cast<double>(before));
    }
}

TEST(BuiltinCoefficients, CurvatureAndOrderOfCurvedElements)
{
    VORNEL_SERIAL_ONLY();
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian2D(1, 1, mfem::Element::QUADRILATERAL);
    EXPECT_EQ(elementCurvature(mesh, 0), 0.0);
    mesh.SetCurvature(1);
    EXPECT_EQ(elementCurvature(mesh, 0), 0.0);
    mesh.SetCurvature(2);
    EXPECT_NEAR(elementCurvature(mesh, 0), 0.0, 1e-14);
    CffElementOrder order;
    EXPECT_EQ(test::evalScalar(*order.getEngine(), mesh, 0), 2.0);

    // Push the node in the middle of the first edge off the edge.
    mfem::GridFunction& nodes = *mesh.GetNodes();
    mfem::Array<int> vdofs;
    nodes.FESpace()->GetElementVDofs(0, vdofs);
    // The list holds the x entries of all nodes, then the y entries. A quadratic quadrilateral has
    // 9 nodes, the 4 corners first, so index 4 is the first edge node and 4 + 9 = 13 is its y
    // entry.
    int const ndofs = vdofs.Size() / 2;
    nodes(vdofs[4 + ndofs]) += 0.1; // y of the first edge node
    // The node is 0.1 off the straight edge; the element size is the square root of the
    // Jacobian determinant at the centre, where dy/deta drops from 1 to 1 - 0.1.
    EXPECT_NEAR(elementCurvature(mesh, 0), 0.1 / std::sqrt(0.9), 1e-12);

    CffElementCurvature curvature;
    // An internal-only function is not offered by a new manager, so this one is constructed
    // directly.
    EXPECT_TRUE(curvature.isInternalOnly());
    EXPECT_NEAR(test::evalScalar(*curvature.getEngine(), mesh, 0), elementCurvature(mesh, 0), 1e-15);
}

TEST(BuiltinCoefficients, ThreadedEvaluationMatchesSerial)
{
    CoefficientFunctionManager m;
    auto mesh = test::parallelCube(3, 2.0, 1.0, 0.5);
    // The map looped over below contains "Global Cell Index", which cannot be evaluated without
    // the offsets.
    computeGlobalCellOffsets(*mesh);
    for (auto const& [name, function] : m.getCffScalarMap())
        EXPECT_TRUE(test::threadedMatchesSerial(*function->getEngine(), *mesh)) << name;

    // Curved cells take the per-cell quantities down every path that reads the element's
    // shape functions; bent nodes make every cell's curvature different from zero.
    mesh->SetCurvature(2, false, 3, mfem::Ordering::byVDIM);
    mfem::GridFunction& nodes = *mesh->GetNodes();
    // The shift is at most 0.01 per coordinate, small beside the shortest cell side of 0.5 / 3,
    // about 0.17, so the cells bend without turning inside out.
    for (int i = 0; i < nodes.Size(); ++i) nodes(i) += 0.01 * std::sin(7.0 * i);
    for (auto engine : {CffCellVolume().getEngine(), CffCellAspectRatio().getEngine(), CffElementCurvature().getEngine()})
    {
        EXPECT_GT(test::evalScalar(*engine, *mesh, 0), 0.0);
        EXPECT_TRUE(test::threadedMatchesSerial(*engine, *mesh));
    }
}

TEST(BuiltinCoefficients, SimulationMeshIsReadyForGlobalIndices)
{
    // One file per process count: the counts may run side by side in one directory.
    std::string const path = std::format("global_index_cube_np{}.mesh", test::worldSize());
    if (test::worldRank() == 0)
    {
        mfem::Mesh serial = mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::HEXAHEDRON);
        serial.Save(path);
    }
    // Keeps the other processes from opening the file before rank 0 has finished writing it.
    MPI_Barrier(MPI_COMM_WORLD);
    auto simulation = Simulation::New("global-index", path);
    mfem::ParMesh const& pmesh = *simulation->getMesh()->getParMesh();
    // The test never calls computeGlobalCellOffsets: creating the simulation must already have
    // prepared the mesh.
    auto engine = simulation->getCoefficientManager()->getCffScalar("Global Cell Index")->getEngine();
    double local = 0.0;
    for (int e = 0; e < pmesh.GetNE(); ++e) local += test::evalScalar(*engine, pmesh, e);
    double sum = 0.0;
    MPI_Allreduce(&local, &sum, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    EXPECT_EQ(sum, 28.0); // 0 + 1 + ... + 7
    // The file may go only when no process still needs it, so rank 0 waits for the others before
    // removing it.
    MPI_Barrier(MPI_COMM_WORLD);
    if (test::worldRank() == 0) std::remove(path.c_str());
}
