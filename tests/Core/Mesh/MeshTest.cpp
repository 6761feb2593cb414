#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/CheckMesh.hpp"
#include "Core/Mesh/CurrentMesh.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "MeshTestUtils.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <format>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

using namespace vornel;
using vornel::test::LogEverywhere;
using vornel::test::TempMeshFile;

namespace {

SharedList<MatchingInterfaceCondition> const noMatching;
SharedList<MergedInterfaceCondition> const noMerged;

bool contains(std::string const& text, std::string const& part)
{
    return text.find(part) != std::string::npos;
}

// The same elements, boundary elements and vertices in the same order, with the same
// attributes and coordinates, and the same edges and faces, oriented alike.
void expectSameMesh(mfem::ParMesh const& loaded, mfem::ParMesh const& reference, std::string const& what)
{
    ASSERT_EQ(loaded.GetNE(), reference.GetNE()) << what;
    ASSERT_EQ(loaded.GetNBE(), reference.GetNBE()) << what;
    ASSERT_EQ(loaded.GetNV(), reference.GetNV()) << what;
    ASSERT_EQ(loaded.GetNEdges(), reference.GetNEdges()) << what;
    ASSERT_EQ(loaded.GetNFaces(), reference.GetNFaces()) << what;
    int const sdim = reference.SpaceDimension();
    ASSERT_EQ(loaded.SpaceDimension(), sdim) << what;
    auto listed = [](mfem::Array<int> const& values) { return std::vector<int>(values.begin(), values.end()); };
    EXPECT_EQ(listed(loaded.attributes), listed(reference.attributes)) << what;
    EXPECT_EQ(listed(loaded.bdr_attributes), listed(reference.bdr_attributes)) << what;
    mfem::Array<int> a, b, oa, ob;
    auto sameVertices = [&](std::string const& entity) {
        ASSERT_EQ(a.Size(), b.Size()) << what << ", " << entity;
        for (int k = 0; k < a.Size(); ++k)
        {
            EXPECT_EQ(a[k], b[k]) << what << ", " << entity << ", vertex " << k;
            for (int d = 0; d < sdim; ++d)
                EXPECT_EQ(loaded.GetVertex(a[k])[d], reference.GetVertex(b[k])[d]) << what << ", " << entity;
        }
    };
    for (int e = 0; e < loaded.GetNE(); ++e)
    {
        std::string const element = "element " + std::to_string(e);
        EXPECT_EQ(loaded.GetAttribute(e), reference.GetAttribute(e)) << what << ", " << element;
        loaded.GetElementVertices(e, a);
        reference.GetElementVertices(e, b);
        sameVertices(element);
        if (loaded.Dimension() < 2) continue;
        loaded.GetElementEdges(e, a, oa);
        reference.GetElementEdges(e, b, ob);
        EXPECT_EQ(std::vector<int>(a.begin(), a.end()), std::vector<int>(b.begin(), b.end())) << what << ", " << element;
        EXPECT_EQ(std::vector<int>(oa.begin(), oa.end()), std::vector<int>(ob.begin(), ob.end())) << what << ", " << element;
        if (loaded.Dimension() < 3) continue;
        loaded.GetElementFaces(e, a, oa);
        reference.GetElementFaces(e, b, ob);
        EXPECT_EQ(std::vector<int>(a.begin(), a.end()), std::vector<int>(b.begin(), b.end())) << what << ", " << element;
        EXPECT_EQ(std::vector<int>(oa.begin(), oa.end()), std::vector<int>(ob.begin(), ob.end())) << what << ", " << element;
    }
    for (int be = 0; be < loaded.GetNBE(); ++be)
    {
        std::string const boundary = "boundary element " + std::to_string(be);
        EXPECT_EQ(loaded.GetBdrAttribute(be), reference.GetBdrAttribute(be)) << what << ", " << boundary;
        loaded.GetBdrElementVertices(be, a);
        reference.GetBdrElementVertices(be, b);
        sameVertices(boundary);
    }
}

// The library's own pipeline: its reader, its graph partition, its parallel mesh.
std::unique_ptr<mfem::ParMesh> distributed(mfem::Mesh& serial)
{
    std::unique_ptr<int[]> const partition(serial.GeneratePartitioning(vornel::test::worldSize(), 1));
    return std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, serial, partition.get(), 1);
}

} // namespace

// A straight-sided mesh gets first-order nodes copied from its vertices; they must be the
// library's own, conforming or not, with the same space layout.
namespace {

template <typename Call>
void expectThrowContaining(Call&& call, std::string const& part)
{
    try
    {
        call();
        ADD_FAILURE() << "no error; expected one saying " << part;
    }
    catch (std::exception const& e)
    {
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
}

} // namespace

TEST(Mesh, StraightMeshesGetTheLibrarysFirstOrderNodes)
{
    for (bool const nonconforming : {false, true})
    {
        auto cube = mfem::Mesh::MakeCartesian3D(3, 2, 2, mfem::Element::HEXAHEDRON, 1.0, 2.0, 0.5);
        TempMeshFile file(cube, "nodes");
        Mesh mesh(file.path(), noMatching, noMerged, {false, nonconforming});
        auto const& nodes = *mesh.getParMesh()->GetNodes();

        mfem::Mesh serial(file.path().c_str());
        if (nonconforming) serial.EnsureNCMesh(false);
        std::unique_ptr<int[]> const partition(serial.GeneratePartitioning(vornel::test::worldSize(), 1));
        mfem::ParMesh reference(MPI_COMM_WORLD, serial, partition.get(), 1);
        reference.EnsureNodes();
        auto const& expected = *reference.GetNodes();

        ASSERT_EQ(nodes.Size(), expected.Size()) << nonconforming;
        EXPECT_EQ(nodes.FESpace()->GetOrdering(), expected.FESpace()->GetOrdering());
        EXPECT_EQ(nodes.FESpace()->GetVDim(), 3);
        EXPECT_EQ(nodes.FESpace()->GetMaxElementOrder(), 1);
        for (int i = 0; i < nodes.Size(); ++i) EXPECT_EQ(nodes(i), expected(i)) << nonconforming << ' ' << i;
    }
}

// Vertices, edges and faces on process borders count once per process that has them, so
// only the element count is the file's at every process count.
TEST(Mesh, SummarySumsTheCountsOfEveryProcess)
{
    auto cube = vornel::test::makeCube(4);
    TempMeshFile file(cube, "summary");
    LogEverywhere log;
    test::OutputCapture capture;
    Mesh mesh(file.path(), noMatching, noMerged);
    auto const output = capture.text();
    auto const sum = [](int local) { return Parallel::GetSum(local); };
    auto const expected = std::format("Mesh: Elements(64) Vertices({}) Edges({}) Faces({}) Order(1) Conforming\n",
                                      sum(mesh.GetNumberVertices()), sum(mesh.GetNumberEdges()),
                                      sum(mesh.GetNumberFaces()));
    EXPECT_TRUE(contains(output, expected)) << output;
    if (vornel::test::worldSize() == 1)
        EXPECT_EQ(expected, "Mesh: Elements(64) Vertices(125) Edges(300) Faces(240) Order(1) Conforming\n");
    else
        EXPECT_GT(sum(mesh.GetNumberVertices()), 125);
    EXPECT_EQ(mesh.GetTotalNumberCells(), 64);
    EXPECT_EQ(mesh.getParMesh()->bdr_attribute_sets.GetAttributeSetNames().size(), 6u);
}

// What the library's reader says of a file it cannot open or read reaches the caller as it
// says it.
TEST(Mesh, MissingOrMalformedFilesFailOnEveryProcess)
{
    expectThrowContaining([] { Mesh("/nonexistent/cube.mesh", noMatching, noMerged); },
                          "Mesh file not found: /nonexistent/cube.mesh");
    // A directory opens as a file but reads nothing; the reader's stream would say so in its
    // own words, without the path.
    EXPECT_THROW_MSG(Mesh("/tmp", noMatching, noMerged), std::runtime_error,
                     "Mesh: cannot read mesh file '/tmp': it is a directory; give the path of a mesh file.");

    // A text in no format the reader knows is refused in its words; a damaged one of its own
    // format by the check that reads it first.
    for (auto const& [tag, text, start] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"garbage", "this is not a mesh\n", "MFEM abort: Unknown input mesh format: this is not a mesh\n"},
             {"truncated", "MFEM mesh v1.0\n\ndimension\n3\n\nelements\n64\n1 5 0 1", "Mesh: cannot read mesh file '"},
             {"empty", "", "MFEM abort: Unknown input mesh format: \n"}})
    {
        TempMeshFile file(text, tag);
        try
        {
            Mesh mesh(file.path(), noMatching, noMerged);
            ADD_FAILURE() << "no error for " << tag;
        }
        catch (std::exception const& e)
        {
            EXPECT_TRUE(std::string(e.what()).starts_with(start)) << tag << ": " << e.what();
        }
    }
}

