#pragma once
// Geometric checks run on every distributed mesh the system builds: a quality check that
// warns about inverted and nearly degenerate elements, and a validity check that refuses
// non-finite geometry on every process at once; and the checks of a mesh as read, before
// anything is built from it.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class CheckMesh
{
  public:
    CheckMesh() = delete;

    // Collective; only logs.
    static void checkCurvedElementJacobians(mfem::ParMesh& mesh);
    // Collective; every process throws when any process has non-finite geometry.
    static void validateFiniteGeometry(mfem::ParMesh& mesh);
    // Both of the above in one walk over the mesh: the warnings first, then the refusal.
    // `atVertices`: a straight-sided mesh is probed at its vertices as well, which are the
    // first-order nodes a newly built mesh gets.
    static void checkGeometry(mfem::ParMesh& mesh, bool atVertices);

    // Attributes size per-attribute tables everywhere, so their range is bounded.
    static constexpr int maxAttribute = 1000000;

    // Elements a generated ("inline") mesh may have: every process builds the whole of it.
    static constexpr long long maxInlineElements = 10000000;

    // A straight-sided mesh in the library's native format, version 1.0, or a Gmsh text of
    // tetrahedra, as the text check read it: everything the library's reader would read from
    // the same text, in file order.
    struct MeshText
    {
        int dimension = 0;
        int spaceDimension = 0;
        int elementCount = 0;
        int boundaryCount = 0;
        int vertexCount = 0;
        // Per element, then per boundary element: its attribute, its geometry type and its
        // vertices, one after the other.
        std::vector<int> elements;
        std::vector<int> boundary;
        // spaceDimension coordinates per vertex.
        std::vector<double> coordinates;
        // A Gmsh text's names of physical groups, by dimension and group number.
        std::map<std::pair<int, int>, std::string> physicalNames;
    };

    // What the text check learnt that only the mesh as read can confirm.
    struct TextSummary
    {
        // The values in a curved mesh's nodes section.
        std::optional<long long> nodeValues;
        // The whole mesh, when the text is one the check reads completely (see MeshText);
        // the mesh is then built from it instead of being read a second time.
        std::optional<MeshText> mesh;
    };

    // Refuses a text in the library's native formats, conforming or not, whose element,
    // boundary, vertex or node sections are incomplete, unreadable or refer to vertices or
    // elements that do not exist: its reader would fill the gaps with zeros or read outside
    // its arrays; a Gmsh file of version 2.2, in text or binary form, the same way. A generated mesh is refused
    // above maxInlineElements. Other texts, an empty one included, pass to the reader.
    static TextSummary checkMeshText(std::string_view text, std::string const& path);
    // After reading: a nodes section shorter than the mesh's nodal field.
    static void checkNodeCount(TextSummary const& summary, mfem::Mesh const& mesh, std::string const& path);
    // Refuses a mesh without elements or with an attribute outside 1..maxAttribute, which
    // the parallel set-up cannot handle, and one that holds a cell twice (two elements on the
    // same vertices, and in the same place where nodes place them), which every integral and
    // assembly would count twice. `source` names the mesh, e.g. "mesh file 'a.mesh'".
    static void checkSerialMesh(mfem::Mesh const& mesh, std::string_view source);
    // Refuses a mesh, as read and oriented by the library's reader, with a cell turned inside
    // out: the Jacobian determinant at its centre negative, where the reader could not turn
    // it (it turns straight simplices and, in the plane, quadrilaterals, but no hexahedron,
    // prism or pyramid). Such a cell gives its forms the wrong sign and no solve converges.
    // The first such cell is named by its number in the mesh's order of cells, its kind,
    // attribute and centre. Surface and line meshes have no orientation to check.
    static void requireOrientedCells(mfem::Mesh& mesh, std::string_view source);
    // Why a file is refused whose boundary element (`index`, counted from 0 in the file's order
    // of boundary elements) is no face of any cell, after "Mesh: cannot read mesh file '...': ".
    static std::string faceOfNoCell(long long index);
    // Refuses a conforming solid mesh, its topology built, with a boundary element on other
    // corners than the face the reader took it for: the reader looks a boundary element up among
    // the cells' faces by its three lowest vertex numbers alone, so a quadrilateral with a wrong
    // fourth corner, or a triangle on three corners of a quadrilateral face, loads as that face and
    // carries its attribute onto it. Named as faceOfNoCell names it.
    static void requireBoundaryOnFaces(mfem::Mesh const& mesh, std::string const& path);
};

} // namespace vornel
