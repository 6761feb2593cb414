#include "Core/Mesh/CheckMesh.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/Tools.hpp"
#include "MeshTestUtils.hpp"

using namespace vornel;
using vornel::test::LogEverywhere;
using vornel::test::TempMeshFile;

namespace {

std::unique_ptr<mfem::ParMesh> distributeRoundRobin(mfem::Mesh& serial)
{
    std::vector<int> partition(static_cast<std::size_t>(serial.GetNE()));
    for (int e = 0; e < serial.GetNE(); ++e) partition[e] = e % vornel::test::worldSize();
    return std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, serial, partition.data(), 1);
}

bool outputContains(std::string const& text, std::string const& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

// The count is the largest of any one process: 8 cells dealt round robin give 8, 4 and 3
// at 1, 2 and 3 processes.
TEST(CheckMesh, InvertedElementsAreCountedAsTheLargestCountOfAnyProcess)
{
    int const size = vornel::test::worldSize();
    auto const largest = std::to_string((8 + size - 1) / size);
    auto serial = vornel::test::invertHexahedra(vornel::test::makeCube(2), {0, 1, 2, 3, 4, 5, 6, 7});
    auto pmesh = distributeRoundRobin(serial);
    LogEverywhere log(Verbosity::WARNING);
    test::OutputCapture capture;
    CheckMesh::checkCurvedElementJacobians(*pmesh);
    auto const output = capture.text();
    std::string const rule(60, '=');
    EXPECT_TRUE(output.starts_with("[WARNING] \n" + rule + "\n!!  INVERTED MESH ELEMENTS DETECTED  !!\n" + rule +
                                   "\n  Inverted element count : " + largest + "\n  min det(J)             : -1.250e-01\n"))
        << output;
    EXPECT_TRUE(outputContains(output, "  worst local cell       : 0\n")) << output;
    EXPECT_FALSE(outputContains(output, "sliver"));
}

TEST(CheckMesh, SliversAreCountedAsTheLargestCountOfAnyProcess)
{
    int const size = vornel::test::worldSize();
    // Cells 0.5 x 0.5 x 4e-15: det(J) = 1e-15 everywhere.
    auto serial = mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::HEXAHEDRON, 1.0, 1.0, 8e-15);
    auto pmesh = distributeRoundRobin(serial);
    LogEverywhere log(Verbosity::WARNING);
    test::OutputCapture capture;
    CheckMesh::checkCurvedElementJacobians(*pmesh);
    auto const output = capture.text();
    EXPECT_EQ(output, "[WARNING] Mesh contains " + std::to_string((8 + size - 1) / size) +
                          " nearly-degenerate (sliver) element(s) -- may slow solver convergence; "
                          "improving mesh quality is recommended.\n");
}

// A cell whose vertices are listed so that it is mirrored (a hexahedron's top and bottom
// swapped) has a negative Jacobian determinant throughout; the reader turns only straight
// simplices, so the load refuses it on every process, naming the file and the cell in the
// file's order, whatever the ordering the load applies and on curved cells too.
TEST(CheckMesh, ACellTurnedInsideOutIsRefusedAtLoadNamingTheFileAndTheCell)
{
    auto turned = vornel::test::invertHexahedra(vornel::test::makeCube(2), {3});
    auto curved = vornel::test::invertHexahedra(vornel::test::makeCube(2), {3});
    curved.SetCurvature(2);
    // A prism turned the same way: its bottom triangle swapped with its top one.
    auto prisms = mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::WEDGE, 1.0, 1.0, 1.0);
    int* wedge = prisms.GetElement(5)->GetVertices();
    std::swap_ranges(wedge, wedge + 3, wedge + 3);
    std::string const hexahedron =
        "cell 3 (counted from 0 in the file's order of cells; a hexahedron of attribute 1 centred at (0.25, 0.25, "
        "0.75)) has the Jacobian determinant -1.250e-01 at its centre. Its vertices are listed in an order that "
        "mirrors it; a hexahedron lists its bottom face counter-clockwise seen from above, then the top face above "
        "it in the same order.";
    struct Case
    {
        char const* tag;
        mfem::Mesh* mesh;
        MeshOrdering ordering;
        std::string expected; // after "Mesh: mesh file '<path>' has a cell turned inside out: "
    };
    std::vector<Case> const cases{
        {"hexahedra", &turned, MeshOrdering::NONE, hexahedron},
        {"hexahedra, reordered", &turned, MeshOrdering::HILBERT, hexahedron},
        {"curved hexahedra", &curved, MeshOrdering::HILBERT, hexahedron},
        {"prisms", &prisms, MeshOrdering::NONE, "cell 5 (counted from 0 in the file's order of cells; a prism of"},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.tag);
        TempMeshFile file(*c.mesh, "turned");
        std::string const prefix = "Mesh: mesh file '" + file.path() + "' has a cell turned inside out: ";
        try
        {
            Mesh mesh(file.path(), {}, {}, Mesh::NonConformingOption::defaultOption(), c.ordering);
            ADD_FAILURE() << "the mesh loaded";
        }
        catch (std::runtime_error const& error)
        {
            std::string const message = error.what();
            EXPECT_TRUE(message.starts_with(prefix + c.expected)) << message;
        }
    }
}