TEST(Mesh, EveryProcessBuildsTheMainProcessesFile)
{
    if (vornel::test::worldSize() < 2) GTEST_SKIP() << "needs two processes";
    bool const main = vornel::test::worldRank() == 0;
    // Copies that differ between processes: only the main process's one counts, so no
    // mesh is stitched from two different files and nobody fails alone.
    auto cube = vornel::test::makeCube(main ? 2 : 3);
    TempMeshFile file(cube, "differs");
    TempMeshFile broken("MFEM mesh v1.0\ndimension\n3\nelements\n1\n0 5 0 1 2 3 4 5 6 7\n", "broken");
    {
        Mesh mesh(main ? file.path() : broken.path(), noMatching, noMerged);
        EXPECT_EQ(mesh.GetTotalNumberCells(), 8);
    }

    // A file missing on the main process fails everywhere with the main process's message.
    std::string const missing = "/nonexistent/rank" + std::to_string(vornel::test::worldRank());
    expectThrowContaining([&] { Mesh(main ? missing : file.path(), noMatching, noMerged); },
                          "Mesh file not found: /nonexistent/rank0\n");
}

// Each text would otherwise corrupt the heap in the parallel set-up, allocate without
// bound, crash in the reader, or load with zeros in place of the missing values.
TEST(Mesh, InvalidMeshFilesAreRefusedOnEveryProcess)
{
    std::string const header = "MFEM mesh v1.0\n\ndimension\n2\n\nelements\n";
    std::string const square = "vertices\n4\n2\n0 0\n1 0\n1 1\n0 1\n";
    std::string const boundary = "boundary\n1\n1 1 0 1\n\n";
    auto mesh = [&](std::string const& elements, std::string const& bdr, std::string const& vertices) {
        return header + elements + "\n" + bdr + vertices;
    };
    struct Case
    {
        char const* tag;
        std::string text;
        std::string reason; // after "Mesh: " and before the end of the message
    };
    std::vector<Case> const cases{
        {"zero", mesh("1\n0 3 0 1 2 3\n", boundary, square), "element 0 in mesh file '{}' has attribute 0"},
        {"negative", mesh("1\n1 3 0 1 2 3\n", "boundary\n1\n-2 1 0 1\n", square),
         "boundary element 0 in mesh file '{}' has attribute -2"},
        {"huge", mesh("1\n2147483647 3 0 1 2 3\n", boundary, square),
         "element 0 in mesh file '{}' has attribute 2147483647"},
        {"wraps", mesh("1\n4294967297 3 0 1 2 3\n", boundary, square),
         "element 0 in mesh file '{}' has attribute 4294967297"},
    };
    for (auto const& c : cases)
    {
        TempMeshFile file(c.text, c.tag);
        EXPECT_THROW_MSG(Mesh(file.path(), noMatching, noMerged), std::runtime_error,
                         "Mesh: " + std::vformat(c.reason, std::make_format_args(file.path())) +
                             "; attributes must lie between 1 and 1000000.");
    }

    // One hexahedron with one boundary element.
    auto hexahedron = [](std::string const& boundaryElement) {
        return "MFEM mesh v1.0\ndimension\n3\nelements\n1\n1 5 0 1 2 3 4 5 6 7\nboundary\n1\n" + boundaryElement +
               "\nvertices\n8\n3\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n0 0 1\n1 0 1\n1 1 1\n0 1 1\n";
    };
    std::string const faceOfNoCell = "boundary element 0 (counted from 0 in the file's order of boundary elements) is "
                                     "no face of any cell: its corners are wrong, or a line of the file is broken; "
                                     "correct it, or write the file again.";
    std::string const tooHigh = "; the file is cut short or the count is too high; write it again, or correct the count.";
    std::string const beyondCount =
        "; the element or the 'vertices' count is wrong: correct it, or write the file again.";
    std::vector<Case> const unreadable{
        // A count above the section's entries, and one below them, name what to do.
        {"short", mesh("1\n1 3 0 1 2 3\n", boundary, "vertices\n5\n2\n0 0\n1 0\n1 1\n0 1\n"),
         "vertex 4 is incomplete: the file ends inside its 'vertices' section, whose count says 5" + tooHigh},
        {"nan", mesh("1\n1 3 0 1 2 3\n", boundary, "vertices\n4\n2\n0 0\n1 0\n1 1\n0 nan\n"),
         "vertex 3 has an unreadable coordinate 'nan'."},
        {"overflow", mesh("1\n1 3 0 1 2 3\n", boundary, "vertices\n4\n2\n0 0\n1 0\n1 1e999\n0 1\n"),
         "vertex 2 has an unreadable coordinate '1e999'."},
        {"trailing", mesh("1\n1 3 0 1 2 3\n", boundary, "vertices\n4\n2\n0 0\n1 0.5x\n1 1\n0 1\n"),
         "vertex 1 has an unreadable coordinate '0.5x'."},
        {"exponentless", mesh("1\n1 3 0 1 2 3\n", boundary, "vertices\n4\n2\n0 0\n1 0\n1e 1\n0 1\n"),
         "vertex 2 has an unreadable coordinate '1e'."},
        {"cut", mesh("1\n1 3 0 1 2 3\n", boundary, "vertices\n4\n2\n0 0\n1 0\n1 1\n0"),
         "vertex 3 is incomplete: the file ends inside its 'vertices' section, whose count says 4" + tooHigh},
        {"beyond", mesh("1\n1 3 0 1 2 100000000\n", boundary, square),
         "element 0 refers to vertex 100000000, but the file has 4 vertices" + beyondCount},
        {"below", mesh("1\n1 3 0 -1 2 3\n", boundary, square), "element 0 has an invalid vertex index '-1'."},
        {"exponent", mesh("1\n1 3 0 1e8 2 3\n", boundary, square), "element 0 has an invalid vertex index '1e8'."},
        {"boundary", mesh("1\n1 3 0 1 2 3\n", "boundary\n1\n1 1 0 4\n", square),
         "boundary element 0 refers to vertex 4, but the file has 4 vertices" + beyondCount},
        {"vertexcount", mesh("1\n1 3 0 1 2 3\n", boundary, "vertices\n3\n2\n0 0\n1 0\n1 1\n0 1\n"),
         "element 0 refers to vertex 3, but the file has 3 vertices" + beyondCount},
        {"elements", mesh("2\n1 3 0 1 2 3\n", boundary, square),
         "its 'elements' section ends after 1 of the 2 entries its count says ('boundary' follows); correct the "
         "count, or write the file again."},
        {"boundaries", mesh("1\n1 3 0 1 2 3\n", "boundary\n2\n1 1 0 1\n\n", square),
         "its 'boundary' section ends after 1 of the 2 entries its count says ('vertices' follows); correct the "
         "count, or write the file again."},
        // Counts far beyond the text: refused where the section ends, not by a reservation of
        // their size that the allocator refused in its own words.
        {"elementsbeyond", mesh("2000000000\n1 3 0 1 2 3\n", boundary, square),
         "its 'elements' section ends after 1 of the 2000000000 entries its count says ('boundary' follows); correct "
         "the count, or write the file again."},
        {"verticesbeyond", mesh("1\n1 3 0 1 2 3\n", boundary, "vertices\n2000000000\n2\n0 0\n1 0\n1 1\n0 1\n"),
         "vertex 4 is incomplete: the file ends inside its 'vertices' section, whose count says 2000000000" + tooHigh},
        // Below the entries: the library's reader took the next entry for the next section.
        {"fewer", mesh("1\n1 3 0 1 2 3\n1 3 0 1 2 3\n", boundary, square),
         "the 'elements' section holds more entries than its count says (1): '1' follows them where the 'boundary' "
         "section should begin; correct the count, or write the file again."},
        {"fewerboundary", mesh("1\n1 3 0 1 2 3\n", "boundary\n1\n1 1 0 1\n1 1 1 2\n\n", square),
         "the 'boundary' section holds more entries than its count says (1): '1' follows them where the 'vertices' "
         "section should begin; correct the count, or write the file again."},
        {"geometry", mesh("1\n1 5 0 1 2 3 0 1 2 3\n", boundary, square),
         "element 0 has geometry type 5 of dimension 3, not 2."},
        // The reader aborted naming only the vertices it looked the face up by.
        {"noface", "MFEM mesh v1.0\ndimension\n3\nelements\n1\n1 5 0 1 2 3 4 5 6 7\nboundary\n1\n1 3 0 2 5 7\nvertices\n8\n"
                   "3\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n0 0 1\n1 0 1\n1 1 1\n0 1 1\n",
         "a boundary element on the vertices 0, 2 and 5 (counted from 0 in the file's order of vertices or nodes; of a "
         "quadrilateral, its three lowest) is no face of any cell: its corners are wrong, or a line of the file is "
         "broken; correct it, or write the file again."},
        // The reader stopped on an assertion of its face table.
        {"twice", "MFEM mesh v1.0\ndimension\n3\nelements\n1\n1 5 0 1 2 3 4 5 6 6\nboundary\n0\nvertices\n8\n3\n"
                  "0 0 0\n1 0 0\n1 1 0\n0 1 0\n0 0 1\n1 0 1\n1 1 1\n0 1 1\n",
         "element 0 names vertex 6 twice; its corners must be distinct vertices: correct it, or write the file again."},
        // The reader looks a boundary element up by its three lowest vertices alone: these
        // loaded as the face 0 1 2 3 without a word.
        {"fourthcorner", hexahedron("1 3 0 1 2 7"), faceOfNoCell},
        {"triangleonquadrilateral", hexahedron("1 2 0 1 2"), faceOfNoCell},
    };
    for (auto const& c : unreadable)
    {
        TempMeshFile file(c.text, c.tag);
        EXPECT_THROW_MSG(Mesh(file.path(), noMatching, noMerged), std::runtime_error,
                         "Mesh: cannot read mesh file '" + file.path() + "': " + c.reason);
    }

    // The reordered and the non-conforming loads build the faces along their own ways. A face
    // listed from another corner or the other way round is the face still.
    TempMeshFile fourthCorner(hexahedron("1 3 0 1 2 7"), "fourthcorner");
    for (auto const& [what, ordering, nonconforming] :
         std::vector<std::tuple<std::string, MeshOrdering, bool>>{{"Hilbert", MeshOrdering::HILBERT, false},
                                                                  {"Gecko", MeshOrdering::GECKO, false},
                                                                  {"nonconforming", MeshOrdering::NONE, true}})
    {
        SCOPED_TRACE(what);
        EXPECT_THROW_MSG(Mesh(fourthCorner.path(), noMatching, noMerged, {false, nonconforming}, ordering),
                         std::runtime_error,
                         "Mesh: cannot read mesh file '" + fourthCorner.path() + "': " + faceOfNoCell);
        for (auto const* listing : {"1 3 0 1 2 3", "1 3 2 3 0 1", "1 3 3 2 1 0", "1 3 1 0 3 2"})
        {
            TempMeshFile file(hexahedron(listing), "listed");
            Mesh loaded(file.path(), noMatching, noMerged, {false, nonconforming}, ordering);
            auto const& parallel = *loaded.getParMesh();
            EXPECT_EQ(Parallel::GetSum(parallel.GetNBE()), 1) << listing;
            for (int b = 0; b < parallel.GetNBE(); ++b)
            {
                mfem::Array<int> corners;
                parallel.GetBdrElementVertices(b, corners);
                for (int v : corners) EXPECT_EQ(parallel.GetVertex(v)[2], 0.0) << listing;
            }
        }
    }

    TempMeshFile empty(mesh("0\n", "boundary\n0\n\n", square), "noelements");
    EXPECT_THROW_MSG(Mesh(empty.path(), noMatching, noMerged), std::runtime_error,
                     "Mesh: mesh file '" + empty.path() + "' has no elements.");
}

