#pragma once
// Meshes for the mesh tests, generated here: a structured unit cube with named volume and
// boundary attribute sets, written to a per-process temporary file when a file is needed.
#include "Core/Machine/Logger.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <algorithm>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vornel::test {

inline mfem::Array<int> toArray(std::vector<int> const& values)
{
    mfem::Array<int> array;
    for (int v : values) array.Append(v);
    return array;
}

// Unit cube of n^3 hexahedra. Volume attribute 1 for x < 0.5, 2 otherwise. The library
// numbers the boundary z=0: 1, y=0: 2, x=1: 3, y=1: 4, x=0: 5, z=1: 6.
inline mfem::Mesh makeCube(int n = 4)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    mfem::Vector center(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementCenter(e, center);
        mesh.SetAttribute(e, center(0) < 0.5 ? 1 : 2);
    }
    mesh.SetAttributes();
    mesh.attribute_sets.SetAttributeSet("left", toArray({1}));
    mesh.attribute_sets.SetAttributeSet("right", toArray({2}));
    mesh.attribute_sets.SetAttributeSet("all", toArray({1, 2}));
    mesh.bdr_attribute_sets.SetAttributeSet("inlet", toArray({1}));
    mesh.bdr_attribute_sets.SetAttributeSet("outlet", toArray({6}));
    mesh.bdr_attribute_sets.SetAttributeSet("xmin", toArray({5}));
    mesh.bdr_attribute_sets.SetAttributeSet("xmax", toArray({3}));
    mesh.bdr_attribute_sets.SetAttributeSet("walls", toArray({2, 4}));
    mesh.bdr_attribute_sets.SetAttributeSet("front", toArray({2}));
    return mesh;
}

// Vertex lists of the faces between elements of different volume attributes (the
// x = 0.5 plane of makeCube).
inline std::vector<mfem::Array<int>> attributeInterfaceFaces(mfem::Mesh const& mesh)
{
    std::vector<mfem::Array<int>> faces;
    for (int f = 0; f < mesh.GetNumFaces(); ++f)
    {
        int e1, e2;
        mesh.GetFaceElements(f, &e1, &e2);
        if (e2 < 0 || mesh.GetAttribute(e1) == mesh.GetAttribute(e2)) continue;
        mesh.GetFaceVertices(f, faces.emplace_back());
    }
    return faces;
}

// A copy of `mesh` with its vertices renumbered: new number = permutation[old number].
inline mfem::Mesh renumberVertices(mfem::Mesh const& mesh, std::vector<int> const& permutation)
{
    mfem::Mesh result(mesh.Dimension(), mesh.GetNV(), mesh.GetNE(), mesh.GetNBE(), mesh.SpaceDimension());
    std::vector<int> inverse(permutation.size());
    for (std::size_t v = 0; v < permutation.size(); ++v) inverse[permutation[v]] = static_cast<int>(v);
    for (int v = 0; v < mesh.GetNV(); ++v) result.AddVertex(mesh.GetVertex(inverse[v]));
    mfem::Array<int> vertices;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto* element = mesh.GetElement(e)->Duplicate(&result);
        element->GetVertices(vertices);
        for (int& v : vertices) v = permutation[v];
        element->SetVertices(vertices);
        result.AddElement(element);
    }
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        auto* element = mesh.GetBdrElement(b)->Duplicate(&result);
        element->GetVertices(vertices);
        for (int& v : vertices) v = permutation[v];
        element->SetVertices(vertices);
        result.AddBdrElement(element);
    }
    result.FinalizeTopology();
    result.Finalize(true, false);
    auto& sets = const_cast<mfem::Mesh&>(mesh);
    for (auto const& name : sets.attribute_sets.GetAttributeSetNames())
        result.attribute_sets.SetAttributeSet(name, sets.attribute_sets.GetAttributeSet(name));
    for (auto const& name : sets.bdr_attribute_sets.GetAttributeSetNames())
        result.bdr_attribute_sets.SetAttributeSet(name, sets.bdr_attribute_sets.GetAttributeSet(name));
    return result;
}

