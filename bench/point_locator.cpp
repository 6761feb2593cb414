// Point location: building the locator's box tree against the element count, and the cost
// of one located point against a brute-force scan of every element with the inverse map.
// Tetrahedral unit cubes of 6 n^3 elements, one process.
#include "Core/Mesh/PointLocator.hpp"
#include "Core/Mesh/TimeStamp.hpp"

#include <mfem.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

namespace {

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    mfem::Mpi::Init(argc, argv);
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int n : {8, 16, 32, 48})
    {
        auto serial = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
        mfem::ParMesh mesh(MPI_COMM_SELF, serial);
        int const ne = mesh.GetNE();

        vornel::PointLocator locator;
        auto start = std::chrono::steady_clock::now();
        locator.update(mesh, vornel::TimeStamp::next());
        double const build = seconds(start);
        std::printf("problem: %d tetrahedra\n", ne);
        std::printf("figure: locator_build_%d %.3f ms\n", ne, 1e3 * build);
        std::printf("figure: locator_build_per_nlogn_%d %.3f ns\n", ne, 1e9 * build / (ne * std::log2(ne)));

        int const count = 5000;
        mfem::DenseMatrix points(3, count);
        for (int i = 0; i < count; ++i)
            for (int c = 0; c < 3; ++c) points(c, i) = unit(gen);
        start = std::chrono::steady_clock::now();
        auto const located = locator.locate(points);
        double const perPoint = seconds(start) / count;

        // The plain way: try the inverse map of every element until one holds the point.
        int const scanned = 20;
        mfem::InverseElementTransformation inverse;
        mfem::IntegrationPoint ip;
        mfem::Vector x(3);
        int hits = 0;
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < scanned; ++i)
        {
            points.GetColumn(i, x);
            for (int e = 0; e < ne; ++e)
            {
                inverse.SetTransformation(*mesh.GetElementTransformation(e));
                if (inverse.Transform(x, ip) == mfem::InverseElementTransformation::Inside)
                {
                    ++hits;
                    break;
                }
            }
        }
        double const brute = seconds(start) / scanned;
        std::printf("figure: locate_per_point_%d %.2f us\n", ne, 1e6 * perPoint);
        std::printf("figure: brute_force_per_point_%d %.2f us\n", ne, 1e6 * brute);
        std::printf("figure: locate_speedup_%d %.1f x\n", ne, brute / perPoint);
        if (hits != scanned || located[0].count < 1) std::printf("warning: a point was not found\n");
    }
    return 0;
}