// A cell listed twice (a file assembled from two exports, an element copied) would be counted
// twice by every integral and assembly; whatever its kind and however its vertices are listed,
// the file is refused on every process, naming it and both elements.
TEST(Mesh, AFileHoldingACellTwiceIsRefusedNamingBothElements)
{
    auto cube = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    mfem::Mesh tetrahedron(3, 4, 1, 4, 3);
    double const corners[4][3] = {{0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
    for (auto const& x : corners) tetrahedron.AddVertex(x);
    tetrahedron.AddTet(0, 1, 2, 3);
    int const faces[4][3] = {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}};
    for (auto const& face : faces) tetrahedron.AddBdrTriangle(face[0], face[1], face[2]);
    tetrahedron.FinalizeTopology();
    auto native = [](mfem::Mesh& mesh) {
        std::ostringstream out;
        out.precision(17);
        mesh.Print(out);
        return out.str();
    };
    auto cubeTwice = vornel::test::withElementRepeated(cube, 0);
    // Listed from another vertex on: the same cell, oriented the other way round.
    auto tetrahedronTwice = vornel::test::withElementRepeated(tetrahedron, 0, 1);
    struct Case
    {
        char const* tag;
        std::string text;
    };
    std::vector<Case> const cases{{"gmsh-hexahedron", vornel::test::gmshText(cubeTwice)},
                                  {"gmsh-tetrahedron", vornel::test::gmshText(tetrahedronTwice)},
                                  {"native-hexahedron", native(cubeTwice)},
                                  {"native-tetrahedron", native(tetrahedronTwice)}};
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.tag);
        TempMeshFile file(c.text, c.tag);
        EXPECT_THROW_MSG(Mesh(file.path(), noMatching, noMerged), std::runtime_error,
                         "Mesh: elements 0 and 1 in mesh file '" + file.path() +
                             "' have the same vertices: the mesh holds one cell twice, which would be counted twice.");
    }
    // Each cell once, the meshes pass.
    for (auto* mesh : {&cube, &tetrahedron}) EXPECT_NO_THROW(CheckMesh::checkSerialMesh(*mesh, "the cell"));
}

TEST(Mesh, ASwapToAnInvalidMeshKeepsThePreviousOne)
{
    auto cube = vornel::test::makeCube(2);
    TempMeshFile file(cube, "keep");
    Mesh mesh(file.path(), noMatching, noMerged);
    auto const stamp = mesh.getTimeStamp();
    auto replacement = vornel::test::makeCube(2);
    replacement.SetBdrAttribute(3, 0);
    EXPECT_THROW_MSG(mesh.swap(replacement, noMatching, noMerged, Mesh::NonConformingOption::defaultOption(), nullptr,
                               MeshOrdering::NONE),
                     std::runtime_error,
                     "Mesh: boundary element 3 in the replacement mesh has attribute 0; attributes must lie between 1 "
                     "and 1000000.");
    EXPECT_EQ(mesh.getTimeStamp(), stamp);
    EXPECT_EQ(mesh.GetTotalNumberCells(), 8);
}

TEST(Mesh, NonFiniteGeometryFailsOnEveryProcess)
{
    auto cube = vornel::test::makeCube(2);
    TempMeshFile file(cube, "nan");
    Mesh mesh(file.path(), noMatching, noMerged);
    auto stamp = mesh.getTimeStamp();

    // A vertex of the x = 1 side, or a node of a curved copy, made NaN goes through
    // reordering, non-conformity and the interfaces' partition until the Jacobians refuse
    // it on every process; the merged sides find no translation first.
    Types::RigidTransform toXmin;
    toXmin.translation(0) = -1.0;
    struct Case
    {
        char const* what;
        MeshOrdering ordering;
        Mesh::NonConformingOption nonconforming;
        SharedList<MatchingInterfaceCondition> matching;
        SharedList<MergedInterfaceCondition> merged;
        bool curved = false;
        char const* error = "Mesh validation failed: ";
    };
    Case const cases[] = {
        {"Hilbert", MeshOrdering::HILBERT, Mesh::NonConformingOption::defaultOption(), {}, {}},
        {"Gecko", MeshOrdering::GECKO, Mesh::NonConformingOption::defaultOption(), {}, {}},
        {"nonconforming", MeshOrdering::NONE, {false, true}, {}, {}},
        {"matching",
         MeshOrdering::NONE,
         Mesh::NonConformingOption::defaultOption(),
         {std::make_shared<MatchingInterfaceCondition>("x", "xmin", "xmax", toXmin)},
         {}},
        {"merged",
         MeshOrdering::NONE,
         Mesh::NonConformingOption::defaultOption(),
         {},
         {std::make_shared<MergedInterfaceCondition>("x", Marker(Where::Boundary, {5}), Marker(Where::Boundary, {3}))},
         false,
         "compute_translation_from_bdr_attrs: "},
        {"curved", MeshOrdering::HILBERT, Mesh::NonConformingOption::defaultOption(), {}, {}, true},
    };
    for (auto const& c : cases)
    {
        auto corrupt = vornel::test::makeCube(2);
        for (int v = 0; v < corrupt.GetNV(); ++v)
            if (double* x = corrupt.GetVertex(v); x[0] == 1.0 && x[1] == 0.5 && x[2] == 0.5)
                x[1] = std::numeric_limits<double>::quiet_NaN();
        if (c.curved)
        {
            corrupt = vornel::test::makeCube(2);
            corrupt.SetCurvature(2, false, 3, mfem::Ordering::byVDIM);
            (*corrupt.GetNodes())(7) = std::numeric_limits<double>::quiet_NaN();
        }
        std::string message;
        try
        {
            mesh.swap(corrupt, c.matching, c.merged, c.nonconforming, nullptr, c.ordering);
        }
        catch (std::exception const& e)
        {
            message = e.what();
        }
        EXPECT_TRUE(message.starts_with(c.error)) << c.what << ": " << message;
        EXPECT_EQ(mesh.getTimeStamp(), stamp) << c.what;
        EXPECT_EQ(mesh.GetTotalNumberCells(), 8) << c.what;
    }

    // Written to a file, a NaN is a word the library's reader cannot read.
    auto corrupt = vornel::test::makeCube(2);
    corrupt.GetVertex(0)[1] = std::numeric_limits<double>::quiet_NaN();
    TempMeshFile corruptFile(corrupt, "nanfile");
    EXPECT_THROW_MSG(Mesh(corruptFile.path(), noMatching, noMerged), std::runtime_error,
                     "Mesh: cannot read mesh file '" + corruptFile.path() + "': vertex 0 has an unreadable coordinate 'nan'.");
}

