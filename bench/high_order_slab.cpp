// The time-domain magnetic model at orders 2 and 3 with and without its high-order
// accelerator: magnetic diffusion into a copper cube of n^3 hexahedra (n = 12; `--small`
// n = 6), 0.02 m, H_z = 1 A/m applied on the x faces, B.n = 0 on the y faces,
// dt = tau1/100, conjugate gradients to a relative tolerance of 1e-8. Figures per order
// and path: seconds per step (after a first step that is not counted), the largest
// conjugate-gradient count of a step, the heap in use after the steps while the model
// lives (its matrices, hierarchy and preconditioner), and the peak of the resident set
// over the whole run (set-up included) above where it started, in MB.
#include "BenchSupport.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <numbers>
#include <string>

namespace {

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using MagneticFormulation = vornel::Electromagnetics::Common::Formulation;

constexpr double L = 0.02;
constexpr double sigma = 5.8e7;
constexpr int steps = 3;
double const dt = vacuumPermeability * sigma * L * L / (std::numbers::pi * std::numbers::pi) / 100;

double sumOverProcesses(double mine)
{
    double sum = 0.0;
    MPI_Allreduce(&mine, &sum, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return sum;
}

// Heap bytes in use, summed over the processes, in MB. Large blocks are mapped apart from
// the heap's arena and counted apart (hblkhd): without them most of a big matrix or
// vector would go unseen.
double heapInUse()
{
    auto const info = mallinfo2();
    return sumOverProcesses(static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0));
}

// A line of /proc/self/status in MB.
double statusMB(std::string const& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(key)) return std::atof(line.c_str() + key.size()) / 1024.0;
    return 0.0;
}

// Returns the freed heap to the system and restarts the resident-set high-water mark, so
// that the next reading covers only what follows; gives the resident set now.
double resetPeak()
{
    MPI_Barrier(MPI_COMM_WORLD);
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusMB("VmRSS:");
}

struct Result
{
    double perStep = 0.0;
    int iterations = 0;
    double heap = 0.0;
    double peak = 0.0;
    double unknowns = 0.0;
};

Result run(std::string const& path, int order, bool accelerate)
{
    double const resident = resetPeak();
    double const before = heapInUse();
    auto simulation = Simulation::New("high-order-slab-bench", path);
    Logger::setLogLevel(Verbosity::WARNING);
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false, false,
                                                           MagneticFormulation::A);
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "copper", Marker(Where::Volume, true), std::make_shared<MagneticPermeabilityMethodNonMagnetic>(),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma), nullptr, true));
    model->addCondition(
        TangentialMagneticFieldBoundaryCondition::Constant("faces", Marker(Where::Boundary, {3, 5}), 0.0, 0.0, 1.0));
    model->addCondition(
        std::make_shared<TangentialMagneticFluxBoundaryCondition>("sides", Marker(Where::Boundary, {2, 4})));
    model->getSolver()->setRelativeTolerance(1e-8);
    model->getSolver()->setUseHighOrderAcceleration(accelerate);
    simulation->getModelManager()->addModel(model);
    auto runner = std::make_shared<UnsteadyRunner>(1.0, dt, 1);
    simulation->setRunner(runner);
    runner->advance(1);
    double const start = vornel::bench::barrierClock();
    runner->advance(steps);
    Result result;
    result.perStep = (vornel::bench::barrierClock() - start) / steps;
    auto const counts = model->getSolver()->getCgIterationCounts();
    result.iterations = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
    result.heap = heapInUse() - before;
    result.peak = sumOverProcesses(statusMB("VmHWM:") - resident);
    result.unknowns = static_cast<double>(model->numberOfDofs());
    simulation.reset();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    mfem::Hypre::Init();
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    bool const small = argc > 1 && std::string(argv[1]) == "--small";
    int const n = small ? 6 : 12;
    {
        // Beside the program in the build directory, not in the working directory.
        auto writeMesh = [&](int cells) {
            auto serial = mfem::Mesh::MakeCartesian3D(cells, cells, cells, mfem::Element::HEXAHEDRON, L, L, L);
            std::string const path = (std::filesystem::path(argv[0]).parent_path() /
                                      std::format("high-order-slab-bench-{}.mesh", cells))
                                         .string();
            if (rank == 0)
            {
                std::ofstream out(path);
                out.precision(17);
                serial.Print(out);
            }
            MPI_Barrier(MPI_COMM_WORLD);
            return path;
        };
        std::string const path = writeMesh(n);
        // Both paths once on a tiny mesh first: the first run of a process pays for pages of
        // code and library buffers touched for the first time, which would count in the peak
        // of whichever path ran first.
        std::string const warmUp = writeMesh(2);
        run(warmUp, 2, true);
        run(warmUp, 2, false);
        for (int order : {2, 3})
        {
            Result const accelerated = run(path, order, true);
            Result const assembled = run(path, order, false);
            if (rank == 0)
            {
                std::printf("problem: high-order slab, H(curl) order %d, %d^3 hexahedra, %.0f unknowns (%d processes)\n",
                            order, n, accelerated.unknowns, size);
                std::printf("figure: high_order_slab_p%d_accelerated_step %.4f s\n", order, accelerated.perStep);
                std::printf("figure: high_order_slab_p%d_assembled_step %.4f s\n", order, assembled.perStep);
                std::printf("figure: high_order_slab_p%d_accelerated_cg %d iterations\n", order, accelerated.iterations);
                std::printf("figure: high_order_slab_p%d_assembled_cg %d iterations\n", order, assembled.iterations);
                std::printf("figure: high_order_slab_p%d_accelerated_heap %.1f MB\n", order, accelerated.heap);
                std::printf("figure: high_order_slab_p%d_assembled_heap %.1f MB\n", order, assembled.heap);
                std::printf("figure: high_order_slab_p%d_heap_ratio %.3f accelerated/assembled\n", order,
                            accelerated.heap / assembled.heap);
                std::printf("figure: high_order_slab_p%d_accelerated_peak %.1f MB\n", order, accelerated.peak);
                std::printf("figure: high_order_slab_p%d_assembled_peak %.1f MB\n", order, assembled.peak);
                std::printf("figure: high_order_slab_p%d_peak_ratio %.3f accelerated/assembled\n", order,
                            accelerated.peak / assembled.peak);
            }
        }
    }
    MPI_Finalize();
    return 0;
}