// Vertex permutation that reverses the numbering of the vertices with x == value.
inline std::vector<int> reverseVerticesAtX(mfem::Mesh const& mesh, double value)
{
    std::vector<int> selected;
    for (int v = 0; v < mesh.GetNV(); ++v)
        if (mesh.GetVertex(v)[0] == value) selected.push_back(v);
    std::vector<int> permutation(static_cast<std::size_t>(mesh.GetNV()));
    for (int v = 0; v < mesh.GetNV(); ++v) permutation[v] = v;
    for (std::size_t k = 0; k < selected.size(); ++k) permutation[selected[k]] = selected[selected.size() - 1 - k];
    return permutation;
}

// The unit cube of n^3 hexahedra cut at x = 0.5: the right half (volume attribute 2) has
// its own copies of the vertices on the cut, and the cut carries boundary elements on
// both sides, attribute 7 ("side0", left) and 8 ("side1", right). Outer boundary 1..6.
// `reversed` numbers the copies in the opposite order, so every edge on side 1 points
// against its partner on side 0; `nudge` moves the copy of the cut's corner (0.5, 0, 0)
// along y, so that one face pair no longer matches at its vertices.
inline mfem::Mesh cutCube(int n, bool reversed = false, double nudge = 0.0)
{
    auto cube = makeCube(n);
    mfem::Mesh cut(3, 0, 0, 0, 3);
    std::map<int, int> copyOf;
    for (int v = 0; v < cube.GetNV(); ++v) cut.AddVertex(cube.GetVertex(v));
    for (int k = 0; k < cube.GetNV(); ++k)
    {
        int const v = reversed ? cube.GetNV() - 1 - k : k;
        double const* x = cube.GetVertex(v);
        if (std::abs(x[0] - 0.5) > 1e-12) continue;
        copyOf[v] = cut.GetNV();
        cut.AddVertex(x[0], x[1] + (std::abs(x[1]) + std::abs(x[2]) < 1e-12 ? nudge : 0.0), x[2]);
    }
    auto moved = [&](mfem::Array<int>& vertices) {
        for (int& v : vertices)
            if (copyOf.contains(v)) v = copyOf[v];
    };
    mfem::Array<int> vertices;
    mfem::Vector centre(3);
    for (int e = 0; e < cube.GetNE(); ++e)
    {
        cube.GetElementVertices(e, vertices);
        cube.GetElementCenter(e, centre);
        if (centre(0) > 0.5) moved(vertices);
        cut.AddHex(vertices.GetData(), cube.GetAttribute(e));
    }
    for (int b = 0; b < cube.GetNBE(); ++b)
    {
        cube.GetBdrElementVertices(b, vertices);
        double x = 0.0;
        for (int v : vertices) x += cube.GetVertex(v)[0] / vertices.Size();
        if (x > 0.5) moved(vertices);
        cut.AddBdrQuad(vertices.GetData(), cube.GetBdrAttribute(b));
    }
    for (auto& face : attributeInterfaceFaces(cube))
    {
        vertices = face;
        cut.AddBdrQuad(vertices.GetData(), 7);
        moved(vertices);
        // Listed in another order on side 1: matching must not rely on it.
        std::swap(vertices[0], vertices[2]);
        std::swap(vertices[1], vertices[3]);
        cut.AddBdrQuad(vertices.GetData(), 8);
    }
    cut.FinalizeTopology();
    cut.Finalize(true, true);
    cut.attribute_sets.SetAttributeSet("left", toArray({1}));
    cut.bdr_attribute_sets.SetAttributeSet("side0", toArray({7}));
    cut.bdr_attribute_sets.SetAttributeSet("side1", toArray({8}));
    cut.bdr_attribute_sets.SetAttributeSet("outer", toArray({1, 2, 3, 4, 5, 6}));
    return cut;
}

// Each process writes its own file, so no process waits for another.
// Tetrahedra as a mesh generator may list them: every third with two vertices swapped (so
// inverted), every third rotated. The library's finalisation must then orient them and mark
// them for refinement anew; the mesh's own tables are left as they were, for printing only.
inline void scrambleTetrahedra(mfem::Mesh& mesh)
{
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        int* v = mesh.GetElement(e)->GetVertices();
        if (e % 3 == 0) std::swap(v[0], v[1]);
        if (e % 3 == 1) std::rotate(v + 1, v + 2, v + 4);
    }
}