TEST(Mesh, OptionsOfTheLoadPipeline)
{
    auto cube = vornel::test::makeCube(4);
    TempMeshFile file(cube, "options");
    struct Case
    {
        Mesh::NonConformingOption nonconforming;
        MeshOrdering ordering;
        Partitioning partitioning;
        char const* kind;
    };
    std::vector<Case> const cases{
        {Mesh::NonConformingOption::defaultOption(), MeshOrdering::HILBERT, Partitioning::Contiguous, "Conforming"},
        {Mesh::NonConformingOption::defaultOption(), MeshOrdering::GECKO, Partitioning::Balanced, "Conforming"},
        {{false, true}, MeshOrdering::NONE, Partitioning::Contiguous, "Nonconforming"},
        {{false, true}, MeshOrdering::HILBERT, Partitioning::Balanced, "Nonconforming"},
    };
    for (auto const& c : cases)
    {
        LogEverywhere log;
        test::OutputCapture capture;
        Mesh mesh(file.path(), noMatching, noMerged, c.nonconforming, c.ordering, c.partitioning);
        auto const output = capture.text();
        EXPECT_EQ(mesh.GetTotalNumberCells(), 64);
        EXPECT_TRUE(contains(output, "Mesh: Elements(64) Vertices(")) << output;
        EXPECT_TRUE(contains(output, std::format(") Order(1) {}\n", c.kind))) << output;
        // Attribute sets survive reordering and distribution.
        EXPECT_EQ(to_string(Marker(Where::Boundary, "walls", mesh)), "[2, 4 (walls )] @Bnd");
    }
}

// A mesh that is reordered right after reading is finalised once, after the reordering;
// every process must still hold the elements, in the order and with the vertices,
// attributes, edges and faces, that finalising as read, reordering and finalising again
// give. Simplices are marked for refinement along their edge lengths and vertex numbers,
// so the tetrahedra come regular (many edges alike) and moved (no two alike), in the
// library's format and in Gmsh's.
TEST(Mesh, ReorderedLoadsKeepTheElementOrderOfAFullFinalisation)
{
    auto hexahedra = mfem::Mesh::MakeCartesian3D(5, 4, 3, mfem::Element::HEXAHEDRON, 1.0, 0.8, 0.6);
    auto tetrahedra = mfem::Mesh::MakeCartesian3D(3, 3, 2, mfem::Element::TETRAHEDRON, 1.0, 1.0, 0.7);
    for (int e = 0; e < hexahedra.GetNE(); ++e) hexahedra.SetAttribute(e, 1 + e % 3);
    hexahedra.SetAttributes();
    auto moved = mfem::Mesh(tetrahedra);
    for (int v = 0; v < moved.GetNV(); ++v)
        for (int d = 0; d < 3; ++d) moved.GetVertex(v)[d] += 0.01 * std::sin(3.0 * v + d);
    vornel::test::scrambleTetrahedra(moved);
    struct Case
    {
        char const* tag;
        std::string text;
    };
    auto native = [](mfem::Mesh& mesh) {
        std::ostringstream out;
        out.precision(17);
        mesh.Print(out);
        return out.str();
    };
    std::vector<Case> const cases{{"hexahedra", native(hexahedra)},
                                  {"tetrahedra", native(tetrahedra)},
                                  {"moved tetrahedra", native(moved)},
                                  {"Gmsh tetrahedra", vornel::test::gmshText(tetrahedra)},
                                  {"moved Gmsh tetrahedra", vornel::test::gmshText(moved)}};
    for (auto const& c : cases)
        for (MeshOrdering const ordering : {MeshOrdering::HILBERT, MeshOrdering::GECKO})
        {
            TempMeshFile file(c.text, "reordered");
            Mesh mesh(file.path(), noMatching, noMerged, Mesh::NonConformingOption::defaultOption(), ordering);

            mfem::Mesh serial(file.path().c_str());
            mfem::Array<int> order;
            if (ordering == MeshOrdering::HILBERT)
                serial.GetHilbertElementOrdering(order);
            else
                serial.GetGeckoElementOrdering(order, 4, 4, 2, 0, false, 0.0);
            serial.ReorderElements(order, true);
            serial.FinalizeTopology(true);
            serial.Finalize(true, true);
            expectSameMesh(*mesh.getParMesh(), *distributed(serial),
                           std::string(c.tag) + (ordering == MeshOrdering::HILBERT ? ", Hilbert" : ", Gecko"));
        }
}

namespace {

// Shuffled vertex numbers, moved vertices and scrambled elements: the refinement marking of
// simplices follows edge lengths and vertex numbers, no two edges are alike, and a reader must
// orient and mark every element anew.
mfem::Mesh shuffledTetrahedra()
{
    auto tetrahedra = mfem::Mesh::MakeCartesian3D(3, 2, 2, mfem::Element::TETRAHEDRON, 1.0, 0.9, 0.7);
    std::vector<int> permutation(static_cast<std::size_t>(tetrahedra.GetNV()));
    for (int v = 0; v < tetrahedra.GetNV(); ++v) permutation[v] = (7 * v + 3) % tetrahedra.GetNV();
    tetrahedra = vornel::test::renumberVertices(tetrahedra, permutation);
    for (int v = 0; v < tetrahedra.GetNV(); ++v)
        for (int d = 0; d < 3; ++d) tetrahedra.GetVertex(v)[d] += 0.01 * std::sin(3.0 * v + d);
    vornel::test::scrambleTetrahedra(tetrahedra);
    return tetrahedra;
}

} // namespace

// Files in the library's own format are read by the system's text check itself where it
// reads them completely; every kind of element, space dimension, comment and line end must
// come out as the library's reader builds it.
TEST(Mesh, NativeFilesLoadAsTheLibrarysReaderReadsThem)
{
    auto tetrahedra = shuffledTetrahedra();
    struct Case
    {
        char const* tag;
        mfem::Mesh mesh;
    };
    std::vector<Case> cases;
    cases.push_back({"hexahedra", mfem::Mesh::MakeCartesian3D(3, 2, 2, mfem::Element::HEXAHEDRON, 1.0, 2.0, 0.5)});
    cases.push_back({"tetrahedra", std::move(tetrahedra)});
    auto regular = mfem::Mesh::MakeCartesian3D(2, 3, 2, mfem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
    vornel::test::scrambleTetrahedra(regular);
    cases.push_back({"regular tetrahedra", std::move(regular)});
    cases.push_back({"wedges", mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::WEDGE, 1.0, 1.0, 1.0)});
    cases.push_back({"quadrilaterals", mfem::Mesh::MakeCartesian2D(3, 2, mfem::Element::QUADRILATERAL, true, 2.0, 1.0)});
    cases.push_back({"triangles", mfem::Mesh::MakeCartesian2D(3, 2, mfem::Element::TRIANGLE, true, 1.0, 1.0)});
    cases.push_back({"segments", mfem::Mesh::MakeCartesian1D(5, 2.0)});
    for (auto& c : cases)
        for (bool const crlf : {false, true})
        {
            std::ostringstream printed;
            printed.precision(17);
            c.mesh.Print(printed);
            std::string text;
            for (char const ch : printed.str()) text += crlf && ch == '\n' ? "\r\n" : std::string(1, ch);
            ASSERT_TRUE(text.starts_with("MFEM mesh v1.0")) << c.tag;
            std::string const what = std::string(c.tag) + (crlf ? ", CRLF" : "");
            TempMeshFile file(text, c.tag);
            Mesh mesh(file.path(), noMatching, noMerged);
            mfem::Mesh serial(file.path().c_str());
            expectSameMesh(*mesh.getParMesh(), *distributed(serial), what);
        }
}

namespace {

// `text` with `lines` added to its $Elements section, the k-th before element `at[k]`.
std::string withElementLines(std::string const& text, std::vector<std::pair<int, std::string>> const& lines)
{
    std::istringstream in(text);
    std::vector<std::string> rows;
    for (std::string row; std::getline(in, row);) rows.push_back(row);
    auto const start = static_cast<std::size_t>(std::ranges::find(rows, "$Elements") - rows.begin());
    rows[start + 1] = std::to_string(std::stoi(rows[start + 1]) + static_cast<int>(lines.size()));
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(start + 2 + static_cast<std::size_t>(it->first)),
                    it->second);
    std::string joined;
    for (auto const& row : rows) joined += row + "\n";
    return joined;
}

// `text` with the tags of its element `index` replaced by `tags` (count first).
std::string retagged(std::string const& text, int index, std::string const& tags)
{
    auto const elements = text.find("$Elements\n");
    auto begin = text.find('\n', elements + 10) + 1;
    for (int k = 0; k < index; ++k) begin = text.find('\n', begin) + 1;
    auto const end = text.find('\n', begin);
    std::istringstream in(text.substr(begin, end - begin));
    std::vector<std::string> parts;
    for (std::string w; in >> w;) parts.push_back(w);
    std::string line = parts[0] + " " + parts[1] + " " + tags;
    for (std::size_t k = 3 + static_cast<std::size_t>(std::stoi(parts[2])); k < parts.size(); ++k) line += " " + parts[k];
    return text.substr(0, begin) + line + text.substr(end);
}

// Each set's name and attributes.
std::map<std::string, std::vector<int>> setContents(mfem::AttributeSets const& sets)
{
    std::map<std::string, std::vector<int>> contents;
    auto& readable = const_cast<mfem::AttributeSets&>(sets);
    for (auto const& name : sets.GetAttributeSetNames())
    {
        auto const& attributes = readable.GetAttributeSet(name);
        contents[name].assign(attributes.begin(), attributes.end());
    }
    return contents;
}

} // namespace

