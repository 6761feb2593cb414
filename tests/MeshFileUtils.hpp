#pragma once
// A mesh file that every process of a test reads: the first process writes it and the
// others wait until it is complete.
#include "TestUtils.hpp"

#include <mfem.hpp>
#include <mpi.h>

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

} // namespace vornel::test