// A three-dimensional mesh of tetrahedra or hexahedra with triangular or quadrilateral
// boundary elements as a Gmsh 2.2 text: vertices numbered from 1, each element tagged with
// its attribute twice (physical and elementary).
inline std::string gmshText(mfem::Mesh const& mesh)
{
    auto const typeOf = [](mfem::Element const& element) {
        switch (element.GetGeometryType())
        {
            case mfem::Geometry::TRIANGLE: return 2;
            case mfem::Geometry::SQUARE: return 3;
            case mfem::Geometry::TETRAHEDRON: return 4;
            default: return 5;
        }
    };
    std::ostringstream out;
    out.precision(17);
    out << "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n" << mesh.GetNV() << "\n";
    for (int v = 0; v < mesh.GetNV(); ++v)
    {
        double const* x = mesh.GetVertex(v);
        out << v + 1 << ' ' << x[0] << ' ' << x[1] << ' ' << x[2] << '\n';
    }
    out << "$EndNodes\n$Elements\n" << mesh.GetNBE() + mesh.GetNE() << "\n";
    int id = 1;
    auto write = [&](mfem::Element const& element) {
        out << id++ << ' ' << typeOf(element) << " 2 " << element.GetAttribute() << ' ' << element.GetAttribute();
        for (int k = 0; k < element.GetNVertices(); ++k) out << ' ' << element.GetVertices()[k] + 1;
        out << '\n';
    };
    for (int b = 0; b < mesh.GetNBE(); ++b) write(*mesh.GetBdrElement(b));
    for (int e = 0; e < mesh.GetNE(); ++e) write(*mesh.GetElement(e));
    out << "$EndElements\n";
    return out.str();
}