// Gmsh texts of tetrahedra are read by the system's text check itself where it reads them
// completely, and by the library's reader otherwise; either way the mesh must come out as
// that reader builds it: points and lines dropped, inner triangles kept as boundary, the
// first tag as attribute (1 without tags), named groups as attribute sets.
TEST(Mesh, GmshFilesLoadAsTheLibrarysReaderReadsThem)
{
    auto tetrahedra = shuffledTetrahedra();
    for (int e = 0; e < tetrahedra.GetNE(); ++e) tetrahedra.SetAttribute(e, 1 + e % 2);
    tetrahedra.SetAttributes();
    std::string const plain = vornel::test::gmshText(tetrahedra);
    int const boundary = tetrahedra.GetNBE();
    // An inner face: three vertices of the first cell.
    int const* cell = tetrahedra.GetElement(0)->GetVertices();
    std::string const inner = std::format("1 2 2 7 7 {} {} {}", cell[0] + 1, cell[1] + 1, cell[2] + 1);
    auto crlf = [](std::string const& text) {
        std::string result;
        for (char const ch : text) result += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        return result;
    };
    // Nodes numbered anew by `renumbered`, which the reader maps back.
    auto numberedBy = [&](auto renumbered) {
        std::istringstream in(plain);
        std::string result, row;
        bool nodes = false, elements = false;
        while (std::getline(in, row))
        {
            if (row.starts_with("$")) nodes = elements = false;
            std::istringstream words(row);
            std::vector<std::string> parts;
            for (std::string w; words >> w;) parts.push_back(w);
            if (nodes && parts.size() == 4) parts[0] = renumbered(parts[0]);
            if (elements && parts.size() > 3)
                for (std::size_t k = 3 + static_cast<std::size_t>(std::stoi(parts[2])); k < parts.size(); ++k)
                    parts[k] = renumbered(parts[k]);
            std::string line;
            for (auto const& part : parts) line += (line.empty() ? "" : " ") + part;
            result += line + "\n";
            if (row == "$Nodes") nodes = true;
            if (row == "$Elements") elements = true;
        }
        return result;
    };
    // With a gap: every number past the first doubled.
    auto gapped = [&] {
        return numberedBy([](std::string const& word) { return std::to_string(2 * std::stoi(word) - 1); });
    };
    // The last node numbered close to the end of an int, far beyond the count.
    auto farNumbered = [&] {
        return numberedBy([last = std::to_string(tetrahedra.GetNV())](std::string const& word) {
            return word == last ? std::string("2000000000") : word;
        });
    };
    // A node no element uses, listed last.
    auto unused = [&] {
        std::string text = plain;
        auto const count = std::to_string(tetrahedra.GetNV());
        auto const at = text.find("$Nodes\n" + count + "\n");
        text.replace(at, 8 + count.size(), "$Nodes\n" + std::to_string(tetrahedra.GetNV() + 1) + "\n");
        text.replace(text.find("$EndNodes"), 9, std::format("{} 9 9 9\n$EndNodes", tetrahedra.GetNV() + 1));
        return text;
    };
    auto hexahedra = mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    auto flat = mfem::Mesh::MakeCartesian2D(3, 2, mfem::Element::TRIANGLE, true, 1.0, 1.0);
    std::string flatText = "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n" + std::to_string(flat.GetNV()) + "\n";
    for (int v = 0; v < flat.GetNV(); ++v)
        flatText += std::format("{} {} {} 0\n", v + 1, flat.GetVertex(v)[0], flat.GetVertex(v)[1]);
    flatText += "$EndNodes\n$Elements\n" + std::to_string(flat.GetNE()) + "\n";
    for (int e = 0; e < flat.GetNE(); ++e)
    {
        int const* v = flat.GetElement(e)->GetVertices();
        flatText += std::format("{} 2 2 1 1 {} {} {}\n", e + 1, v[0] + 1, v[1] + 1, v[2] + 1);
    }
    flatText += "$EndElements\n";
    auto withNames = [&](std::string const& names) {
        std::string text = plain;
        text.insert(text.find("$Nodes"), "$PhysicalNames\n" + names + "$EndPhysicalNames\n");
        return text;
    };
    std::string const named = withNames("2\n3 1 \"body\"\n2 5 \"x0\"\n");
    // Names the reader takes apart in its own way: either quote, blanks around and inside, an
    // inner quote, one name for two groups, a group named twice, groups of points and lines.
    std::string const oddlyNamed = withNames("10\n3 2   'two' \t \n2 1 \"a\"b\"\n2 2 x 0\n2 3 \"sides\"\n2 4 \"sides\"\n"
                                             "2 6 \"first\"\n2 6 \"second\"\n1 1 \"edge\"\n0 1 \"corner\"\n3 1 \"\"\"\n");
    // Names the check leaves to the reader: a number with a sign, a lone quote.
    std::string const unreadNames = withNames("2\n2 +5 \"x0\"\n2 6 \"\n");
    struct Case
    {
        char const* tag;
        std::string text;
    };
    // Regular tetrahedra have many edges alike, which their refinement marking tells apart by
    // the edges' numbers.
    auto regular = mfem::Mesh::MakeCartesian3D(2, 3, 2, mfem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
    vornel::test::scrambleTetrahedra(regular);
    std::vector<Case> const cases{
        {"tetrahedra", plain},
        {"regular tetrahedra", vornel::test::gmshText(regular)},
        {"CRLF", crlf(plain)},
        {"points, lines, an inner triangle and untagged or thrice-tagged elements",
         withElementLines(retagged(retagged(plain, boundary + 4, "0"), 5, "3 4 4 2"),
                          {{0, "1 15 2 9 9 1"}, {3, "1 1 2 8 8 1 2"}, {boundary + 2, inner}})},
        {"named groups", named},
        {"oddly named groups", oddlyNamed},
        {"oddly named groups, CRLF", crlf(oddlyNamed)},
        {"names left to the reader", unreadNames},
        {"nodes numbered with gaps", gapped()},
        {"a node numbered far beyond the count", farNumbered()},
        {"an unused node", unused()},
        {"an element number beyond an int", withElementLines(plain, {{1, "3000000000 15 2 9 9 1"}})},
        {"hexahedra", vornel::test::gmshText(hexahedra)},
        {"flat triangles", flatText},
    };
    // Named groups, as Gmsh writes them, are read by the check itself.
    for (auto const* text : {&named, &oddlyNamed})
        EXPECT_TRUE(CheckMesh::checkMeshText(*text, "named.msh").mesh.has_value());
    EXPECT_FALSE(CheckMesh::checkMeshText(unreadNames, "named.msh").mesh.has_value());
    for (auto const& c : cases)
        for (MeshOrdering const ordering : {MeshOrdering::NONE, MeshOrdering::HILBERT})
        {
            std::string const what = std::string(c.tag) + (ordering == MeshOrdering::NONE ? "" : ", Hilbert");
            TempMeshFile file(c.text, "gmsh");
            std::unique_ptr<mfem::Mesh> read;
            std::string refused;
            try
            {
                read = std::make_unique<mfem::Mesh>(file.path().c_str());
            }
            catch (std::exception const& error)
            {
                refused = error.what();
            }
            if (!read)
            {
                // What the reader refuses is refused.
                EXPECT_THROW(Mesh(file.path(), noMatching, noMerged, Mesh::NonConformingOption::defaultOption(),
                                  ordering),
                             std::exception)
                    << what << ": " << refused;
                continue;
            }
            Mesh mesh(file.path(), noMatching, noMerged, Mesh::NonConformingOption::defaultOption(), ordering);
            // The binary twin (Gmsh's binary form has no line ends to vary and 4-byte numbers)
            // loads as the text does.
            std::unique_ptr<Mesh> binary;
            std::optional<TempMeshFile> binaryFile;
            if (std::string_view(c.tag) != "CRLF" && !std::string_view(c.tag).contains("beyond an int"))
            {
                binaryFile.emplace(vornel::test::gmshBinary(c.text), "gmshbinary");
                binary = std::make_unique<Mesh>(binaryFile->path(), noMatching, noMerged,
                                                Mesh::NonConformingOption::defaultOption(), ordering);
            }
            auto& serial = *read;
            if (ordering == MeshOrdering::HILBERT)
            {
                mfem::Array<int> order;
                serial.GetHilbertElementOrdering(order);
                serial.ReorderElements(order, true);
                serial.FinalizeTopology(true);
                serial.Finalize(true, true);
            }
            auto const reference = distributed(serial);
            for (auto const* loaded : {&mesh, binary.get()})
            {
                if (loaded == nullptr) continue;
                std::string const which = what + (loaded == &mesh ? "" : ", binary");
                expectSameMesh(*loaded->getParMesh(), *reference, which);
                EXPECT_EQ(setContents(loaded->getParMesh()->attribute_sets), setContents(reference->attribute_sets))
                    << which;
                EXPECT_EQ(setContents(loaded->getParMesh()->bdr_attribute_sets), setContents(reference->bdr_attribute_sets))
                    << which;
            }
        }
}

// A Gmsh file in binary form is read by the library's reader; the checks of its text apply to
// its entries, each damage named with the byte where its entry begins, on every process.
TEST(Mesh, DamagedBinaryGmshFilesAreRefusedOnEveryProcess)
{
    auto hexahedra = mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    std::string const good = vornel::test::gmshBinary(vornel::test::gmshText(hexahedra));
    // 27 nodes of 28 bytes; 24 boundary quadrilaterals in one block, then 8 hexahedra, each
    // with two tags.
    std::size_t const nodes = good.find("$Nodes\n27\n") + 10;
    std::size_t const hexahedraBlock = good.find("$Elements\n32\n") + 13 + 12 + 24 * 7 * 4;
    std::size_t const firstHexahedron = hexahedraBlock + 12;
    auto put = [&](std::size_t at, auto value) {
        std::string text = good;
        std::memcpy(text.data() + at, &value, sizeof value);
        return text;
    };
    std::int32_t firstNode = 0;
    std::memcpy(&firstNode, good.data() + firstHexahedron + 12, sizeof firstNode);
    // The first boundary quadrilateral with its highest node moved to the highest node of none
    // of its corners: the three lowest are still those of a face.
    std::size_t const firstQuadrilateral = good.find("$Elements\n32\n") + 13 + 12;
    std::array<std::int32_t, 4> corners{};
    std::memcpy(corners.data(), good.data() + firstQuadrilateral + 12, sizeof corners);
    auto const highest = static_cast<std::size_t>(std::ranges::max_element(corners) - corners.begin());
    std::int32_t far = 27;
    while (std::ranges::find(corners, far) != corners.end()) --far;
    auto ascending = corners;
    std::ranges::sort(ascending);
    ASSERT_GT(far, ascending[2]);
    std::string const shortly = "the file is cut short; write it again from Gmsh.";
    std::string const rewrite = "the file is damaged; write it again from Gmsh.";
    struct Case
    {
        char const* tag;
        std::string text;
        std::string reason; // after "Mesh: cannot read mesh file '<path>': "
    };
    std::vector<Case> const cases{
        {"cut in the nodes", good.substr(0, nodes + 3 * 28 + 10),
         "it ends inside its $Nodes section (after 3 of its 27 nodes): " + shortly},
        {"cut in the elements", good.substr(0, firstHexahedron + 2 * 44 + 5),
         "it ends inside its $Elements section (after 26 of its 32 elements): " + shortly},
        {"cut in a block header", good.substr(0, hexahedraBlock + 6),
         "it ends inside its $Elements section (after 24 of its 32 elements): " + shortly},
        {"a missing node", put(firstHexahedron + 3 * 4, std::int32_t{99}),
         std::format("element 25 (byte {}) names node 99, which its $Nodes section does not hold; write the file "
                     "again from Gmsh.",
                     firstHexahedron)},
        {"an unknown type", put(hexahedraBlock, std::int32_t{999}),
         std::format("byte {} begins a block of elements of type 999, a type the reader does not know: the file is "
                     "damaged or holds elements the reader cannot read; write it again from Gmsh.",
                     hexahedraBlock)},
        {"a block beyond the count", put(hexahedraBlock + 4, std::int32_t{9}),
         std::format("byte {} begins a block of 9 elements of type 5 with 2 tags, and the section's count leaves 8 "
                     "elements after the 24 before it: {}",
                     hexahedraBlock, rewrite)},
        {"an empty block", put(hexahedraBlock + 4, std::int32_t{0}),
         std::format("byte {} begins a block of 0 elements of type 5 with 2 tags, and the section's count leaves 8 "
                     "elements after the 24 before it: {}",
                     hexahedraBlock, rewrite)},
        {"the other byte order", put(good.find("2.2 1 8\n") + 8, std::int32_t{1 << 24}),
         "it is in Gmsh's binary form, and the number after its version line reads 16777216 where Gmsh writes 1: the "
         "file was written on a machine of the other byte order, or is damaged; write it again from Gmsh on this "
         "machine, or in text form (Mesh.Binary = 0)."},
        {"a node numbered 0", put(nodes, std::int32_t{0}),
         std::format("byte {} should hold a node (its number from 1 and three finite coordinates), and holds the "
                     "number 0 and the coordinates (0, 0, 0).",
                     nodes)},
        {"a coordinate that is not a number", put(nodes + 4, std::numeric_limits<double>::quiet_NaN()),
         std::format("byte {} should hold a node (its number from 1 and three finite coordinates), and holds the "
                     "number 1 and the coordinates (nan, 0, 0).",
                     nodes)},
        {"a cell without a group", put(firstHexahedron + 44 + 4, std::int32_t{0}),
         std::format("element 26 (byte {}) belongs to no physical group (physical tag 0) while other cells do; every "
                     "cell needs one. Add it to a Physical Volume in Gmsh, or save only the elements of physical "
                     "groups (Mesh.SaveAll = 0).",
                     firstHexahedron + 44)},
        {"a node named twice", put(firstHexahedron + 16, firstNode),
         std::format("element 25 (byte {}) names node {} twice; its nodes must be distinct: write the file again "
                     "from Gmsh.",
                     firstHexahedron, firstNode)},
        {"a quadrilateral on three corners of a face", put(firstQuadrilateral + 12 + 4 * highest, far),
         "boundary element 0 (counted from 0 in the file's order of boundary elements) is no face of any cell: its "
         "corners are wrong, or a line of the file is broken; correct it, or write the file again."},
        {"a lost section end", std::string(good).replace(good.find("$EndElements"), 12, "$EndElementz"),
         std::format("byte {} should close its $Elements section with $EndElements and holds \"$EndElementz\": the "
                     "section has more entries than its count says, or a line is broken; write the file again from "
                     "Gmsh.",
                     good.find("$EndElements"))},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.tag);
        TempMeshFile file(c.text, "gmshdamaged");
        EXPECT_THROW_MSG(Mesh(file.path(), noMatching, noMerged), std::runtime_error,
                         "Mesh: cannot read mesh file '" + file.path() + "': " + c.reason);
    }
    TempMeshFile file(good, "gmshgood");
    EXPECT_EQ(Mesh(file.path(), noMatching, noMerged).GetTotalNumberCells(), 8);
}

