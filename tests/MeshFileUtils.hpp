#pragma once
// A mesh file that every process of a test reads: the first process writes it and the
// others wait until it is complete.
#include "TestUtils.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <array>
#include <concepts>
#include <fstream>
#include <string>
#include <utility>

namespace vornel::test {

// `make` builds the mesh, on the writing process only.
template <std::invocable Make>
std::string writeSharedMesh(std::string path, Make&& make)
{
    if (worldRank() == 0)
    {
        mfem::Mesh const& mesh = std::forward<Make>(make)();
        std::ofstream out(path);
        out.precision(17);
        mesh.Print(out);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    return path;
}

inline std::string writeSharedMesh(std::string path, mfem::Mesh const& mesh)
{
    return writeSharedMesh(std::move(path), [&mesh]() -> mfem::Mesh const& { return mesh; });
}

// The mean of a boundary element's vertices, by which mesh writers place its attribute.
inline std::array<double, 3> boundaryElementCentre(mfem::Mesh const& mesh, int b)
{
    mfem::Array<int> vertices;
    mesh.GetBdrElementVertices(b, vertices);
    std::array<double, 3> c{0.0, 0.0, 0.0};
    for (int v : vertices)
        for (int i = 0; i < 3; ++i) c[i] += mesh.GetVertex(v)[i] / vertices.Size();
    return c;
}

} // namespace vornel::test
