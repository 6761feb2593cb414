#pragma once
// Small meshes built in the tests themselves, and distributed meshes with a partition that
// the tests choose, so that expectations can be worked out by hand on any process count.
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <memory>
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

} // namespace vornel::test