TEST(Mesh, DebugReportsThePartitionDuplication)
{
    VORNEL_SERIAL_ONLY();
    auto cube = vornel::test::makeCube(4);
    TempMeshFile file(cube, "debug");
    LogEverywhere log(Verbosity::DEBUG);
    test::OutputCapture capture;
    Mesh mesh(file.path(), noMatching, noMerged);
    auto const output = capture.text();
    EXPECT_TRUE(contains(output, "[DEBUG] Mesh: partition dof-duplication ratio = 1.00 (sum local vsize 375 / global "
                                 "true dofs 375)\n"))
        << output;
}

TEST(Mesh, StampsScaleAndSwap)
{
    auto cube = vornel::test::makeCube(2);
    TempMeshFile file(cube, "stamps");
    Mesh first(file.path(), noMatching, noMerged);
    Mesh second(file.path(), noMatching, noMerged);
    EXPECT_NE(first.getTimeStamp(), second.getTimeStamp());
    EXPECT_NE(TimeStamp::next(), TimeStamp::next());

    auto stamp = first.getTimeStamp();
    first.markModified();
    EXPECT_NE(first.getTimeStamp(), stamp);

    stamp = first.getTimeStamp();
    auto* pmesh = first.getParMesh();
    std::vector<double> before;
    for (int v = 0; v < pmesh->GetNV(); ++v) before.push_back(pmesh->GetVertex(v)[2]);
    mfem::Vector nodesBefore(*pmesh->GetNodes());
    first.scale(2.0);
    EXPECT_NE(first.getTimeStamp(), stamp);
    for (int v = 0; v < pmesh->GetNV(); ++v) EXPECT_EQ(pmesh->GetVertex(v)[2], 2.0 * before[v]);
    for (int i = 0; i < nodesBefore.Size(); ++i) EXPECT_EQ((*pmesh->GetNodes())(i), 2.0 * nodesBefore(i));

    // A replacement without boundary attribute sets keeps the current boundary set names.
    auto plain = mfem::Mesh::MakeCartesian3D(3, 3, 3, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    stamp = first.getTimeStamp();
    std::vector<int> partition;
    auto old = first.swap(plain, noMatching, noMerged, Mesh::NonConformingOption::defaultOption(), &partition,
                          MeshOrdering::NONE);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->GetGlobalNE(), 8);
    EXPECT_EQ(first.getParMesh(), pmesh);
    EXPECT_NE(first.getTimeStamp(), stamp);
    EXPECT_EQ(first.GetTotalNumberCells(), 27);
    EXPECT_EQ(partition.size(), 27u);
    EXPECT_NE(pmesh->GetNodes(), nullptr);
    EXPECT_EQ(to_string(Marker(Where::Boundary, "xmax", first)), "[3 (xmax )] @Bnd");
    EXPECT_FALSE(pmesh->attribute_sets.AttributeSetExists("left"));
}

