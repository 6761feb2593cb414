// Loading and partitioning a mesh file: the system's mesh (read, checked, partitioned,
// summarised) against what one writes with the library alone, a serial mesh read from the
// path and a parallel mesh built from it with the library's default partitioning. Two
// files: n^3 unit hexahedra in the library's own format, and a tetrahedral mesh of the
// unit cube (six tetrahedra per cell of a Cartesian grid, in shuffled order, with its
// vertices numbered in shuffled order as a mesh generator leaves them) in the Gmsh 2.2
// text format with a physical tag on every element and boundary triangle; and the unit cube
// meshed by Gmsh itself and written by it in the same format, as Gmsh writes a mesh: named
// physical groups (the volume and each of the six faces), boundary triangles, vertices and
// cells in Gmsh's own order. The space-filling-curve (Hilbert) load, which is the simulation's default, is held against
// the library doing the same reordering of the serial mesh before partitioning. Goal: every
// load within 1.1x of its plain-library anchor, on 1 and 4 processes; a Gmsh file, reordered
// or not, within 0.9x of the library's plain read and partition.
//
// Where the time goes is printed for both sides, in seconds of the fastest run: read (the
// file's bytes and the library's reader), text check (the checks of the text and of the
// mesh as read), ordering (the space-filling curve and the renumbering), partition (the
// graph partition and the parallel mesh), nodes (the first-order nodal field the system
// gives every mesh) and geometry check (Jacobians and finiteness). Peak memory is the
// high-water mark of each process's resident set during one load, reset between the
// variants; the largest process counts.
//
// Arguments: `hex N`, `tet N` and `gmsh N` pairs, N the element count (default hex 1e6, tet
// 5e5 and gmsh 5e5), rounded to the nearest Cartesian grid, or for Gmsh's own mesh reached
// through its mesh size. Gmsh takes a minute or two for 5e5 tetrahedra, so its file is kept
// beside the program for the next run of the same size.
#include "BenchSupport.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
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
#include <map>
#include <numeric>
#include <random>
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

// The steps both sides are broken down into, in the order they run.
std::vector<std::string> const steps{"read", "text_check", "ordering", "partition", "nodes", "geometry_check"};

using Breakdown = std::map<std::string, double>;

// The system's own timers of its load steps, by step name, in seconds charged so far.
Breakdown meshTimers()
{
    static std::map<std::string, std::string> const labels{
        {"Mesh::read", "read"},         {"Mesh::textCheck", "text_check"}, {"Mesh::ordering", "ordering"},
        {"Mesh::partition", "partition"}, {"Mesh::nodes", "nodes"},       {"Mesh::geometryCheck", "geometry_check"}};
    Breakdown totals;
    std::function<void(PerformanceTracker::PerformanceData const&)> walk =
        [&](PerformanceTracker::PerformanceData const& node) {
            for (auto const& [label, child] : node.children)
            {
                if (auto const it = labels.find(label); it != labels.end()) totals[it->second] += child.total * 1e-9;
                walk(child);
            }
        };
    walk(detail::performanceRoot());
    return totals;
}

struct Measure
{
    double seconds = std::numeric_limits<double>::infinity();
    double peakMiB = 0.0;
    Breakdown steps; // of the fastest run
};

// One load; returns its steps' seconds (the slowest process's).
using Variant = std::function<Breakdown()>;

