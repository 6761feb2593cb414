#pragma once
// Small meshes built in the tests themselves, and distributed meshes with a partition that
// the tests choose, so that expectations can be worked out by hand on any process count.
#include "Core/Machine/Parallel.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

namespace vornel::test {

// Element i goes to process i * size / count: contiguous blocks in element order.
inline std::vector<int> blockPartition(int elements)
{
    int const size = worldSize();
    std::vector<int> parts(static_cast<std::size_t>(elements));
    for (int i = 0; i < elements; ++i) parts[static_cast<std::size_t>(i)] = static_cast<int>((long long)i * size / elements);
    return parts;
}

inline std::unique_ptr<mfem::ParMesh> distribute(mfem::Mesh& serial, std::vector<int> parts)
{
    return std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, serial, parts.data());
}

inline std::unique_ptr<mfem::ParMesh> distribute(mfem::Mesh& serial)
{
    return distribute(serial, blockPartition(serial.GetNE()));
}

// A lexicographically ordered box of hexahedra; element (i, j, k) has index i + nx (j + ny k).
inline mfem::Mesh makeBox(int nx, int ny, int nz, double sx = 1.0, double sy = 1.0, double sz = 1.0)
{
    return mfem::Mesh::MakeCartesian3D(nx, ny, nz, mfem::Element::HEXAHEDRON, sx, sy, sz, false);
}

// Volume attribute from the element centre's x: 1 below `cut`, 2 above.
inline void splitAttributesAtX(mfem::Mesh& mesh, double cut)
{
    mfem::Vector centre;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementCenter(e, centre);
        mesh.SetAttribute(e, centre(0) < cut ? 1 : 2);
    }
    mesh.SetAttributes();
}

// Global element numbers of a distributed mesh built from a serial one with `parts`: each
// process numbers its elements in serial order, after those of the processes before it.
inline std::vector<int> globalNumbers(std::vector<int> const& parts)
{
    int const size = worldSize();
    std::vector<int> counts(static_cast<std::size_t>(size), 0);
    for (int p : parts) ++counts[static_cast<std::size_t>(p)];
    std::vector<int> next(static_cast<std::size_t>(size), 0);
    for (int r = 1; r < size; ++r) next[r] = next[r - 1] + counts[r - 1];
    std::vector<int> global(parts.size());
    for (std::size_t s = 0; s < parts.size(); ++s) global[s] = next[static_cast<std::size_t>(parts[s])]++;
    return global;
}

// A 4x2x2 box whose elements right of x = 2 (volume 2) are remeshed: the successor lists
// its elements in reverse order and moves the vertex inside volume 2. `elementMap` carries
// the survivors' global numbers, plus one entry for a replaced element, which must be
// ignored. By default every element stays on its process, in contiguous blocks; a test
// may give the process of each box element (index i + 4 (j + 2 k)) in the old mesh and,
// separately, in the new one.
struct PartialReplacement
{
    mfem::Mesh oldSerial = makeBox(4, 2, 2, 4.0, 2.0, 2.0);
    mfem::Mesh newSerial;
    std::vector<int> oldParts;
    std::vector<int> newParts;
    std::unordered_map<int, int> elementMap;