TEST(Mesh, NurbsFilesBecomeOrderFiveCurvedMeshes)
{
    VORNEL_SERIAL_ONLY();
    // One quadratic patch over the unit square; the control points sit at the Greville
    // points, so the patch maps the square onto itself.
    std::string const text = "MFEM NURBS mesh v1.0\n\ndimension\n2\n\nelements\n1\n1 3 0 1 2 3\n\n"
                              "boundary\n4\n1 1 0 1\n2 1 1 2\n3 1 2 3\n4 1 3 0\n\n"
                              "edges\n4\n0 0 1\n0 3 2\n1 0 3\n1 1 2\n\nvertices\n4\n\n"
                              "knotvectors\n2\n2 3 0 0 0 1 1 1\n2 3 0 0 0 1 1 1\n\n"
                              "weights\n1\n1\n1\n1\n1\n1\n1\n1\n1\n\n"
                              "FiniteElementSpace\nFiniteElementCollection: NURBS2\nVDim: 2\nOrdering: 1\n\n"
                              "0 0\n1 0\n1 1\n0 1\n0.5 0\n0.5 1\n0 0.5\n1 0.5\n0.5 0.5\n";
    TempMeshFile file(text, "nurbs");
    LogEverywhere log;
    test::OutputCapture capture;
    Mesh mesh(file.path(), noMatching, noMerged, Mesh::NonConformingOption::defaultOption(), MeshOrdering::HILBERT);
    auto const output = capture.text();
    EXPECT_TRUE(contains(output, "Order(5) Conforming\n")) << output;
    auto const* nodes = mesh.getParMesh()->GetNodes();
    ASSERT_NE(nodes, nullptr);
    EXPECT_EQ(nodes->FESpace()->GetOrdering(), mfem::Ordering::byVDIM);
    // Still the unit square.
    double measure = 0.0;
    for (int e = 0; e < mesh.getParMesh()->GetNE(); ++e) measure += mesh.getParMesh()->GetElementVolume(e);
    EXPECT_NEAR(measure, 1.0, 1e-12);
}

namespace {

std::string const ncSquare = R"(MFEM NC mesh v1.0
dimension
2
rank
0
elements
9
-1 1 3 3 1 2 3 4
-1 1 3 3 5 6 7 8
0 1 3 0 4 1 5 8
0 1 3 0 8 5 3 6
0 1 3 0 7 8 6 2
0 1 3 0 0 9 21 12
0 1 3 0 9 4 10 21
0 1 3 0 21 10 8 11
0 1 3 0 12 21 11 7
boundary
10
1 1 4 1
2 1 1 5
2 1 5 3
3 1 3 6
3 1 6 2
4 1 2 7
1 1 0 9
4 1 12 0
1 1 9 4
4 1 7 12
vertex_parents
10
4 0 1
5 1 3
6 2 3
7 0 2
8 4 6
9 0 4
10 4 8
11 7 8
12 0 7
21 9 11
coordinates
4
2
0 0
1 0
0 1
1 1
mfem_mesh_end
)";

std::string const curvedSquare = R"(MFEM mesh v1.0
dimension
2
elements
1
1 3 0 1 3 2
boundary
4
1 1 0 1
3 1 3 2
4 1 2 0
2 1 1 3
vertices
4
nodes
FiniteElementSpace
FiniteElementCollection: H1_2D_P2
VDim: 2
Ordering: 1
0 0
1 0
0 1
1 1
0.5 0
1 0.5
0.5 1
0 0.5
0.5 0.5
)";

// A cube, unrefined, in the non-conforming format.
std::string const ncCube = R"(MFEM NC mesh v1.0
dimension
3
rank
0
elements
1
0 1 5 0 0 1 3 2 4 5 7 6
boundary
6
1 3 2 3 1 0
2 3 0 1 5 4
3 3 1 3 7 5
4 3 3 2 6 7
5 3 2 0 4 6
6 3 4 5 7 6
coordinates
8
3
0 0 0
1 0 0
0 1 0
1 1 0
0 0 1
1 0 1
0 1 1
1 1 1
mfem_mesh_end
)";

// A square of version 1.3, whose reader requires its named sets of attributes and its end line.
std::string const setsSquare = R"(MFEM mesh v1.3

dimension
2

elements
1
1 3 0 1 2 3

attribute_sets
1
"plate"
1
1

boundary
1
1 1 0 1

bdr_attribute_sets
1
"edge"
1
1

vertices
4
2
0 0
1 0
1 1
0 1

mfem_mesh_end
)";

std::string replaced(std::string text, std::string const& from, std::string const& to)
{
    auto const at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("no '" + from + "' in the mesh text");
    return text.replace(at, from.size(), to);
}

} // namespace