// A cell folded at one corner only is right at its centre: it loads with the quality warning.
// A swap refuses a turned cell as before.
TEST(CheckMesh, AFoldedCellLoadsWithTheWarningAndATurnedOneIsRefusedBySwap)
{
    auto folded = vornel::test::makeCube(2);
    for (int v = 0; v < folded.GetNV(); ++v)
    {
        double* x = folded.GetVertex(v);
        if (x[0] == 1.0 && x[1] == 0.0 && x[2] == 0.0) x[0] = 0.6, x[1] = 0.45;
    }
    TempMeshFile file(folded, "folded");
    LogEverywhere log(Verbosity::DEFAULT);
    test::OutputCapture capture;
    Mesh mesh(file.path(), {}, {});
    auto output = capture.text();
    EXPECT_TRUE(outputContains(output, "!!  INVERTED MESH ELEMENTS DETECTED  !!\n")) << output;
    EXPECT_TRUE(outputContains(output, "  Inverted element count : 1\n")) << output;
    EXPECT_TRUE(outputContains(output, "Mesh: Elements(8) Vertices(")) << output;

    auto inverted = vornel::test::invertHexahedra(vornel::test::makeCube(2), {3});
    auto const stamp = mesh.getTimeStamp();
    auto* pmesh = mesh.getParMesh();
    capture.restart();
    auto old = mesh.swap(inverted, {}, {}, Mesh::NonConformingOption::defaultOption(), nullptr, MeshOrdering::NONE);
    output = capture.text();
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(output, "[ERROR] Mesh has 1 elements with wrong orientation.\n");
    EXPECT_EQ(mesh.getTimeStamp(), stamp);
    EXPECT_EQ(mesh.getParMesh(), pmesh);
}

TEST(CheckMesh, GoodMeshesPassQuietly)
{
    auto serial = vornel::test::makeCube(2);
    auto pmesh = distributeRoundRobin(serial);
    LogEverywhere log(Verbosity::DEBUG);
    test::OutputCapture capture;
    CheckMesh::checkCurvedElementJacobians(*pmesh);
    CheckMesh::validateFiniteGeometry(*pmesh);
    EXPECT_EQ(capture.text(), "");
}

// Straight-sided meshes are checked from their vertices; the figures must be those of the
// check through first-order nodes, for elements bent at some corners but not at others.
TEST(CheckMesh, VertexChecksOfStraightMeshesMatchTheNodeChecks)
{
    for (auto const type : {mfem::Element::HEXAHEDRON, mfem::Element::TETRAHEDRON, mfem::Element::WEDGE})
    {
        auto serial = mfem::Mesh::MakeCartesian3D(2, 2, 2, type, 1.0, 1.0, 1.0);
        // The middle vertex pushed through the faces of some of its elements, and a corner
        // pulled in: some elements fold at single corners only, others invert whole.
        for (int v = 0; v < serial.GetNV(); ++v)
        {
            double* x = serial.GetVertex(v);
            if (std::abs(x[0] - 0.5) + std::abs(x[1] - 0.5) + std::abs(x[2] - 0.5) < 1e-12)
            {
                x[0] += 0.7;
                x[1] -= 0.2;
                x[2] += 0.05;
            }
            else if (x[0] + x[1] + x[2] < 1e-12)
            {
                x[0] = x[1] = 0.45;
            }
        }
        auto pmesh = distributeRoundRobin(serial);
        LogEverywhere log(Verbosity::WARNING);
        test::OutputCapture capture;
        CheckMesh::checkGeometry(*pmesh, true);
        auto const fromVertices = capture.text();
        pmesh->EnsureNodes();
        capture.restart();
        CheckMesh::checkGeometry(*pmesh, true);
        EXPECT_EQ(capture.text(), fromVertices) << type;
        EXPECT_TRUE(outputContains(fromVertices, "INVERTED MESH ELEMENTS DETECTED")) << type << fromVertices;
    }
}