    explicit PartialReplacement(std::vector<int> oldOwners = {}, std::vector<int> newOwners = {})
    {
        splitAttributesAtX(oldSerial, 2.0);
        int const ne = oldSerial.GetNE();
        newSerial = mfem::Mesh(3, oldSerial.GetNV(), ne, oldSerial.GetNBE());
        for (int v = 0; v < oldSerial.GetNV(); ++v)
        {
            double const* x = oldSerial.GetVertex(v);
            bool const inside = x[0] == 3.0 && x[1] == 1.0 && x[2] == 1.0;
            if (inside) newSerial.AddVertex(3.2, 1.1, 0.9);
            else newSerial.AddVertex(x[0], x[1], x[2]);
        }
        mfem::Array<int> vertices;
        for (int n = 0; n < ne; ++n)
        {
            int const s = ne - 1 - n;
            oldSerial.GetElementVertices(s, vertices);
            newSerial.AddHex(vertices.GetData(), oldSerial.GetAttribute(s));
        }
        for (int be = 0; be < oldSerial.GetNBE(); ++be)
        {
            oldSerial.GetBdrElementVertices(be, vertices);
            newSerial.AddBdrQuad(vertices.GetData(), oldSerial.GetBdrAttribute(be));
        }
        newSerial.FinalizeTopology();
        newSerial.Finalize(false, true);

        oldParts = oldOwners.empty() ? blockPartition(ne) : oldOwners;
        if (newOwners.empty()) newOwners = oldParts;
        newParts.resize(oldParts.size());
        for (int n = 0; n < ne; ++n) newParts[n] = newOwners[ne - 1 - n];
        auto const oldGlobal = globalNumbers(oldParts);
        auto const newGlobal = globalNumbers(newParts);
        for (int s = 0; s < ne; ++s)
            if (oldSerial.GetAttribute(s) == 1 || s == ne - 1) elementMap[oldGlobal[s]] = newGlobal[ne - 1 - s];
    }

    static double linear(mfem::Vector const& x) { return 1.0 + x(0) + 2.0 * x(1) + 3.0 * x(2); }

    // The value an order-1 H1 field must have at every local vertex of the new mesh after
    // a transfer: the old linear field, kept where a surviving element reaches and
    // interpolated (exactly, being linear) inside, at the moved vertex too.
    static double expectedAfterTransfer(double const* vertex)
    {
        return 1.0 + vertex[0] + 2.0 * vertex[1] + 3.0 * vertex[2];
    }
};

// Every local degree of freedom of an order-1 H1 field against `expected` at its vertex.
template <typename F>
void expectVertexValues(mfem::ParGridFunction const& field, F expected)
{
    auto const& space = *field.ParFESpace();
    auto const& mesh = *space.GetMesh();
    mfem::Array<int> dofs;
    mfem::Array<int> vertices;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        space.GetElementDofs(e, dofs);
        mesh.GetElementVertices(e, vertices);
        for (int k = 0; k < vertices.Size(); ++k)
        {
            double const* x = mesh.GetVertex(vertices[k]);
            EXPECT_NEAR(field(dofs[k]), expected(x), 1e-12)
                << "at (" << x[0] << ", " << x[1] << ", " << x[2] << ") on process " << worldRank();
        }
    }
}

// For a successor mesh (serial) of a distributed mesh: the partition that keeps every new
// element on the process of the old element nearest to it, and the map from old to new
// global numbers of the elements of `survivorAttribute`.
struct SuccessorNumbering
{
    std::vector<int> parts;
    std::unordered_map<int, int> elementMap;
};

inline SuccessorNumbering numberSuccessor(mfem::ParMesh& previous, mfem::Mesh& successor, int survivorAttribute)
{
    std::vector<double> old;
    mfem::Vector centre;
    for (int e = 0; e < previous.GetNE(); ++e)
    {
        previous.GetElementCenter(e, centre);
        old.insert(old.end(), {double(previous.GetGlobalElementNum(e)), centre(0), centre(1), centre(2),
                               double(previous.GetAttribute(e)), double(worldRank())});
    }
    Parallel::AllGather(old);

    SuccessorNumbering result;
    std::vector<std::size_t> nearest(static_cast<std::size_t>(successor.GetNE()));
    for (int n = 0; n < successor.GetNE(); ++n)
    {
        successor.GetElementCenter(n, centre);
        double best = std::numeric_limits<double>::max();
        for (std::size_t k = 0; k < old.size(); k += 6)
        {
            double const d = std::hypot(old[k + 1] - centre(0), old[k + 2] - centre(1), old[k + 3] - centre(2));
            if (d < best)
            {
                best = d;
                nearest[n] = k;
            }
        }
        result.parts.push_back(static_cast<int>(old[nearest[n] + 5]));
    }
    auto const global = globalNumbers(result.parts);
    for (int n = 0; n < successor.GetNE(); ++n)
        if (static_cast<int>(old[nearest[n] + 4]) == survivorAttribute)
            result.elementMap[static_cast<int>(old[nearest[n]])] = global[n];
    return result;
}

} // namespace vornel::test
