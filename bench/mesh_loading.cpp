// Loading and partitioning a hexahedral mesh file: the system's mesh (read, checked,
// partitioned, summarised) against what one writes with the library alone, a serial mesh
// read from the path and a parallel mesh built from it with the library's default
// partitioning. The space-filling-curve (Hilbert) load is held against the library doing
// the same reordering of the serial mesh before partitioning. Goals: both loads within
// 1.2x of their plain-library anchor at 1e6 hexahedra, on 1 and 4 processes.
// Peak memory is the high-water mark of each process's resident set during one load,
// reset between the variants; the largest process counts.
//
// Arguments: element counts (default 1e5 1e6), rounded to a cube of n^3 unit hexahedra.
#include "BenchSupport.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Mesh/Mesh.hpp"

#include <mfem.hpp>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace vornel;

namespace {

// Returns the freed heap to the system and restarts the resident-set high-water mark, so
// the next reading covers only what follows.
void resetPeakMemory()
{
    MPI_Barrier(MPI_COMM_WORLD);
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The largest process's resident-set high-water mark in MiB.
double peakMemoryMiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    double kib = 0.0;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) kib = std::atof(line.c_str() + 6);
    double largest = 0.0;
    MPI_Allreduce(&kib, &largest, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return largest / 1024.0;
}

// "1e5" for 100000: the figure names carry the requested size.
std::string sizeLabel(double size)
{
    int const exponent = static_cast<int>(std::floor(std::log10(size)));
    return std::format("{}e{}", static_cast<int>(std::lround(size / std::pow(10.0, exponent))), exponent);
}

struct Measure
{
    double seconds;
    double peakMiB;
};

// The variants' runs alternate, one of each per round, and each keeps its fastest: a load
// that changes on the shared machine during the measurement then reaches every variant
// alike instead of the ones measured last.
std::vector<Measure> measure(int repeats, std::vector<std::function<void()>> const& variants)
{
    std::vector<Measure> result;
    for (auto const& work : variants)
    {
        resetPeakMemory();
        work(); // the first run alone sets the memory figure; the file is then in the page cache
        result.push_back({std::numeric_limits<double>::infinity(), peakMemoryMiB()});
    }
    for (int r = 0; r < repeats; ++r)
        for (std::size_t v = 0; v < variants.size(); ++v)
            result[v].seconds = std::min(result[v].seconds, bench::bestSeconds(1, variants[v]));
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    bench::Session session(argc, argv);
    Logger::setLogLevel(Verbosity::WARNING);
    std::vector<double> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atof(argv[i]));
    if (sizes.empty()) sizes = {1e5, 1e6};

    for (double const size : sizes)
    {
        int const n = static_cast<int>(std::lround(std::cbrt(size)));
        int const elements = n * n * n;
        std::string const label = sizeLabel(size);
        std::string path = std::format("/tmp/vornel_bench_mesh_{}_{}.mesh", n, static_cast<long>(getpid()));
        if (session.rank() == 0)
        {
            auto cube = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
            std::ofstream out(path);
            out.precision(17);
            cube.Print(out);
        }
        // Every process opens the file the main process wrote.
        int length = static_cast<int>(path.size());
        MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
        path.resize(static_cast<std::size_t>(length));
        MPI_Bcast(path.data(), length, MPI_CHAR, 0, MPI_COMM_WORLD);
        session.problem(std::format("{} hexahedra ({}^3 unit cube) read from a file and partitioned", elements, n));

        int const repeats = 3;
        auto const measured = measure(
            repeats,
            {[&] {
                 mfem::Mesh serial(path.c_str());
                 mfem::ParMesh parallel(MPI_COMM_WORLD, serial);
             },
             [&] {
                 mfem::Mesh serial(path.c_str());
                 mfem::Array<int> order;
                 serial.GetHilbertElementOrdering(order);
                 serial.ReorderElements(order, true);
                 mfem::ParMesh parallel(MPI_COMM_WORLD, serial);
             },
             [&] {
                 vornel::Mesh mesh(path, {}, {}, vornel::Mesh::NonConformingOption::defaultOption(),
                                   MeshOrdering::NONE);
             },
             [&] {
                 vornel::Mesh mesh(path, {}, {}, vornel::Mesh::NonConformingOption::defaultOption(),
                                   MeshOrdering::HILBERT);
             }});
        Measure const& plain = measured[0];
        Measure const& plainHilbert = measured[1];
        Measure const& ours = measured[2];
        Measure const& hilbert = measured[3];
        if (session.rank() == 0) std::remove(path.c_str());

        session.figure("plain_load_" + label, plain.seconds, "s");
        session.figure("load_" + label, ours.seconds, "s");
        session.figure("load_ratio_" + label, ours.seconds / plain.seconds, "x, goal <= 1.2");
        session.figure("plain_hilbert_load_" + label, plainHilbert.seconds, "s");
        session.figure("hilbert_load_" + label, hilbert.seconds, "s");
        session.figure("hilbert_load_ratio_" + label, hilbert.seconds / plain.seconds, "x");
        session.figure("hilbert_load_over_plain_hilbert_" + label, hilbert.seconds / plainHilbert.seconds,
                       "x, goal <= 1.2");
        session.figure("plain_peak_memory_" + label, plain.peakMiB, "MiB");
        session.figure("peak_memory_" + label, ours.peakMiB, "MiB");
        session.figure("peak_memory_ratio_" + label, ours.peakMiB / plain.peakMiB, "x");
        session.figure("hilbert_peak_memory_ratio_" + label, hilbert.peakMiB / plain.peakMiB, "x");
    }
    return 0;
}
