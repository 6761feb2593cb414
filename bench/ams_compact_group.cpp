// Two comparisons against the plain-library way, each on a stated problem:
//   AMS-PCG: curl-curl + mass with first-order edge elements on a 32^3 hexahedral unit
//     cube (about 0.1 million dofs), preconditioned by our AMS on caller-built vertex
//     coordinates against the library's HypreAMS built from the space, both inside
//     HYPRE's PCG to a 1e-10 relative residual. Set-up covers building the preconditioner
//     and its first (HYPRE set-up) application; times in microseconds per dof, best of 3.
//   Compact operator group: port-like sources and dense compact matrices scattered over a
//     vector of 2 million entries (256 sources of 48 entries with 64 12x12 matrices, and
//     4096 sources of 4 entries with 1024 3x3 matrices), applied in one pass
//     against a loop over the objects; best of 20 runs of 200 applications, in GB/s of stored entries read.
#include "Core/MFEM/CompactOperatorGroup.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace {

// Runs both comparisons through one timer, which returns the shortest of several runs, each
// enclosed by two barriers so that a run lasts until the slowest process is done. The AMS part
// assembles one distributed matrix and right-hand side and gives both preconditioners to the same
// measuring lambda, so they differ only in the factory passed in. The group part builds its
// sources and matrices once, then applies them grouped and one by one. Each process holds its own
// full copy there, and rank 0 prints its own figures.
double best(int runs, std::function<void()> const& work)
{
    double result = std::numeric_limits<double>::max();
    for (int run = 0; run < runs; ++run)
    {
        MPI_Barrier(MPI_COMM_WORLD);
        auto const start = std::chrono::steady_clock::now();
        work();
        MPI_Barrier(MPI_COMM_WORLD);
        result = std::min(result, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return result;
}

void amsFigures(int rank)
{
    auto serial = mfem::Mesh::MakeCartesian3D(32, 32, 32, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    serial.Clear();
    mfem::ND_FECollection collection(1, 3);
    mfem::ParFiniteElementSpace space(&mesh, &collection);
    mfem::ConstantCoefficient one(1.0);
    mfem::ParBilinearForm a(&space);
    a.AddDomainIntegrator(new mfem::CurlCurlIntegrator);
    // The curl-curl term vanishes on gradients; the mass term makes the matrix positive definite,
    // as PCG requires, with no boundary dofs eliminated.
    a.AddDomainIntegrator(new mfem::VectorFEMassIntegrator(one));
    a.Assemble();
    a.Finalize();
    // ParallelAssemble hands ownership of the new matrix to the caller, hence the unique_ptr.
    std::unique_ptr<mfem::HypreParMatrix> A(a.ParallelAssemble());
    double const dofs = static_cast<double>(A->GetGlobalNumRows());
    mfem::HypreParVector B(*A), X(*A);
    // The fixed seed and the shared vector give both preconditioners the same right-hand side.
    B.Randomize(1);

    auto run = [&](auto const& make, double& setup, double& solve, int& iterations) {
        // The factory is called inside the timed work, so each run pays for construction as well
        // as for HYPRE's set-up and none reuses an earlier hierarchy.
        setup = best(3, [&] {
            auto ams = make();
            mfem::HypreParVector x(*A);
            x = 0.0;
            ams->Setup(B, x);
        });
        // Built once outside the timer, so the solve time leaves out the construction; every solve
        // run shares this object but creates its own PCG.
        auto ams = make();
        solve = best(3, [&] {
            mfem::HyprePCG pcg(*A);
            pcg.SetTol(1e-10);
            pcg.SetMaxIter(200);
            pcg.SetPrintLevel(0);
            pcg.SetPreconditioner(*ams);
            // Each run starts from a zero guess; otherwise the second would start from the first
            // one's solution and report too few iterations.
            X = 0.0;
            pcg.Mult(B, X);
            pcg.GetNumIterations(iterations);
        });
    };
    double oursSetup = 0, oursSolve = 0, plainSetup = 0, plainSolve = 0;
    int oursIterations = 0, plainIterations = 0;
    run([&] { return vornel::makeUnconstrainedCoordinateAms(space, 1, *A, false); }, oursSetup, oursSolve,
        oursIterations);
    run(
        [&] {
            auto ams = std::make_shared<mfem::HypreAMS>(*A, &space);
            ams->SetPrintLevel(0);
            return ams;
        },
        plainSetup, plainSolve, plainIterations);
    if (rank == 0)
    {
        std::printf("problem: curl-curl + mass, order-1 edge elements, %.0f dofs\n", dofs);
        // Seconds to microseconds per dof: the 32^3 cube has 3 * 32 * 33 * 33 = 104544 edges, so 1
        // s would print as about 9.565.
        std::printf("figure: ams_setup_ours %.3f us/dof\n", 1e6 * oursSetup / dofs);
        std::printf("figure: ams_setup_library %.3f us/dof\n", 1e6 * plainSetup / dofs);
        std::printf("figure: ams_setup_ratio %.2f x\n", oursSetup / plainSetup);
        std::printf("figure: ams_pcg_solve_ours %.3f us/dof\n", 1e6 * oursSolve / dofs);
        std::printf("figure: ams_pcg_solve_library %.3f us/dof\n", 1e6 * plainSolve / dofs);
        std::printf("figure: ams_pcg_solve_ratio %.2f x\n", oursSolve / plainSolve);
        std::printf("figure: ams_pcg_iterations_ours %d iterations\n", oursIterations);
        std::printf("figure: ams_pcg_iterations_library %d iterations\n", plainIterations);
    }
}

void groupFigures(int rank, char const* label, int sources, int perSource, int matrices, int block)
{
    constexpr int size = 2'000'000;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> position(0, size - 1);
    std::vector<vornel::CompactVector> vectors;
    std::vector<vornel::CompactSparseMatrix> compactMatrices;
    double storedBytes = 0.0;
    {
        // One full-length work vector serves all the sources and is freed with this block, before
        // anything is timed.
        mfem::Vector v(size);
        for (int s = 0; s < sources; ++s)
        {
            // Clears the previous source's entries, which would otherwise be part of the next one
            // too.
            v = 0.0;
            // The modulus keeps the stretch inside the vector: with 48 entries, start is at most
            // size - 193 and the last entry lies at start + 188. Every fourth position is used, so
            // the entries are not contiguous.
            int const start = position(random) % (size - 4 * perSource);
            for (int k = 0; k < perSource; ++k) v(start + 4 * k) = 1.0 + k;
            vectors.emplace_back(v);
            // Counts a value and an index for each entry: 48 * (8 + 4) = 576 bytes for a large
            // source.
            storedBytes += perSource * (sizeof(double) + sizeof(int));
        }
        for (int m = 0; m < matrices; ++m)
        {
            mfem::SparseMatrix a(size, size);
            // Rows and columns are three apart, so a 12x12 block reaches start + 33 and stays
            // below size.
            int const start = position(random) % (size - 3 * block);
            for (int i = 0; i < block; ++i)
                for (int j = 0; j < block; ++j) a.Add(start + 3 * i, start + 3 * j, 1.0 / (1 + i + j));
            a.Finalize();
            compactMatrices.emplace_back(a);
            storedBytes += block * block * (sizeof(double) + sizeof(int));
        }
    }
    // Filled only after both std::vectors are complete, since further growth could move their
    // elements.
    vornel::CompactOperatorGroup group;
    for (auto const& m : compactMatrices) group.addMatrix(m);
    for (auto const& v : vectors) group.addSource(v);
    group.finalize();
    std::vector<double> scales(sources);
    // Gives each source its own factor, 0.5, 0.501 and so on; the loop below applies scales[s] to
    // vectors[s], in the order the sources were added to the group.
    for (int s = 0; s < sources; ++s) scales[s] = 0.5 + 0.001 * s;
    mfem::Vector x(size), y(size);
    x = 1.0;
    y = 0.0;
    constexpr int repeats = 200;
    // Dividing by the 200 repeats gives the time of one application and spreads the cost of clock
    // and barriers over them. y is not reset between runs, as no figure reads its values.
    double const grouped = best(20, [&] {
        for (int r = 0; r < repeats; ++r) group.apply(x, y, scales);
    }) / repeats;
    double const loop = best(20, [&] {
        for (int r = 0; r < repeats; ++r)
        {
            for (auto const& m : compactMatrices) m.AddMult(x, y);
            for (int s = 0; s < sources; ++s) vectors[s].AddTo(y, scales[s]);
        }
    }) / repeats;
    if (rank == 0)
    {
        std::printf("problem: %d sources x %d entries, %d compact %dx%d matrices, vector of %d\n", sources, perSource,
                    matrices, block, block, size);
        // The large case stores 21504 entries, or 258048 bytes, so an application of 10 us would
        // print as 25.80 GB/s.
        std::printf("figure: compact_group_apply_%s %.2f GB/s\n", label, storedBytes / grouped / 1e9);
        std::printf("figure: compact_loop_apply_%s %.2f GB/s\n", label, storedBytes / loop / 1e9);
        std::printf("figure: compact_group_speedup_%s %.2f x\n", label, loop / grouped);
    }
}

} // namespace

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    mfem::Hypre::Init();
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    amsFigures(rank);
    // The two cases store similar amounts, 21504 and 25600 entries, so they mainly contrast a few
    // large objects with many small ones.
    groupFigures(rank, "large_ports", 256, 48, 64, 12);
    groupFigures(rank, "small_ports", 4096, 4, 1024, 3);
    MPI_Finalize();
    return 0;
}
