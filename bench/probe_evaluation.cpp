// Probe evaluation: a probe of 10^4 random points in a hexahedral unit cube of 24^3
// elements, sampled once per cycle. The probe report locates its points at the first
// evaluation and reuses the hits afterwards; the plain way finds the points with the
// mesh library's own point search at every cycle and evaluates the same function there.
// Run on any number of processes (mpirun -np N); times are those of the main process.
#include "Analysis/Probe.hpp"
#include "Base/Coefficients/CffExpressionScalar.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation/Simulation.hpp"

#include <mfem.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Slowest process, so that a rank waiting in the reduction does not hide the work.
double slowest(double local)
{
    MPI_Allreduce(MPI_IN_PLACE, &local, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return local;
}

} // namespace

int main(int argc, char** argv)
{
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    int rank = 0, size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    {
        int const n = 24, count = 10000, cycles = 20;
        std::string const path = (std::filesystem::temp_directory_path() / "vornel-bench-probe.mesh").string();
        if (rank == 0)
        {
            auto serial = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON);
            serial.Save(path);
        }
        MPI_Barrier(MPI_COMM_WORLD);
        auto simulation = vornel::Simulation::New("probe-bench", path, false, vornel::Verbosity::WARNING,
                                                  vornel::MeshOrdering::NONE);
        auto& functions = *simulation->getCoefficientManager();
        functions.registerUserCff("f", std::make_shared<vornel::CffExpressionScalar>(
                                           "{Position}.x * {Position}.y + {Position}.z"));

        std::mt19937 generator(3);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<vornel::Point> points;
        for (int i = 0; i < count; ++i) points.emplace_back(unit(generator), unit(generator), unit(generator));
        vornel::ProbeReport const report("probe", vornel::Probe(points), "f");

        auto start = std::chrono::steady_clock::now();
        auto first = report.evaluateAll();
        double const firstTime = slowest(seconds(start));
        start = std::chrono::steady_clock::now();
        for (int c = 0; c < cycles; ++c) first = report.evaluateAll();
        double const cachedTime = slowest(seconds(start)) / cycles;

        // The plain way: the library's point search every cycle, then the engine at each hit.
        auto& mesh = *simulation->getMesh()->getParMesh();
        auto engine = functions.getCffScalar("f")->getEngine();
        auto& coefficient = const_cast<mfem::Coefficient&>(*engine);
        mfem::DenseMatrix columns(3, count);
        for (int i = 0; i < count; ++i)
        {
            columns(0, i) = points[static_cast<std::size_t>(i)].x;
            columns(1, i) = points[static_cast<std::size_t>(i)].y;
            columns(2, i) = points[static_cast<std::size_t>(i)].z;
        }
        int const plainCycles = 2;
        std::vector<double> values(static_cast<std::size_t>(count));
        start = std::chrono::steady_clock::now();
        for (int c = 0; c < plainCycles; ++c)
        {
            mfem::Array<int> elements;
            mfem::Array<mfem::IntegrationPoint> ips;
            mesh.FindPoints(columns, elements, ips, false);
            for (int i = 0; i < count; ++i)
            {
                double value = 0.0;
                if (elements[i] >= 0)
                {
                    auto& transformation = *mesh.GetElementTransformation(elements[i]);
                    transformation.SetIntPoint(&ips[i]);
                    value = coefficient.Eval(transformation, ips[i]);
                }
                values[static_cast<std::size_t>(i)] = value;
            }
            MPI_Allreduce(MPI_IN_PLACE, values.data(), count, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        }
        double const plainTime = slowest(seconds(start)) / plainCycles;

        // Both ways must agree before their times mean anything.
        double worst = 0.0;
        for (int i = 0; i < count; ++i)
        {
            auto const& p = points[static_cast<std::size_t>(i)];
            double const exact = p.x * p.y + p.z;
            worst = std::max({worst, std::abs(first[static_cast<std::size_t>(i)].second.Scalar() - exact),
                              std::abs(values[static_cast<std::size_t>(i)] - exact)});
        }
        if (rank == 0)
        {
            std::printf("problem: %d points in %d hexahedra on %d processes, %d cycles\n", count, n * n * n, size,
                        cycles);
            std::printf("figure: probe_first_evaluation_per_point %.3f us\n", 1e6 * firstTime / count);
            std::printf("figure: probe_evaluation_per_point %.3f us\n", 1e6 * cachedTime / count);
            std::printf("figure: plain_search_and_evaluation_per_point %.3f us\n", 1e6 * plainTime / count);
            std::printf("figure: probe_evaluation_speedup %.1f x\n", plainTime / cachedTime);
            if (worst > 1e-9) std::printf("warning: values differ from the exact function by %g\n", worst);
        }
    }
    if (rank == 0) std::filesystem::remove(std::filesystem::temp_directory_path() / "vornel-bench-probe.mesh");
    MPI_Finalize();
    return 0;
}