// The variants' runs alternate, one of each per round, and each keeps its fastest: a load
// that changes on the shared machine during the measurement then reaches every variant
// alike instead of the ones measured last.
std::vector<Measure> measure(int repeats, std::vector<Variant> const& variants)
{
    std::vector<Measure> result(variants.size());
    for (std::size_t v = 0; v < variants.size(); ++v)
    {
        resetPeakMemory();
        variants[v](); // the first run alone sets the memory figure; the file is then in the page cache
        result[v].peakMiB = peakMemoryMiB();
    }
    for (int r = 0; r < repeats; ++r)
        for (std::size_t v = 0; v < variants.size(); ++v)
        {
            Breakdown split;
            double const seconds = bench::bestSeconds(1, [&] { split = variants[v](); });
            if (seconds >= result[v].seconds) continue;
            result[v].seconds = seconds;
            for (auto& [step, value] : split) MPI_Allreduce(MPI_IN_PLACE, &value, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
            result[v].steps = split;
        }
    return result;
}

// A Gmsh 2.2 text file of the unit cube cut into 6 n^3 tetrahedra: physical tag 1 on the
// volume, the library's Cartesian face numbers on the boundary. Elements and vertices are
// written in a shuffled order (a fixed seed), as unstructured generators leave them, so
// that neither side profits from the grid's order.
void writeGmsh(mfem::Mesh const& mesh, std::string const& path)
{
    std::mt19937 random(2024);
    std::vector<int> number(static_cast<std::size_t>(mesh.GetNV()));
    std::iota(number.begin(), number.end(), 1);
    std::ranges::shuffle(number, random);
    std::vector<int> position(number.size());
    for (std::size_t v = 0; v < number.size(); ++v) position[static_cast<std::size_t>(number[v] - 1)] = static_cast<int>(v);
    std::vector<int> elements(static_cast<std::size_t>(mesh.GetNE()));
    std::iota(elements.begin(), elements.end(), 0);
    std::ranges::shuffle(elements, random);

    std::ofstream out(path);
    out.precision(16);
    out << "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n" << mesh.GetNV() << "\n";
    for (int k = 0; k < mesh.GetNV(); ++k)
    {
        double const* x = mesh.GetVertex(position[static_cast<std::size_t>(k)]);
        out << k + 1 << ' ' << x[0] << ' ' << x[1] << ' ' << x[2] << '\n';
    }
    out << "$EndNodes\n$Elements\n" << mesh.GetNBE() + mesh.GetNE() << "\n";
    int id = 1;
    auto write = [&](mfem::Element const* element, int type, int tag) {
        out << id++ << ' ' << type << " 2 " << tag << ' ' << tag;
        for (int k = 0; k < element->GetNVertices(); ++k)
            out << ' ' << number[static_cast<std::size_t>(element->GetVertices()[k])];
        out << '\n';
    };
    for (int b = 0; b < mesh.GetNBE(); ++b) write(mesh.GetBdrElement(b), 2, mesh.GetBdrAttribute(b));
    for (int e : elements) write(mesh.GetElement(e), 4, 1);
    out << "$EndElements\n";
}

// The unit cube meshed by Gmsh with tetrahedra of about `count`, written as Gmsh writes it
// (Gmsh's Python module, in a child process). Gmsh's Delaunay mesher fills the cube with
// about 4.48 / h^3 tetrahedra of size h. Returns the number of tetrahedra, 0 on failure.
int writeGmshBox(double count, std::string const& path)
{
    std::string const script = path + ".py";
    {
        std::ofstream out(script);
        out << "import sys, gmsh\n"
               "gmsh.initialize()\n"
               "gmsh.option.setNumber('General.Terminal', 0)\n"
               "box = gmsh.model.occ.addBox(0, 0, 0, 1, 1, 1)\n"
               "gmsh.model.occ.synchronize()\n"
               "gmsh.model.addPhysicalGroup(3, [box], 1, 'volume')\n"
               "for _, face in gmsh.model.getBoundary([(3, box)], oriented=False):\n"
               "    gmsh.model.addPhysicalGroup(2, [face], face, f'face{face}')\n"
               "h = float(sys.argv[1])\n"
               "gmsh.option.setNumber('Mesh.MeshSizeMin', h)\n"
               "gmsh.option.setNumber('Mesh.MeshSizeMax', h)\n"
               "gmsh.model.mesh.generate(3)\n"
               "gmsh.option.setNumber('Mesh.MshFileVersion', 2.2)\n"
               "gmsh.option.setNumber('Mesh.Binary', 0)\n"
               "gmsh.write(sys.argv[2])\n"
               "print(sum(len(tags) for tags in gmsh.model.mesh.getElements(3)[1]))\n"
               "gmsh.finalize()\n";
    }
    // Gmsh takes the format from the extension.
    std::string const written = path + ".part.msh";
    std::string const command =
        std::format("python3 '{}' {:.6g} '{}' > '{}.count'", script, std::cbrt(4.48 / count), written, written);
    bool const made = std::system(command.c_str()) == 0;
    int tetrahedra = 0;
    std::ifstream(written + ".count") >> tetrahedra;
    std::remove(script.c_str());
    std::remove((written + ".count").c_str());
    // Renamed when whole, so that a run stopped while Gmsh writes leaves no file for the next.
    if (!made || tetrahedra <= 0 || std::rename(written.c_str(), path.c_str()) != 0)
    {
        std::remove(written.c_str());
        return 0;
    }
    return tetrahedra;
}

// The tetrahedra of a Gmsh 2.2 text file: its elements of type 4.
int countGmshTetrahedra(std::string const& path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line) && line != "$Elements") {}
    long long total = 0;
    in >> total;
    std::getline(in, line);
    int tetrahedra = 0;
    for (long long i = 0; i < total && std::getline(in, line); ++i)
    {
        auto const first = line.find(' ');
        if (first != std::string::npos && line.compare(first, 3, " 4 ") == 0) ++tetrahedra;
    }
    return tetrahedra;
}

