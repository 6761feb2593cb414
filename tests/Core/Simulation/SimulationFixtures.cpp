/*
 * Rank 0 writes a small cube mesh to disk for the tests, and the fixture classes are registered by
 * name.
 */
#include "SimulationFixtures.hpp"

#include <mfem.hpp>

#include <format>
#include <fstream>

namespace vornel::test {

std::string cubeMeshPath()
{
    std::string path = std::format("simulation-test-cube-np{}.mesh", worldSize());
    if (worldRank() == 0)
    {
        auto mesh = mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::HEXAHEDRON);
        std::ofstream out(path);
        mesh.Print(out);
    }
    // Collective, so every rank must call this function; none returns before rank 0's stream has
    // closed at the end of its block.
    MPI_Barrier(MPI_COMM_WORLD);
    return path;
}

} // namespace vornel::test

VORNEL_REGISTER_CLASS(vornel::test::ModelA)
VORNEL_REGISTER_CLASS(vornel::test::ModelB)
VORNEL_REGISTER_CLASS(vornel::test::ModelC)
VORNEL_REGISTER_CLASS(vornel::test::SampleMonitor)
VORNEL_REGISTER_CLASS(vornel::test::ConstantReport)