// Across a period of two cells, the two share all their vertices and are still two cells;
// a cell listed twice is one.
TEST(CheckMesh, ElementsOnTheSameVerticesAreOneCellTwiceOnlyWhereTheyCoincide)
{
    auto strip = mfem::Mesh::MakeCartesian2D(2, 1, mfem::Element::QUADRILATERAL, false, 2.0, 1.0);
    mfem::Vector period(2);
    period(0) = 2.0;
    period(1) = 0.0;
    auto periodic = mfem::Mesh::MakePeriodic(strip, strip.CreatePeriodicVertexMapping({period}));
    EXPECT_NO_THROW(CheckMesh::checkSerialMesh(periodic, "the periodic strip"));

    auto square = mfem::Mesh::MakeCartesian2D(1, 1, mfem::Element::QUADRILATERAL);
    auto twice = vornel::test::withElementRepeated(square, 0, 2);
    EXPECT_THROW_MSG(CheckMesh::checkSerialMesh(twice, "the square"), std::runtime_error,
                     "Mesh: elements 0 and 1 in the square have the same vertices: the mesh holds one cell twice, "
                     "which would be counted twice.");
}

TEST(Tools, SetArrayEntriesStopsAtTheFirstBadIndex)
{
    mfem::Array<int> array(5);
    array = 0;
    EXPECT_THROW_MSG(Tools::setArrayEntriesTo1(array, {0, 7, 2}), std::out_of_range, "Index out of range");
    EXPECT_EQ(std::vector<int>(array.begin(), array.end()), (std::vector<int>{1, 0, 0, 0, 0}));
    EXPECT_THROW_MSG(Tools::setArrayEntriesTo1(array, {-1}), std::out_of_range, "Index out of range");
    Tools::setArrayEntriesTo1(array, {4, 2});
    EXPECT_EQ(std::vector<int>(array.begin(), array.end()), (std::vector<int>{1, 0, 1, 0, 1}));
}

TEST(Tools, AttributeListingsOfTheLocalPart)
{
    VORNEL_SERIAL_ONLY();
    auto serial = vornel::test::makeCube(2);
    mfem::ParMesh pmesh(MPI_COMM_WORLD, serial);
    test::OutputCapture capture;
    auto const attributes = Tools::printUniqueAttributes(pmesh);
    Tools::printUniqueBoundaryAttributes(pmesh);
    EXPECT_EQ(attributes, (std::set<int>{1, 2}));
    EXPECT_EQ(capture.text(),
              "Unique material attributes:\n1 2 \nUnique boundary attributes:\n1 2 3 4 5 6 \n");
}

// A straight-sided mesh without nodes (one being swapped in) is checked at element centres
// only: a cell folded at one corner passes there, and is counted where the vertices stand
// for the nodes a newly built mesh gets.
TEST(CheckMesh, AStraightMeshWithoutNodesIsCheckedAtCentres)
{
    auto serial = vornel::test::makeCube(2);
    for (int v = 0; v < serial.GetNV(); ++v)
    {
        double* x = serial.GetVertex(v);
        if (x[0] + x[1] + x[2] < 1e-12) x[0] = x[1] = 0.45;
    }
    auto pmesh = distributeRoundRobin(serial);
    ASSERT_EQ(pmesh->GetNodes(), nullptr);
    LogEverywhere log(Verbosity::WARNING);
    test::OutputCapture capture;
    CheckMesh::checkCurvedElementJacobians(*pmesh);
    EXPECT_FALSE(outputContains(capture.text(), "INVERTED")) << capture.text();
    capture.restart();
    CheckMesh::checkGeometry(*pmesh, true);
    EXPECT_TRUE(outputContains(capture.text(), "Inverted element count : 1\n")) << capture.text();
}