// The main process writes the file; every process learns its name.
std::string sharedPath(bench::Session const& session, std::string path, std::function<void(std::string const&)> write)
{
    if (session.rank() == 0) write(path);
    int length = static_cast<int>(path.size());
    MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
    path.resize(static_cast<std::size_t>(length));
    MPI_Bcast(path.data(), length, MPI_CHAR, 0, MPI_COMM_WORLD);
    return path;
}

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The library alone: read, optionally reorder along the space-filling curve, partition.
Breakdown plainLoad(std::string const& path, bool hilbert)
{
    Breakdown split;
    auto start = std::chrono::steady_clock::now();
    mfem::Mesh serial(path.c_str());
    split["read"] = seconds(start);
    if (hilbert)
    {
        start = std::chrono::steady_clock::now();
        mfem::Array<int> order;
        serial.GetHilbertElementOrdering(order);
        serial.ReorderElements(order, true);
        split["ordering"] = seconds(start);
    }
    start = std::chrono::steady_clock::now();
    mfem::ParMesh parallel(MPI_COMM_WORLD, serial);
    split["partition"] = seconds(start);
    return split;
}

Breakdown systemLoad(std::string const& path, MeshOrdering ordering)
{
    auto const before = meshTimers();
    {
        vornel::Mesh mesh(path, {}, {}, vornel::Mesh::NonConformingOption::defaultOption(), ordering);
    }
    auto split = meshTimers();
    for (auto& [step, value] : split) value -= before.contains(step) ? before.at(step) : 0.0;
    return split;
}

// The four loads of one file, measured in turn, and their figures.
void compare(bench::Session const& session, std::string const& path, std::string const& label, double goal)
{
    std::string const goalUnit = std::format("x, goal <= {:g}", goal);
    // Gmsh files (a goal below 1) are held to it in the simulation's default, reordered, load too.
    std::string const hilbertUnit = goal < 1.0 ? goalUnit : "x";
    int const repeats = 3;
    auto const measured = measure(repeats, {[&] { return plainLoad(path, false); },
                                            [&] { return plainLoad(path, true); },
                                            [&] { return systemLoad(path, MeshOrdering::NONE); },
                                            [&] { return systemLoad(path, MeshOrdering::HILBERT); }});
    Measure const& plain = measured[0];
    Measure const& plainHilbert = measured[1];
    Measure const& ours = measured[2];
    Measure const& hilbert = measured[3];

    session.figure("plain_load_" + label, plain.seconds, "s");
    session.figure("load_" + label, ours.seconds, "s");
    session.figure("load_ratio_" + label, ours.seconds / plain.seconds, goalUnit);
    session.figure("plain_hilbert_load_" + label, plainHilbert.seconds, "s");
    session.figure("hilbert_load_" + label, hilbert.seconds, "s");
    session.figure("hilbert_load_ratio_" + label, hilbert.seconds / plain.seconds, hilbertUnit);
    session.figure("hilbert_load_over_plain_hilbert_" + label, hilbert.seconds / plainHilbert.seconds, "x, goal <= 1.1");
    for (auto const& [variant, measure] : {std::pair{"plain_hilbert", &plainHilbert}, std::pair{"hilbert", &hilbert}})
        for (auto const& step : steps)
            if (measure->steps.contains(step))
                session.figure(std::format("{}_step_{}_{}", variant, step, label), measure->steps.at(step), "s");
    session.figure("plain_peak_memory_" + label, plain.peakMiB, "MiB");
    session.figure("peak_memory_" + label, ours.peakMiB, "MiB");
    session.figure("peak_memory_ratio_" + label, ours.peakMiB / plain.peakMiB, "x");
    session.figure("hilbert_peak_memory_ratio_" + label, hilbert.peakMiB / plain.peakMiB, "x");
}