// Every form the library's reader takes is checked before it reads: the reader skips white
// space before the header, reads non-conforming files and curved meshes' nodes, and
// generates meshes of any size from a few numbers.
TEST(Mesh, EveryFormTheReaderTakesIsChecked)
{
    // A legacy VTK text of two hexahedra, whose title holds a section's word.
    std::string const vtkPoints = "POINTS 12 double\n0 0 0\n1 0 0\n2 0 0\n0 1 0\n1 1 0\n2 1 0\n0 0 1\n1 0 1\n2 0 1\n"
                                  "0 1 1\n1 1 1\n2 1 1\n";
    auto const vtk = [&](std::string const& cells, std::string const& types) {
        return "# vtk DataFile Version 3.0\nPOINTS and CELLS\nASCII\nDATASET UNSTRUCTURED_GRID\n" + vtkPoints + cells +
               types;
    };
    std::string const vtkCells = "CELLS 2 18\n8 0 1 4 3 6 7 10 9\n8 1 2 5 4 7 8 11 10\n";
    std::string const vtkTypes = "CELL_TYPES 2\n12\n12\n";
    struct Valid
    {
        char const* tag;
        std::string text;
        int cells;
    };
    std::vector<Valid> const valid{
        {"ncsquare", ncSquare, 7},
        {"curved", curvedSquare, 1},
        {"spaced", " \n\t" + curvedSquare, 1},
        {"delimited", replaced(curvedSquare, "MFEM mesh v1.0", "MFEM mesh v1.2") + "mfem_mesh_end\n", 1},
        {"sets", setsSquare, 1},
        {"inline", "MFEM INLINE mesh v1.0\ntype = hex\nnx = 2\nny = 3\nnz = 4\nsx = 1.0\nsy = 1.0\nsz = 1.0\n", 24},
        {"vtk", vtk(vtkCells, vtkTypes), 2},
        {"nccube", ncCube, 1},
        {"ncreflected", replaced(ncCube, "1 3 2 3 1 0\n", "1 3 0 1 3 2\n"), 1},
    };
    for (auto const& c : valid)
    {
        TempMeshFile file(c.text, c.tag);
        EXPECT_EQ(Mesh(file.path(), noMatching, noMerged).GetTotalNumberCells(), c.cells) << c.tag;
    }

    struct Case
    {
        char const* tag;
        std::string text;
        std::string reason; // after "Mesh: cannot read mesh file '<path>': "
    };
    std::vector<Case> const unreadable{
        {"spacednan", "\n  " + replaced(curvedSquare, "0.5 0.5\n", "0.5 nan\n"), "node value 17 is unreadable: 'nan'."},
        {"nodesshort", replaced(curvedSquare, "0.5 0.5\n", ""), "the nodes section holds 16 values, and the mesh needs 18."},
        {"collection", replaced(curvedSquare, "H1_2D_P2", "Bogus_2D_P2"),
         "the nodes' finite-element collection 'Bogus_2D_P2' is unknown."},
        {"order", replaced(curvedSquare, "H1_2D_P2", "H1_2D_P100000"), "the nodes' order 100000 is above 16."},
        {"vdim", replaced(curvedSquare, "VDim: 2", "VDim: 1000000"), "the nodes' VDim is missing or not 1, 2 or 3."},
        {"ncchild", replaced(ncSquare, "-1 1 3 3 5 6 7 8", "-1 1 3 3 5 6 7 9"), "element 1 has an invalid child '9'."},
        {"nctwice", replaced(ncSquare, "-1 1 3 3 5 6 7 8", "-1 1 3 3 5 6 7 7"), "element 1 has an invalid child '7'."},
        {"ncself", replaced(ncSquare, "-1 1 3 3 5 6 7 8", "-1 1 3 3 1 6 7 8"), "element 1 has an invalid child '1'."},
        {"ncvertex", replaced(ncSquare, "0 1 3 0 4 1 5 8", "0 1 3 0 4 1 5 2147483647"),
         "element 2 has an invalid vertex index '2147483647'."},
        {"ncorphan", replaced(ncSquare, "0 1 3 0 4 1 5 8", "0 1 3 0 4 1 5 30"),
         "vertex 30 has neither coordinates nor parents."},
        {"nccycle", replaced(ncSquare, "4 0 1\n", "4 8 1\n"), "vertex 4 is its own ancestor."},
        {"nccut", replaced(ncSquare, "1 1\nmfem_mesh_end", "1\n"),
         "coordinate 3 is incomplete: the file ends inside its 'coordinates' section, whose count says 4; the file "
         "is cut short or the count is too high; write it again, or correct the count."},
        {"ncrefinement", replaced(ncSquare, "-1 1 3 3 5 6 7 8", "-1 1 3 9 5 6 7 8"),
         "element 1 has no valid refinement type."},
        // The reader gave the attribute to the face on the element's three lowest vertices, or
        // to a face of no cell, which it dropped: an edge of a refined cell is none of a cell.
        {"ncfourthcorner", replaced(ncCube, "1 3 2 3 1 0\n", "1 3 2 7 1 0\n"),
         "boundary element 0 (counted from 0 in the file's order of boundary elements) is no face of any cell: its "
         "corners are wrong, or a line of the file is broken; correct it, or write the file again."},
        {"nctriangle", replaced(ncCube, "1 3 2 3 1 0\n", "1 2 2 1 0\n"),
         "boundary element 0 (counted from 0 in the file's order of boundary elements) is no face of any cell: its "
         "corners are wrong, or a line of the file is broken; correct it, or write the file again."},
        {"ncrefinededge", replaced(ncSquare, "1 1 4 1\n", "1 1 0 1\n"),
         "boundary element 0 (counted from 0 in the file's order of boundary elements) is no face of any cell: its "
         "corners are wrong, or a line of the file is broken; correct it, or write the file again."},
        // The VTK reader crashed on these, or refused them in its own words.
        {"vtkshortcell", vtk("CELLS 2 14\n8 0 1 4 3 6 7 10 9\n4 1 2 5 4\n", vtkTypes),
         "cell 1 is of type '12' with 4 points, which the reader cannot read: it reads the linear cells (types 3, 5, 9, "
         "10, 12, 13, 14), the quadratic ones (22, 24, 28, 29) and the Lagrange ones (68 to 73), each with the points "
         "of its type; write the file again."},
        {"vtktype", vtk(vtkCells, "CELL_TYPES 2\n12\n999\n"),
         "cell 1 is of type '999' with 8 points, which the reader cannot read: it reads the linear cells (types 3, 5, "
         "9, 10, 12, 13, 14), the quadratic ones (22, 24, 28, 29) and the Lagrange ones (68 to 73), each with the "
         "points of its type; write the file again."},
        {"vtkpoint", vtk(replaced(vtkCells, "8 11 10\n", "8 11 12\n"), vtkTypes),
         "cell 1 names point '12', and the file has points 0 to 11."},
        {"vtkpoints", replaced(vtk(vtkCells, vtkTypes), "POINTS 12", "POINTS 1000000000000"),
         "its POINTS section ends after 12 of the 1000000000000 points its count says ('CELLS' follows); correct the "
         "count, or write the file again."},
        {"vtkcut", vtk(vtkCells, vtkTypes).substr(0, 150),
         "it ends inside its POINTS section after 9 of its 12 points; write the file again."},
        // The reader crashed on these: it places each cell by the sizes it finds in as many
        // numbers as the CELLS line says, and builds faces from a cell's points.
        // The reader stopped on its assertions, or refused these in words that named no file.
        {"inlinesign", "MFEM INLINE mesh v1.0\ntype hex\nnx = 2\n", "its setting 'type' is not followed by '='; write "
                                                                    "each setting as key = value."},
        {"inlinekey", "MFEM INLINE mesh v1.0\ntype = hex\nnw = 2\n",
         "'nw' is no setting of a generated mesh; it takes type, nx, ny, nz, sx, sy and sz."},
        {"inlinetype", "MFEM INLINE mesh v1.0\ntype = cube\n",
         "its type 'cube' is none the reader generates: segment, tri, quad, tet, hex, wedge or pyramid."},
        {"inlinemissing", "MFEM INLINE mesh v1.0\ntype = quad\nnx = 2\nny = 2\nsx = 1\n",
         "it gives no sy, which a generated mesh of type quad needs."},
        {"inlinecount", "MFEM INLINE mesh v1.0\ntype = segment\nnx = 0\nsx = 1\n",
         "its nx is '0'; it must be a whole number above zero."},
        {"inlinesize", "MFEM INLINE mesh v1.0\ntype = segment\nnx = 2\nsx = nan\n",
         "its sx is 'nan'; it must be a finite number above zero."},
        {"vtksize", vtk(replaced(vtkCells, "CELLS 2 18", "CELLS 2 9"), vtkTypes),
         "its CELLS line says its 2 cells take 9 numbers, and they take 18; correct the count, or write the file "
         "again."},
        {"vtkcells", vtk("", vtkTypes), "it has no CELLS section, which the reader requires: the file is cut short or "
                                        "damaged; write it again."},
        {"vtktypes", vtk(vtkCells + "8 0 1 4 3 6 7 10 9\n", vtkTypes),
         "'8' follows its 2 cells where its CELL_TYPES section should begin: the CELLS section lists more than its "
         "count says, or the types are missing; correct the file, or write it again."},
        {"vtktwice", vtk(replaced(vtkCells, "8 11 10\n", "8 11 11\n"), vtkTypes),
         "cell 1 names point 11 twice; its points must be distinct: write the file again."},
        {"vtkdimension", vtk("CELLS 2 14\n8 0 1 4 3 6 7 10 9\n4 1 2 5 4\n", "CELL_TYPES 2\n12\n9\n"),
         "cell 1 is of type 9, of dimension 2, and cell 0 of dimension 3: the reader takes cells of one dimension "
         "only; write the file again with its cells alone."},
        // The reader went round as often as a count of sets beyond an int says, crashed on a
        // negative count of attributes and stopped on its own assertions where a section or the
        // end line was missing.
        {"setsfewer", replaced(setsSquare, "attribute_sets\n1\n", "attribute_sets\n0\n"),
         "the 'attribute_sets' section holds more entries than its count says (0): '\"plate\"' follows them where "
         "the 'boundary' section should begin; correct the count, or write the file again."},
        {"setscount", replaced(setsSquare, "attribute_sets\n1\n", "attribute_sets\n2147483648\n"),
         "the 'attribute_sets' section has no valid count."},
        {"setsize", replaced(setsSquare, "\"plate\"\n1\n", "\"plate\"\n-1\n"),
         "set 0 (\"plate\") of its 'attribute_sets' section has no valid count of attributes ('-1')."},
        {"setattribute", replaced(setsSquare, "\"edge\"\n1\n1\n", "\"edge\"\n1\nedge\n"),
         "set 0 (\"edge\") of its 'bdr_attribute_sets' section has an unreadable attribute 'edge'."},
        {"setsmissing", replaced(setsSquare, "bdr_attribute_sets\n1\n\"edge\"\n1\n1\n", ""),
         "the 'bdr_attribute_sets' section is missing."},
        {"endless", replaced(setsSquare, "mfem_mesh_end\n", ""),
         "the file ends without its 'mfem_mesh_end' line: it is cut short; write it again."},
        {"endlater", replaced(setsSquare, "0 1\n\nmfem", "0 1\n1 1\n\nmfem"),
         "the 'vertices' section holds more entries than its count says (4): '1' follows them where the "
         "'mfem_mesh_end' line should stand; correct the count, or write the file again."},
    };
    for (auto const& c : unreadable)
    {
        TempMeshFile file(c.text, c.tag);
        EXPECT_THROW_MSG(Mesh(file.path(), noMatching, noMerged), std::runtime_error,
                         "Mesh: cannot read mesh file '" + file.path() + "': " + c.reason);
    }

    TempMeshFile huge("MFEM INLINE mesh v1.0\ntype = tet\nnx = 100000\nny=100000\nnz =100000\nsx = 1\nsy = 1\nsz = 1\n",
                      "inlinehuge");
    EXPECT_THROW_MSG(Mesh(huge.path(), noMatching, noMerged), std::runtime_error,
                     "Mesh: the generated mesh of '" + huge.path() +
                         "' would have 6000000000000000 elements; more than 10000000 are refused.");
}

// A swap may leave processes without cells (here all of them on the first process), of
// tetrahedra as of hexahedra.
TEST(Mesh, ASwapLeavesProcessesWithoutCellsAtAnyElementType)
{
    auto cube = vornel::test::makeCube(2);
    TempMeshFile file(cube, "without-cells");
    for (auto const type : {mfem::Element::TETRAHEDRON, mfem::Element::HEXAHEDRON, mfem::Element::WEDGE})
    {
        SCOPED_TRACE(static_cast<int>(type));
        Mesh mesh(file.path(), noMatching, noMerged);
        auto serial = mfem::Mesh::MakeCartesian3D(2, 1, 1, type, 1.0, 1.0, 1.0);
        std::vector<int> gathered(static_cast<std::size_t>(serial.GetNE()), 0);
        ASSERT_NE(mesh.swap(serial, noMatching, noMerged, Mesh::NonConformingOption::defaultOption(), &gathered,
                            MeshOrdering::NONE),
                  nullptr);
        EXPECT_EQ(mesh.getParMesh()->GetGlobalNE(), serial.GetNE());
        EXPECT_EQ(mesh.getParMesh()->GetNE(), Parallel::isMain() ? serial.GetNE() : 0);
    }
}

// The library reads one entry per element of a given partition; a shorter one would be read
// past its end.
TEST(Mesh, ASwapRefusesAPartitionOfAnotherSize)
{
    auto cube = vornel::test::makeCube(2);
    TempMeshFile file(cube, "partition");
    Mesh mesh(file.path(), noMatching, noMerged);
    std::vector<int> partition(3, 0);
    EXPECT_THROW_MSG(mesh.swap(cube, noMatching, noMerged, Mesh::NonConformingOption::defaultOption(), &partition,
                               MeshOrdering::NONE),
                     std::runtime_error, "Mesh::swap: the partition has 3 entries for a mesh of 8 elements.");
    EXPECT_EQ(mesh.GetTotalNumberCells(), 8);
}