// The Gmsh 2.2 text `text` in Gmsh's binary form, as Gmsh writes it: the version line says so
// and is followed by the number 1; each node is its number and three coordinates, and the
// elements come in blocks of one type and tag count (a header of the type, the count and the
// number of tags, then per element its number, tags and nodes), all as 4- and 8-byte numbers
// in this machine's byte order. Other sections are copied as they are.
inline std::string gmshBinary(std::string const& text)
{
    std::istringstream in(text);
    std::string out, line;
    auto append = [&](auto value) { out.append(reinterpret_cast<char const*>(&value), sizeof value); };
    auto next = [&] {
        std::getline(in, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    };
    while (std::getline(in, line))
    {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out += line + "\n";
        if (line == "$MeshFormat")
        {
            next();
            out += "2.2 1 8\n";
            append(std::int32_t{1});
            out += "\n";
        }
        else if (line == "$Nodes")
        {
            int const count = std::stoi(next());
            out += line + "\n";
            for (int i = 0; i < count; ++i)
            {
                std::istringstream words(next());
                std::int32_t id = 0;
                double x[3] = {0.0, 0.0, 0.0};
                words >> id >> x[0] >> x[1] >> x[2];
                append(id);
                for (double value : x) append(value);
            }
            out += "\n";
        }
        else if (line == "$Elements")
        {
            int const count = std::stoi(next());
            out += line + "\n";
            std::vector<std::vector<std::int32_t>> rows;
            for (int i = 0; i < count; ++i)
            {
                std::istringstream words(next());
                std::vector<std::int32_t> row;
                for (long long value = 0; words >> value;) row.push_back(static_cast<std::int32_t>(value));
                rows.push_back(row);
            }
            for (std::size_t i = 0; i < rows.size();)
            {
                std::size_t j = i;
                while (j < rows.size() && rows[j][1] == rows[i][1] && rows[j][2] == rows[i][2]) ++j;
                append(rows[i][1]);
                append(static_cast<std::int32_t>(j - i));
                append(rows[i][2]);
                for (; i < j; ++i)
                {
                    append(rows[i][0]);
                    for (std::size_t k = 3; k < rows[i].size(); ++k) append(rows[i][k]);
                }
            }
            out += "\n";
        }
    }
    return out;
}

// A copy of `mesh` that lists its element `repeated` a second time, at the end, with its
// vertices listed from the `shift`-th on (the same cell, as another writer may list it).
inline mfem::Mesh withElementRepeated(mfem::Mesh const& mesh, int repeated, int shift = 0)
{
    mfem::Mesh copy(mesh.Dimension(), mesh.GetNV(), mesh.GetNE() + 1, mesh.GetNBE(), mesh.SpaceDimension());
    for (int v = 0; v < mesh.GetNV(); ++v) copy.AddVertex(mesh.GetVertex(v));
    for (int e = 0; e < mesh.GetNE(); ++e) copy.AddElement(mesh.GetElement(e)->Duplicate(&copy));
    auto* again = mesh.GetElement(repeated)->Duplicate(&copy);
    int* v = again->GetVertices();
    std::rotate(v, v + shift, v + again->GetNVertices());
    copy.AddElement(again);
    for (int b = 0; b < mesh.GetNBE(); ++b) copy.AddBdrElement(mesh.GetBdrElement(b)->Duplicate(&copy));
    copy.FinalizeTopology();
    return copy;
}

class TempMeshFile
{
  public:
    TempMeshFile(mfem::Mesh& mesh, std::string const& tag)
        : path_("/tmp/vornel_mesh_" + std::to_string(getpid()) + "_" + std::to_string(worldRank()) + "_" + tag +
                ".mesh")
    {
        std::ofstream out(path_);
        out.precision(17);
        mesh.Print(out);
    }
    TempMeshFile(std::string const& text, std::string const& tag)
        : path_("/tmp/vornel_mesh_" + std::to_string(getpid()) + "_" + std::to_string(worldRank()) + "_" + tag +
                ".mesh")
    {
        std::ofstream out(path_);
        out << text;
    }
    ~TempMeshFile() { std::remove(path_.c_str()); }

    std::string const& path() const { return path_; }

  private:
    std::string path_;
};

// Logs on every process at the given threshold while it lives, so each process can check
// what it would write; afterwards only the main process logs again.
class LogEverywhere
{
  public:
    explicit LogEverywhere(Verbosity level = Verbosity::DEFAULT) { Logger::createInstance(true, level); }
    ~LogEverywhere() { Logger::createInstance(worldRank() == 0, Verbosity::DEFAULT); }
};

// A copy of `mesh` whose listed hexahedra have bottom and top swapped: mirrored, with a
// negative Jacobian determinant, at the same vertices.
inline mfem::Mesh invertHexahedra(mfem::Mesh const& mesh, std::vector<int> const& elements)
{
    mfem::Mesh result(mesh.Dimension(), mesh.GetNV(), mesh.GetNE(), mesh.GetNBE(), mesh.SpaceDimension());
    for (int v = 0; v < mesh.GetNV(); ++v) result.AddVertex(mesh.GetVertex(v));
    mfem::Array<int> vertices;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto* element = mesh.GetElement(e)->Duplicate(&result);
        if (std::find(elements.begin(), elements.end(), e) != elements.end())
        {
            element->GetVertices(vertices);
            mfem::Array<int> flipped(8);
            for (int k = 0; k < 4; ++k)
            {
                flipped[k] = vertices[k + 4];
                flipped[k + 4] = vertices[k];
            }
            element->SetVertices(flipped);
        }
        result.AddElement(element);
    }
    for (int b = 0; b < mesh.GetNBE(); ++b) result.AddBdrElement(mesh.GetBdrElement(b)->Duplicate(&result));
    result.FinalizeTopology();
    result.Finalize(false, false);
    return result;
}

// `serial` made nonconforming with the cells whose centres `refined` picks refined once; the
// partition returned puts the refined cells on the first of `ranks` processes, in turn, and
// the others on the last, so that the refinement levels also meet across processes.
inline std::vector<int> refineOnceAndSplitByLevel(mfem::Mesh& serial,
                                                  std::function<bool(mfem::Vector const&)> const& refined, int ranks)
{
    serial.EnsureNCMesh();
    mfem::Array<int> marked;
    mfem::Vector centre(serial.SpaceDimension());
    for (int e = 0; e < serial.GetNE(); ++e)
    {
        serial.GetElementCenter(e, centre);
        if (refined(centre)) marked.Append(e);
    }
    serial.GeneralRefinement(marked, 1);
    std::vector<int> partition(static_cast<std::size_t>(serial.GetNE()), ranks - 1);
    for (int e = 0, k = 0; e < serial.GetNE(); ++e)
        if (ranks > 1 && serial.ncmesh->GetElementDepth(e) > 0) partition[static_cast<std::size_t>(e)] = k++ % (ranks - 1);
    return partition;
}

} // namespace vornel::test
