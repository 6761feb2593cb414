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
#include <map>
#include <memory>
#include <string>
#include <vector>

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

// [0, 1]^3 in n^3 cubes of five tetrahedra each (a central one whose edges are all face
// diagonals, and four corners), alternating between neighbours so that faces match;
// attribute 1 for the cells whose centre lies in [lo, hi]^3, 2 for the rest. Many of its
// edges are equally long, so the library's choice of each element's first edge, which
// puts the longest first, is decided by rounding once the body has moved.
inline mfem::Mesh makeFiveTetrahedraBox(int n, double lo, double hi)
{
    mfem::Mesh mesh(3, (n + 1) * (n + 1) * (n + 1), 5 * n * n * n, 0);
    auto index = [n](int i, int j, int k) { return i + (n + 1) * (j + (n + 1) * k); };
    for (int k = 0; k <= n; ++k)
        for (int j = 0; j <= n; ++j)
            for (int i = 0; i <= n; ++i) mesh.AddVertex(double(i) / n, double(j) / n, double(k) / n);
    constexpr int even[5][4] = {{0, 3, 5, 6}, {1, 0, 3, 5}, {2, 0, 3, 6}, {4, 0, 5, 6}, {7, 3, 5, 6}};
    constexpr int odd[5][4] = {{1, 2, 4, 7}, {0, 1, 2, 4}, {3, 1, 2, 7}, {5, 1, 4, 7}, {6, 2, 4, 7}};
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
            {
                auto inside = [&](int m) { return (m + 0.5) / n > lo && (m + 0.5) / n < hi; };
                int const attribute = inside(i) && inside(j) && inside(k) ? 1 : 2;
                int corner[8];
                for (int c = 0; c < 8; ++c) corner[c] = index(i + (c & 1), j + (c >> 1 & 1), k + (c >> 2 & 1));
                for (auto const& tet : (i + j + k) % 2 == 0 ? even : odd)
                {
                    int v[4] = {corner[tet[0]], corner[tet[1]], corner[tet[2]], corner[tet[3]]};
                    double const* x[4] = {mesh.GetVertex(v[0]), mesh.GetVertex(v[1]), mesh.GetVertex(v[2]),
                                          mesh.GetVertex(v[3])};
                    double a[3], b[3], c[3];
                    for (int d = 0; d < 3; ++d)
                    {
                        a[d] = x[1][d] - x[0][d];
                        b[d] = x[2][d] - x[0][d];
                        c[d] = x[3][d] - x[0][d];
                    }
                    double const det = a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                                       a[2] * (b[0] * c[1] - b[1] * c[0]);
                    if (det < 0.0) std::swap(v[2], v[3]);
                    mesh.AddTet(v[0], v[1], v[2], v[3], attribute);
                }
            }
    mesh.FinalizeTopology();
    mesh.Finalize(true, true);
    mesh.SetAttributes();
    return mesh;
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

    // Global area of every boundary attribute of the mesh. Collective.
    std::map<int, double> boundaryAreas() const
    {
        int top = pmesh().bdr_attributes.Size() > 0 ? pmesh().bdr_attributes.Max() : 0;
        Parallel::GlobalMax(top);
        std::vector<double> areas(top + 1, 0.0);
        for (int b = 0; b < pmesh().GetNBE(); ++b)
        {
            auto* T = pmesh().GetBdrElementTransformation(b);
            auto const& ir = mfem::IntRules.Get(pmesh().GetBdrElementGeometry(b), 1);
            for (int q = 0; q < ir.GetNPoints(); ++q)
            {
                T->SetIntPoint(&ir.IntPoint(q));
                areas[pmesh().GetBdrAttribute(b)] += ir.IntPoint(q).weight * T->Weight();
            }
        }
        MPI_Allreduce(MPI_IN_PLACE, areas.data(), top + 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        std::map<int, double> found;
        for (int a = 1; a <= top; ++a)
            if (areas[a] > 0.0) found[a] = areas[a];
        return found;
    }

    std::shared_ptr<Simulation> simulation;
};

} // namespace vornel::test
