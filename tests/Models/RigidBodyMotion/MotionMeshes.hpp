#pragma once
// Tetrahedral boxes with a body inside, written once for all processes of a test.
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>
#include <mpi.h>

#include <cmath>
#include <format>
#include <memory>
#include <string>

namespace vornel::test {

// [0, sx] x [0, 1] x [0, 1] in n·sx x n x n cubes of six tetrahedra each; attribute 1 for
// the cells whose centre lies in [lo, hi]^3 shifted by `shift` along x (the body), 2 for
// the rest (the air). Outer boundary attributes as the library numbers a box's sides.
inline mfem::Mesh makeBodyInBox(int n, double sx, double lo, double hi, double shift)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(static_cast<int>(std::lround(n * sx)), n, n,
                                            mfem::Element::TETRAHEDRON, sx, 1.0, 1.0);
    mfem::Vector c(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementCenter(e, c);
        bool const inside = c(0) > lo + shift && c(0) < hi + shift && c(1) > lo && c(1) < hi && c(2) > lo && c(2) < hi;
        mesh.SetAttribute(e, inside ? 1 : 2);
    }
    mesh.SetAttributes();
    return mesh;
}

inline std::string writeBodyInBox(std::string const& tag, int n, double sx, double lo, double hi, double shift = 0.0)
{
    return writeSharedMesh(std::format("motion-{}-np{}.mesh", tag, worldSize()),
                           [&] { return makeBodyInBox(n, sx, lo, hi, shift); });
}

// Signed volume of every local element from the current nodes (positive when the element
// keeps the orientation of its reference).
inline std::vector<double> elementVolumes(mfem::Mesh& mesh)
{
    std::vector<double> volumes(mesh.GetNE());
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto* T = mesh.GetElementTransformation(e);
        auto const& ir = mfem::IntRules.Get(mesh.GetElementGeometry(e), 2);
        double v = 0.0;
        for (int q = 0; q < ir.GetNPoints(); ++q)
        {
            T->SetIntPoint(&ir.IntPoint(q));
            v += ir.IntPoint(q).weight * T->Weight();
        }
        volumes[e] = v;
    }
    return volumes;
}

inline double minJacobian(mfem::Mesh& mesh)
{
    double low = 1e300;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto* T = mesh.GetElementTransformation(e);
        T->SetIntPoint(&mfem::Geometries.GetCenter(mesh.GetElementGeometry(e)));
        low = std::min(low, T->Jacobian().Det());
    }
    return low;
}

// The largest difference, over all processes, between a node and the value its true dof
// gives back: 0 when every shared copy of every node agrees. Collective.
inline double nodeCopyGap(mfem::ParGridFunction const& nodes)
{
    mfem::Vector trueNodes(nodes.ParFESpace()->GetTrueVSize());
    nodes.GetTrueDofs(trueNodes);
    mfem::ParGridFunction consistent(nodes.ParFESpace());
    consistent.SetFromTrueDofs(trueNodes);
    consistent -= nodes;
    double gap = consistent.Normlinf();
    Parallel::GlobalMax(gap);
    return gap;
}

// A test on a simulation that the test creates; every process lets it go before the next
// test starts.
class MotionSimulationTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
    }

    mfem::ParMesh& pmesh() const { return *simulation->getMesh()->getParMesh(); }

    // Global volume of the elements with `attribute` (0: all). Collective.
    double volume(int attribute = 0) const
    {
        auto const volumes = elementVolumes(pmesh());
        double sum = 0.0;
        for (int e = 0; e < pmesh().GetNE(); ++e)
            if (attribute == 0 || pmesh().GetAttribute(e) == attribute) sum += volumes[e];
        return Parallel::GetSum(sum);
    }

    std::shared_ptr<Simulation> simulation;
};

} // namespace vornel::test