// Gmsh's own box, kept beside the program once written.
void runGmsh(bench::Session const& session, double size)
{
    std::string const label = "gmsh_" + sizeLabel(size);
    int tetrahedra = 0;
    std::string const path =
        sharedPath(session, session.scratchFile(std::format("vornel_bench_mesh_{}.msh", label)), [&](std::string const& file) {
            tetrahedra = std::ifstream(file).good() ? countGmshTetrahedra(file) : writeGmshBox(size, file);
        });
    MPI_Bcast(&tetrahedra, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (tetrahedra == 0)
    {
        if (session.rank() == 0)
            std::fprintf(stderr, "mesh_loading: Gmsh's Python module could not write '%s'; skipping the Gmsh box\n",
                         path.c_str());
        return;
    }
    session.problem(std::format("{} tetrahedra of the unit cube meshed and written by Gmsh (2.2 text, named physical "
                                "groups, boundary triangles, Gmsh's order), read and partitioned",
                                tetrahedra));
    compare(session, path, label, 0.9);
}

void run(bench::Session const& session, std::string const& kind, double size)
{
    if (kind == "gmsh")
    {
        runGmsh(session, size);
        return;
    }
    bool const tetrahedra = kind == "tet";
    int const n = static_cast<int>(std::lround(std::cbrt(tetrahedra ? size / 6.0 : size)));
    std::string const label = kind + "_" + sizeLabel(size);
    std::string const name =
        std::format("vornel_bench_mesh_{}_{}_{}.{}", kind, n, static_cast<long>(getpid()), tetrahedra ? "msh" : "mesh");
    int elements = 0;
    std::string const path = sharedPath(session, session.scratchFile(name), [&](std::string const& file) {
        auto cube = mfem::Mesh::MakeCartesian3D(n, n, n, tetrahedra ? mfem::Element::TETRAHEDRON : mfem::Element::HEXAHEDRON,
                                                1.0, 1.0, 1.0);
        elements = cube.GetNE();
        if (tetrahedra)
        {
            writeGmsh(cube, file);
            return;
        }
        std::ofstream out(file);
        out.precision(17);
        cube.Print(out);
    });
    MPI_Bcast(&elements, 1, MPI_INT, 0, MPI_COMM_WORLD);
    session.problem(tetrahedra ? std::format("{} tetrahedra ({}^3 cells of the unit cube) read from a Gmsh 2.2 file and "
                                             "partitioned",
                                             elements, n)
                               : std::format("{} hexahedra ({}^3 unit cube) read from a mesh file and partitioned",
                                             elements, n));

    compare(session, path, label, tetrahedra ? 0.9 : 1.1);
    if (session.rank() == 0) std::remove(path.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    bench::Session session(argc, argv);
    Logger::setLogLevel(Verbosity::WARNING);
    std::vector<std::pair<std::string, double>> cases;
    for (int i = 1; i + 1 < argc; i += 2) cases.emplace_back(argv[i], std::atof(argv[i + 1]));
    if (cases.empty()) cases = {{"hex", 1e6}, {"tet", 5e5}, {"gmsh", 5e5}};
    for (auto const& [kind, size] : cases)
    {
        if (kind != "hex" && kind != "tet" && kind != "gmsh")
        {
            if (session.rank() == 0)
                std::fprintf(stderr, "mesh_loading: unknown kind '%s' (hex, tet or gmsh)\n", kind.c_str());
            return 2;
        }
        run(session, kind, size);
    }
    return 0;
}
